// Publish and consume throughput of our AMQP client beside rabbitmq-c, in alternating
// rounds of the same run against the same broker:
//   publish   N messages of S bytes with publisher confirms, reading the confirms while
//             publishing (every 500 messages), until all are confirmed;
//   consume   the same N messages with prefetch 10, acknowledging each one.
// For each phase it prints messages per second and the client's own CPU time per message
// (user + system time of this thread: both clients run in it, one after the other), the
// sums over all rounds and the ratio ours / rabbitmq-c, and the peak resident memory.
//
//   bench_amqpthroughput [count=50000] [size=100] [rounds=3] [both|ours|rabbitmq-c]
// One side alone is for profiling a client (perf, strace -c, callgrind with
// --toggle-collect='*Ours::consume*').
// The broker port follows ZIZU_BROKER_PORT (default 5672). Built without librabbitmq, it
// prints our figures alone. Our client runs under the daemon's epoll event loop, as in
// service; ZIZU_EVENT_DISPATCHER=qt measures it under Qt's own.

#include "epoll_event_dispatcher.h"
#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpmessage.h"
#include "qamqpqueue.h"

#ifdef ZIZU_HAVE_RABBITMQ_C
#include "referenceclient.h"
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Runs `action` and waits for `signal`. The signal may already come from inside the
// action: writing a frame can read and dispatch the broker's answer.
template<typename Sender, typename Signal>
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
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// CPU time of the calling thread, user + system, in microseconds.
qint64 threadCpuUs()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000
        + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// One measured phase: messages done, wall time and this thread's CPU time.
struct Phase
{
    qint64 messages = 0;
    qint64 wallNs = 0;
    qint64 cpuUs = 0;
    bool complete = true;

    Phase &operator+=(const Phase &other)
    {
        messages += other.messages;
        wallNs += other.wallNs;
        cpuUs += other.cpuUs;
        complete = complete && other.complete;
        return *this;
    }
    double perSecond() const { return wallNs > 0 ? double(messages) * 1e9 / double(wallNs) : 0; }
    double cpuUsPerMessage() const { return messages > 0 ? double(cpuUs) / double(messages) : 0; }
};

class Meter
{
public:
    Meter()
        : cpuStart(threadCpuUs()) { clock.start(); }
    Phase done(qint64 messages, bool complete) const
    {
        Phase phase;
        phase.wallNs = clock.nsecsElapsed();
        phase.cpuUs = threadCpuUs() - cpuStart;
        phase.messages = messages;
        phase.complete = complete;
        return phase;
    }

private:
    QElapsedTimer clock;
    qint64 cpuStart;
};

// Our client, with the service's frame write timeout of 50 ms.
class Ours
{
public:
    bool open(quint16 port)
    {
        client.setWriteTimeout(50);
        client.setHost(QStringLiteral("127.0.0.1"));
        client.setPort(port);
        client.setUsername(QStringLiteral("guest"));
        client.setPassword(QStringLiteral("guest"));
        if (!waitFor(&client, &QAmqpClient::connected, "connected()", 15000,
                     [this] { client.connectToHost(); }))
            return false;
        queue = client.createQueue(queueName);
        if (!waitFor(queue, &QAmqpQueue::declared, "declared()", 15000,
                     [this] { queue->declare(QAmqpQueue::NoOptions); }))
            return false;
        if (!waitFor(queue, &QAmqpQueue::purged, "purged()", 15000, [this] { queue->purge(); }))
            return false;
        if (!waitFor(queue, &QAmqpQueue::qosDefined, "qosDefined()", 15000,
                     [this] { queue->qos(10, 0); }))
            return false;
        exchange = client.createExchange();
        if (!exchange->isOpen() && !waitFor(exchange, &QAmqpExchange::opened, "opened()", 15000))
            return false;
        exchange->enableConfirms(true);
        QObject::connect(exchange, &QAmqpExchange::allMessagesDelivered, exchange,
                         [this] { allConfirmed = true; });
        return true;
    }

