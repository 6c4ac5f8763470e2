/*
 * Exercises QAmqpExchange against FakeAmqpPeer, a scripted peer that records every frame the
 * client writes and lets each test inject replies by AMQP 0-9-1 class and method id. For example,
 * 40/10 is exchange.declare and 60/40 is basic.publish. A typical test connects a client through
 * m_clients, opens an exchange on its own channel and makes one call. It then waits for the
 * matching method frame and compares its raw argument bytes, the TraceRecorder log lines and the
 * emitted signals. Ordering proofs rely on the client writing frames in order, so a later marker
 * frame shows that nothing was sent before it.
 */
#include "amqptestcase.h"
#include "fakeamqppeer.h"
#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"
#include "tracerecorder.h"

#include <QDataStream>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The frames the client sent on one channel after the handshake, by type.
QList<FakeAmqpFrame> framesOf(const FakeAmqpPeer &peer, quint8 type, quint16 channel)
{
    QList<FakeAmqpFrame> found;
    const QList<FakeAmqpFrame> frames = peer.frames();
    // Filters the peer's full recording on each call, so repeated calls inside QTRY_ macros poll
    // the frames received so far.
    for (const FakeAmqpFrame &frame : frames) {
        if (frame.type == type && frame.channel == channel)
            found.append(frame);
    }
    return found;
}

// basic.ack / basic.nack arguments as the broker sends them for publisher confirms.
QByteArray confirmArguments(quint64 deliveryTag, bool multiple)
{
    // The eight-byte delivery tag is followed by one flag octet with only bit 0 (multiple) set or
    // clear; nackIsOnlyTraced builds a variant with bit 1 set by hand.
    return FakeAmqpPeer::uint64(deliveryTag) + QByteArray(1, multiple ? '\1' : '\0');
}

} // namespace

// Each slot that needs a peer creates its own FakeAmqpPeer on the stack, so recorded frames never
// carry over between slots.
class tst_AmqpExchange : public AmqpTestCase
{
    Q_OBJECT

private Q_SLOTS:
    // against a scripted peer: the bytes the exchange sends and its reactions
    void createdOncePerName();
    void declare_data();
    void declare();
    void declareUnnamedSendsNothing();
    void removeFlags();
    void textPublishHeader();
    void bodySplitByFrameMax();
    void flushHandsPublishesOverAtOnce();
    void confirms_data();
    void confirms();
    void nackIsOnlyTraced();
    void connectionLossResetsState();
    void publishWithoutConnection();
    void slowReaderKeepsConnection();
    void publishRefusedWhileClosed();
};

void tst_AmqpExchange::createdOncePerName()
{
    // No connection is needed, because the lookup by name and the channel numbering are checked on
    // the client side alone.
    auto *client = m_clients.unconnected();
    QAmqpExchange *first = client->createExchange(QStringLiteral("twice"));
    QAmqpExchange *again = client->createExchange(QStringLiteral("twice"));
    QCOMPARE(again, first);
    QAmqpExchange *other = client->createExchange(QStringLiteral("other"));
    // The new name takes the next channel number, which also shows that the repeated "twice" call
    // did not use one up.
    QCOMPARE(other->channelNumber(), first->channelNumber() + 1);

    // A default-constructed name and an explicit null QString map to the same unnamed exchange,
    // which is distinct from "twice".
    QAmqpExchange *unnamed = client->createExchange();
    QCOMPARE(client->createExchange(), unnamed);
    QCOMPARE(client->createExchange(QString()), unnamed);
    QVERIFY(unnamed != first);
}

void tst_AmqpExchange::declare_data()
{
    // Runs declare() once with the channel already open and once before channel.open-ok has
    // arrived, so the deferred path is covered too.
    QTest::addColumn<bool>("openFirst");
    QTest::newRow("on an open channel") << true;
    QTest::newRow("before the channel is open") << false;
}

