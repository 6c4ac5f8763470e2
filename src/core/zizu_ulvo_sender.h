#ifndef ZIZU_ULVO_SENDER_H
#define ZIZU_ULVO_SENDER_H

#include "periodic_white_list_requester.h"
#include "rabbit_connector.h"
#include "settings_controller.h"
#include "tcp_connector.h"
#include "white_list_meter_controller.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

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
    // Read access for the status report.
    const TCP_Connector &get_tcp_connector() const { return tcp_connector; }
    const RabbitConnector &get_rabbit_connector() const { return rabbit_connector; }
    const WhiteListMeterController &get_white_list_controller() const { return *white_list_controller; }

    // The meters in the list and their ports (a port may still wait to listen).
    QMap<QString, uint16_t> get_meter_ports() const;
    // The meters whose port listens: what the cache file lists.
    QMap<QString, uint16_t> get_listening_meters() const;
    // The parts that tests and diagnostics tune (addresses, intervals).
    TCP_Connector &get_tcp_connector();
    WhiteListMeterController &get_white_list_controller();
    PeriodicWhiteListRequester &get_periodic_requester();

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
    // Replaces the meter map; entries that name no meter are skipped with a line.
    void set_meters(const QMap<QString, uint16_t> &meters);
    void serve_meter(const QString &meter, uint16_t port);
    // Forgets the meter; returns the port it had, and whether another meter still has it.
    uint16_t unserve_meter(const QString &meter, bool *port_still_used);
    void save_listening_meters();

    // Declaration order is construction order.
    SettingsController settings;
    RabbitConnector rabbit_connector;
    TCP_Connector tcp_connector;
    QMap<QString, uint16_t> meter_ports;
    // Shared with the requester, which reloads through it.
    std::shared_ptr<WhiteListMeterController> white_list_controller;
    PeriodicWhiteListRequester periodic_requester;

    // Both directions of meter_ports for routing each message without a search. Meters
    // given one port by hand share its server; the first in meter_ports order sends.
    QHash<uint16_t, QStringList> meters_by_port;
    QHash<uint32_t, uint16_t> port_by_meter;
    // What the cache file holds, so it is written only when that changes.
    QMap<QString, uint16_t> saved_meters;
    // Ports that start listening late are saved together, once per event-loop pass.
    QTimer cache_save_timer;
};

#endif // ZIZU_ULVO_SENDER_H
