#include "brokertest.h"
#include "fakeamqppeer.h"
#include "qamqpchannel_p.h"
#include "qamqpchannelhash_p.h"
#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"
#include "tracerecorder.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Trace lines of the library, recorded while QAMQP_DEBUG is set.
QStringList traceLines;
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg) {
        traceLines.append(message);
        return;
    }
    previousHandler(type, context, message);
}

int tracedCount(const QString &prefix)
{
    int count = 0;
    for (const QString &line : qAsConst(traceLines)) {
        if (line.startsWith(prefix))
            ++count;
    }
    return count;
}

} // namespace

class tst_AmqpChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void numbering_data();
    void numbering();
    void openAndClose();
    void closeOfClosedChannelSendsNothing();
    void brokerCloseReportsError();
    void qos();
    void resumeReportsFlow();
    void registryReplacesAndForgets();
    void closeAndQosBytes();
    void flowOk_data();
    void flowOk();
    void brokerCloseWithoutCode();
    void reopensAfterForcedClose();
    void reopensAfterBrokerRestart();
    void newChannelAfterReconnectSkipsNumbersInUse();
    void sharedChannelReopensOnceAfterReconnect();
    void brokerCloseReopensWithState();
    void refusedPassiveDeclareIsNotRepeated();
    void refusedConsumerIsGivenUp();
    void repeatedClosesAreReportedOnce();

private:
    QAmqpClient *newClient();
    bool connectClient(QAmqpClient *client);

    std::unique_ptr<QObject> m_owner;
};

void tst_AmqpChannel::initTestCase()
{
    qputenv("QAMQP_DEBUG", "1");
    previousHandler = qInstallMessageHandler(recordMessage);
    qRegisterMetaType<QAMQP::Error>("QAMQP::Error");
}

void tst_AmqpChannel::init()
{
    traceLines.clear();
    m_owner.reset(new QObject);
    QAmqpChannelPrivate::nextChannelNumber = 0;
}

void tst_AmqpChannel::cleanup()
{
    m_owner.reset();
}

void tst_AmqpChannel::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

QAmqpClient *tst_AmqpChannel::newClient()
{
    auto *client = new QAmqpClient(m_owner.get());
    client->setHost(QStringLiteral("127.0.0.1"));
    client->setPort(BrokerTest::port());
    client->setUsername(QStringLiteral("guest"));
    client->setPassword(QStringLiteral("guest"));
    return client;
}

bool tst_AmqpChannel::connectClient(QAmqpClient *client)
{
    QSignalSpy connected(client, &QAmqpClient::connected);
    client->connectToHost();
    return connected.wait(15000);
}

void tst_AmqpChannel::numbering_data()
{
    QTest::addColumn<QList<int>>("requested");
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QList<bool>>("ownsOpening");

    QTest::newRow("next free numbers") << QList<int>{-1, -1} << QList<int>{1, 2}
                                       << QList<bool>{true, true};
    QTest::newRow("number above the counter moves it")
        << QList<int>{-1, -1, 5, -1} << QList<int>{1, 2, 5, 6} << QList<bool>{true, true, true, true};
    QTest::newRow("number already handed out is shared")
        << QList<int>{-1, -1, 1, -1} << QList<int>{1, 2, 1, 3} << QList<bool>{true, true, false, true};
    QTest::newRow("other negative numbers ask for the next free one")
        << QList<int>{-7, -1} << QList<int>{1, 2} << QList<bool>{true, true};
}