void tst_AmqpExchange::declare()
{
    QFETCH(bool, openFirst);
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    // With autoChannelOpenOk false, the peer leaves channel.open unanswered and the channel stays
    // unopened until the test replies by hand.
    peer.autoChannelOpenOk = openFirst;

    QAmqpExchange *exchange = client->createExchange(QStringLiteral("declared.topic"));
    FakeAmqpFrame channelOpen;
    // channelOpen keeps the channel number so the manual open-ok can be addressed to it later.
    QVERIFY(peer.waitForMethod(20, 10, &channelOpen));
    if (openFirst) {
        QSignalSpy opened(exchange, &QAmqpChannel::opened);
        // opened may have fired before the spy existed, hence the isOpen check first.
        QVERIFY(exchange->isOpen() || opened.wait(10000));
    }

    QSignalSpy declared(exchange, &QAmqpExchange::declared);
    exchange->declare(QAmqpExchange::TopicExchange, QAmqpExchange::Durable);
    if (!openFirst) {
        // Nothing goes out until the channel is open; then the declare goes out once.
        // The client writes in order, so a later frame proves nothing came before it.
        client->createExchange(QStringLiteral("marker"));
        QVERIFY(peer.waitForMethod(20, 10));
        QCOMPARE(peer.methodCount(40, 10), 0);
        // Replies with channel.open-ok (20/11) carrying a zero-length four-byte-prefixed argument;
        // only now may the deferred exchange.declare go out.
        peer.sendMethod(channelOpen.channel, 20, 11, FakeAmqpPeer::uint32(0));
    }

    FakeAmqpFrame declare;
    QVERIFY(peer.waitForMethod(40, 10, &declare));
    QCOMPARE(declare.channel, quint16(exchange->channelNumber()));
    // Expected exchange.declare arguments are the reserved short 0, the exchange name and the type
    // "topic". Next comes the flag octet 0x02, which is Durable alone (bits passive, durable,
    // auto-delete, internal, no-wait from bit 0). Last is an empty argument table encoded as a
    // zero length.
    QCOMPARE(declare.arguments().toHex(),
             (FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("declared.topic")
              + FakeAmqpPeer::shortString("topic") + QByteArray(1, '\x02')
              + FakeAmqpPeer::uint32(0))
                 .toHex());
    QCOMPARE(exchange->type(), QStringLiteral("topic"));
    QCOMPARE(exchange->options(), QAmqpExchange::ExchangeOptions(QAmqpExchange::Durable));

    // isDeclared changes only on exchange.declare-ok (40/11), not when the declare is sent.
    QVERIFY(!exchange->isDeclared());
    peer.sendMethod(declare.channel, 40, 11);
    QVERIFY(declared.wait(10000));
    QVERIFY(exchange->isDeclared());
    // Exactly one declare went out in either row, so the deferred request is not repeated once the
    // channel opens.
    QCOMPARE(peer.methodCount(40, 10), 1);
}

void tst_AmqpExchange::declareUnnamedSendsNothing()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QString());
    QVERIFY(exchange);

    TraceRecorder trace;
    // declare() with an empty name is refused on the client and only logged; the trace line is its
    // sole visible effect.
    exchange->declare(QStringLiteral("fanout"));
    QVERIFY(trace.contains(QStringLiteral(
        "void QAmqpExchangePrivate::declare() attempting to declare an unnamed exchange, aborting...")));
    // A later frame proves the channel carried nothing in between.
    exchange->remove();
    QVERIFY(peer.waitForMethod(40, 20));
    // There are zero exchange.declare frames on the channel at all, so the unnamed declare was
    // dropped rather than delayed.
    QCOMPARE(peer.methodCount(40, 10), 0);
}

void tst_AmqpExchange::removeFlags()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("removed"));
    QVERIFY(exchange);

    TraceRecorder trace;
    exchange->remove();
    FakeAmqpFrame remove;
    QVERIFY(peer.waitForMethod(40, 20, &remove));
    // exchange.delete arguments are the reserved short 0, the exchange name, then one flag octet.
    // The octet's value for the default options is pinned here together with the matching trace
    // text.
    QCOMPARE(remove.arguments(),
             FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("removed") + QByteArray(1, '\x05'));
    QVERIFY(trace.contains(QStringLiteral("<- exchange#delete( exchange=removed, if-unused=1, no-wait=4 )")));

    QSignalSpy removed(exchange, &QAmqpExchange::removed);
    // exchange.delete-ok (40/21) is what emits removed and produces the incoming trace line.
    peer.sendMethod(remove.channel, 40, 21);
    QVERIFY(removed.wait(10000));
    QVERIFY(trace.contains(QStringLiteral("-> exchange#deleteOk[ removed ]()")));
}

