// Soak: the daemon in automatic mode (the device stand-in serves the white list) with
// the network stand-in as the API (drop-head uplink queues by default, as a real API's),
// and N meter clients each sending one message per second for a settable time. Every
// message carries its number; the echo the stand-in sends back gives its round-trip
// time. Prints what was sent, echoed and lost, latency percentiles, the daemon's resident
// memory and CPU, and the deepest the uplink queue got. Runs against the broker on
// ZIZU_BROKER_PORT (default 5672) and needs the daemon's fixed white-list port 8002 and
// the meter ports 50000 on free.
//
//   bench_soak [--meters 1000] [--duration 600] [--rate 1] [--overflow drop-head|retry]

#include "brokertest.h"
#include "meterclient.h"
#include "open_file_limit.h"
#include "processfigures.h"
#include "qamqpclient.h"
#include "qamqpqueue.h"
#include "qamqptable.h"
#include "zizusystem.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Marks the start of every message; the echo parser counts a byte that is not this mark, where a
// message should begin, as garbled and moves on by one byte, so it can find the next message after
// stray bytes.
constexpr char message_mark = char(0xA5);
// Fixed length of every message: byte 0 is the mark, bytes 1 to 4 hold the meter's message number
// most significant byte first, and the rest is filler. The parser only takes input in whole units
// of this size.
constexpr int message_size = 32;

// Setup failures go through here so main can write `return fail(...)` and exit with status 1;
// status 2 is kept for a run that lost echoes.
int fail(const QString &why)
{
    std::fprintf(stderr, "bench_soak: %s\n", qPrintable(why));
    return 1;
}

// The first `count` meter ports from 50000 on that can be listened on now.
QList<quint16> freePorts(int count)
{
    QList<quint16> ports;
    // The search stops at 60000, so fewer than `count` ports can come back; main caps meters at
    // 9000 and fails if too few are found.
    for (int port = 50000; ports.size() < count && port < 60000; ++port) {
        // The probe server is destroyed at the end of each pass, which closes the port again; this
        // only shows the port could be listened on at that moment.
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, quint16(port)))
            ports.append(quint16(port));
    }
    return ports;
}

// One meter's client: sends numbered messages and matches the echoes to them.
struct Meter
{
    QTcpSocket socket;
    // Bytes received but not yet parsed; a trailing part of a message waits here until the next
    // readyRead completes it.
    QByteArray pending;
    // Send time of each message in microseconds since the start; -1 once echoed.
    std::vector<qint64> sentAtUs;
};

// Totals over all meters, written by the sender and the readyRead handlers. `duplicates` counts
// echoes whose number is out of range or already matched, `garbled` counts skipped bytes, and
// `latencyUs` gets one entry per first echo.
struct Figures
{
    qint64 sent = 0;
    qint64 echoed = 0;
    qint64 duplicates = 0;
    qint64 garbled = 0;
    std::vector<qint32> latencyUs;
};

// Picks the element at floor(fraction × n), capped at n − 1, and turns microseconds into
// milliseconds; an empty vector gives 0. With 1000 values, 0.99 gives index 990 and 0.50 gives
// index 500.
double percentileMs(std::vector<qint32> &values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    // nth_element reorders the vector, which is why main passes a copy of the latencies.
    std::nth_element(values.begin(), values.begin() + long(index), values.end());
    return values[index] / 1000.0;
}

