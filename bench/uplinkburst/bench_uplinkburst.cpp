// Uplink burst: a RabbitConnector in single-queue mode sends 1,000 downlinks at once to
// the network stand-in (echo delay 0), which answers each with three reports and an echo
// uplink, i.e. 4,000 messages into one uplink queue of length limit 1,000. Prints how
// many echoes came back, how many messages the full queue dropped and how long the burst
// took. Runs against the broker on ZIZU_BROKER_PORT (default 5672).
//
//   bench_uplinkburst [drop-head|retry]   the stand-in's overflow mode (default drop-head,
//                                         as a real API's queue; retry loses nothing)

#include "brokertest.h"
#include "rabbit_connector.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <functional>

namespace {

constexpr int downlinks = 1000;
constexpr int payload_size = 100;
int diagnostic_lines = 0;

// The daemon's diagnostic lines go to a pipe; here they are only counted.
void count_line(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++diagnostic_lines;
}

// Runs the event loop until `done` holds, looking again whenever `sender` emits `signal`;
// false on time-out.
template<typename Sender, typename Signal>
bool wait_for(Sender *sender, Signal signal, const std::function<bool()> &done, int timeout_ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<uint32_t>("uint32_t");
    if (!BrokerTest::script({QStringLiteral("start")})) {
        std::fprintf(stderr, "bench_uplinkburst: the broker did not start\n");
        return 1;
    }

    const QString overflow = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("drop-head");
    const QString apiKey = QStringLiteral("burst") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    // Requests, and the count of drops, of our own: a queue of an earlier run, bound to
    // every modem, takes copies of our traffic until it expires.
    const QString requestQueue = QStringLiteral("network_standin.") + apiKey;
    QProcess standIn;
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(QStringLiteral(ZIZU_NETWORK_STANDIN_PATH),
                  {QStringLiteral("--echo-delay"), QStringLiteral("0"), QStringLiteral("--quiet"),
                   QStringLiteral("--overflow"), overflow, QStringLiteral("--request-queue"),
                   requestQueue, QStringLiteral("--url"), BrokerTest::url()});
    QByteArray standInOutput;
    if (!wait_for(
            &standIn, &QProcess::readyReadStandardOutput, [&] {
                standInOutput += standIn.readAllStandardOutput();
                return standInOutput.contains("network_standin: ready");
            },
            30000)) {
        std::fprintf(stderr, "bench_uplinkburst: the stand-in did not come up\n");
        return 1;
    }

    qInstallMessageHandler(count_line);
    RabbitConnector connector;
    connector.setQueueCreationWait(500);
    connector.create_single_connection(BrokerTest::url(), apiKey);

    QHash<uint32_t, QByteArray> sent;
    int answered = 0;
    QObject::connect(&connector, &RabbitConnector::recieved_data_from_rabbit,
                     [&](uint32_t meter, QByteArray data) {
                         if (sent.value(meter) == data)
                             ++answered;
                     });

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < downlinks; ++i) {
        QByteArray bytes(payload_size, char(i % 200 + 1));
        bytes[1] = char(i / 200 + 1);
        sent.insert(uint32_t(100000 + i), bytes);
        connector.send_data_to_meter(uint32_t(100000 + i), bytes);
    }
    const qint64 sentMs = clock.elapsed();
    // Until every echo is back, or none came for 5 s.
    qint64 lastMs = 0;
    QEventLoop loop;
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(5000);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&connector, &RabbitConnector::recieved_data_from_rabbit, &loop, [&] {
        lastMs = clock.elapsed();
        if (answered == downlinks)
            loop.quit();
        else
            quiet.start();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    quiet.start();
    if (answered < downlinks)
        loop.exec();
    qInstallMessageHandler(nullptr);

    // What the full queue dropped (drop-head mode): "network_standin: dropped <n>".
    standIn.write("dropped\n");
    qint64 dropped = -1;
    wait_for(
        &standIn, &QProcess::readyReadStandardOutput, [&] {
            standInOutput += standIn.readAllStandardOutput();
            const int at = standInOutput.lastIndexOf("network_standin: dropped ");
            if (at < 0 || standInOutput.indexOf('\n', at) < 0)
                return false;
            dropped = standInOutput.mid(at + 25, standInOutput.indexOf('\n', at) - at - 25).toLongLong();
            return true;
        },
        10000);

    std::printf("Uplink burst, single queue, stand-in overflow %s, broker port %d\n",
                qPrintable(overflow), BrokerTest::port());
    std::printf("%-34s %10s\n", "measure", "value");
    std::printf("%-34s %10d\n", "downlinks sent", downlinks);
    std::printf("%-34s %10lld\n", "ms to send them", sentMs);
    std::printf("%-34s %10d\n", "echoes answered", answered);
    std::printf("%-34s %10lld\n", "messages the full queue dropped", dropped);
    std::printf("%-34s %10lld\n", "ms to the last echo", lastMs);
    std::printf("%-34s %10d\n", "diagnostic lines", diagnostic_lines);

    connector.close_all_controllers();
    standIn.write("quit\n");
    standIn.waitForFinished(5000);
    return answered == downlinks ? 0 : 2;
}