void tst_AmqpExchange::textPublishHeader()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("velka.api"));
    QVERIFY(exchange);
    const quint16 channel = quint16(exchange->channelNumber());

    TraceRecorder trace;
    // The QString overload is used here; the JSON literal is 7 bytes, which is the body size
    // expected in the header.
    exchange->publish(QStringLiteral("{\"a\":1}"), QStringLiteral("key.1"));
    FakeAmqpFrame publish;
    // basic.publish arguments are the reserved short 0, the exchange, the routing key and a flag
    // octet of 0, since neither mandatory nor immediate was asked for.
    QVERIFY(peer.waitForMethod(60, 40, &publish));
    QCOMPARE(publish.arguments(), FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("velka.api") + FakeAmqpPeer::shortString("key.1") + QByteArray(1, '\0'));
    QVERIFY(trace.contains(QStringLiteral(
        "<- basic#publish( exchange=velka.api, routing-key=key.1, mandatory=0, immediate=0 )")));

    // Waiting for the body frame (type 3) means the header frame (type 2) written before it is
    // already recorded.
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(peer, 3, channel).size(), 1, 10000);
    const QList<FakeAmqpFrame> headers = framesOf(peer, 2, channel);
    QCOMPARE(headers.size(), 1);
    // class 60, weight 0, body size 7, flags 0xE000: content type, encoding, headers
    QCOMPARE(headers.first().payload.toHex(),
             (FakeAmqpPeer::uint16(60) + FakeAmqpPeer::uint16(0) + FakeAmqpPeer::uint64(7)
              + FakeAmqpPeer::uint16(0xE000) + FakeAmqpPeer::shortString("text.plain")
              + FakeAmqpPeer::shortString("utf-8") + FakeAmqpPeer::uint32(0))
                 .toHex());
    QCOMPARE(framesOf(peer, 3, channel).first().payload, QByteArray("{\"a\":1}"));
}

void tst_AmqpExchange::bodySplitByFrameMax()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    // This is the frame maximum in effect with the fake peer; the split sizes below are derived
    // from it.
    QCOMPARE(client->frameMax(), 131072);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("large"));
    QVERIFY(exchange);
    const quint16 channel = quint16(exchange->channelNumber());

    // Filling with i % 251 varies the bytes across chunk boundaries, so a misplaced or repeated
    // chunk fails the concatenation check.
    QByteArray message(300000, Qt::Uninitialized);
    for (int i = 0; i < message.size(); ++i)
        message[i] = char(i % 251);
    QAmqpMessage::PropertyHash properties;
    properties.insert(QAmqpMessage::DeliveryMode, 2);
    exchange->publish(message, QStringLiteral("k"), QStringLiteral("application/octet-stream"),
                      properties, QAmqpExchange::poMandatory);

    // There are three body frames. Each full frame carries frameMax 131072 minus 7 = 131065 bytes,
    // and 300000 - 2 * 131065 = 37870 bytes remain for the last.
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(peer, 3, channel).size(), 3, 10000);
    const QList<FakeAmqpFrame> bodies = framesOf(peer, 3, channel);
    QCOMPARE(bodies.at(0).payload.size(), 131065);
    QCOMPARE(bodies.at(1).payload.size(), 131065);
    QCOMPARE(bodies.at(2).payload.size(), 37870);
    QCOMPARE(bodies.at(0).payload + bodies.at(1).payload + bodies.at(2).payload, message);

    const QByteArray header = framesOf(peer, 2, channel).first().payload;
    // Header payload layout: class id at offset 0, weight at 2, the 64-bit body size at 4 and the
    // property flags at 12.
    QCOMPARE(header.mid(4, 8), FakeAmqpPeer::uint64(300000));
    // delivery mode is the fourth property: flags 0xF000
    QCOMPARE(header.mid(12, 2), FakeAmqpPeer::uint16(0xF000));
    // Delivery mode 2, the last property written, ends the header payload.
    QCOMPARE(header.right(1), QByteArray(1, '\x02'));

    FakeAmqpFrame publish;
    QVERIFY(peer.waitForMethod(60, 40, &publish));
    // poMandatory sets the low bit of the basic.publish flag octet.
    QCOMPARE(publish.arguments().right(1), QByteArray(1, '\x01'));
}

