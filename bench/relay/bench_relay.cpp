// Relay round trip: a meter client sends 100 bytes, the daemon publishes them as a
// downlink, an echo-only network responder answers at once with the three delivery
// reports and an uplink carrying the same bytes, the daemon writes them back to the client.
// Measured with one message in flight (the meters taking turns) and for 100 meters sending
// at once (each with one message in flight). The clients are event-driven: every figure is the daemon's and the broker's
// time, not the benchmark's waits.
//
// Beside it, in alternating rounds of the same run, the relay-pattern floor: rabbitmq-c
// plays the daemon's part with no daemon (the same "dl" request published with a confirm,
// the same uplink queue created through the API with the same binding, every delivery
// acknowledged with prefetch 10) against the same responder, on a virtual host of its own.
// The ratio daemon / floor is what the daemon itself adds.
//
//   bench_relay [rounds=5] [round trips per round=200]
// Runs against the broker on ZIZU_BROKER_PORT (default 5672) and needs the daemon's fixed
// white-list port 8002 free. Built without librabbitmq, the network stand-in answers and
// there is no floor.

#include "brokertest.h"
#include "meterclient.h"
#include "zizusystem.h"

#ifdef ZIZU_HAVE_RABBITMQ_C
#include "echoresponder.h"
#include "referenceclient.h"
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int payload_size = 100;
constexpr int max_meters = 100;
constexpr int lost_after_ms = 5000;

struct Result
{
    int meters = 0;
    std::vector<double> latencies;
    int lost = 0;
    double seconds = 0;

    void add(const Result &other)
    {
        meters = other.meters;
        latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
        lost += other.lost;
        seconds += other.seconds;
    }
    int roundTrips() const { return int(latencies.size()); }
    double perSecond() const { return seconds > 0 ? double(latencies.size()) / seconds : 0; }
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
    struct Flight
    {
        QElapsedTimer sent;
        QByteArray expected;
        int done = 0;
        bool waiting = false;
    };
    std::vector<Flight> flights(static_cast<size_t>(meters));
    Result result;
    result.meters = meters;
    result.latencies.reserve(size_t(meters * per_meter));
    int busy = 0;
    QElapsedTimer clock;
    clock.start();

    auto send_next = [&](int i) {
        Flight &flight = flights[size_t(i)];
        if (clock.elapsed() > time_limit_ms || flight.done >= per_meter) {
            if (flight.waiting)
                --busy;
            flight.waiting = false;
            return;
        }
        flight.expected = message(i, flight.done);
        if (!flight.waiting)
            ++busy;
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
                result.latencies.push_back(double(flight.sent.nsecsElapsed()) / 1e6);
            else
                ++result.lost;
            ++flight.done;
            send_next(i);
        }));
    }
    // Echoes that never come are noticed by this timer; everything else is driven by the
    // clients' own signals.
    QTimer lostCheck;
    QObject::connect(&lostCheck, &QTimer::timeout, [&] {
        for (int i = 0; i < meters; ++i) {
            Flight &flight = flights[size_t(i)];
            if (flight.waiting && flight.sent.elapsed() > lost_after_ms) {
                ++result.lost;
                ++flight.done;
                clients[size_t(i)]->take();
                send_next(i);
            }
        }
    });
    lostCheck.start(lost_after_ms / 5);
    for (int i = 0; i < meters; ++i)
        send_next(i);

    waitUntil([&] { return busy == 0; }, time_limit_ms + 2 * lost_after_ms);
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    for (const QMetaObject::Connection &connection : connections)
        QObject::disconnect(connection);
    return result;
}

// One message in flight at a time, the meters taking turns: a single round trip's latency.
// Taking turns keeps every meter far below the daemon's per-meter read pace (16 KiB/s with
// a 64 KiB burst), which one meter sending back to back would exceed within a second,
// measuring the pacing rather than the relay.
Result runInTurn(const std::vector<std::unique_ptr<MeterClient>> &clients, int count)
{
    Result result;
    const int meters = int(clients.size());
    result.meters = meters;
    result.latencies.reserve(size_t(count));
    int sent = 0;
    int current = -1;
    bool waiting = false;
    QByteArray expected;
    QElapsedTimer flight;
    QElapsedTimer clock;
    clock.start();

    auto send_next = [&] {
        waiting = sent < count;
        if (!waiting)
            return;
        current = sent % meters;
        expected = message(current, sent);
        ++sent;
        clients[size_t(current)]->take();
        flight.start();
        clients[size_t(current)]->send(expected);
    };
    std::vector<QMetaObject::Connection> connections;
    for (int i = 0; i < meters; ++i) {
        MeterClient *client = clients[size_t(i)].get();
        client->take();
        connections.push_back(QObject::connect(client, &MeterClient::bytesArrived, client, [&, i, client] {
            if (!waiting || i != current || client->received().size() < expected.size())
                return;
            if (client->take(expected.size()) == expected)
                result.latencies.push_back(double(flight.nsecsElapsed()) / 1e6);
            else
                ++result.lost;
            send_next();
        }));
    }
    QTimer lostCheck;
    QObject::connect(&lostCheck, &QTimer::timeout, [&] {
        if (waiting && flight.elapsed() > lost_after_ms) {
            ++result.lost;
            send_next();
        }
    });
    lostCheck.start(lost_after_ms / 5);
    send_next();
    waitUntil([&] { return !waiting; }, count * lost_after_ms);
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    for (const QMetaObject::Connection &connection : connections)
        QObject::disconnect(connection);
    return result;
}