void tst_AmqpChannel::numbering()
{
    QFETCH(QList<int>, requested);
    QFETCH(QList<int>, numbers);
    QFETCH(QList<bool>, ownsOpening);

    QAmqpClient *client = newClient();
    for (int i = 0; i < requested.size(); ++i) {
        QAmqpQueue *queue = client->createQueue(QStringLiteral("numbering-%1").arg(i), requested.at(i));
        QCOMPARE(queue->channelNumber(), numbers.at(i));
    }
    // Only the first object given a number sends channel.open for it; the others
    // become open with the open-ok that every handler of the channel sees. A second
    // channel.open for an open channel would make the broker close the connection.
    QVERIFY(connectClient(client));
    for (int i = 0; i < requested.size(); ++i) {
        auto *queue = client->createQueue(QStringLiteral("numbering-%1").arg(i));
        QTRY_VERIFY_WITH_TIMEOUT(queue->isOpen(), 10000);
    }
    int opens = 0;
    for (bool owns : qAsConst(ownsOpening))
        opens += owns ? 1 : 0;
    QCOMPARE(tracedCount(QStringLiteral("<- channel#open(")), opens);
}

void tst_AmqpChannel::openAndClose()
{
    QAmqpClient *client = newClient();
    QVERIFY(connectClient(client));
    QAmqpExchange *exchange = client->createExchange(QStringLiteral("amq.direct"));
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    QSignalSpy closed(exchange, &QAmqpChannel::closed);
    QVERIFY(opened.wait(10000));
    QVERIFY(exchange->isOpen());
    // The open request went out before the name was set.
    QVERIFY(traceLines.contains(QStringLiteral("<- channel#open( channel=1, name= )")));
    QVERIFY(traceLines.contains(QStringLiteral("-> channel#openOk( channel=1, name=amq.direct )")));

    exchange->close();
    QVERIFY(exchange->isOpen());   // open until close-ok arrives
    QVERIFY(closed.wait(10000));
    QVERIFY(!exchange->isOpen());
    QVERIFY(traceLines.contains(QStringLiteral(
        "<- channel#close( channel=1, name=amq.direct, reply-code=0, text= class-id=0, method-id:0, )")));
    QCOMPARE(exchange->error(), QAMQP::NoError);

    exchange->reopen();
    QVERIFY(opened.wait(10000));
    QCOMPARE(opened.count(), 2);
    QVERIFY(exchange->isOpen());
}

void tst_AmqpChannel::closeOfClosedChannelSendsNothing()
{
    QAmqpClient *client = newClient();
    QAmqpQueue *queue = client->createQueue(QStringLiteral("channel-test-closed"));
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    queue->close();
    QVERIFY(!queue->isOpen());
    QCOMPARE(tracedCount(QStringLiteral("<- channel#close(")), 0);
    QCOMPARE(tracedCount(QStringLiteral("<- channel#open(")), 0);

    // The channel opens by itself once the connection is up.
    QVERIFY(connectClient(client));
    QVERIFY(opened.wait(10000));
    QCOMPARE(closed.count(), 0);
}

void tst_AmqpChannel::brokerCloseReportsError()
{
    QAmqpClient *client = newClient();
    QVERIFY(connectClient(client));
    QAmqpQueue *queue = client->createQueue(QStringLiteral("channel-test-no-such-queue"));
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    QVERIFY(opened.wait(10000));

    QStringList order;
    connect(queue, qOverload<QAMQP::Error>(&QAmqpChannel::error), this,
            [&order](QAMQP::Error code) { order << QStringLiteral("error %1").arg(code); });
    connect(queue, &QAmqpChannel::closed, this, [&order] { order << QStringLiteral("closed"); });
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    queue->declare(QAmqpQueue::Passive);
    QVERIFY(closed.wait(10000));

    QCOMPARE(order, QStringList({QStringLiteral("error 404"), QStringLiteral("closed")}));
    QCOMPARE(queue->error(), QAMQP::NotFoundError);
    QVERIFY2(queue->errorString().startsWith(QLatin1String("NOT_FOUND")), qPrintable(queue->errorString()));
    QVERIFY(!queue->isOpen());
    QVERIFY(!queue->isDeclared());
    QCOMPARE(tracedCount(QStringLiteral("-> channel#close( channel=1, name=channel-test-no-such-queue, reply-code=404,")), 1);

    // The error stays while the channel is opened again.
    queue->reopen();
    QVERIFY(opened.wait(10000));
    QCOMPARE(queue->error(), QAMQP::NotFoundError);
}

