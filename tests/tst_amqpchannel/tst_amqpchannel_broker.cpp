#include "amqpchanneltestcase.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

// The channel against the real broker: numbering, open and close, and reopening after the
// broker ends the connection or restarts. The scripted-peer cases are in tst_amqpchannel.
class tst_AmqpChannelBroker : public AmqpChannelTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void numbering_data();
    void numbering();
    void openAndClose();
    void closeOfClosedChannelSendsNothing();
    void brokerCloseReportsError();
    void qos();
    void resumeReportsFlow();
    void reopensAfterForcedClose();
    void reopensAfterBrokerRestart();
    void newChannelAfterReconnectSkipsNumbersInUse();
    void sharedChannelReopensOnceAfterReconnect();
};

void tst_AmqpChannelBroker::numbering_data()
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

void tst_AmqpChannelBroker::numbering()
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

void tst_AmqpChannelBroker::openAndClose()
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
    QVERIFY(exchange->isOpen()); // open until close-ok arrives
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

void tst_AmqpChannelBroker::closeOfClosedChannelSendsNothing()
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

void tst_AmqpChannelBroker::brokerCloseReportsError()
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

void tst_AmqpChannelBroker::qos()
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

void tst_AmqpChannelBroker::resumeReportsFlow()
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

void tst_AmqpChannelBroker::reopensAfterForcedClose()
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
    QCOMPARE(exchangeClosed.count(), 0); // a lost connection is not a channel close
    QVERIFY(traceLines.contains(QStringLiteral("<- channel#open( channel=%1, name=channel-test-forced )")
                                    .arg(queueNumber)));
}

void tst_AmqpChannelBroker::reopensAfterBrokerRestart()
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

void tst_AmqpChannelBroker::newChannelAfterReconnectSkipsNumbersInUse()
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
void tst_AmqpChannelBroker::sharedChannelReopensOnceAfterReconnect()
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

QTEST_GUILESS_MAIN(tst_AmqpChannelBroker)
#include "tst_amqpchannel_broker.moc"
