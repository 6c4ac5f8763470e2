#ifndef MANAGEMENT_TEST_SUPPORT_H
#define MANAGEMENT_TEST_SUPPORT_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QUuid>
#include <QtTest>

#include "brokertest.h"
#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpmessage.h"
#include "qamqpqueue.h"

namespace ManagementTest {

inline const QString exchangeName = QStringLiteral("velka.api");
inline const QString virtualHost = QStringLiteral("/api");
inline const QString listenKey = QStringLiteral("zizu_sender_rooting_key");
inline const QString listenQueue = QStringLiteral("zizu_sender_listen");

// The management user as the daemon uses it, on the test broker's port; the path "//"
// names the virtual host "/", which the endpoint replaces by "/api".
inline QString endpointUrl()
{
    return BrokerTest::url(QStringLiteral("/"), QStringLiteral("hostware"),
                           QStringLiteral("mzq417pwrtvk82935hxcyyhbxar"));
}

// Unacknowledged messages of a queue in "/api" as the test broker counts them, or -1 when
// the queue does not exist.
inline int unacknowledgedMessages(const QString &queue)
{
    QString node = qEnvironmentVariable("ZIZU_BROKER_NODE");
    if (node.isEmpty())
        node = QStringLiteral("zizu@localhost");
    QProcess ctl;
    ctl.setWorkingDirectory(ZIZU_SOURCE_DIR);
    ctl.start(QStringLiteral("/usr/lib/rabbitmq/bin/rabbitmqctl"),
              {"-n", node, "-q", "list_queues", "-p", virtualHost, "name",
               "messages_unacknowledged"});
    if (!ctl.waitForFinished(60000) || ctl.exitCode() != 0)
        return -2;
    const QList<QByteArray> rows = ctl.readAllStandardOutput().split('\n');
    for (const QByteArray &row : rows) {
        const QList<QByteArray> columns = row.simplified().split(' ');
        if (columns.size() == 2 && columns.at(0) == queue.toUtf8())
            return columns.at(1).toInt();
    }
    return -1;
}

// Polls the broker until the queue's unacknowledged count is the expected one (-1: the queue
// does not exist) or the time is up; returns the last count seen. Each look runs
// rabbitmqctl, which takes a second or two, so this bounds real time, not attempts.
inline int waitForUnacknowledged(const QString &queue, int expected, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    int seen = unacknowledgedMessages(queue);
    while (seen != expected && timer.elapsed() < timeoutMs) {
        QTest::qWait(250);
        seen = unacknowledgedMessages(queue);
    }
    return seen;
}

// Records every line of Qt's message output (and still passes it on), so tests can look
// for the diagnostic lines that are the observable result of a behaviour.
class MessageRecorder
{
public:
    static void install()
    {
        previous = qInstallMessageHandler(&MessageRecorder::handle);
    }
    static QStringList lines()
    {
        QMutexLocker locker(&mutex);
        return recorded;
    }
    static int count() { return lines().size(); }
    static QStringList linesSince(int first) { return lines().mid(first); }
    static QStringList linesStartingWith(const QString &prefix, int first = 0)
    {
        QStringList found;
        const QStringList all = linesSince(first);
        for (const QString &line : all) {
            if (line.startsWith(prefix))
                found.append(line);
        }
        return found;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            QMutexLocker locker(&mutex);
            recorded.append(message);
        }
        if (previous)
            previous(type, context, message);
    }

    static inline QtMessageHandler previous = nullptr;
    static inline QMutex mutex;
    static inline QStringList recorded;
};

// The other side of the management endpoint: a program that publishes requests to the
// exchange with the endpoint's routing key and collects the answers sent to its own routing
// key. A second queue bound with "#" sees every message on the exchange, answers published
// with any routing key (even an empty one) included.
class ManagementPeer : public QObject
{
    Q_OBJECT
public:
    explicit ManagementPeer(QObject *parent = nullptr)
        : QObject(parent),
          replyKey(QStringLiteral("tst.reply.")
                   + QUuid::createUuid().toString(QUuid::WithoutBraces)),
          client(this)
    {
        connect(&client, &QAmqpClient::connected, this, &ManagementPeer::setUp);
        // Hostile requests of some tens of MiB must leave this peer whole.
        client.setMaxPendingBytes(qint64(64) * 1024 * 1024);
    }

