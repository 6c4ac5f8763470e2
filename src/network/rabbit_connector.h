#ifndef RABBIT_CONNECTOR_H
#define RABBIT_CONNECTOR_H

#include <QByteArray>
#include <QObject>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "qulvo_controller.h"

// Owner of every network controller and the network side's single entry and exit
// for meter data: one controller per meter, or one for all modems.
class RabbitConnector : public QObject
{
    Q_OBJECT
public:
    explicit RabbitConnector(QObject *parent = nullptr);
    ~RabbitConnector() override;

    void create_new_connection(QStringView connection_path, QStringView api_key, uint32_t meter);
    void create_single_connection(QStringView connection_path, QStringView api_key);
    bool is_single_qulvo() const { return single_controller != nullptr; }
    void disconnect_meter(uint32_t meter);
    void close_all_controllers();
    // No controller's session holds an open connection.
    bool all_closed() const;

    QULVO_Controller *controller(uint32_t meter) const;
    QULVO_Controller *singleController() const { return single_controller.get(); }

    // Handed to every controller created afterwards; see QULVO_Controller.
    void setQueueCreationWait(int msecs) { queue_creation_wait = msecs; }
    void setConnectTimeout(int msecs) { connect_timeout = msecs; }

signals:
    void recieved_data_from_rabbit(uint32_t meter_number, QByteArray data);

public slots:
    void send_data_to_meter(uint32_t meter_num, QByteArray data);
    void data_from_rabbit_recieved(QByteArray data);
    void QUlvo_Controller_Connected();
    void QUlvo_Controller_Disconnected();

private:
    void wire(QULVO_Controller *controller);

    std::unordered_map<uint32_t, std::unique_ptr<QULVO_Controller>> controllers;
    std::unique_ptr<QULVO_Controller> single_controller;
    int queue_creation_wait = 1000;
    int connect_timeout = 10000;
};

#endif // RABBIT_CONNECTOR_H
