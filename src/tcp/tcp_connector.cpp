/*
 * Owns one TCP server per meter port and moves bytes between those servers and the rest of the
 * program. Signal connections made in create_new_connection carry the port, so each message is
 * tagged without a lookup. A port whose server fails to listen goes into waiting_ports, and one
 * shared timer retries all waiting ports through listen_again, emitting server_listening for each
 * that succeeds. Two static helpers read the kernel's ephemeral and reserved port lists from
 * procfs. They warn, with a ready sysctl command, about meter ports that outgoing connections
 * could take.
 */
#include "tcp_connector.h"

#include "tcp_logging.h"

#include <QDebug>
#include <QFile>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// If either file cannot be read, the text is empty and ports_open_to_ephemeral_use returns no
// ports, so no warning is printed.
const char local_port_range_file[] = "/proc/sys/net/ipv4/ip_local_port_range";
const char reserved_ports_file[] = "/proc/sys/net/ipv4/ip_local_reserved_ports";
// The string and the two numbers describe the same span; the whole span is named in the reserve
// command instead of each meter port in it.
const char meter_port_range[] = "50000-59999";
constexpr uint16_t first_meter_port = 50000;
constexpr uint16_t last_meter_port = 59999;

// "a-b,c" as the kernel writes its port lists; malformed parts are skipped.
std::vector<std::pair<int, int>> port_ranges(const QByteArray &text)
{
    // Example: "32768-32800, 40000" gives {32768,32800} and {40000,40000}. Empty text gives an
    // empty list, because its one empty part does not parse.
    std::vector<std::pair<int, int>> ranges;
    const QList<QByteArray> parts = text.trimmed().split(',');
    for (const QByteArray &part : parts) {
        const QList<QByteArray> ends = part.trimmed().split('-');
        bool first_ok = false;
        // A single number needs no second end, so it counts as parsed.
        bool last_ok = ends.size() == 1;
        const int first = ends.first().trimmed().toInt(&first_ok);
        const int last = ends.size() == 2 ? ends.last().trimmed().toInt(&last_ok) : first;
        // Parts such as "5-3", "a-7" or "1-2-3" are dropped; in "1-2-3" there are three ends, so
        // last_ok stays false.
        if (first_ok && last_ok && ends.size() <= 2 && first <= last)
            ranges.emplace_back(first, last);
    }
    return ranges;
}

// Returns an empty array when the file is missing or unreadable.
QByteArray read_proc_file(const char *name)
{
    QFile file(QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll().trimmed();
}

} // namespace

TCP_Connector::TCP_Connector(QObject *parent)
    : QObject(parent)
{
    // data_from_tcp is delivered to the orchestrator through a queued connection.
    qRegisterMetaType<uint16_t>("uint16_t");
    // TCP_Work_State travels through queued connections too, so it is registered as well.
    qRegisterMetaType<TCP_Work_State>("TCP_Work_State");
    // The timer gets its interval here but only starts when a port is waiting.
    listen_retry_timer.setInterval(default_listen_retry_ms);
    connect(&listen_retry_timer, &QTimer::timeout, this, &TCP_Connector::retry_waiting_servers);
}

TCP_Connector::~TCP_Connector()
{
    // The servers are stopped, and their clients released, before the map destroys them.
    close_all_connections();
    connections.clear();
}

void TCP_Connector::create_new_connection(uint16_t port)
{
    // A duplicate port keeps its existing server.
    if (connections.count(port)) {
        qCDebug(lcTcp) << "TCP connection to" << port << "already exists";
        return;
    }
    auto controller = std::make_unique<TCP_Server_Controller>();
    TCP_Server_Controller *server = controller.get();
    // The server is registered before start_server, because start_server can report a listen
    // failure synchronously, and the retry loop looks the port up in connections.
    connections.emplace(port, std::move(controller));

    server->set_phobos_work(true);
    // The limits are copied at creation; a later set_client_limits does not reach this server.
    server->set_client_limits(client_limits);
    // Each server's signals carry its port through the connection itself, so a message
    // costs no search for its sender.
    connect(server, &TCP_Server_Controller::server_state_changed, this,
            [this, server](TCP_Work_State state) { report_client_state(server, state); });
    // The port captured here is the listening port, not the client socket's local port that
    // get_port_number reports.
    connect(server, &TCP_Server_Controller::dataToULVO_Ready, this,
            [this, port](const QByteArray &data) { emit data_from_tcp(port, data); });
    // The failure reason is read from the server at the moment the failure is reported.
    connect(server, &TCP_Server_Controller::error_start_server, this,
            [this, server](uint16_t failed_port) { listen_failed(failed_port, server->listen_error()); });
    server->enable_log_to_file(is_log_to_file);
    // A port that cannot be listened on stays registered and is retried; sends to it
    // find no client meanwhile.
    server->start_server(port);
}