void tst_AmqpChannel::qos()
{
    QAmqpClient *client = newClient();
    QVERIFY(connectClient(client));
    QAmqpQueue *queue = client->createQueue(QStringLiteral("channel-test-qos"));
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    QVERIFY(opened.wait(10000));

    QSignalSpy qosDefined(queue, &QAmqpChannel::qosDefined);
    queue->qos(10, 0);
    QCOMPARE(queue->prefetchCount(), qint16(0));
    QVERIFY(qosDefined.wait(10000));
    QCOMPARE(queue->prefetchCount(), qint16(10));
    QCOMPARE(queue->prefetchSize(), 0);
    QVERIFY(traceLines.contains(QStringLiteral(
        "<- basic#qos( channel=1, name=channel-test-qos, prefetch-size=0, prefetch-count=10, global=0 )")));
}

void tst_AmqpChannel::resumeReportsFlow()
{
    QAmqpClient *client = newClient();
    QVERIFY(connectClient(client));
    QAmqpExchange *exchange = client->createExchange(QStringLiteral("amq.fanout"));
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    QVERIFY(opened.wait(10000));

    QSignalSpy resumed(exchange, &QAmqpChannel::resumed);
    QSignalSpy paused(exchange, &QAmqpChannel::paused);
    exchange->resume();
    QVERIFY(resumed.wait(10000));
    QCOMPARE(paused.count(), 0);
}

void tst_AmqpChannel::registryReplacesAndForgets()
{
    QAmqpClient *client = newClient();
    QAmqpExchange *first = client->createExchange(QStringLiteral("registry-a"));
    QAmqpExchange *second = client->createExchange(QStringLiteral("registry-b"));

    QAmqpChannelHash hash;
    hash.put(QStringLiteral("x"), first);
    hash.put(QStringLiteral("x"), second);
    hash.put(QStringLiteral("y"), second);
    hash.put(QString(), first);
    QCOMPARE(hash.get(QStringLiteral("x")), static_cast<QAmqpChannel *>(second));
    QVERIFY(hash.contains(QStringLiteral("")));   // null and empty name are one key
    QCOMPARE(hash.get(QStringLiteral("")), static_cast<QAmqpChannel *>(first));
    QCOMPARE(hash.channels().size(), 3);

    delete second;
    QVERIFY(!hash.contains(QStringLiteral("x")));
    QVERIFY(!hash.contains(QStringLiteral("y")));
    QVERIFY(!hash.get(QStringLiteral("y")));
    QCOMPARE(hash.channels(), QStringList{QString()});
}

// A queue on a scripted peer that answers channel.open by itself.
static QAmqpQueue *queueOnPeer(FakeAmqpPeer &peer, QAmqpClient *client)
{
    peer.autoChannelOpenOk = true;
    QSignalSpy connected(client, &QAmqpClient::connected);
    client->connectToHost(peer.url());
    if (!connected.wait(10000))
        return nullptr;
    QAmqpQueue *queue = client->createQueue(QStringLiteral("peer-queue"));
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    return queue->isOpen() || opened.wait(10000) ? queue : nullptr;
}

void tst_AmqpChannel::closeAndQosBytes()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpQueue *queue = queueOnPeer(peer, newClient());
    QVERIFY(queue);

    queue->qos(10, 0);
    FakeAmqpFrame qos;
    QVERIFY(peer.waitForMethod(60, 10, &qos));
    QCOMPARE(qos.arguments().toHex(), QByteArray("00000000000a00"));

    queue->close();
    FakeAmqpFrame close;
    QVERIFY(peer.waitForMethod(20, 40, &close));
    QCOMPARE(close.channel, quint16(queue->channelNumber()));
    QCOMPARE(close.arguments(), FakeAmqpPeer::uint16(200) + FakeAmqpPeer::shortString("OK")
                                    + FakeAmqpPeer::uint16(0) + FakeAmqpPeer::uint16(0));
}

