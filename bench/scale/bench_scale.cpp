// Scale: the daemon in automatic mode with white lists of 100, 1,000 and 10,000 meters
// (ports from 50000 up), each size run once with Qt's poll()-based event dispatcher
// (ZIZU_EVENT_DISPATCHER=qt) and once with the daemon's own epoll dispatcher, in
// alternating order. Per run: time to all ports listening, resident memory, the round
// trip of one meter (p50/p99 over sequential messages); with 10,000 meters also the
// daemon's CPU while idle and 1,000 meters sending one message each at once (time to
// the last answer, answers lost). Every wait is on socket and timer events.
//
// Runs against the broker on ZIZU_BROKER_PORT (default 5672) and needs the daemon's
// fixed white-list port 8002 free. Options: --meters 100,1000,10000  --round-trips N
// --dispatchers qt,epoll  --idle-seconds N.

#include "brokertest.h"
#include "epoll_event_dispatcher.h"
#include "meterclient.h"
#include "open_file_limit.h"
#include "processfigures.h"
#include "zizusystem.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Bytes per message, so an echo is complete once this many bytes are back.
constexpr int payload_size = 100;
// Clients created only in the 10,000-meter runs, for the idle figure and the burst.
constexpr int burst_meters = 1000;
// Wait for one answer in round_trips(), and the quiet gap that ends a burst.
constexpr int answer_timeout_ms = 15000;

// Prints the reason and returns main's exit code.
int fail(const QString &why)
{
    std::fprintf(stderr, "bench_scale: %s\n", qPrintable(why));
    return 1;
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
        // Row 0 is the table's header.
        for (int i = 1; i < rows.size(); ++i) {
            // simplified() collapses the column padding, so field 1 is the local address. A blank
            // last row yields an empty field, which then fails to parse.
            const QByteArray local = rows.at(i).simplified().split(' ').value(1);
            bool ok = false;
            // Port in hex after the last colon, for example ":C350" gives 50000. An unparsable
            // field leaves ok false and is skipped.
            const uint port = local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16);
            if (ok)
                ports.insert(quint16(port));
        }
    }
    return ports;
}

// Runs the event loop for `ms`, serving whatever arrives meanwhile.
void run_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One meter's client: sends a message and reports when the whole echo is back.
class Meter : public QObject
{
    Q_OBJECT

public:
    explicit Meter(QObject *parent = nullptr)
        : QObject(parent)
    {
        connect(&socket, &QTcpSocket::readyRead, this, &Meter::read);
    }

    QTcpSocket socket;
    QByteArray expected;
    QByteArray received;
    QElapsedTimer clock;
    // Stays -1 until the echo is complete, and answered() reads it.
    qint64 round_trip_ns = -1;

    void send(const QByteArray &bytes)
    {
        expected = bytes;
        received.clear();
        round_trip_ns = -1;
        clock.start();
        socket.write(bytes);
        // Pushes the bytes out now instead of on the next event-loop turn, so the clock covers
        // little more than the trip.
        socket.flush();
    }
    bool answered() const { return round_trip_ns >= 0; }

Q_SIGNALS:
    void answer();

private:
    void read()
    {
        received += socket.readAll();
        // Fires once per send: after the first complete echo, round_trip_ns is set and further
        // bytes only accumulate.
        if (round_trip_ns < 0 && received.size() >= expected.size()) {
            round_trip_ns = clock.nsecsElapsed();
            // A wrong echo is reported but still counts as an answer and a timing.
            if (received.left(expected.size()) != expected)
                std::fprintf(stderr, "bench_scale: port %u echoed other bytes\n", socket.peerPort());
            emit answer();
        }
    }
};

