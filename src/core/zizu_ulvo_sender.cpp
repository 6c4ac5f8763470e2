#include "zizu_ulvo_sender.h"

#include "core_logging.h"
#include "traffic_counters.h"
#include "zizu_signal_wait.h"

#include <QDebug>
#include <QMetaType>

#include <algorithm>

namespace {

// A meter's canonical text (its number in decimal), or a null string for an entry that
// names no meter number.
QString canonical_meter(const QString &text)
{
    uint32_t meter = 0;
    return WhiteListMeterController::to_meter_number(text, &meter) ? QString::number(meter)
                                                                   : QString();
}

constexpr int max_examples = 5;

} // namespace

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

    // A port that failed to listen is tried again after every white-list load as well.
    connect(white_list_controller.get(), &WhiteListMeterController::white_list_loaded,
            &tcp_connector, &TCP_Connector::retry_waiting_servers);
    cache_save_timer.setSingleShot(true);
    cache_save_timer.setInterval(0);
    connect(&cache_save_timer, &QTimer::timeout, this, &ZIZU_ULVO_Sender::save_listening_meters);
    connect(&tcp_connector, &TCP_Connector::server_listening, this, [this] {
        // In manual mode the cache file is the operator's meter list: never rewritten.
        if (settings.is_autolink())
            cache_save_timer.start();
    });
}

ZIZU_ULVO_Sender::~ZIZU_ULVO_Sender()
{
    stop();
}

bool ZIZU_ULVO_Sender::start()
{
    const bool autolink = settings.is_autolink();
    qCDebug(lcCore) << "Load white list meters...";
    if (autolink)
        return start_with_white_list();

    set_meters(settings.get_meter_connections());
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
    // The cache file holds the last list served: without a fresh list the service keeps
    // serving that one until a reload succeeds.
    saved_meters = settings.get_meter_connections();
    if (white_list_controller->is_last_load_successful()) {
        set_meters(white_list_controller->get_white_list_meters());
    } else {
        if (!saved_meters.isEmpty()) {
            qCWarning(lcCore) << "White list not loaded at start. Serving the" << saved_meters.size()
                              << "meters of \"loaded_meters.ini\" until a reload succeeds";
        }
        set_meters(saved_meters);
    }

    qCDebug(lcCore) << "Meters and ports from server:";
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it)
        qCDebug(lcCore) << "Meter:" << it.key() << "Port:" << it.value();
    qCDebug(lcCore) << "Total meters in white list from server:" << meter_ports.size();
    qCDebug(lcCore) << "=================================";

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
    // wait cannot miss them; the loader ends every load with one of them.
    white_list_controller->load_white_list_meters();
    zizu::SignalWait().wait(white_list_controller.get(), -1,
                            &WhiteListMeterController::white_list_loaded,
                            &WhiteListMeterController::timeout_wait_white_list);
}

void ZIZU_ULVO_Sender::stop()
{
    rabbit_connector.close_all_controllers();
    tcp_connector.close_all_connections();
    meter_ports.clear();
    meters_by_port.clear();
    port_by_meter.clear();
    cache_save_timer.stop();
}

void ZIZU_ULVO_Sender::reload_white_list()
{
    if (!settings.is_autolink()) {
        qCInfo(lcCore) << "Reload requested: manual mode serves the meters of loaded_meters.ini; nothing to reload";
        return;
    }
    // The timer is stopped while a reload runs (and before the start has finished).
    if (!periodic_requester.is_timer_active()) {
        qCInfo(lcCore) << "Reload requested: a white-list reload is already running";
        return;
    }
    qCInfo(lcCore) << "Reload requested: loading the white list now";
    periodic_requester.tmr_request_timeout();
}

void ZIZU_ULVO_Sender::create_tcp_servers()
{
    qCDebug(lcCore) << "Begin creating tcp servers...";
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it)
        tcp_connector.create_new_connection(it.value());
    // The cache file lists what listens now; written before the count line, which tells
    // the start-up is done.
    if (settings.is_autolink())
        save_listening_meters();
    qCDebug(lcCore) << "Create tcp servers for server's white list. count=" << meter_ports.size();
    const QList<uint16_t> ports = meters_by_port.keys();
    TCP_Connector::warn_about_unreserved_ports(ports);
}

const SettingsController &ZIZU_ULVO_Sender::get_settings() const
{
    return settings;
}

QMap<QString, uint16_t> ZIZU_ULVO_Sender::get_meter_ports() const
{
    return meter_ports;
}

QMap<QString, uint16_t> ZIZU_ULVO_Sender::get_listening_meters() const
{
    QMap<QString, uint16_t> listening;
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it) {
        if (tcp_connector.is_listening(it.value()))
            listening.insert(listening.cend(), it.key(), it.value());
    }
    return listening;
}

TCP_Connector &ZIZU_ULVO_Sender::get_tcp_connector()
{
    return tcp_connector;
}

WhiteListMeterController &ZIZU_ULVO_Sender::get_white_list_controller()
{
    return *white_list_controller;
}

PeriodicWhiteListRequester &ZIZU_ULVO_Sender::get_periodic_requester()
{
    return periodic_requester;
}

void ZIZU_ULVO_Sender::set_meters(const QMap<QString, uint16_t> &meters)
{
    meter_ports.clear();
    meters_by_port.clear();
    port_by_meter.clear();
    int skipped = 0;
    QStringList examples;
    for (auto it = meters.cbegin(); it != meters.cend(); ++it) {
        const QString meter = canonical_meter(it.key());
        // Port 0 would listen on whatever port the kernel picks.
        if (meter.isNull() || it.value() == 0) {
            if (++skipped <= max_examples)
                examples << it.key().left(32) + QLatin1Char('=') + QString::number(it.value());
            continue;
        }
        // The same meter written twice ("0042" and "42"): the first entry counts.
        if (!meter_ports.contains(meter))
            serve_meter(meter, it.value());
    }
    if (skipped > 0) {
        qCWarning(lcCore) << "Skipped" << skipped
                          << "meter entries without a meter number (decimal, 0..4294967295) or a port:"
                          << examples;
    }
}