void tst_AmqpChannel::flowOk_data()
{
    QTest::addColumn<char>("active");
    QTest::addColumn<bool>("resumed");
    QTest::newRow("flow-ok carrying 1 resumes") << '\1' << true;
    QTest::newRow("flow-ok carrying 0 pauses") << '\0' << false;
}

void tst_AmqpChannel::flowOk()
{
    QFETCH(char, active);
    QFETCH(bool, resumed);

    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpQueue *queue = queueOnPeer(peer, newClient());
    QVERIFY(queue);

    queue->resume();
    FakeAmqpFrame flow;
    QVERIFY(peer.waitForMethod(20, 20, &flow));
    QCOMPARE(flow.arguments(), QByteArray(1, '\1'));

    QSignalSpy resumedSpy(queue, &QAmqpChannel::resumed);
    QSignalSpy pausedSpy(queue, &QAmqpChannel::paused);
    peer.sendMethod(flow.channel, 20, 21, QByteArray(1, active));
    QTRY_COMPARE_WITH_TIMEOUT(resumedSpy.count() + pausedSpy.count(), 1, 10000);
    QCOMPARE(resumedSpy.count(), resumed ? 1 : 0);
    QVERIFY(traceLines.contains(QStringLiteral("-> channel#flowOk( channel=%1, name=peer-queue )")
                                    .arg(flow.channel)));
}

void tst_AmqpChannel::brokerCloseWithoutCode()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpQueue *queue = queueOnPeer(peer, newClient());
    QVERIFY(queue);

    QSignalSpy error(queue, qOverload<QAMQP::Error>(&QAmqpChannel::error));
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    const quint16 channel = quint16(queue->channelNumber());
    peer.sendMethod(channel, 20, 40, FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("bye")
                                         + FakeAmqpPeer::uint16(0) + FakeAmqpPeer::uint16(0));
    QVERIFY(closed.wait(10000));
    QCOMPARE(error.count(), 0);
    QCOMPARE(queue->error(), QAMQP::NoError);
    QVERIFY(!queue->isOpen());
    // The close is acknowledged.
    FakeAmqpFrame closeOk;
    QVERIFY(peer.waitForMethod(20, 41, &closeOk));
    QCOMPARE(closeOk.channel, channel);
    QVERIFY(closeOk.arguments().isEmpty());
}

// Waits until every given channel has emitted opened() once more.
static bool waitForReopen(const QList<QSignalSpy *> &spies, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (QSignalSpy *spy : spies) {
        while (spy->count() < 1) {
            if (timer.elapsed() > timeoutMs || !spy->wait(int(timeoutMs - timer.elapsed())))
                return spy->count() >= 1;
        }
    }
    return true;
}

void tst_AmqpChannel::reopensAfterForcedClose()
{
    QAmqpClient *client = newClient();
    client->setAutoReconnect(true, 500);
    QVERIFY(connectClient(client));
    QAmqpExchange *exchange = client->createExchange(QStringLiteral("amq.direct"));
    QAmqpQueue *queue = client->createQueue(QStringLiteral("channel-test-forced"));
    QTRY_VERIFY_WITH_TIMEOUT(exchange->isOpen() && queue->isOpen(), 10000);
    const int exchangeNumber = exchange->channelNumber();
    const int queueNumber = queue->channelNumber();

    QSignalSpy exchangeOpened(exchange, &QAmqpChannel::opened);
    QSignalSpy queueOpened(queue, &QAmqpChannel::opened);
    QSignalSpy disconnected(client, &QAmqpClient::disconnected);
    QSignalSpy exchangeClosed(exchange, &QAmqpChannel::closed);
    QVERIFY(BrokerTest::script({QStringLiteral("close-connections")}));
    QVERIFY(disconnected.wait(20000));
    QVERIFY(!exchange->isOpen());
    QVERIFY(!queue->isOpen());

    QVERIFY(waitForReopen({&exchangeOpened, &queueOpened}, 30000));
    QCOMPARE(exchange->channelNumber(), exchangeNumber);
    QCOMPARE(queue->channelNumber(), queueNumber);
    QVERIFY(exchange->isOpen());
    QVERIFY(queue->isOpen());
    QCOMPARE(exchangeClosed.count(), 0);   // a lost connection is not a channel close
    QVERIFY(traceLines.contains(QStringLiteral("<- channel#open( channel=%1, name=channel-test-forced )")
                                    .arg(queueNumber)));
}

