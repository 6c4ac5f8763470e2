// Uplink burst: a RabbitConnector in single-queue mode sends 1,000 downlinks at once to
// the network stand-in (echo delay 0), which answers each with three reports and an echo
// uplink, i.e. 4,000 messages into one uplink queue of length limit 1,000. Prints how
// many echoes came back and how long the burst took. Runs against the broker on
// ZIZU_BROKER_PORT (default 5672).

#include "brokertest.h"
#include "rabbit_connector.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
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

bool wait_for(const std::function<bool()> &done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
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

    QProcess standIn;
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(QStringLiteral(ZIZU_NETWORK_STANDIN_PATH),
                  {QStringLiteral("--echo-delay"), QStringLiteral("0"), QStringLiteral("--quiet"),
                   QStringLiteral("--url"), BrokerTest::url()});
    QByteArray standInOutput;
    if (!wait_for([&] {
            standInOutput += standIn.readAllStandardOutput();
            return standInOutput.contains("network_standin: ready");
        }, 30000)) {
        std::fprintf(stderr, "bench_uplinkburst: the stand-in did not come up\n");
        return 1;
    }

    qInstallMessageHandler(count_line);
    const QString apiKey = QStringLiteral("burst") + QUuid::createUuid().toString(QUuid::Id128).left(8);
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
    qint64 lastMs = 0;
    int lastAnswered = 0;
    wait_for([&] {
        if (answered != lastAnswered) {
            lastAnswered = answered;
            lastMs = clock.elapsed();
        }
        return answered == downlinks || clock.elapsed() - lastMs > 5000;
    }, 120000);
    qInstallMessageHandler(nullptr);

    std::printf("Uplink burst, single queue, broker port %d\n", BrokerTest::port());
    std::printf("%-34s %10s\n", "measure", "value");
    std::printf("%-34s %10d\n", "downlinks sent", downlinks);
    std::printf("%-34s %10lld\n", "ms to send them", sentMs);
    std::printf("%-34s %10d\n", "echoes answered", answered);
    std::printf("%-34s %10lld\n", "ms to the last echo", lastMs);
    std::printf("%-34s %10d\n", "diagnostic lines", diagnostic_lines);

    connector.close_all_controllers();
    standIn.write("quit\n");
    standIn.waitForFinished(5000);
    return answered == downlinks ? 0 : 2;
}
