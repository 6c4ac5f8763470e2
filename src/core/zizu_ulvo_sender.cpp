#include "zizu_ulvo_sender.h"

#include <QDebug>
#include <QEventLoop>
#include <QMetaType>

ZIZU_ULVO_Sender::ZIZU_ULVO_Sender(QObject *parent)
    : QObject(parent)
{
    white_list_controller = std::make_shared<WhiteListMeterController>();
    white_list_controller->set_api_key(settings.get_api_key());
    periodic_requester.set_period_request_white_list_meters(settings.get_autolink_period());
    periodic_requester.set_white_list_meter_controller(white_list_controller);

    tcp_connector.enable_log_to_file(settings.is_log_errors_to_file());

    // The two sides only ever meet through queued hand-overs: a TCP read handler never
    // runs network code, and an uplink is acknowledged before its bytes reach a socket.
    qRegisterMetaType<uint32_t>("uint32_t");
    connect(&rabbit_connector, &RabbitConnector::recieved_data_from_rabbit,
            this, &ZIZU_ULVO_Sender::send_data_to_tcp_client, Qt::QueuedConnection);
    connect(&tcp_connector, &TCP_Connector::data_from_tcp,
            this, &ZIZU_ULVO_Sender::send_data_to_rabbit, Qt::QueuedConnection);

    connect(&periodic_requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list,
            this, &ZIZU_ULVO_Sender::remove_connections);
    connect(&periodic_requester, &PeriodicWhiteListRequester::new_meters_in_white_list,
            this, &ZIZU_ULVO_Sender::add_connections);
}

ZIZU_ULVO_Sender::~ZIZU_ULVO_Sender()
{
    stop();
}

bool ZIZU_ULVO_Sender::start()
{
    const bool autolink = settings.is_autolink();
    qDebug() << "Load white list meters...";
    if (autolink)
        return start_with_white_list();

    meter_ports = settings.get_meter_connections();
    if (!create_rabbit_connections())
        return false;
    create_tcp_servers();
    return true;
}

bool ZIZU_ULVO_Sender::start_with_white_list()
{
    white_list_controller->set_manual_loaded_white_list_meters(
        settings.get_manual_meter_connections_autolink());
    load_first_white_list();
    meter_ports = white_list_controller->get_white_list_meters();

    qDebug() << "Meters and ports from server:";
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it)
        qDebug() << "Meter:" << it.key() << "Port:" << it.value();
    qDebug() << "Total meters in white list from server:" << meter_ports.size();
    qDebug() << "=================================";

    // A failed first load is no error: the service starts without meters and the
    // periodic reload brings them in.
    const bool network_ready = create_single_rabbit();
    if (network_ready) {
        create_tcp_servers();
        periodic_requester.init_connections(meter_ports);
        periodic_requester.start_periodic_requests();
    }
    return network_ready;
}

void ZIZU_ULVO_Sender::load_first_white_list()
{
    // Both signals come from the event loop, never from inside the load call, so the
    // loop cannot miss them.
    QEventLoop wait_loop;
    connect(white_list_controller.get(), &WhiteListMeterController::white_list_loaded,
            &wait_loop, &QEventLoop::quit);
    connect(white_list_controller.get(), &WhiteListMeterController::timeout_wait_white_list,
            &wait_loop, &QEventLoop::quit);
    white_list_controller->load_white_list_meters();
    wait_loop.exec();
}

void ZIZU_ULVO_Sender::stop()
{
    rabbit_connector.close_all_controllers();
    tcp_connector.close_all_connections();
    meter_ports.clear();
}

void ZIZU_ULVO_Sender::reload_white_list()
{
    if (!settings.is_autolink()) {
        qInfo() << "Reload requested: manual mode serves the meters of loaded_meters.ini; nothing to reload";
        return;
    }
    // The timer is stopped while a reload runs (and before the start has finished).
    if (!periodic_requester.is_timer_active()) {
        qInfo() << "Reload requested: a white-list reload is already running";
        return;
    }
    qInfo() << "Reload requested: loading the white list now";
    periodic_requester.tmr_request_timeout();
}