void TCP_Connector::close_all_connections()
{
    // The waiting list is cleared before the servers stop; the servers stay in the map but lose
    // their QTcpServer.
    waiting_ports.clear();
    listen_retry_timer.stop();
    for (auto &entry : connections)
        entry.second->stop_server();
}

void TCP_Connector::enable_log_to_file(bool enable)
{
    is_log_to_file = enable;
    qCDebug(lcTcp) << "enable_log_to_file:" << enable;
    // The setting is applied to existing servers and remembered for servers created later.
    for (auto &entry : connections)
        entry.second->enable_log_to_file(enable);
}

void TCP_Connector::set_listen_retry_interval(int msecs)
{
    listen_retry_timer.setInterval(msecs);
}

int TCP_Connector::listen_retry_interval() const
{
    return listen_retry_timer.interval();
}

bool TCP_Connector::is_listening(uint16_t port) const
{
    const auto it = connections.find(port);
    // Returns false for an unknown port and for a server that failed to listen or was stopped.
    return it != connections.end() && it->second->is_listening();
}

void TCP_Connector::set_client_limits(const TCP_Client_Limits &limits)
{
    client_limits = limits;
}

void TCP_Connector::send_data_to_tcp_client(uint16_t port_num, const QByteArray &data)
{
    const auto it = connections.find(port_num);
    // Bytes for an unknown port, or for a port with no client, are dropped, not queued.
    if (it == connections.end()) {
        qCDebug(lcTcp) << "No client with port number" << port_num;
        return;
    }
    if (!it->second->is_client_connected()) {
        qCDebug(lcTcp) << "Client with port" << port_num << "doesn't connected";
        return;
    }
    it->second->sendDataToClient(data);
}

void TCP_Connector::close_connection(uint16_t port_num)
{
    const auto it = connections.find(port_num);
    if (it == connections.end())
        return;
    // The port leaves the waiting list and the timer stops if it was the last one.
    stop_waiting(port_num);
    TCP_Server_Controller *server = it->second.get();
    // The server's signals are cut first, so the state change and client release during
    // stop_server reach none of this connector's lambdas; erase then destroys the server.
    QObject::disconnect(server, nullptr, nullptr, nullptr);
    server->stop_server();
    connections.erase(it);
}

// Kept for callers that connect a server themselves; the registry's own servers report
// through connections that carry their port.
void TCP_Connector::recieved_data_from_tcp_client(const QByteArray &data)
{
    // If there is no sender or it is no TCP server, dynamic_cast gives null and nothing is
    // emitted.
    const auto *server = dynamic_cast<TCP_Server_Controller *>(sender());
    if (!server)
        return;
    emit data_from_tcp(server->get_port_number(), data);
}

int TCP_Connector::connected_client_count() const
{
    int count = 0;
    // Each server holds at most one client, so the count never exceeds the number of ports.
    for (const auto &entry : connections)
        count += entry.second->is_client_connected() ? 1 : 0;
    return count;
}

void TCP_Connector::set_tcp_client_state(TCP_Work_State state)
{
    const auto *server = dynamic_cast<TCP_Server_Controller *>(sender());
    if (!server) {
        qCDebug(lcTcp) << "set_tcp_client_state(). casting to nullptr";
        return;
    }
    report_client_state(server, state);
}

void TCP_Connector::report_client_state(const TCP_Server_Controller *server, TCP_Work_State state)
{
    // Only ClientConnected is logged; every other state is ignored here.
    if (state == ClientConnected) {
        qCDebug(lcTcp) << QStringLiteral("TCP Client with port number ")
                + QString::number(server->get_port_number()) + QStringLiteral(" address ")
                + server->get_peer_address().toString() + QStringLiteral(" connected");
    }
}

void TCP_Connector::listen_failed(uint16_t port, const QString &reason)
{
    // A port already waiting is not logged again and keeps its original failure time.
    if (waiting_ports.count(port))
        return;
    // The interval is shown in seconds, so 5000 ms prints as 5.
    qCWarning(lcTcp) << "Meter port" << port << "can't listen:" << reason << "- retrying every"
                     << listen_retry_timer.interval() / 1000.0 << "s until it listens";
    // operator[] inserts the port and starts the clock that the "listens now, after" line reads.
    waiting_ports[port].start();
    // One timer serves every waiting port.
    if (!listen_retry_timer.isActive())
        listen_retry_timer.start();
}