void ZIZU_ULVO_Sender::serve_meter(const QString &meter, uint16_t port)
{
    meter_ports.insert(meter, port);
    port_by_meter.insert(meter.toUInt(), port);
    QStringList &sharing = meters_by_port[port];
    const auto at = std::lower_bound(sharing.begin(), sharing.end(), meter);
    // A meter listed again on its own port is still one user of it: counted twice, its
    // removal would leave the port open with nobody served on it.
    if (at == sharing.end() || *at != meter)
        sharing.insert(at, meter);
}

uint16_t ZIZU_ULVO_Sender::unserve_meter(const QString &meter, bool *port_still_used)
{
    const uint16_t port = meter_ports.take(meter);
    port_by_meter.remove(meter.toUInt());
    const auto sharing = meters_by_port.find(port);
    if (sharing != meters_by_port.end()) {
        sharing->removeOne(meter);
        if (sharing->isEmpty())
            meters_by_port.erase(sharing);
    }
    *port_still_used = meters_by_port.contains(port);
    return port;
}

void ZIZU_ULVO_Sender::save_listening_meters()
{
    const QMap<QString, uint16_t> listening = get_listening_meters();
    if (listening == saved_meters)
        return;
    if (white_list_controller->save_to_file(listening))
        saved_meters = listening;
}

bool ZIZU_ULVO_Sender::create_rabbit_connections()
{
    const QString connection_path = settings.get_connection_path();
    const QString api_key = settings.get_api_key();
    qCDebug(lcCore) << "Create Rabbit connections. count=" << meter_ports.size();
    if (connection_path.isEmpty() || api_key.isEmpty()) {
        qCDebug(lcCore) << "No connection path or api key for Rabbit. Exit";
        return false;
    }
    // Each bring-up blocks for up to about 21 s; a meter whose bring-up failed still
    // gets its TCP server, and its session keeps reconnecting.
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it) {
        qCDebug(lcCore) << "meter:" << it.key() << "port:" << it.value();
        rabbit_connector.create_new_connection(connection_path, api_key, it.key().toUInt());
    }
    return true;
}

bool ZIZU_ULVO_Sender::create_single_rabbit()
{
    qCDebug(lcCore) << "Create single rabbit...";
    const QString connection_path = settings.get_connection_path();
    const QString api_key = settings.get_api_key();
    if (connection_path.isEmpty() || api_key.isEmpty()) {
        qCDebug(lcCore) << "No connection path or api key for Rabbit. Exit";
        return false;
    }
    rabbit_connector.create_single_connection(connection_path, api_key);
    return true;
}

void ZIZU_ULVO_Sender::add_connections(QMap<QString, uint16_t> conns, WhiteMeterListTypeChanges ch)
{
    for (auto it = conns.cbegin(); it != conns.cend(); ++it) {
        const QString meter = canonical_meter(it.key());
        if (meter.isNull() || it.value() == 0) {
            qCWarning(lcCore) << "Meter" << it.key().left(32) << "port:" << it.value()
                              << "names no meter number or no port. Not served";
            continue;
        }
        // A meter that moves gives up its old port first.
        if (meter_ports.contains(meter) && meter_ports.value(meter) != it.value()) {
            bool still_used = false;
            const uint16_t old_port = unserve_meter(meter, &still_used);
            if (!still_used)
                tcp_connector.close_connection(old_port);
        }
        serve_meter(meter, it.value());
        tcp_connector.create_new_connection(it.value());
    }
    if (!conns.isEmpty() && ch == FromServer)
        save_listening_meters();
}

void ZIZU_ULVO_Sender::remove_connections(QMap<QString, uint16_t> conns, WhiteMeterListTypeChanges ch)
{
    for (auto it = conns.cbegin(); it != conns.cend(); ++it) {
        const QString meter = canonical_meter(it.key());
        // The port this meter is actually served on, which is what the service knows;
        // meters given one port by hand share its server, which stays while any of them
        // is served.
        bool still_used = false;
        uint16_t port = it.value();
        if (meter_ports.contains(meter))
            port = unserve_meter(meter, &still_used);
        else
            still_used = meters_by_port.contains(port);
        if (!still_used)
            tcp_connector.close_connection(port);
    }
    if (!conns.isEmpty() && ch == FromServer)
        save_listening_meters();
}

void ZIZU_ULVO_Sender::send_data_to_rabbit(uint16_t port_num, QByteArray data)
{
    // Meters that share a port: the first in meter order gets the bytes.
    const auto found = meters_by_port.constFind(port_num);
    if (found == meters_by_port.cend())
        return;
    const uint32_t meter = found->first().toUInt();
    TrafficCounters::instance().count_from_meter(meter, data.size());
    rabbit_connector.send_data_to_meter(meter, data);
}

void ZIZU_ULVO_Sender::send_data_to_tcp_client(uint32_t meter_number, QByteArray data)
{
    const auto found = port_by_meter.constFind(meter_number);
    if (found == port_by_meter.cend()) {
        TrafficCounters::instance().count_uplink_for_unknown_meter();
        qCDebug(lcCore) << "Can't find meter" << meter_number << "for sending data:" << data.toHex();
        return;
    }
    const TCP_Server_Controller *server = tcp_connector.get_server(found.value());
    TrafficCounters::instance().count_uplink(meter_number, server && server->is_client_connected());
    tcp_connector.send_data_to_tcp_client(found.value(), data);
}