#ifdef ZIZU_HAVE_RABBITMQ_C
// The daemon's part of a round trip played by rabbitmq-c: the uplink queue asked for through
// the API with the daemon's binding ("#") and limits, consumed with prefetch 10, every
// delivery acknowledged; each "dl" request published with a confirm; a round trip ends when
// the "ul_app" answer arrives (the confirm is in by then, or awaited before the next one).
class Floor
{
public:
    bool open(int port, const QString &vhost, EchoResponder *responder)
    {
        if (!client.open(QStringLiteral("127.0.0.1"), port, vhost) || !client.enableConfirms())
            return false;
        const QByteArray name = "floor" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        queue = "guest." + apiKey + '.' + name;
        const QByteArray request = R"({"api_key":")" + apiKey
            + R"(","bind":"#","expires":600,"max_length":1000,"msg_type":"create_queue","name":")"
            + name + R"("})";
        if (!client.publish("velka.api", "cmd.in.hostware", request) || !client.waitForConfirms(10000)
            || !responder->waitForQueue(queue, 10000) || !client.qos(10) || !client.consume(queue))
            return false;
        uplinkKey = apiKey + ".ul_app." + QByteArray::number(modem);
        return true;
    }
    QString lastError() const { return client.lastError(); }

    Result run(int count)
    {
        Result result;
        result.meters = 1;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < count; ++i) {
            const QByteArray request = R"({"api_key":")" + apiKey + R"(","modem_id":)"
                + QByteArray::number(modem) + R"(,"msg_type":"dl","payload":")"
                + message(0, i).toHex().toUpper() + R"(","priority":0,"status_id":"floor)"
                + QByteArray::number(++tag) + "\"}";
            QElapsedTimer sent;
            sent.start();
            bool answered = client.publish("velka.api", "cmd.in.hostware", request);
            while (answered) {
                ReferenceClient::Delivery delivery;
                answered = client.next(&delivery, lost_after_ms) && client.ack(delivery.tag);
                if (answered && delivery.routingKey == uplinkKey)
                    break;
            }
            if (answered) {
                result.latencies.push_back(double(sent.nsecsElapsed()) / 1e6);
                answered = client.waitForConfirms(lost_after_ms);
            }
            if (!answered) {
                ++result.lost;
                std::fprintf(stderr, "bench_relay: floor: %s\n", qPrintable(client.lastError()));
                break;
            }
        }
        result.seconds = double(clock.nsecsElapsed()) / 1e9;
        return result;
    }

private:
    ReferenceClient client;
    const QByteArray apiKey = "benchfloor";
    const quint32 modem = 4242;
    QByteArray queue;
    QByteArray uplinkKey;
    quint64 tag = 0;
};
#endif