// Polls the uplink queue's depth with passive declarations on a connection of our own.
class QueueDepth : public QObject
{
public:
    // Every 500 ms the timer sends a passive declaration of the queue on this object's own client,
    // so nothing is created. Each declaration answer updates `last` and `deepest` from the message
    // count.
    explicit QueueDepth(const QString &queueName)
    {
        client.setVirtualHost(QStringLiteral("/api"));
        client.connectToHost(BrokerTest::url());
        client.setVirtualHost(QStringLiteral("/api"));
        queue = client.createQueue(queueName);
        connect(queue, &QAmqpQueue::declared, this, [this] {
            const int before = last;
            last = queue->messageCount();
            deepest = std::max(deepest, last);
            // When the queue began to fill up: losses follow such moments.
            if (last > 250 && before <= 250 && clock.isValid())
                fillingSince.push_back(clock.elapsed() / 1000);
        });
        connect(&timer, &QTimer::timeout, this, [this] {
            // Ticks are skipped while the client is not connected, for example before the
            // connection is up.
            if (client.isConnected())
                queue->declare(QAmqpQueue::Passive, QAmqpTable());
        });
        timer.start(500);
    }
    // `last` is the most recent sampled depth and `deepest` the largest; both stay 0 until the
    // first answer arrives.
    int last = 0;
    int deepest = 0;
    QElapsedTimer clock; // started with the sending
    // Whole seconds on `clock` at each upward crossing of 250.
    std::vector<qint64> fillingSince;

private:
    QAmqpClient client;
    QAmqpQueue *queue = nullptr;
    QTimer timer;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption metersOption(QStringLiteral("meters"),
                                          QStringLiteral("Meters sending (default 1000)."), QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption durationOption(QStringLiteral("duration"),
                                            QStringLiteral("Seconds of sending (default 600)."), QStringLiteral("s"), QStringLiteral("600"));
    const QCommandLineOption rateOption(QStringLiteral("rate"),
                                        QStringLiteral("Messages per second per meter (default 1)."), QStringLiteral("r"),
                                        QStringLiteral("1"));
    const QCommandLineOption overflowOption(QStringLiteral("overflow"),
                                            QStringLiteral("Overflow mode of the stand-in's uplink queue (default drop-head)."),
                                            QStringLiteral("mode"), QStringLiteral("drop-head"));
    parser.addOptions({metersOption, durationOption, rateOption, overflowOption});
    parser.process(app);
    // Meters are clamped to 1..9000, so text that does not parse (toInt gives 0) means 1 meter.
    // Duration is at least 1 s and rate at least 0.01 messages per second.
    const int meterCount = qBound(1, parser.value(metersOption).toInt(), 9000);
    const int durationS = qMax(1, parser.value(durationOption).toInt());
    const double rate = qMax(0.01, parser.value(rateOption).toDouble());
    const QString overflow = parser.value(overflowOption);

    // Each meter client holds one socket in this process, so a thousand meters need more
    // descriptors than a usual default limit.
    raise_open_file_limit();
    QTemporaryDir base;
    if (!base.isValid())
        return fail(QStringLiteral("no temporary folder"));
    if (!BrokerTest::script({QStringLiteral("start")}))
        return fail(QStringLiteral("the broker did not start"));

    ZizuSystem zizu(ZizuSystem::builtPrograms(), base.path());
    // Ports are found before the white list is written because every listed identifier is derived
    // from a port through meterForPort.
    const QList<quint16> ports = freePorts(meterCount);
    if (ports.size() < meterCount)
        return fail(QStringLiteral("only %1 free meter ports").arg(ports.size()));
    QStringList ids;
    for (quint16 port : ports)
        ids.append(ZizuSystem::meterForPort(port));
    zizu.writeSettings(true, 600);
    zizu.writeWhiteList(ids);
    QString why = zizu.startDeviceService();
    if (why.isEmpty())
        why = zizu.startNetworkStandIn({QStringLiteral("--echo-delay"), QStringLiteral("0"),
                                        QStringLiteral("--quiet"), QStringLiteral("--overflow"),
                                        overflow});
    if (why.isEmpty())
        why = zizu.startDaemon();
    if (!why.isEmpty())
        return fail(why);
    HelperProcess &daemon = zizu.daemon;
    // Waits up to 120 s for the daemon's line announcing its white-list servers, which are the
    // ports the meters connect to.
    if (daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="), 120000)
            .isEmpty())
        return fail(QStringLiteral("the daemon did not come up\n") + daemon.tail());
    const QString bound = zizu.networkStandIn.waitForLine(QStringLiteral(" bound #"), 30000);
    if (bound.isEmpty())
        return fail(QStringLiteral("no uplink queue\n") + zizu.networkStandIn.tail());
    // "network_standin: queue <name> bound #"
    QueueDepth depth(bound.section(QLatin1Char(' '), 2, 2));
    // The stand-in's own queue of requests: how far the API side fell behind.
    QueueDepth requests(QStringLiteral("network_standin.") + zizu.apiKey());

    // Connect every meter, all at once, and wait for the last connection.
    QEventLoop connecting;
    // Messages per meter round up, for example 600 s × 1/s gives 600 and 10 s × 0.25/s gives 2.5,
    // rounded to 3.
    const qint64 messagesPerMeter = qint64(std::ceil(durationS * rate));
    std::vector<std::unique_ptr<Meter>> meters;
    int connected = 0;
    int failed = 0;
    for (int i = 0; i < meterCount; ++i) {
        auto meter = std::make_unique<Meter>();
        // A slot of −1 means not sent yet or already echoed.
        meter->sentAtUs.assign(size_t(messagesPerMeter), -1);
        // Both handlers count against `meterCount`, so the loop ends as soon as every socket has
        // either connected or failed, without waiting for the limit.
        QObject::connect(&meter->socket, &QTcpSocket::connected, &connecting, [&] {
            if (++connected + failed == meterCount)
                connecting.quit();
        });
        QObject::connect(&meter->socket, &QTcpSocket::errorOccurred, &connecting, [&] {
            if (connected + ++failed == meterCount)
                connecting.quit();
        });
        meter->socket.connectToHost(QHostAddress::LocalHost, ports.at(i));
        meters.push_back(std::move(meter));
    }
    // After 60 s the loop ends anyway; sockets still connecting then are listed as not connected
    // below.
    QTimer connectLimit;
    connectLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, &connecting, &QEventLoop::quit);
    connectLimit.start(60000);
    connecting.exec();
    connectLimit.stop();
    // Names every port whose socket is not connected, with its error text, followed by the
    // daemon's last 10 lines.
    if (connected < meterCount) {
        QString which;
        for (int i = 0; i < meterCount; ++i) {
            if (meters[size_t(i)]->socket.state() != QAbstractSocket::ConnectedState)
                which += QStringLiteral(" %1 (%2)").arg(ports.at(i)).arg(meters[size_t(i)]->socket.errorString());
        }
        return fail(QStringLiteral("%1 of %2 meters connected; not:%3\n%4")
                        .arg(connected)
                        .arg(meterCount)
                        .arg(which, daemon.tail(10)));
    }
    for (auto &meter : meters) {
        // Removes the counting handlers, whose context is `connecting`, so later socket errors no
        // longer touch the finished counters. LowDelay turns off Nagle's delay, which could
        // otherwise hold back 32-byte messages and inflate the latency.
        meter->socket.disconnect(&connecting);
        meter->socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

    // Time zero for send times and latencies. `depth.clock` starts next to it, so the filling
    // seconds use the same origin.
    QElapsedTimer clock;
    clock.start();
    depth.clock.start();
    Figures figures;
    // Room for one latency per message, so pushing latencies does not reallocate during the run.
    figures.latencyUs.reserve(size_t(messagesPerMeter) * size_t(meterCount));
    // Time of the latest readyRead, used by the sampler's 15 s quiet rule.
    qint64 lastEchoMs = 0;
    for (auto &meterPtr : meters) {
        Meter *meter = meterPtr.get();
        QObject::connect(&meter->socket, &QTcpSocket::readyRead, [&, meter] {
            // The time is read once per readyRead, so every echo parsed in this call gets the same
            // receive time.
            const qint64 nowUs = clock.nsecsElapsed() / 1000;
            meter->pending += meter->socket.readAll();
            int at = 0;
            while (meter->pending.size() - at >= message_size) {
                if (meter->pending.at(at) != message_mark) {
                    ++figures.garbled;
                    ++at;
                    continue;
                }
                const uchar *bytes = reinterpret_cast<const uchar *>(meter->pending.constData() + at);
                // The number is read as four bytes, most significant first; for example 00 00 01
                // 2C gives 300.
                const quint32 number = quint32(bytes[1]) << 24 | quint32(bytes[2]) << 16
                    | quint32(bytes[3]) << 8 | quint32(bytes[4]);
                at += message_size;
                // A number past the end, or one whose slot is already −1, counts as a duplicate. A
                // slot that was never sent is also −1 and is counted the same way.
                if (number >= meter->sentAtUs.size() || meter->sentAtUs[number] < 0) {
                    ++figures.duplicates;
                    continue;
                }
                // Latency is kept in microseconds as a 32-bit value.
                figures.latencyUs.push_back(qint32(nowUs - meter->sentAtUs[number]));
                meter->sentAtUs[number] = -1;
                ++figures.echoed;
            }
            // Only parsed bytes are removed; a partial message stays at the front of `pending`.
            meter->pending.remove(0, at);
            lastEchoMs = nowUs / 1000;
        });
    }

    const qint64 pid = daemon.processId();
    // Resident memory and CPU seconds of the daemon, taken before the first send, are the
    // baselines for the report.
    const double rssStart = ProcessFigures::residentMib(pid);
    const double cpuStart = ProcessFigures::cpuSeconds(pid);
    double rssMiddle = 0;
    double rssEnd = 0;
    double rssMax = rssStart;
    double cpuEnd = cpuStart;

    // Message g goes from meter g % N at g / (N * rate) seconds: every meter once per
    // period, the meters spread evenly over it.
    const qint64 total = messagesPerMeter * meterCount;
    // Example: 1000 meters at 1 message/s gives 1000 µs, so message g is due at g ms and goes from
    // meter g % 1000.
    const double usPerMessage = 1e6 / (rate * meterCount);
    qint64 next = 0;
    qint64 sendingEndedMs = 0;
    QEventLoop loop;
    QTimer sender;
    // Each 2 ms tick sends every message whose due time has passed. A late tick therefore catches
    // up with a burst, and no message is skipped.
    sender.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sender, &QTimer::timeout, [&] {
        const qint64 nowUs = clock.nsecsElapsed() / 1000;
        while (next < total && double(next) * usPerMessage <= double(nowUs)) {
            Meter &meter = *meters[size_t(next % meterCount)];
            const quint32 number = quint32(next / meterCount);
            // Filler is `next % 0x7f`; the first five bytes are then overwritten with the mark and
            // the number.
            QByteArray message(message_size, char(next % 0x7f));
            message[0] = message_mark;
            message[1] = char(number >> 24);
            message[2] = char(number >> 16);
            message[3] = char(number >> 8);
            message[4] = char(number);
            // The send time is stored before the write, so the latency includes the time spent
            // writing.
            meter.sentAtUs[number] = nowUs;
            meter.socket.write(message);
            ++next;
        }
        figures.sent = next;
        // After the last message, sending stops and the end time, memory and CPU are taken there,
        // so the CPU figure covers the sending only.
        if (next == total) {
            sender.stop();
            sendingEndedMs = clock.elapsed();
            rssEnd = ProcessFigures::residentMib(pid);
            cpuEnd = ProcessFigures::cpuSeconds(pid);
        }
    });