    // Not inlined, so a profiler can collect exactly the phases.
    Q_NEVER_INLINE Phase publish(int count, const QByteArray &payload)
    {
        const QString contentType = QStringLiteral("application/octet-stream");
        const Meter meter;
        // Control goes back to the event loop now and then, as in a service, so the
        // confirms are read while publishing goes on; they may all be in before the loop
        // ends, so completion is noted as it happens.
        for (int i = 0; i < count; ++i) {
            allConfirmed = false;
            exchange->publish(payload, queueName, contentType);
            if (i % 500 == 499)
                QCoreApplication::processEvents();
        }
        const bool confirmed = allConfirmed
            || waitFor(exchange, &QAmqpExchange::allMessagesDelivered, "allMessagesDelivered()",
                       120000);
        return meter.done(count, confirmed);
    }

    Q_NEVER_INLINE Phase consume(int count)
    {
        int received = 0;
        QEventLoop loop;
        const QMetaObject::Connection handler = QObject::connect(queue, &QAmqpQueue::messageReceived, queue, [&] {
            while (!queue->isEmpty()) {
                queue->ack(queue->dequeue());
                if (++received == count)
                    loop.quit();
            }
        });
        QTimer::singleShot(300000, &loop, &QEventLoop::quit);
        const Meter meter;
        queue->consume();
        if (received < count)
            loop.exec();
        const Phase phase = meter.done(received, received == count);
        QObject::disconnect(handler);
        // Stop consuming, so the next publish round is not read meanwhile.
        waitFor(queue, &QAmqpQueue::cancelled, "cancelled()", 15000, [this] { queue->cancel(); });
        return phase;
    }

    void close()
    {
        queue->remove(QAmqpQueue::roForce);
        client.disconnectFromHost();
        waitFor(&client, &QAmqpClient::disconnected, "disconnected()", 5000);
    }

private:
    const QString queueName = QStringLiteral("bench.amqpthroughput.ours");
    QAmqpClient client;
    QAmqpQueue *queue = nullptr;
    QAmqpExchange *exchange = nullptr;
    bool allConfirmed = false;
};

#ifdef ZIZU_HAVE_RABBITMQ_C
// rabbitmq-c, blocking, as its own examples are written: a publisher connection with
// confirms and, per round, a consumer connection (opened before the clock starts).
class Reference
{
public:
    bool open(quint16 port)
    {
        this->port = port;
        if (!publisher.open(QStringLiteral("127.0.0.1"), port, QStringLiteral("/"))
            || !publisher.declareQueue(queueName) || !publisher.purgeQueue(queueName)
            || !publisher.enableConfirms()) {
            std::fprintf(stderr, "rabbitmq-c: %s\n", qPrintable(publisher.lastError()));
            return false;
        }
        return true;
    }

    Phase publish(int count, const QByteArray &payload)
    {
        const Meter meter;
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            ok = publisher.publish(QByteArray(), queueName, payload, "application/octet-stream");
            if (ok && i % 500 == 499)
                ok = publisher.waitForConfirms(0);
        }
        ok = ok && publisher.waitForConfirms(120000);
        if (!ok)
            std::fprintf(stderr, "rabbitmq-c: %s\n", qPrintable(publisher.lastError()));
        return meter.done(count, ok);
    }

    Phase consume(int count)
    {
        ReferenceClient consumer;
        if (!consumer.open(QStringLiteral("127.0.0.1"), port, QStringLiteral("/"))
            || !consumer.qos(10)) {
            std::fprintf(stderr, "rabbitmq-c: %s\n", qPrintable(consumer.lastError()));
            return Phase{0, 0, 0, false};
        }
        const Meter meter;
        bool ok = consumer.consume(queueName);
        int received = 0;
        quint64 tag = 0;
        while (ok && received < count) {
            ok = consumer.consumeMessage(&tag, 30000) && consumer.ack(tag);
            received += ok ? 1 : 0;
        }
        if (!ok)
            std::fprintf(stderr, "rabbitmq-c: %s\n", qPrintable(consumer.lastError()));
        return meter.done(received, received == count);
    }

    void close() { publisher.deleteQueue(queueName); }

private:
    const QByteArray queueName = "bench.amqpthroughput.rabbitmq-c";
    quint16 port = 0;
    ReferenceClient publisher;
};
#endif

