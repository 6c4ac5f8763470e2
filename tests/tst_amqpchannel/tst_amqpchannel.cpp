#include "amqpchanneltestcase.h"
#include "fakeamqppeer.h"
#include "qamqpchannelhash_p.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"
#include "tracerecorder.h"

#include <QSignalSpy>
#include <QtTest>

// The channel on a scripted peer, and its registry. The cases against the real broker are
// in tst_amqpchannel_broker.
class tst_AmqpChannel : public AmqpChannelTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void registryReplacesAndForgets();
    void closeAndQosBytes();
    void flowOk_data();
    void flowOk();
    void brokerCloseWithoutCode();
    void brokerCloseReopensWithState();
    void refusedPassiveDeclareIsNotRepeated();
    void refusedConsumerIsGivenUp();
    void repeatedClosesAreReportedOnce();
};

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
    QVERIFY(hash.contains(QStringLiteral(""))); // null and empty name are one key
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
    QCOMPARE(close.arguments(), FakeAmqpPeer::uint16(200) + FakeAmqpPeer::shortString("OK") + FakeAmqpPeer::uint16(0) + FakeAmqpPeer::uint16(0));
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
    peer.sendMethod(channel, 20, 40, FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("bye") + FakeAmqpPeer::uint16(0) + FakeAmqpPeer::uint16(0));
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
    QCOMPARE(consume.arguments(), FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("peer-queue") + FakeAmqpPeer::shortString("ctag") + QByteArray(1, '\x01') + FakeAmqpPeer::uint32(0));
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