    QTimer sampler;
    int samples = 0;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++samples;
        const double rss = ProcessFigures::residentMib(pid);
        rssMax = std::max(rssMax, rss);
        // The middle memory figure is taken at sample durationS / 2. With a duration of 1 s that
        // is sample 0, which never occurs, so the figure stays 0.
        if (samples == durationS / 2)
            rssMiddle = rss;
        // Writes a progress line every 60 samples, about once a minute.
        if (samples % 60 == 0)
            std::fprintf(stderr, "bench_soak: %d s: sent %lld echoed %lld queue %d requests %d "
                                 "rss %.1f MiB\n",
                         samples, figures.sent, figures.echoed, depth.last, requests.last, rss);
        // After the last send: done when every echo is back, or none came for 15 s.
        if (next == total
            && (figures.echoed == total
                || clock.elapsed() - std::max(lastEchoMs, sendingEndedMs) > 15000))
            loop.quit();
    });

    // Sending and sampling both start here, so sampling begins with the first tick.
    sender.start(2);
    sampler.start(1000);
    loop.exec();
    sampler.stop();
    const qint64 endMs = clock.elapsed();
    if (rssEnd == 0)
        rssEnd = ProcessFigures::residentMib(pid);

    const int from = zizu.networkStandIn.lineCount();
    qint64 dropped = -1;
    if (zizu.standInCommand(QStringLiteral("dropped"))) {
        const QStringList lines = zizu.networkStandIn.lines();
        for (int i = lines.size() - 1; i >= from; --i) {
            if (lines.at(i).startsWith(QLatin1String("network_standin: dropped "))) {
                // The last space-separated field of the reply is the count. It stays −1 if the
                // command fails or no reply line appears.
                dropped = lines.at(i).section(QLatin1Char(' '), -1).toLongLong();
                break;
            }
        }
    }

    // Copied because percentileMs reorders the values.
    std::vector<qint32> latencies = figures.latencyUs;
    const double p50 = percentileMs(latencies, 0.50);
    const double p99 = percentileMs(latencies, 0.99);
    const double max = latencies.empty() ? 0
                                         : *std::max_element(latencies.begin(), latencies.end()) / 1000.0;

    std::printf("Soak, automatic mode, %d meters x %.2f message/s for %d s, %d-byte messages, "
                "stand-in overflow %s, broker port %d\n",
                meterCount, rate, durationS, message_size, qPrintable(overflow), BrokerTest::port());
    std::printf("%-44s %14s\n", "measure", "value");
    std::printf("%-44s %14lld\n", "messages sent", figures.sent);
    std::printf("%-44s %14lld\n", "echoes back", figures.echoed);
    std::printf("%-44s %14lld\n", "lost", figures.sent - figures.echoed);
    std::printf("%-44s %14lld\n", "echoes twice or unknown", figures.duplicates);
    std::printf("%-44s %14lld\n", "garbled bytes", figures.garbled);
    std::printf("%-44s %14lld\n", "uplink queue: messages dropped (stand-in)", dropped);
    std::printf("%-44s %14d\n", "uplink queue: deepest seen (0.5 s samples)", depth.deepest);
    QStringList filling;
    for (qint64 second : depth.fillingSince)
        filling.append(QString::number(second));
    std::printf("%-44s %14s\n", "uplink queue: over 250 from second",
                filling.isEmpty() ? "-" : qPrintable(filling.join(QLatin1Char(','))));
    std::printf("%-44s %14d\n", "stand-in's request queue: deepest seen", requests.deepest);
    std::printf("%-44s %14.1f\n", "latency p50 (ms)", p50);
    std::printf("%-44s %14.1f\n", "latency p99 (ms)", p99);
    std::printf("%-44s %14.1f\n", "latency max (ms)", max);
    std::printf("%-44s %14.1f\n", "daemon RSS at start (MiB)", rssStart);
    std::printf("%-44s %14.1f\n", "daemon RSS in the middle (MiB)", rssMiddle);
    std::printf("%-44s %14.1f\n", "daemon RSS at the end of sending (MiB)", rssEnd);
    std::printf("%-44s %14.1f\n", "daemon RSS highest (MiB)", rssMax);
    std::printf("%-44s %14.1f\n", "daemon CPU while sending (% of one core)",
                100.0 * (cpuEnd - cpuStart) / qMax(1.0, durationS * 1.0));
    std::printf("%-44s %14lld\n", "ms from first send to the end", endMs);
    std::fflush(stdout);

    // Meter sockets are destroyed first, so they close before the daemon stops.
    meters.clear();
    zizu.daemon.stop();
    zizu.networkStandIn.closeInput();
    zizu.networkStandIn.stop();
    zizu.deviceService.stop();
    // Exits with 0 only if every sent message was echoed, otherwise with 2; setup failures
    // returned 1 earlier.
    return figures.echoed == figures.sent ? 0 : 2;
}