// Connects every meter; false if one did not connect within the time.
bool connect_all(const std::vector<Meter *> &meters, const QList<quint16> &ports)
{
    int connected = 0;
    int failed = 0;
    QEventLoop loop;
    for (int i = 0; i < int(meters.size()); ++i) {
        QObject::connect(&meters[i]->socket, &QTcpSocket::connected, &loop, [&] {
            // The loop ends when every socket has either connected or failed. The 30 s timer below
            // caps the wait.
            if (++connected + failed == int(meters.size()))
                loop.quit();
        });
        QObject::connect(&meters[i]->socket, &QAbstractSocket::errorOccurred, &loop, [&] {
            if (connected + ++failed == int(meters.size()))
                loop.quit();
        });
        // Needs at least as many ports as meters; meter i goes to ports[i].
        meters[i]->socket.connectToHost(QHostAddress::LocalHost, ports.at(i));
    }
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    // Removes these handlers, which hold references to the local counters, so later socket events
    // on these meters no longer reach them.
    for (Meter *meter : meters)
        QObject::disconnect(&meter->socket, nullptr, &loop, nullptr);
    return connected == int(meters.size());
}

QByteArray message(int meter, int round)
{
    // Bytes 1 and 2 encode meter and round, and every byte lies from 1 to 250. For example meter
    // 450, round 3 fill with 51, then set byte 1 to 3 and byte 2 to 4.
    QByteArray bytes(payload_size, char(meter % 200 + 1));
    bytes[1] = char(meter / 200 + 1);
    bytes[2] = char(round % 250 + 1);
    return bytes;
}

struct Latency
{
    double p50_ms = 0;
    double p99_ms = 0;
    int lost = 0;
};

// Sequential messages of one meter, each sent when the echo of the one before is back.
Latency round_trips(Meter &meter, int count)
{
    std::vector<qint64> samples;
    Latency latency;
    QEventLoop loop;
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&meter, &Meter::answer, &loop, &QEventLoop::quit);
    // The first 10 answers are not sampled. Lost messages are counted over all count + 10.
    constexpr int warm_up = 10;
    for (int i = 0; i < count + warm_up; ++i) {
        meter.send(message(0, i));
        // Restarted for each message; the loop quits on the answer or after 15 s.
        give_up.start(answer_timeout_ms);
        loop.exec();
        if (!meter.answered()) {
            ++latency.lost;
            continue;
        }
        if (i >= warm_up)
            samples.push_back(meter.round_trip_ns);
    }
    QObject::disconnect(&meter, &Meter::answer, &loop, nullptr);
    if (samples.empty())
        return latency;
    std::sort(samples.begin(), samples.end());
    // With 300 samples: p50 is index 150 and p99 is min(299, 297) = 297.
    latency.p50_ms = samples[samples.size() / 2] / 1e6;
    latency.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] / 1e6;
    return latency;
}

struct Burst
{
    int answered = 0;
    int lost = 0;
    qint64 last_answer_ms = 0;
};

// Every meter sends one message at the same moment; waits until all are answered or
// none came for 15 s.
Burst send_at_once(const std::vector<Meter *> &meters, int round)
{
    Burst burst;
    QEventLoop loop;
    QTimer quiet;
    quiet.setSingleShot(true);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    for (Meter *meter : meters) {
        // Each answer restarts the quiet timer, so the wait ends once all answered or 15 s after
        // the latest answer.
        QObject::connect(meter, &Meter::answer, &loop, [&] {
            ++burst.answered;
            // Measured from just before the first send, so it is the time to the last answer.
            burst.last_answer_ms = clock.elapsed();
            if (burst.answered == int(meters.size()))
                loop.quit();
            else
                quiet.start(answer_timeout_ms);
        });
    }
    clock.start();
    for (int i = 0; i < int(meters.size()); ++i)
        meters[i]->send(message(i, round));
    quiet.start(answer_timeout_ms);
    loop.exec();
    for (Meter *meter : meters)
        QObject::disconnect(meter, &Meter::answer, &loop, nullptr);
    burst.lost = int(meters.size()) - burst.answered;
    return burst;
}

struct Run
{
    QString dispatcher;
    int meters = 0;
    QString error;
    int listening = 0;
    qint64 start_ms = 0;
    double rss_mib = 0;
    Latency relay;
    // -1 marks not measured, printed as "-".
    double idle_cpu_percent = -1;
    Burst burst;
    bool has_burst = false;
};