void tst_AmqpExchange::flushHandsPublishesOverAtOnce()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("velka.api"));
    QVERIFY(exchange);
    const quint16 channel = quint16(exchange->channelNumber());

    // A caller that blocks next, serving no events, still gets its publishes out, in order.
    for (int i = 0; i < 3; ++i)
        QVERIFY(exchange->publish(QStringLiteral("m%1").arg(i), QStringLiteral("k")));
    // flush() pushes the three queued publishes onto the socket now. The blocking waitForReadyRead
    // below runs no event loop, so only bytes already written can arrive.
    client->flush();
    QVERIFY(peer.client()->waitForReadyRead(10000));
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(peer, 3, channel).size(), 3, 10000);

    // Without it they go once control is back in the event loop.
    QVERIFY(exchange->publish(QStringLiteral("m3"), QStringLiteral("k")));
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(peer, 3, channel).size(), 4, 10000);
    // Body payloads in arrival order must match publish order across both the flushed batch and
    // the later write from the event loop.
    QStringList bodies;
    for (const FakeAmqpFrame &frame : framesOf(peer, 3, channel))
        bodies << QString::fromLatin1(frame.payload);
    QCOMPARE(bodies, (QStringList{"m0", "m1", "m2", "m3"}));
}

void tst_AmqpExchange::confirms_data()
{
    // acks lists (delivery tag, multiple) pairs, sent in turn after three publishes tagged 1 to 3.
    // allDeliveredAfter says, per ack, whether nothing should then remain unconfirmed.
    QTest::addColumn<QList<QPair<quint64, bool>>>("acks");
    QTest::addColumn<QList<bool>>("allDeliveredAfter");

    using Acks = QList<QPair<quint64, bool>>;
    // Ack 2 with multiple confirms 1 and 2 and leaves 3; the single ack for 3 then empties the
    // set.
    QTest::newRow("multiple up to 2 then 3")
        << Acks{{2, true}, {3, false}} << QList<bool>{false, true};
    // Each tag is confirmed alone, so only the last of the three, in whatever order, empties the
    // set.
    QTest::newRow("one by one out of order")
        << Acks{{3, false}, {1, false}, {2, false}} << QList<bool>{false, false, true};
    // Tag 9 was never issued and leaves all three pending; ack 3 with multiple then clears 1 to 3.
    QTest::newRow("unknown tag changes nothing")
        << Acks{{9, false}, {3, true}} << QList<bool>{false, true};
    // Tag 0 without multiple still clears everything. A repeat on an empty set emits
    // allMessagesDelivered again rather than being ignored.
    QTest::newRow("tag 0 clears all, also when already empty")
        << Acks{{0, false}, {0, false}} << QList<bool>{true, true};
}

void tst_AmqpExchange::confirms()
{
    using Acks = QList<QPair<quint64, bool>>;
    QFETCH(Acks, acks);
    QFETCH(QList<bool>, allDeliveredAfter);

    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("confirmed"));
    QVERIFY(exchange);
    const quint16 channel = quint16(exchange->channelNumber());

    QSignalSpy enabled(exchange, &QAmqpExchange::confirmsEnabled);
    // The argument false yields a select flag octet of 0; confirmsEnabled waits for the select-ok
    // (85/11) sent just below.
    exchange->enableConfirms(false);
    FakeAmqpFrame select;
    QVERIFY(peer.waitForMethod(85, 10, &select));
    QCOMPARE(select.arguments(), QByteArray(1, '\0'));
    peer.sendMethod(channel, 85, 11);
    QVERIFY(enabled.wait(10000));

    for (int i = 0; i < 3; ++i)
        exchange->publish(QStringLiteral("m%1").arg(i), QStringLiteral("k"));
    // Three publishes in confirm mode take tags 1 to 3, and all stay pending until acked.
    QVERIFY(!exchange->waitForConfirms(0));

    QCOMPARE(exchange->lastDeliveryTag(), 3);
    QSignalSpy delivered(exchange, &QAmqpExchange::allMessagesDelivered);
    QSignalSpy confirmed(exchange, &QAmqpExchange::confirmed);
    QSignalSpy marker(exchange, &QAmqpChannel::qosDefined);
    for (int i = 0; i < acks.size(); ++i) {
        // basic.ack (60/80) with this row's tag and multiple flag.
        peer.sendMethod(channel, 60, 80, confirmArguments(acks.at(i).first, acks.at(i).second));
        // basic.qos-ok right behind the ack: once it is handled, so is the ack.
        peer.sendMethod(channel, 60, 11);
        QVERIFY(marker.wait(10000));
        // Every ack reaches the publisher as it came.
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(confirmed.at(0).at(0).toLongLong(), qlonglong(acks.at(i).first));
        QCOMPARE(confirmed.at(0).at(1).toBool(), acks.at(i).second);
        confirmed.clear();
        QCOMPARE(delivered.count(), allDeliveredAfter.at(i) ? 1 : 0);
        // With a zero timeout, waitForConfirms only reports whether the pending set is empty,
        // matching the allMessagesDelivered emission just counted.
        QCOMPARE(exchange->waitForConfirms(0), allDeliveredAfter.at(i));
        delivered.clear();
    }
}