void tst_AmqpChannel::reopensAfterBrokerRestart()
{
    QAmqpClient *client = newClient();
    client->setAutoReconnect(true, 1000);
    QVERIFY(connectClient(client));
    QAmqpExchange *exchange = client->createExchange(QStringLiteral("amq.topic"));
    QAmqpQueue *queue = client->createQueue(QStringLiteral("channel-test-restart"));
    QTRY_VERIFY_WITH_TIMEOUT(exchange->isOpen() && queue->isOpen(), 10000);
    const int exchangeNumber = exchange->channelNumber();
    const int queueNumber = queue->channelNumber();

    QSignalSpy exchangeOpened(exchange, &QAmqpChannel::opened);
    QSignalSpy queueOpened(queue, &QAmqpChannel::opened);
    // The script blocks this thread; the client sees the loss and reconnects afterwards.
    QVERIFY(BrokerTest::script({QStringLiteral("restart")}));

    QVERIFY(waitForReopen({&exchangeOpened, &queueOpened}, 120000));
    QCOMPARE(exchange->channelNumber(), exchangeNumber);
    QCOMPARE(queue->channelNumber(), queueNumber);
    QVERIFY(client->isConnected());
}

void tst_AmqpChannel::newChannelAfterReconnectSkipsNumbersInUse()
{
    QAmqpClient *client = newClient();
    client->setAutoReconnect(true, 500);
    QVERIFY(connectClient(client));
    QAmqpExchange *exchange = client->createExchange(QStringLiteral("amq.direct"));
    QAmqpQueue *queue = client->createQueue(QStringLiteral("channel-test-skip"));
    QTRY_VERIFY_WITH_TIMEOUT(exchange->isOpen() && queue->isOpen(), 10000);
    QCOMPARE(exchange->channelNumber(), 1);
    QCOMPARE(queue->channelNumber(), 2);

    QSignalSpy queueOpened(queue, &QAmqpChannel::opened);
    QVERIFY(BrokerTest::script({QStringLiteral("close-connections")}));
    QVERIFY(queueOpened.wait(30000));

    // The shared counter restarted at 0 with the loss; numbers 1 and 2 are still held.
    QCOMPARE(QAmqpChannelPrivate::nextChannelNumber, quint16(0));
    QSignalSpy disconnected(client, &QAmqpClient::disconnected);
    QAmqpQueue *later = client->createQueue(QStringLiteral("channel-test-skip-later"));
    QCOMPARE(later->channelNumber(), 3);
    QSignalSpy laterOpened(later, &QAmqpChannel::opened);
    QVERIFY(laterOpened.wait(10000));
    QVERIFY(client->isConnected());
    QCOMPARE(disconnected.count(), 0);
}

// Only the object that opened a shared channel opens it again after a reconnection: a
// second channel.open for it would make the broker close the connection, every time.
void tst_AmqpChannel::sharedChannelReopensOnceAfterReconnect()
{
    QAmqpClient *client = newClient();
    client->setAutoReconnect(true, 500);
    QAmqpExchange *owner = client->createExchange(QStringLiteral("amq.direct"));
    QAmqpQueue *sharer = client->createQueue(QStringLiteral("channel-test-sharer"), owner->channelNumber());
    QVERIFY(connectClient(client));
    QTRY_VERIFY_WITH_TIMEOUT(owner->isOpen() && sharer->isOpen(), 10000);

    QSignalSpy ownerOpened(owner, &QAmqpChannel::opened);
    QSignalSpy sharerOpened(sharer, &QAmqpChannel::opened);
    QSignalSpy connected(client, &QAmqpClient::connected);
    traceLines.clear();
    QVERIFY(BrokerTest::script({QStringLiteral("close-connections")}));
    QVERIFY(waitForReopen({&ownerOpened, &sharerOpened}, 30000));
    QCOMPARE(tracedCount(QStringLiteral("<- channel#open(")), 1);

    // Still connected a while later: the broker did not refuse a second open.
    QSignalSpy disconnected(client, &QAmqpClient::disconnected);
    QAmqpQueue *probe = client->createQueue(QStringLiteral("channel-test-probe"));
    QSignalSpy probeOpened(probe, &QAmqpChannel::opened);
    QVERIFY(probeOpened.wait(10000));
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(connected.count(), 1);
}