void printRow(const char *what, const Result &r)
{
    std::printf("%-42s %7d %12d %6d %9.3f %9.3f %14.1f\n", what, r.meters, r.roundTrips(), r.lost,
                percentile(r.latencies, 0.50), percentile(r.latencies, 0.99), r.perSecond());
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
    const QStringList args = app.arguments();
    const int rounds = args.size() > 1 ? qMax(1, args.at(1).toInt()) : 5;
    const int perRound = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 200;
    QTemporaryDir base;
    if (!base.isValid())
        return fail(QStringLiteral("no temporary folder"));
    if (!BrokerTest::script({QStringLiteral("start")}))
        return fail(QStringLiteral("the broker did not start"));

    ZizuSystem zizu(ZizuSystem::builtPrograms(), base.path());
#ifdef ZIZU_HAVE_RABBITMQ_C
    const QString floorVhost = QStringLiteral("/relayfloor");
    if (!BrokerTest::script({QStringLiteral("add-vhost"), floorVhost}))
        return fail(QStringLiteral("cannot add the virtual host ") + floorVhost);
    EchoResponder responder(BrokerTest::port(), QStringLiteral("/api"));
    EchoResponder floorResponder(BrokerTest::port(), floorVhost);
    if (!responder.start())
        return fail(QStringLiteral("responder: ") + responder.lastError());
    if (!floorResponder.start())
        return fail(QStringLiteral("floor responder: ") + floorResponder.lastError());
    Floor floor;
    if (!floor.open(BrokerTest::port(), floorVhost, &floorResponder))
        return fail(QStringLiteral("floor: ") + floor.lastError());
    const char *responderName = "rabbitmq-c echo responder";
#else
    const char *responderName = "network stand-in (echo delay 0)";
#endif

    // Chosen once the benchmark's own connections stand, so none of them holds a meter port.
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
#ifndef ZIZU_HAVE_RABBITMQ_C
    if (why.isEmpty())
        why = zizu.startNetworkStandIn({QStringLiteral("--echo-delay"), QStringLiteral("0"),
                                        QStringLiteral("--quiet")});
#endif
    if (why.isEmpty())
        why = zizu.startDaemon();
    if (!why.isEmpty())
        return fail(why);
    if (zizu.daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="),
                                90000)
            .isEmpty())
        return fail(QStringLiteral("the daemon did not open its ports\n") + zizu.daemon.tail());

    // A port the kernel lent to an outgoing connection meanwhile is opened by the daemon's
    // retry a little later; the clients connect once every port listens.
    const bool listening = waitUntil([&] {
        const QSet<quint16> open = listeningPorts();
        return std::all_of(ports.begin(), ports.end(), [&](quint16 port) { return open.contains(port); });
    },
                                     60000);
    if (!listening)
        return fail(QStringLiteral("not every meter port listens\n") + zizu.daemon.tail());

    std::vector<std::unique_ptr<MeterClient>> clients;
    for (quint16 port : ports) {
        clients.push_back(std::make_unique<MeterClient>());
        if (!clients.back()->connectTo(port))
            return fail(QStringLiteral("cannot connect to meter port %1").arg(port));
    }

    // Warm-up: every meter once, so connections, queues and caches are settled.
    const Result warm = run(clients, max_meters, 1, 30000);
    if (warm.roundTrips() == 0)
        return fail(QStringLiteral("no echo came back\n") + zizu.daemon.tail());

    // One message in flight through the daemon, then through the floor, round after round,
    // so a change of the machine's load hits both.
    Result single;
    Result floorResult;
    for (int round = 0; round < rounds; ++round) {
        single.add(runInTurn(clients, perRound));
#ifdef ZIZU_HAVE_RABBITMQ_C
        floorResult.add(floor.run(perRound));
#endif
    }
    const Result hundred = run(clients, max_meters, 50, 60000);
    const int reconnections = zizu.daemon.countLines(QStringLiteral("QUlvo. client amqp disconnected"));

    std::printf("Relay round trip, %d-byte messages, automatic mode (one network session), "
                "broker port %d, responder: %s; %d alternating rounds of %d\n",
                payload_size, BrokerTest::port(), responderName, rounds, perRound);
    std::printf("%-42s %7s %12s %6s %9s %9s %14s\n", "path", "meters", "round trips", "lost",
                "p50 ms", "p99 ms", "round trips/s");
    printRow("daemon, 1 in flight, meters in turn", single);
#ifdef ZIZU_HAVE_RABBITMQ_C
    printRow("floor (rabbitmq-c, no daemon), 1 in flight", floorResult);
#endif
    printRow("daemon, all meters at once", hundred);
#ifdef ZIZU_HAVE_RABBITMQ_C
    const double floorP50 = percentile(floorResult.latencies, 0.50);
    const double floorP99 = percentile(floorResult.latencies, 0.99);
    std::printf("daemon / floor, one message in flight: p50 %.2f, p99 %.2f\n",
                floorP50 > 0 ? percentile(single.latencies, 0.50) / floorP50 : 0.0,
                floorP99 > 0 ? percentile(single.latencies, 0.99) / floorP99 : 0.0);
#else
    std::printf("relay-pattern floor: not measured (built without librabbitmq)\n");
#endif
    std::printf("warm-up (100 meters, one message each): %d answered, %d lost; "
                "network session losses during the run: %d\n",
                warm.roundTrips(), warm.lost, reconnections);
    std::fflush(stdout);

    zizu.daemon.stop();
#ifndef ZIZU_HAVE_RABBITMQ_C
    zizu.networkStandIn.closeInput();
    zizu.networkStandIn.stop();
#endif
    zizu.deviceService.stop();
    return 0;
}