void tst_AmqpExchange::nackIsOnlyTraced()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("nacked"));
    QVERIFY(exchange);
    const quint16 channel = quint16(exchange->channelNumber());
    // No select-ok is sent here, yet the client still numbers publishes, as lastDeliveryTag 7
    // shows below.
    exchange->enableConfirms(true);
    QVERIFY(peer.waitForMethod(85, 10));
    for (int i = 0; i < 7; ++i)
        exchange->publish(QStringLiteral("m"), QStringLiteral("k"));

    TraceRecorder trace;
    QSignalSpy delivered(exchange, &QAmqpExchange::allMessagesDelivered);
    QSignalSpy rejected(exchange, &QAmqpExchange::rejected);
    QSignalSpy confirmed(exchange, &QAmqpExchange::confirmed);
    QCOMPARE(exchange->lastDeliveryTag(), 7);
    // basic.nack (60/120) for tag 7 alone.
    peer.sendMethod(channel, 60, 120, confirmArguments(7, false));
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(QStringLiteral("nacked( 7 ), multiple= false")), 10000);
    // The nack is not treated as a confirmation: neither allMessagesDelivered nor confirmed fires.
    QCOMPARE(delivered.count(), 0);
    // The publisher hears of it, with the number and the flag as the broker sent them.
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(rejected.at(0).at(0).toLongLong(), 7);
    QCOMPARE(rejected.at(0).at(1).toBool(), false);
    QCOMPARE(confirmed.count(), 0);
    QVERIFY(!exchange->waitForConfirms(0));

    // The flags share one octet: requeue (bit 1) set alone is no multiple.
    peer.sendMethod(channel, 60, 120, FakeAmqpPeer::uint64(6) + QByteArray(1, '\2'));
    // The second nack carries only the requeue bit, and both its trace line and its signal report
    // multiple as false.
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(QStringLiteral("nacked( 6 ), multiple= false")), 10000);
    QCOMPARE(rejected.count(), 2);
    QCOMPARE(rejected.at(1).at(1).toBool(), false);
}

void tst_AmqpExchange::connectionLossResetsState()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("lost"));
    QVERIFY(exchange);
    const quint16 channel = quint16(exchange->channelNumber());
    // The declared flag and confirm mode are set up first so the test can check that a disconnect
    // clears them.
    exchange->declare(QAmqpExchange::FanoutExchange);
    QVERIFY(peer.waitForMethod(40, 10));
    QSignalSpy declared(exchange, &QAmqpExchange::declared);
    peer.sendMethod(channel, 40, 11);
    QVERIFY(declared.wait(10000));
    exchange->enableConfirms(true);
    // This publish stays unconfirmed and must not survive the reconnect.
    exchange->publish(QStringLiteral("unconfirmed"), QStringLiteral("k"));
    QVERIFY(!exchange->waitForConfirms(0));

    TraceRecorder trace;
    QSignalSpy disconnected(client, &QAmqpClient::disconnected);
    peer.closeClient();
    QVERIFY(disconnected.wait(10000));
    // The disconnect clears both the declared flag and the open state of the exchange's channel.
    QVERIFY(!exchange->isDeclared());
    QVERIFY(!exchange->isOpen());
    QVERIFY(trace.contains(QStringLiteral("exchange disconnected:  \"lost\"")));

    // Back on a new connection: the channel reopens, confirm mode is off.
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    QSignalSpy connected(client, &QAmqpClient::connected);
    client->connectToHost();
    QVERIFY(connected.wait(10000));
    // opened may fire before wait is called, hence the count check.
    QVERIFY(opened.count() > 0 || opened.wait(10000));
    exchange->publish(QStringLiteral("after"), QStringLiteral("k"));
    // True straight after a publish with no ack, so the new channel neither tracks this publish
    // nor kept the tag from before the loss.
    QVERIFY(exchange->waitForConfirms(0));
    // The declaration is not replayed after reconnecting.
    QVERIFY(!exchange->isDeclared());
}

