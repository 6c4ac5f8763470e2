// Scale: the daemon in automatic mode with a white list of 10,000 meters (ports 50000 to
// 59999, the whole automatic range). Measures the time from process start to all ports
// listening and the daemon's resident memory; then 1,000 meter clients send one message
// each at once and every echo must come back. Runs against the broker on ZIZU_BROKER_PORT
// (default 5672) and needs the daemon's fixed white-list port 8002 free.

#include "brokertest.h"
#include "meterclient.h"
#include "zizusystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int meter_count = 10000;
constexpr int sending_meters = 1000;
constexpr int payload_size = 100;

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_scale: %s\n", qPrintable(why));
    return 1;
}

// Resident memory of a process in MiB, from /proc/<pid>/status.
double resident_mib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> rows = status.readAll().split('\n');
    for (const QByteArray &row : rows) {
        if (row.startsWith("VmRSS:"))
            return row.mid(6).simplified().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Local ports of every TCP socket on this machine, in any state. A port held by a
// connection (its ephemeral end, TIME_WAIT included) cannot be listened on: Linux takes
// ephemeral ports from 32768-60999 by default, across the meter range.
QSet<quint16> used_local_ports()
{
    QSet<quint16> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> rows = file.readAll().split('\n');
        for (int i = 1; i < rows.size(); ++i) {
            const QByteArray local = rows.at(i).simplified().split(' ').value(1);
            bool ok = false;
            const uint port = local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16);
            if (ok)
                ports.insert(quint16(port));
        }
    }
    return ports;
}

int listening_in_range(const QSet<quint16> &ignored)
{
    const QSet<quint16> listening = listeningPorts();
    int count = 0;
    for (int port = 50000; port < 50000 + meter_count; ++port)
        count += listening.contains(quint16(port)) && !ignored.contains(quint16(port)) ? 1 : 0;
    return count;
}

struct Traffic
{
    int answered = 0;
    qint64 ms = 0;
};

// Every client sends one message; the sends are spread evenly over `spread_ms` (0: all at
// once). Waits until every echo is back, or until none came for 15 s.
Traffic send_once(const std::vector<std::unique_ptr<MeterClient>> &clients, int spread_ms, int round)
{
    std::vector<QByteArray> sent(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i]->take();
        QByteArray bytes(payload_size, char(i % 200 + 1));
        bytes[1] = char(i / 200 + 1);
        bytes[2] = char(round + 1);
        sent[i] = bytes;
    }
    QElapsedTimer clock;
    clock.start();
    size_t next = 0;
    Traffic traffic;
    int last_answered = -1;
    QElapsedTimer quiet;
    quiet.start();
    waitUntil([&] {
        // Send every message whose moment has come.
        while (next < clients.size()
               && (spread_ms == 0 || clock.elapsed() * qint64(clients.size()) >= qint64(next) * spread_ms)) {
            clients[next]->send(sent[next]);
            ++next;
        }
        traffic.answered = 0;
        for (size_t i = 0; i < clients.size(); ++i)
            traffic.answered += clients[i]->received() == sent[i] ? 1 : 0;
        if (traffic.answered != last_answered) {
            last_answered = traffic.answered;
            traffic.ms = clock.elapsed();
            quiet.restart();
        }
        return traffic.answered == int(clients.size())
            || (next == clients.size() && quiet.elapsed() > 15000);
    }, 180000);
    return traffic;
}

