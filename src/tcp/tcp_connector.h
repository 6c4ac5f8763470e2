#ifndef TCP_CONNECTOR_H
#define TCP_CONNECTOR_H

#include "tcp_server_controller.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <memory>
#include <unordered_map>

// Owns every meter's TCP server, keyed by port, and is the meter side's single entry
// and exit for bytes.
class TCP_Connector : public QObject
{
    Q_OBJECT

public:
    explicit TCP_Connector(QObject *parent = nullptr);
    ~TCP_Connector() override;

    void create_new_connection(uint16_t port);
    void close_all_connections();
    void enable_log_to_file(bool enable);
    int connected_client_count() const;

Q_SIGNALS:
    void data_from_tcp(uint16_t port_num, const QByteArray &data);

public Q_SLOTS:
    void send_data_to_tcp_client(uint16_t port_num, const QByteArray &data);
    void close_connection(uint16_t port_num);
    void recieved_data_from_tcp_client(const QByteArray &data);
    void set_tcp_client_state(TCP_Work_State state);

private:
    std::unordered_map<uint16_t, std::unique_ptr<TCP_Server_Controller>> connections;
    bool is_log_to_file = false;
};

#endif // TCP_CONNECTOR_H