void tst_AmqpExchange::publishWithoutConnection()
{
    auto *client = m_clients.unconnected();
    QAmqpExchange *exchange = client->createExchange(QStringLiteral("orphan"));
    exchange->enableConfirms(true);
    // The unique_ptr takes ownership and the QObject parent is cleared, so deleting the client
    // leaves the exchange alive but without a client.
    std::unique_ptr<QAmqpExchange> orphan(exchange);
    orphan->setParent(nullptr);
    delete client;

    TraceRecorder trace;
    orphan->publish(QStringLiteral("nobody"), QStringLiteral("k"));
    // The 300000-byte body covers the multi-frame path as well, with no client behind it.
    orphan->publish(QByteArray(300000, 'x'), QStringLiteral("k"), QStringLiteral("text/plain"));
    QVERIFY(trace.contains(QStringLiteral(
        "void QAmqpChannelPrivate::sendFrame(const QAmqpFrame&) invalid client")));
    // Publishes that never reached a connection leave nothing pending, even though confirms were
    // asked for.
    QVERIFY(orphan->waitForConfirms(0));
}

// A write that waits out the write timeout leaves the connection as it is; its bytes
// stay queued and go out when the peer reads again.
void tst_AmqpExchange::slowReaderKeepsConnection()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("slow"));
    QVERIFY(exchange);

    // The peer stops reading; the kernel buffers of both ends fill up.
    QTcpSocket *peerSocket = peer.client();
    // Cutting every connection from the peer socket to the peer object stops the fake from
    // consuming incoming bytes.
    QObject::disconnect(peerSocket, nullptr, &peer, nullptr);
    // A one-byte read buffer keeps Qt from draining the socket, so TCP backpressure reaches the
    // client.
    peerSocket->setReadBufferSize(1);
    const int previousTimeout = client->writeTimeout();
    // A 50 ms write timeout would trip quickly if writes blocked on the full socket.
    client->setWriteTimeout(50);

    QSignalSpy socketError(client, qOverload<QAbstractSocket::SocketError>(&QAmqpClient::socketError));
    QSignalSpy disconnected(client, &QAmqpClient::disconnected);
    const QByteArray chunk(256 * 1024, 'x');
    // Sends up to 64 chunks of 256 KiB, 16 MiB in all, more than the socket buffers take in. The
    // loop stops at the first socket error so a failure is reported once.
    for (int i = 0; i < 64 && socketError.isEmpty(); ++i)
        exchange->publish(chunk, QStringLiteral("k"), QStringLiteral("application/octet-stream"));
    // The previous timeout is restored before the checks, so a failing QVERIFY does not leave the
    // client at 50 ms.
    client->setWriteTimeout(previousTimeout);

    // Writes never wait for the peer, so nothing times out; the bytes stay queued.
    QVERIFY(socketError.isEmpty());
    QVERIFY(client->isConnected());
    QCOMPARE(client->socketState(), QAbstractSocket::ConnectedState);
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(exchange->isOpen());
}