namespace {

// channel.close (20/40) as the broker sends it.
QByteArray channelClose(quint16 code, const QByteArray &text, quint16 classId, quint16 methodId)
{
    return FakeAmqpPeer::uint16(code) + FakeAmqpPeer::shortString(text)
        + FakeAmqpPeer::uint16(classId) + FakeAmqpPeer::uint16(methodId);
}

} // namespace

// A channel closed by the broker is acknowledged and opened again, with the prefetch and
// the consumer it had; the operator reads one line for the close and one for the reopen.
void tst_AmqpChannel::brokerCloseReopensWithState()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpQueue *queue = queueOnPeer(peer, newClient());
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());
    queue->qos(10, 0);
    QVERIFY(peer.waitForMethod(60, 10));
    QVERIFY(queue->consume(QAmqpQueue::coNoLocal));
    QVERIFY(peer.waitForMethod(60, 20));
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    peer.sendMethod(channel, 60, 21, FakeAmqpPeer::shortString("ctag"));
    QVERIFY(consuming.wait(10000));

    TraceRecorder trace;
    QStringList order;
    connect(queue, qOverload<QAMQP::Error>(&QAmqpChannel::error), this,
            [&order](QAMQP::Error code) { order << QStringLiteral("error %1").arg(code); });
    connect(queue, &QAmqpChannel::closed, this, [&order, queue] {
        order << QStringLiteral("closed");
        // Nothing may go out on the closed channel, not even from here.
        queue->ack(1, false);
    });
    connect(queue, &QAmqpChannel::opened, this, [&order] { order << QStringLiteral("opened"); });
    peer.sendMethod(channel, 20, 40, channelClose(406, "PRECONDITION_FAILED - unknown delivery tag 9", 60, 80));

    FakeAmqpFrame closeOk, open, qos, consume;
    QVERIFY(peer.waitForMethod(20, 41, &closeOk));
    QVERIFY(peer.waitForMethod(20, 10, &open));
    QVERIFY(peer.waitForMethod(60, 10, &qos));
    QVERIFY(peer.waitForMethod(60, 20, &consume));
    QCOMPARE(open.channel, channel);
    QCOMPARE(qos.arguments().toHex(), QByteArray("00000000000a00"));
    // Same consumer tag and options as before.
    QCOMPARE(consume.arguments(), FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("peer-queue")
                                      + FakeAmqpPeer::shortString("ctag") + QByteArray(1, '\x01')
                                      + FakeAmqpPeer::uint32(0));
    QCOMPARE(peer.methodCount(60, 80), 0);
    peer.sendMethod(channel, 60, 21, FakeAmqpPeer::shortString("ctag"));
    QVERIFY(consuming.wait(10000));
    QVERIFY(queue->isConsuming());
    QVERIFY(queue->isOpen());

    QCOMPARE(order, QStringList({QStringLiteral("error 406"), QStringLiteral("closed"), QStringLiteral("opened")}));
    QVERIFY(trace.hasLine(QStringLiteral(
        "AMQP channel %1 (peer-queue) closed by the broker: 406 PRECONDITION_FAILED - unknown delivery tag 9; reopening")
                              .arg(channel)));
    QVERIFY(trace.hasLine(QStringLiteral("AMQP channel %1 (peer-queue) reopened").arg(channel)));
}