void printRow(const char *phase, const char *client, int round, const Phase &p)
{
    std::printf("%-16s %-11s %5s %10lld %12.0f %14.2f%s\n", phase, client,
                round > 0 ? qPrintable(QString::number(round)) : "all",
                static_cast<long long>(p.messages), p.perSecond(), p.cpuUsPerMessage(),
                p.complete ? "" : "  (incomplete)");
}

} // namespace

int main(int argc, char **argv)
{
    const bool epoll = EpollEventDispatcher::installForMainThread();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = args.size() > 1 ? args.at(1).toInt() : 50000;
    const int size = args.size() > 2 ? args.at(2).toInt() : 100;
    const int rounds = args.size() > 3 ? qMax(1, args.at(3).toInt()) : 3;
    const QString sides = args.size() > 4 ? args.at(4) : QStringLiteral("both");
    const bool runOurs = sides != QLatin1String("rabbitmq-c");
    const bool runReference = sides != QLatin1String("ours");
    const int portSetting = qEnvironmentVariableIntValue("ZIZU_BROKER_PORT");
    const quint16 port = portSetting > 0 ? quint16(portSetting) : quint16(5672);
    const QByteArray payload(size, 'x');

    Ours ours;
    if (!ours.open(port)) {
        std::fprintf(stderr, "no connection to the broker on port %d\n", port);
        return 1;
    }
#ifdef ZIZU_HAVE_RABBITMQ_C
    Reference reference;
    if (!reference.open(port))
        return 1;
#endif

    std::printf("%d messages of %d bytes per phase and round, %d rounds, broker port %d, "
                "our event loop: %s\n",
                count, size, rounds, port,
                epoll ? "the daemon's epoll" : "Qt's own");
    std::printf("%-16s %-11s %5s %10s %12s %14s\n", "phase", "client", "round", "messages",
                "msg/s", "CPU us/msg");
    Phase oursPublish, oursConsume, refPublish, refConsume;
    bool complete = true;
    for (int round = 1; round <= rounds; ++round) {
        // Alternate who goes first, so a drift of the machine's load hits both sides.
        const bool oursFirst = round % 2 == 1;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == oursFirst) {
                if (!runOurs)
                    continue;
                const Phase p = ours.publish(count, payload);
                const Phase c = ours.consume(count);
                printRow("publish+confirm", "ours", round, p);
                printRow("consume+ack", "ours", round, c);
                oursPublish += p;
                oursConsume += c;
                complete = complete && p.complete && c.complete;
            } else {
#ifdef ZIZU_HAVE_RABBITMQ_C
                if (!runReference)
                    continue;
                const Phase p = reference.publish(count, payload);
                const Phase c = reference.consume(count);
                printRow("publish+confirm", "rabbitmq-c", round, p);
                printRow("consume+ack", "rabbitmq-c", round, c);
                refPublish += p;
                refConsume += c;
                complete = complete && p.complete && c.complete;
#endif
            }
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    printRow("publish+confirm", "ours", 0, oursPublish);
    printRow("consume+ack", "ours", 0, oursConsume);
#ifdef ZIZU_HAVE_RABBITMQ_C
    printRow("publish+confirm", "rabbitmq-c", 0, refPublish);
    printRow("consume+ack", "rabbitmq-c", 0, refConsume);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\n%-16s %18s %22s\n", "ours / rabbitmq-c", "msg/s ratio", "CPU per message ratio");
    std::printf("%-16s %18.2f %22.2f\n", "publish+confirm",
                ratio(oursPublish.perSecond(), refPublish.perSecond()),
                ratio(oursPublish.cpuUsPerMessage(), refPublish.cpuUsPerMessage()));
    std::printf("%-16s %18.2f %22.2f\n", "consume+ack",
                ratio(oursConsume.perSecond(), refConsume.perSecond()),
                ratio(oursConsume.cpuUsPerMessage(), refConsume.cpuUsPerMessage()));
    reference.close();
#else
    std::printf("rabbitmq-c reference: not built (librabbitmq not found)\n");
#endif
    std::printf("%-28s %ld KiB\n", "peak resident memory", peakRssKiB());

    ours.close();
    return complete ? 0 : 2;
}