void TCP_Connector::stop_waiting(uint16_t port)
{
    waiting_ports.erase(port);
    if (waiting_ports.empty())
        listen_retry_timer.stop();
}

void TCP_Connector::retry_waiting_servers()
{
    // A receiver of server_listening may destroy this connector; the QPointer detects that.
    const QPointer<TCP_Connector> self(this);
    // Signals are emitted only after the loop, so a receiver that changes waiting_ports or
    // connections cannot break the iteration.
    std::vector<uint16_t> listening;
    for (auto it = waiting_ports.begin(); it != waiting_ports.end();) {
        const auto server = connections.find(it->first);
        // A port whose server has been closed simply leaves the waiting list.
        if (server == connections.end()) {
            it = waiting_ports.erase(it);
            continue;
        }
        // A port that still fails stays in the list for the next tick.
        if (!server->second->listen_again()) {
            ++it;
            continue;
        }
        qCInfo(lcTcp) << "Meter port" << it->first << "listens now, after"
                      << it->second.elapsed() / 1000.0 << "s";
        listening.push_back(it->first);
        it = waiting_ports.erase(it);
    }
    // Once no port waits, the timer stops.
    if (waiting_ports.empty())
        listen_retry_timer.stop();
    for (uint16_t port : listening) {
        emit server_listening(port);
        if (!self)
            return;
    }
}

// Example: with range "32768 60999", reserved "50000-50010" and ports {50005, 55000, 8080}, 50005
// is reserved and 8080 lies below the range, so the result is {55000}. A range text that does not
// parse to two numbers gives an empty list.
QList<uint16_t> TCP_Connector::ports_open_to_ephemeral_use(const QList<uint16_t> &ports,
                                                           const QByteArray &local_port_range,
                                                           const QByteArray &reserved_ports)
{
    // The range file separates its two numbers by white space.
    const QList<QByteArray> ends = local_port_range.simplified().split(' ');
    bool first_ok = false;
    bool last_ok = false;
    // value() gives an empty array for a missing end, which fails to parse.
    const int first = ends.value(0).toInt(&first_ok);
    const int last = ends.value(1).toInt(&last_ok);
    if (ends.size() != 2 || !first_ok || !last_ok)
        return {};
    const std::vector<std::pair<int, int>> reserved = port_ranges(reserved_ports);

    QList<uint16_t> open;
    for (uint16_t port : ports) {
        if (port < first || port > last)
            continue;
        const bool is_reserved = std::any_of(reserved.begin(), reserved.end(),
                                             [port](const std::pair<int, int> &range) { return port >= range.first && port <= range.second; });
        if (!is_reserved)
            open.append(port);
    }
    return open;
}

// Nothing is printed when no port is open to ephemeral use.
void TCP_Connector::warn_about_unreserved_ports(const QList<uint16_t> &ports)
{
    const QByteArray range = read_proc_file(local_port_range_file);
    const QByteArray reserved = read_proc_file(reserved_ports_file);
    const QList<uint16_t> open = ports_open_to_ephemeral_use(ports, range, reserved);
    if (open.isEmpty())
        return;

    QStringList wanted;
    // Existing reservations come first, because the printed command sets the whole list.
    if (!reserved.isEmpty())
        wanted << QString::fromLatin1(reserved);
    bool in_meter_range = false;
    std::vector<uint16_t> others;
    for (uint16_t port : open) {
        // Any open port in 50000-59999 adds the whole meter range once.
        if (port >= first_meter_port && port <= last_meter_port)
            in_meter_range = true;
        else
            others.push_back(port);
    }
    if (in_meter_range)
        wanted << QString::fromLatin1(meter_port_range);
    // Manual ports outside the meter range: listed while few, else as one span.
    std::sort(others.begin(), others.end());
    // Example: twelve others, 7001 to 7012, are printed as "7001-7012"; ten or fewer are listed
    // one by one.
    if (others.size() > 10) {
        wanted << QStringLiteral("%1-%2").arg(others.front()).arg(others.back());
    } else {
        for (uint16_t port : others)
            wanted << QString::number(port);
    }
    // The range is printed with a hyphen, so "32768 60999" shows as "32768-60999".
    qCWarning(lcTcp).noquote()
        << QStringLiteral("%1 of %2 meter ports lie in the kernel's range of ephemeral ports "
                          "(%3) and are not reserved: outgoing connections may take them. "
                          "Reserve them with: sysctl -w net.ipv4.ip_local_reserved_ports=%4")
               .arg(open.size())
               .arg(ports.size())
               .arg(QString::fromLatin1(range.simplified()).replace(QLatin1Char(' '), QLatin1Char('-')))
               .arg(wanted.join(QLatin1Char(',')));
}
