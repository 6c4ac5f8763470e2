// Relay round trip: a meter client sends 100 bytes, the daemon publishes them as a
// downlink, the network stand-in echoes them at once as an uplink, the daemon writes
// them back to the client. Measured for one meter alone and for 100 meters sending at
// once (each with one message in flight). Runs against the broker on ZIZU_BROKER_PORT
// (default 5672) and needs the daemon's fixed white-list port 8002 free.

#include "brokertest.h"
#include "meterclient.h"
#include "zizusystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int payload_size = 100;
constexpr int max_meters = 100;

struct Result
{
    int meters = 0;
    int round_trips = 0;
    int lost = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double per_second = 0;
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values[index];
}

// The bytes of one message; never starting with the phobos marker, different every time.
QByteArray message(int meter, int sequence)
{
    QByteArray bytes(payload_size, '\0');
    for (int i = 0; i < payload_size; ++i)
        bytes[i] = char((meter * 31 + sequence * 7 + i) % 200 + 1);
    return bytes;
}

// Every client keeps one message in flight and sends the next when its echo is complete,
// until the time is up or each sent `per_meter` messages. An echo that has not come back
// after `lost_after_ms` counts as lost and the client goes on with its next message.
Result run(const std::vector<std::unique_ptr<MeterClient>> &clients, int meters, int per_meter,
           int time_limit_ms)
{
    constexpr int lost_after_ms = 5000;
    struct Flight
    {
        QElapsedTimer sent;
        QByteArray expected;
        int done = 0;
        bool waiting = false;
    };
    std::vector<Flight> flights(static_cast<size_t>(meters));
    std::vector<double> latencies;
    latencies.reserve(size_t(meters * per_meter));
    int lost = 0;
    QElapsedTimer clock;
    clock.start();

    auto send_next = [&](int i) {
        Flight &flight = flights[size_t(i)];
        if (clock.elapsed() > time_limit_ms || flight.done >= per_meter) {
            flight.waiting = false;
            return;
        }
        flight.expected = message(i, flight.done);
        flight.waiting = true;
        flight.sent.start();
        clients[size_t(i)]->send(flight.expected);
    };

    std::vector<QMetaObject::Connection> connections;
    for (int i = 0; i < meters; ++i) {
        MeterClient *client = clients[size_t(i)].get();
        client->take();
        connections.push_back(QObject::connect(client, &MeterClient::bytesArrived, client, [&, i, client] {
            Flight &flight = flights[size_t(i)];
            if (!flight.waiting || client->received().size() < flight.expected.size())
                return;
            const QByteArray echo = client->take(flight.expected.size());
            if (echo == flight.expected)
                latencies.push_back(double(flight.sent.nsecsElapsed()) / 1e6);
            else
                ++lost;
            ++flight.done;
            send_next(i);
        }));
    }
    for (int i = 0; i < meters; ++i)
        send_next(i);

    waitUntil([&] {
        bool busy = false;
        for (int i = 0; i < meters; ++i) {
            Flight &flight = flights[size_t(i)];
            if (flight.waiting && flight.sent.elapsed() > lost_after_ms) {
                ++lost;
                ++flight.done;
                clients[size_t(i)]->take();
                send_next(i);
            }
            busy = busy || flight.waiting;
        }
        return !busy;
    }, time_limit_ms + 2 * lost_after_ms);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    for (const QMetaObject::Connection &connection : connections)
        QObject::disconnect(connection);

    Result result;
    result.meters = meters;
    result.round_trips = int(latencies.size());
    result.lost = lost;
    result.p50_ms = percentile(latencies, 0.50);
    result.p99_ms = percentile(latencies, 0.99);
    result.per_second = seconds > 0 ? double(latencies.size()) / seconds : 0;
    return result;
}

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_relay: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir base;
    if (!base.isValid())
        return fail(QStringLiteral("no temporary folder"));
    if (!BrokerTest::script({QStringLiteral("start")}))
        return fail(QStringLiteral("the broker did not start"));

    ZizuSystem zizu({QStringLiteral(ZIZU_ULVO_SENDER_PATH), QStringLiteral(ZIZU_DEVICE_SERVICE_PATH),
                     QStringLiteral(ZIZU_NETWORK_STANDIN_PATH)},
                    base.path());
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(max_meters);
    if (ports.size() < max_meters)
        return fail(QStringLiteral("not enough free meter ports"));
    QStringList meters;
    for (quint16 port : ports)
        meters.append(ZizuSystem::meterForPort(port));

    // Automatic mode: one network session for all meters, as a large site runs.
    zizu.writeSettings(true, 600);
    zizu.writeWhiteList(meters);
    QString why = zizu.startDeviceService();
    if (why.isEmpty())
        why = zizu.startNetworkStandIn({QStringLiteral("--echo-delay"), QStringLiteral("0"),
                                        QStringLiteral("--quiet")});
    if (why.isEmpty())
        why = zizu.startDaemon();
    if (!why.isEmpty())
        return fail(why);
    if (zizu.daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="),
                                90000).isEmpty())
        return fail(QStringLiteral("the daemon did not open its ports\n") + zizu.daemon.tail());

    std::vector<std::unique_ptr<MeterClient>> clients;
    for (quint16 port : ports) {
        clients.push_back(std::make_unique<MeterClient>());
        if (!clients.back()->connectTo(port))
            return fail(QStringLiteral("cannot connect to meter port %1").arg(port));
    }

    // Warm-up: every meter once, so connections, queues and caches are settled.
    const Result warm = run(clients, max_meters, 1, 30000);
    if (warm.round_trips == 0)
        return fail(QStringLiteral("no echo came back\n") + zizu.daemon.tail());

    const Result single = run(clients, 1, 1000, 30000);
    const Result hundred = run(clients, max_meters, 50, 60000);
    const int reconnections = zizu.daemon.countLines(QStringLiteral("QUlvo. client amqp disconnected"));

    std::printf("Relay round trip, %d-byte messages, automatic mode (one network session), "
                "broker port %d\n", payload_size, BrokerTest::port());
    std::printf("%-8s %12s %8s %10s %10s %16s\n", "meters", "round trips", "lost", "p50 ms",
                "p99 ms", "round trips/s");
    for (const Result &r : {single, hundred}) {
        std::printf("%-8d %12d %8d %10.2f %10.2f %16.1f\n", r.meters, r.round_trips, r.lost,
                    r.p50_ms, r.p99_ms, r.per_second);
    }
    std::printf("warm-up (100 meters, one message each): %d answered, %d lost; "
                "network session losses during the run: %d\n",
                warm.round_trips, warm.lost, reconnections);
    std::fflush(stdout);

    zizu.daemon.stop();
    zizu.networkStandIn.closeInput();
    zizu.networkStandIn.stop();
    zizu.deviceService.stop();
    return 0;
}