    // Connects and waits until both queues consume and the exchange channel is open.
    bool open(int timeoutMs = 30000)
    {
        QSignalSpy readySpy(this, &ManagementPeer::ready);
        client.connectToHost(BrokerTest::url());
        client.setVirtualHost(virtualHost);
        return readySpy.wait(timeoutMs);
    }

    void sendRaw(const QByteArray &body)
    {
        exchange->publish(body, listenKey, QStringLiteral("text/plain"),
                          QAmqpMessage::PropertyHash(), 0);
    }

    void send(const QJsonObject &request)
    {
        sendRaw(QJsonDocument(request).toJson(QJsonDocument::Compact));
    }

    // Asks "version" with the given id and waits for its answer: proves the endpoint is
    // consuming and has handled every request sent before.
    bool roundTrip(const QString &cmdId, int timeoutMs = 15000)
    {
        const int before = answers.size();
        send(QJsonObject{{"msg_type", "version"}, {"sender", replyKey}, {"cmd_id", cmdId}});
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            for (int i = before; i < answers.size(); ++i) {
                if (answerObject(i).value("cmd_id").toString() == cmdId)
                    return true;
            }
            QSignalSpy spy(this, &ManagementPeer::answerReceived);
            spy.wait(200);
        }
        return false;
    }

    // Repeats round trips until the endpoint answers: requests sent before its queue is
    // bound are dropped by the exchange.
    bool waitUntilEndpointListens(int timeoutMs = 60000)
    {
        QElapsedTimer timer;
        timer.start();
        int attempt = 0;
        while (timer.elapsed() < timeoutMs) {
            if (roundTrip(QStringLiteral("listening-probe-%1").arg(++attempt), 1000))
                return true;
        }
        return false;
    }

    QJsonObject answerObject(int index) const
    {
        return QJsonDocument::fromJson(answers.at(index).payload()).object();
    }

    const QString replyKey;
    QList<QAmqpMessage> answers;
    QList<QAmqpMessage> everything;

signals:
    void ready();
    void answerReceived();

private:
    QAmqpQueue *makeQueue(const QString &prefix, const QString &bindingKey,
                          QList<QAmqpMessage> *sink)
    {
        QAmqpQueue *queue = client.createQueue(
            prefix + QUuid::createUuid().toString(QUuid::WithoutBraces), -1);
        connect(queue, &QAmqpQueue::declared, this,
                [queue, bindingKey] { queue->bind(exchangeName, bindingKey); });
        connect(queue, &QAmqpQueue::bound, this, [queue] { queue->consume(QAmqpQueue::coNoAck); });
        connect(queue, &QAmqpQueue::consuming, this, &ManagementPeer::checkReady);
        connect(queue, &QAmqpQueue::messageReceived, this, [this, queue, sink] {
            while (!queue->isEmpty())
                sink->append(queue->dequeue());
            if (sink == &answers)
                emit answerReceived();
        });
        queue->declare(QAmqpQueue::Exclusive | QAmqpQueue::AutoDelete, QAmqpTable());
        return queue;
    }

    void setUp()
    {
        exchange = client.createExchange(exchangeName, -1);
        connect(exchange, &QAmqpChannel::opened, this, &ManagementPeer::checkReady);
        replyQueue = makeQueue(QStringLiteral("tst.answers."), replyKey, &answers);
        allQueue = makeQueue(QStringLiteral("tst.everything."), QStringLiteral("#"), &everything);
    }

    void checkReady()
    {
        if (exchange->isOpen() && replyQueue->isConsuming() && allQueue->isConsuming())
            emit ready();
    }

    QAmqpClient client;
    QAmqpExchange *exchange = nullptr;
    QAmqpQueue *replyQueue = nullptr;
    QAmqpQueue *allQueue = nullptr;
};

} // namespace ManagementTest

#endif // MANAGEMENT_TEST_SUPPORT_H