void ZIZU_ULVO_Sender::create_tcp_servers()
{
    qDebug() << "Begin creating tcp servers...";
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it)
        tcp_connector.create_new_connection(it.value());
    qDebug() << "Create tcp servers for server's white list. count=" << meter_ports.size();
}

const SettingsController &ZIZU_ULVO_Sender::get_settings() const
{
    return settings;
}

bool ZIZU_ULVO_Sender::create_rabbit_connections()
{
    const QString connection_path = settings.get_connection_path();
    const QString api_key = settings.get_api_key();
    qDebug() << "Create Rabbit connections. count=" << meter_ports.size();
    if (connection_path.isEmpty() || api_key.isEmpty()) {
        qDebug() << "No connection path or api key for Rabbit. Exit";
        return false;
    }
    // Each bring-up blocks for up to about 21 s; a meter whose bring-up failed still
    // gets its TCP server, and its session keeps reconnecting.
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it) {
        qDebug() << "meter:" << it.key() << "port:" << it.value();
        rabbit_connector.create_new_connection(connection_path, api_key, it.key().toUInt());
    }
    return true;
}

bool ZIZU_ULVO_Sender::create_single_rabbit()
{
    qDebug() << "Create single rabbit...";
    const QString connection_path = settings.get_connection_path();
    const QString api_key = settings.get_api_key();
    if (connection_path.isEmpty() || api_key.isEmpty()) {
        qDebug() << "No connection path or api key for Rabbit. Exit";
        return false;
    }
    rabbit_connector.create_single_connection(connection_path, api_key);
    return true;
}

void ZIZU_ULVO_Sender::add_connections(QMap<QString, uint16_t> conns, WhiteMeterListTypeChanges ch)
{
    for (auto it = conns.cbegin(); it != conns.cend(); ++it) {
        meter_ports.insert(it.key(), it.value());
        tcp_connector.create_new_connection(it.value());
    }
    if (!conns.isEmpty() && ch == FromServer)
        white_list_controller->save_to_file(meter_ports);
}

void ZIZU_ULVO_Sender::remove_connections(QMap<QString, uint16_t> conns, WhiteMeterListTypeChanges ch)
{
    for (auto it = conns.cbegin(); it != conns.cend(); ++it) {
        // The port this meter is actually served on: after a port change in the white
        // list the change set carries the new port, while the server still runs on the
        // old one.
        const uint16_t port = meter_ports.value(it.key(), it.value());
        meter_ports.remove(it.key());
        // Meters with a manual port may share one server; it stays while any of them
        // is still served.
        if (!is_port_served(port))
            tcp_connector.close_connection(port);
    }
    if (!conns.isEmpty() && ch == FromServer)
        white_list_controller->save_to_file(meter_ports);
}

bool ZIZU_ULVO_Sender::is_port_served(uint16_t port) const
{
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it) {
        if (it.value() == port)
            return true;
    }
    return false;
}

void ZIZU_ULVO_Sender::send_data_to_rabbit(uint16_t port_num, QByteArray data)
{
    // Meters that share a port: the first in key order gets the bytes.
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it) {
        if (it.value() == port_num) {
            rabbit_connector.send_data_to_meter(it.key().toUInt(), data);
            return;
        }
    }
}

void ZIZU_ULVO_Sender::send_data_to_tcp_client(uint32_t meter_number, QByteArray data)
{
    const auto found = meter_ports.constFind(QString::number(meter_number));
    if (found == meter_ports.cend()) {
        qDebug() << "Can't find meter" << meter_number << "for sending data:" << data.toHex();
        return;
    }
    tcp_connector.send_data_to_tcp_client(found.value(), data);
}