Run run_daemon(ZizuSystem &zizu, const QString &dispatcher, int meter_count, int round_trip_count,
               int idle_seconds, int round)
{
    Run run;
    run.dispatcher = dispatcher;
    run.meters = meter_count;

    // Ports some other program holds now cannot be the daemon's.
    const QSet<quint16> used = used_local_ports();
    QStringList white_list;
    QList<quint16> ports;
    for (int i = 0; i < meter_count; ++i) {
        const quint16 port = quint16(50000 + i);
        white_list.append(ZizuSystem::meterForPort(port));
        if (!used.contains(port))
            ports.append(port);
    }
    zizu.writeWhiteList(white_list);

    // The daemon inherits this at start. Unsetting it right after leaves later starts unaffected.
    qputenv("ZIZU_EVENT_DISPATCHER", dispatcher.toLatin1());
    QElapsedTimer clock;
    clock.start();
    run.error = zizu.startDaemon();
    qunsetenv("ZIZU_EVENT_DISPATCHER");
    if (!run.error.isEmpty())
        return run;
    HelperProcess &daemon = zizu.daemon;
    // Waits up to 300 s. start_ms spans from before startDaemon to this line.
    if (daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="), 300000).isEmpty()) {
        run.error = QStringLiteral("the daemon did not come up\n") + daemon.tail();
        daemon.stop();
        return run;
    }
    run.start_ms = clock.elapsed();
    run.rss_mib = ProcessFigures::residentMib(daemon.processId());
    // Only ports that were free beforehand and are listening now count toward listening and get
    // clients.
    const QSet<quint16> listening = listeningPorts();
    QList<quint16> ready;
    for (quint16 port : ports) {
        if (listening.contains(port))
            ready.append(port);
    }
    run.listening = ready.size();

    std::vector<std::unique_ptr<Meter>> owned;
    std::vector<Meter *> meters;
    // One client in smaller runs; min() below keeps it within the ready ports.
    const int wanted = meter_count >= 10000 ? burst_meters : 1;
    for (int i = 0; i < std::min(wanted, int(ready.size())); ++i) {
        owned.push_back(std::make_unique<Meter>());
        meters.push_back(owned.back().get());
    }
    if (meters.empty() || !connect_all(meters, ready)) {
        run.error = QStringLiteral("meter clients did not connect");
        daemon.stop();
        return run;
    }

    // Idle: clients connected, nothing sent.
    if (meter_count >= 10000 && idle_seconds > 0) {
        // One second first, so connection handling does not count as idle.
        run_for(1000);
        const double before = ProcessFigures::cpuSeconds(daemon.processId());
        QElapsedTimer idle;
        idle.start();
        run_for(idle_seconds * 1000);
        // CPU seconds × 100 × 1000 / elapsed ms: 0.5 s over 10,000 ms gives 5%.
        run.idle_cpu_percent = (ProcessFigures::cpuSeconds(daemon.processId()) - before) * 100000.0 / double(idle.elapsed());
    }
    // Measured on the first client only, so the relay figure is taken with the other connections
    // idle.
    run.relay = round_trips(*meters.front(), round_trip_count);
    if (meter_count >= 10000) {
        run.burst = send_at_once(meters, round);
        run.has_burst = true;
    }
    // Clients close before the daemon stops.
    for (Meter *meter : meters)
        meter->socket.abort();
    // Destroys the Meter objects, which owns them through the unique_ptrs.
    owned.clear();
    daemon.stop();
    return run;
}

QList<int> numbers(const QString &text)
{
    QList<int> list;
    // Parts that are not numbers become 0.
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts)
        list.append(part.trimmed().toInt());
    return list;
}

} // namespace