// A passive declare of a missing queue is refused once: the channel is reopened for the
// next request, but the declare is not sent again by itself.
void tst_AmqpChannel::refusedPassiveDeclareIsNotRepeated()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpQueue *queue = queueOnPeer(peer, newClient());
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    QSignalSpy error(queue, qOverload<QAMQP::Error>(&QAmqpChannel::error));
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    queue->declare(QAmqpQueue::Passive);
    QVERIFY(peer.waitForMethod(50, 10));
    peer.sendMethod(channel, 20, 40, channelClose(404, "NOT_FOUND - no queue 'peer-queue' in vhost '/'", 50, 10));
    QVERIFY(opened.wait(10000));
    QCOMPARE(error.count(), 1);
    QCOMPARE(error.first().first().value<QAMQP::Error>(), QAMQP::NotFoundError);

    // A later frame on the reopened channel proves no declare went out before it.
    QSignalSpy qosDefined(queue, &QAmqpChannel::qosDefined);
    queue->qos(1, 0);
    QVERIFY(peer.waitForMethod(60, 10));
    QCOMPARE(peer.methodCount(50, 10), 1);
    peer.sendMethod(channel, 60, 11);
    QVERIFY(qosDefined.wait(10000));

    // The same object goes on: a new declare is sent.
    queue->declare(QAmqpQueue::Durable);
    QVERIFY(peer.waitForMethod(50, 10));
}

// A consumer that the reopened channel cannot get back (the broker refuses the consume)
// is reported as cancelled, once, and not asked for again.
void tst_AmqpChannel::refusedConsumerIsGivenUp()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpQueue *queue = queueOnPeer(peer, newClient());
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());
    QVERIFY(queue->consume());
    QVERIFY(peer.waitForMethod(60, 20));
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    peer.sendMethod(channel, 60, 21, FakeAmqpPeer::shortString("ctag"));
    QVERIFY(consuming.wait(10000));

    QSignalSpy cancelled(queue, &QAmqpQueue::cancelled);
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    peer.sendMethod(channel, 20, 40, channelClose(406, "PRECONDITION_FAILED - unknown delivery tag 3", 60, 80));
    QVERIFY(peer.waitForMethod(60, 20));
    QCOMPARE(cancelled.count(), 0);
    peer.sendMethod(channel, 20, 40, channelClose(404, "NOT_FOUND - no queue 'peer-queue' in vhost '/'", 60, 20));
    QVERIFY(cancelled.wait(10000));
    QCOMPARE(cancelled.first().first().toString(), QStringLiteral("ctag"));
    QVERIFY(!queue->isConsuming());

    // Reopened (after a short delay: the second close came right after a reopen), idle.
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 2, 10000);
    queue->qos(1, 0);
    QVERIFY(peer.waitForMethod(60, 10));
    QCOMPARE(peer.methodCount(60, 20), 2);
    QCOMPARE(cancelled.count(), 1);
}

// A broker that closes the channel again and again gets it reopened each time, with a
// growing delay, and the operator reads about it once, not once per close.
void tst_AmqpChannel::repeatedClosesAreReportedOnce()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpQueue *queue = queueOnPeer(peer, newClient());
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    TraceRecorder trace;
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    for (int i = 1; i <= 3; ++i) {
        peer.sendMethod(channel, 20, 40, channelClose(504, "CHANNEL_ERROR - flaky", 20, 10));
        QVERIFY(opened.wait(10000));
        QCOMPARE(opened.count(), i);
    }
    QCOMPARE(peer.methodCount(20, 41), 3);
    QCOMPARE(trace.count(QStringLiteral("closed by the broker: 504 CHANNEL_ERROR - flaky")), 1);
    QCOMPARE(trace.count(QStringLiteral(") reopened")), 1);
}

QTEST_GUILESS_MAIN(tst_AmqpChannel)
#include "tst_amqpchannel.moc"