void raise_own_file_limit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    raise_own_file_limit();
    QTemporaryDir base;
    if (!base.isValid())
        return fail(QStringLiteral("no temporary folder"));
    if (!BrokerTest::script({QStringLiteral("start")}))
        return fail(QStringLiteral("the broker did not start"));

    ZizuSystem zizu({QStringLiteral(ZIZU_ULVO_SENDER_PATH), QStringLiteral(ZIZU_DEVICE_SERVICE_PATH),
                     QStringLiteral(ZIZU_NETWORK_STANDIN_PATH)},
                    base.path());
    // Ports some other program holds now cannot be the daemon's.
    QSet<quint16> busy;
    const QSet<quint16> used = used_local_ports();
    for (int port = 50000; port < 50000 + meter_count; ++port) {
        if (used.contains(quint16(port)))
            busy.insert(quint16(port));
    }
    QStringList meters;
    for (int i = 0; i < meter_count; ++i)
        meters.append(ZizuSystem::meterForPort(quint16(50000 + i)));

    zizu.writeSettings(true, 600);
    zizu.writeWhiteList(meters);
    QString why = zizu.startDeviceService();
    if (why.isEmpty())
        why = zizu.startNetworkStandIn({QStringLiteral("--echo-delay"), QStringLiteral("0"),
                                        QStringLiteral("--quiet")});
    if (!why.isEmpty())
        return fail(why);

    QElapsedTimer clock;
    clock.start();
    why = zizu.startDaemon();
    if (!why.isEmpty())
        return fail(why);
    HelperProcess &daemon = zizu.daemon;
    const QString whiteListLine = daemon.waitForLine(QStringLiteral("Total meters in white list from server:"), 120000);
    const qint64 whiteListMs = clock.elapsed();
    const QString networkLine = daemon.waitForLine(QStringLiteral("Begin creating tcp servers..."), 120000);
    const qint64 networkMs = clock.elapsed();
    const QString portsLine = daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="), 120000);
    const qint64 portsMs = clock.elapsed();
    if (whiteListLine.isEmpty() || networkLine.isEmpty() || portsLine.isEmpty())
        return fail(QStringLiteral("the daemon did not come up\n") + daemon.tail());
    const int listeningCount = listening_in_range(busy);
    const double rssStarted = resident_mib(daemon.processId());

    // 1,000 meters send one message each, all at once.
    std::vector<std::unique_ptr<MeterClient>> clients;
    const QSet<quint16> listening = listeningPorts();
    for (int port = 50000; port < 60000 && int(clients.size()) < sending_meters; ++port) {
        if (busy.contains(quint16(port)) || !listening.contains(quint16(port)))
            continue;
        auto client = std::make_unique<MeterClient>();
        if (client->connectTo(quint16(port)))
            clients.push_back(std::move(client));
    }
    const Traffic burst = send_once(clients, 0, 0);
    const Traffic paced = send_once(clients, 5000, 1);
    const double rssTraffic = resident_mib(daemon.processId());

    std::printf("Scale, automatic mode, %d meters in the white list, broker port %d\n",
                meter_count, BrokerTest::port());
    std::printf("%-48s %12s\n", "measure", "value");
    std::printf("%-48s %12lld\n", "white list loaded (ms from start)", whiteListMs);
    std::printf("%-48s %12lld\n", "network session up (ms from start)", networkMs);
    std::printf("%-48s %12lld\n", "all ports listening (ms from start)", portsMs);
    std::printf("%-48s %12d\n", "ports listening", listeningCount);
    std::printf("%-48s %12d\n", "ports in use by other sockets before start", int(busy.size()));
    std::printf("%-48s %12.1f\n", "daemon resident memory after start (MiB)", rssStarted);
    std::printf("%-48s %12d\n", "meter clients connected", int(clients.size()));
    std::printf("%-48s %12d\n", "all at once: messages answered", burst.answered);
    std::printf("%-48s %12lld\n", "all at once: time to last answer (ms)", burst.ms);
    std::printf("%-48s %12d\n", "spread over 5 s: messages answered", paced.answered);
    std::printf("%-48s %12lld\n", "spread over 5 s: time to last answer (ms)", paced.ms);
    std::printf("%-48s %12.1f\n", "daemon resident memory after traffic (MiB)", rssTraffic);
    std::fflush(stdout);

    clients.clear();
    zizu.daemon.stop();
    zizu.networkStandIn.closeInput();
    zizu.networkStandIn.stop();
    zizu.deviceService.stop();
    return 0;
}
