// Publishes N messages of S bytes with publisher confirms (no-wait), then consumes and
// acknowledges them with prefetch 10, using the service's frame write timeout of 50 ms.
// Prints messages per second for both phases and the peak resident memory.
//
//   bench_amqpthroughput [count=100000] [size=100]
// The broker port follows ZIZU_BROKER_PORT (default 5672).

#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <functional>

namespace {

// Runs `action` and waits for `signal`. The signal may already come from inside the
// action: writing a frame can read and dispatch the broker's answer.
template <typename Sender, typename Signal>
bool waitFor(Sender *sender, Signal signal, const char *name, int timeoutMs,
             const std::function<void()> &action = {})
{
    bool arrived = false;
    QEventLoop loop;
    QObject::connect(sender, signal, &loop, [&] {
        arrived = true;
        loop.quit();
    });
    if (action)
        action();
    if (!arrived) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!arrived)
        std::fprintf(stderr, "timed out waiting for %s\n", name);
    return arrived;
}

long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int size = args.size() > 2 ? args.at(2).toInt() : 100;
    const int port = qEnvironmentVariableIntValue("ZIZU_BROKER_PORT");

    QAmqpClient client;
    client.setWriteTimeout(50);
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(port > 0 ? quint16(port) : quint16(5672));
    client.setUsername(QStringLiteral("guest"));
    client.setPassword(QStringLiteral("guest"));
    if (!waitFor(&client, &QAmqpClient::connected, "connected()", 15000,
                 [&client] { client.connectToHost(); })) {
        std::fprintf(stderr, "no connection to the broker on port %d\n", client.port());
        return 1;
    }

    const QString queueName = QStringLiteral("bench.amqpthroughput");
    QAmqpQueue *queue = client.createQueue(queueName);
    if (!waitFor(queue, &QAmqpQueue::declared, "declared()", 15000,
                 [queue] { queue->declare(QAmqpQueue::NoOptions); }))
        return 1;
    if (!waitFor(queue, &QAmqpQueue::purged, "purged()", 15000, [queue] { queue->purge(); }))
        return 1;

    QAmqpExchange *exchange = client.createExchange();
    if (!exchange->isOpen() && !waitFor(exchange, &QAmqpExchange::opened, "opened()", 15000))
        return 1;
    exchange->enableConfirms(true);

    const QByteArray payload(size, 'x');
    QElapsedTimer timer;
    timer.start();
    // Hand control back to the event loop now and then, as a service would, so the
    // confirms are read while publishing goes on.
    // The confirms may all be in before the loop ends (they are read while frames are
    // written), so completion is noted as it happens rather than waited for afterwards.
    bool allConfirmed = false;
    QObject::connect(exchange, &QAmqpExchange::allMessagesDelivered, exchange,
                     [&allConfirmed] { allConfirmed = true; });
    for (int i = 0; i < count; ++i) {
        allConfirmed = false;
        exchange->publish(payload, queueName, QStringLiteral("application/octet-stream"));
        if (i % 500 == 499)
            QCoreApplication::processEvents();
    }
    const qint64 publishLoopMs = timer.elapsed();
    const bool confirmed =
        allConfirmed || waitFor(exchange, &QAmqpExchange::allMessagesDelivered,
                                "allMessagesDelivered()", 120000);
    const qint64 publishMs = timer.elapsed();

    int received = 0;
    QObject::connect(queue, &QAmqpQueue::messageReceived, queue, [&] {
        while (!queue->isEmpty()) {
            queue->ack(queue->dequeue());
            ++received;
        }
    });
    if (!waitFor(queue, &QAmqpQueue::qosDefined, "qosDefined()", 15000,
                 [queue] { queue->qos(10, 0); }))
        return 1;
    timer.restart();
    queue->consume();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (received >= count || timer.elapsed() > 300000)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    const qint64 consumeMs = timer.elapsed();

    std::printf("%-34s %12s %10s %12s\n", "phase", "messages", "ms", "msg/s");
    std::printf("%-34s %12d %10lld %12.0f\n", "publish (loop only)", count,
                static_cast<long long>(publishLoopMs), count * 1000.0 / qMax<qint64>(1, publishLoopMs));
    std::printf("%-34s %12d %10lld %12.0f%s\n", "publish until all confirmed", count,
                static_cast<long long>(publishMs), count * 1000.0 / qMax<qint64>(1, publishMs),
                confirmed ? "" : "  (not all confirmed)");
    std::printf("%-34s %12d %10lld %12.0f\n", "consume + ack (prefetch 10)", received,
                static_cast<long long>(consumeMs), received * 1000.0 / qMax<qint64>(1, consumeMs));
    std::printf("%-34s %12ld KiB\n", "peak resident memory", peakRssKiB());

    queue->remove(QAmqpQueue::roForce);
    client.disconnectFromHost();
    waitFor(&client, &QAmqpClient::disconnected, "disconnected()", 5000);
    return received == count && confirmed ? 0 : 2;
}
