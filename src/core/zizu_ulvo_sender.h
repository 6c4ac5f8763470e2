#ifndef ZIZU_ULVO_SENDER_H
#define ZIZU_ULVO_SENDER_H

#include "periodic_white_list_requester.h"
#include "rabbit_connector.h"
#include "settings_controller.h"
#include "tcp_connector.h"
#include "white_list_meter_controller.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

// The orchestrator: owns every long-lived component and joins the meter-side TCP ports
// with the network side, translating between meter numbers and ports.
class ZIZU_ULVO_Sender : public QObject
{
    Q_OBJECT

public:
    explicit ZIZU_ULVO_Sender(QObject *parent = nullptr);
    ~ZIZU_ULVO_Sender() override;

    // False means the service cannot run; the process then ends.
    bool start();
    void stop();
    void create_tcp_servers();
    const SettingsController &get_settings() const;
    int served_meter_count() const { return meter_ports.size(); }
    int connected_client_count() const { return tcp_connector.connected_client_count(); }
    // After stop(): every network session's connection has ended.
    bool is_network_closed() const { return rabbit_connector.all_closed(); }

    // One network session per meter (manual mode) or one for every modem (automatic mode).
    bool create_rabbit_connections();
    bool create_single_rabbit();

public Q_SLOTS:
    void remove_connections(QMap<QString, uint16_t> conns, WhiteMeterListTypeChanges ch);
    void add_connections(QMap<QString, uint16_t> conns, WhiteMeterListTypeChanges ch);
    void send_data_to_tcp_client(uint32_t meter_number, QByteArray data);
    void send_data_to_rabbit(uint16_t port_num, QByteArray data);
    // Asks the device service for the white list now (automatic mode).
    void reload_white_list();

private:
    bool start_with_white_list();
    void load_first_white_list();
    bool is_port_served(uint16_t port) const;

    // Declaration order is construction order.
    SettingsController settings;
    RabbitConnector rabbit_connector;
    TCP_Connector tcp_connector;
    QMap<QString, uint16_t> meter_ports;
    // Shared with the requester, which reloads through it.
    std::shared_ptr<WhiteListMeterController> white_list_controller;
    PeriodicWhiteListRequester periodic_requester;
};

#endif // ZIZU_ULVO_SENDER_H