int main(int argc, char *argv[])
{
    // A thousand meter clients in this process: their waits should cost what the
    // daemon's do.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption metersOption(QStringLiteral("meters"), QStringLiteral("White-list sizes."),
                                          QStringLiteral("list"), QStringLiteral("100,1000,10000"));
    const QCommandLineOption tripsOption(QStringLiteral("round-trips"), QStringLiteral("Messages per relay figure."),
                                         QStringLiteral("count"), QStringLiteral("300"));
    const QCommandLineOption dispatchersOption(QStringLiteral("dispatchers"),
                                               QStringLiteral("The daemon's event dispatchers (qt, epoll)."),
                                               QStringLiteral("list"), QStringLiteral("qt,epoll"));
    const QCommandLineOption idleOption(QStringLiteral("idle-seconds"), QStringLiteral("Idle CPU interval."),
                                        QStringLiteral("seconds"), QStringLiteral("10"));
    parser.addOptions({metersOption, tripsOption, dispatchersOption, idleOption});
    parser.process(app);
    const QList<int> sizes = numbers(parser.value(metersOption));
    const QStringList dispatchers = parser.value(dispatchersOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // At least one round trip, so a relay figure always has samples unless all are lost.
    const int trips = std::max(1, parser.value(tripsOption).toInt());
    const int idle_seconds = parser.value(idleOption).toInt();

    raise_open_file_limit();
    QTemporaryDir base;
    if (!base.isValid())
        return fail(QStringLiteral("no temporary folder"));
    if (!BrokerTest::script({QStringLiteral("start")}))
        return fail(QStringLiteral("the broker did not start"));

    ZizuSystem zizu(ZizuSystem::builtPrograms(), base.path());
    zizu.writeSettings(true, 600);
    // Starts empty; each run writes its own list before starting the daemon.
    zizu.writeWhiteList({});
    QString why = zizu.startDeviceService();
    if (why.isEmpty())
        why = zizu.startNetworkStandIn({QStringLiteral("--echo-delay"), QStringLiteral("0"),
                                        QStringLiteral("--quiet")});
    if (!why.isEmpty())
        return fail(why);

    std::printf("Scale, automatic mode, broker port %d; %d sequential round trips of %d bytes per relay "
                "figure; the daemon's event dispatcher: qt = Qt's poll(), epoll = its own\n",
                BrokerTest::port(), trips, payload_size);
    std::printf("%-8s %7s %9s %9s %8s %9s %9s %10s %9s %6s %11s\n", "loop", "meters", "listening",
                "start ms", "RSS MiB", "p50 ms", "p99 ms", "idle CPU%", "burst ok", "lost", "last ms");
    std::fflush(stdout);
    // Counts runs, not sizes, and also numbers the burst messages through message().
    int round = 0;
    for (int size : sizes) {
        // Alternating order, so a drift of the machine's load favours neither.
        QStringList order = dispatchers;
        // The order is reversed when the number of runs so far is odd.
        if (round % 2)
            std::reverse(order.begin(), order.end());
        for (const QString &dispatcher : order) {
            const Run run = run_daemon(zizu, dispatcher, size, trips, idle_seconds, round);
            ++round;
            if (!run.error.isEmpty()) {
                std::printf("%-8s %7d  failed: %s\n", qPrintable(dispatcher), size, qPrintable(run.error));
                std::fflush(stdout);
                continue;
            }
            // Unmeasured figures print as "-" so the columns stay aligned.
            const QString idle = run.idle_cpu_percent < 0 ? QStringLiteral("-")
                                                          : QString::number(run.idle_cpu_percent, 'f', 2);
            const QString ok = run.has_burst ? QString::number(run.burst.answered) : QStringLiteral("-");
            const QString lost = run.has_burst ? QString::number(run.burst.lost) : QStringLiteral("-");
            const QString last = run.has_burst ? QString::number(run.burst.last_answer_ms) : QStringLiteral("-");
            std::printf("%-8s %7d %9d %9lld %8.1f %9.2f %9.2f %10s %9s %6s %11s\n", qPrintable(dispatcher),
                        size, run.listening, run.start_ms, run.rss_mib, run.relay.p50_ms, run.relay.p99_ms,
                        qPrintable(idle), qPrintable(ok), qPrintable(lost), qPrintable(last));
            // Relay losses get their own line, since p50 and p99 cover only the answered messages.
            if (run.relay.lost)
                std::printf("         (%d relay messages unanswered)\n", run.relay.lost);
            std::fflush(stdout);
        }
    }

    zizu.networkStandIn.closeInput();
    zizu.networkStandIn.stop();
    zizu.deviceService.stop();
    return 0;
}

#include "bench_scale.moc"