// While the broker has the channel closed, publish sends nothing and says so. The
// channel is reopened at once (publishes then follow its channel.open), and after a
// second close soon after with a delay, during which publishes are refused. The
// reopened channel is in confirm mode again before anything is published on it, and
// numbers its publishes from 1.
void tst_AmqpExchange::publishRefusedWhileClosed()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("velka.api"));
    QVERIFY(exchange);
    const quint16 channel = quint16(exchange->channelNumber());
    exchange->enableConfirms();
    QVERIFY(peer.waitForMethod(85, 10));
    QVERIFY(exchange->publish(QStringLiteral("before"), QStringLiteral("k")));
    // One publish before the close makes it visible that numbering restarts at 1 on the reopened
    // channel.
    QVERIFY(peer.waitForMethod(60, 40));

    // channel.close arguments are reply code 404 and the reply text, then class 60 and method 40,
    // naming basic.publish as the failing method.
    const QByteArray notFound = FakeAmqpPeer::uint16(404)
        + FakeAmqpPeer::shortString("NOT_FOUND - no exchange 'velka.api' in vhost '/'")
        + FakeAmqpPeer::uint16(60) + FakeAmqpPeer::uint16(40);
    QSignalSpy closed(exchange, &QAmqpChannel::closed);
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    QList<bool> publishedFromClosed;
    // Publishing from inside the closed handler must be refused both times the channel closes;
    // publishedFromClosed collects the two results.
    connect(exchange, &QAmqpChannel::closed, this, [&] {
        publishedFromClosed << exchange->publish(QStringLiteral("in closed()"), QStringLiteral("k"));
    });
    // channel.close (20/40) from the broker; the peer still answers the immediate reopen's
    // open-ok, which emits opened.
    peer.sendMethod(channel, 20, 40, notFound);
    QVERIFY(closed.wait(10000));
    QVERIFY(opened.wait(10000));

    // Closed again right after the reopen: the next reopen waits a moment.
    peer.autoChannelOpenOk = false;
    // This baseline lets the check below show that no publish leaves while the channel waits to
    // reopen.
    const int publishesBefore = peer.methodCount(60, 40);
    peer.sendMethod(channel, 20, 40, notFound);
    QVERIFY(closed.wait(10000));
    QCOMPARE(publishedFromClosed, (QList<bool>{false, false}));
    QVERIFY(!exchange->isOpen());
    QVERIFY(!exchange->publish(QStringLiteral("while closed"), QStringLiteral("k")));
    QVERIFY(!exchange->publish(QByteArray("bytes"), QStringLiteral("k"), QStringLiteral("text/plain")));
    // Asked again while closed (as a caller might before each publish): nothing goes out yet.
    const int selectsBefore = peer.methodCount(85, 10);
    exchange->enableConfirms();
    // The first open, the reopen at once, the reopen after the delay.
    QTRY_COMPARE_WITH_TIMEOUT(peer.methodCount(20, 10), 3, 10000);
    // Only one confirm.select goes out for the reopened channel, despite the extra enableConfirms
    // call while closed.
    QTRY_COMPARE_WITH_TIMEOUT(peer.methodCount(85, 10), selectsBefore + 1, 10000);
    QCOMPARE(peer.methodCount(60, 40), publishesBefore);

    // Answering channel.open-ok by hand ends the delayed reopen.
    peer.sendMethod(channel, 20, 11, FakeAmqpPeer::uint32(0));
    QVERIFY(opened.wait(10000));
    QVERIFY(exchange->publish(QStringLiteral("after"), QStringLiteral("k")));
    QVERIFY(peer.waitForMethod(60, 40));
    QCOMPARE(peer.methodCount(85, 10), selectsBefore + 1);
    const QList<FakeAmqpFrame> frames = peer.frames();
    int selectAt = -1, publishAt = -1;
    // Finds the last positions of confirm.select and basic.publish in the whole recording. The
    // select must come first so the publish is already in confirm mode.
    for (int i = 0; i < frames.size(); ++i) {
        if (frames.at(i).isMethod(85, 10))
            selectAt = i;
        if (frames.at(i).isMethod(60, 40))
            publishAt = i;
    }
    QVERIFY(selectAt < publishAt);

    // The one publish of the new channel is number 1.
    QSignalSpy delivered(exchange, &QAmqpExchange::allMessagesDelivered);
    // Ack tag 1 without multiple empties the pending set only if the publish after the reopen was
    // numbered 1.
    peer.sendMethod(channel, 60, 80, confirmArguments(1, false));
    QVERIFY(delivered.wait(10000));
    QVERIFY(exchange->waitForConfirms(0));
}

QTEST_GUILESS_MAIN(tst_AmqpExchange)
#include "tst_amqpexchange.moc"
