/*
 * Tests the queue side of the AMQP client against an in-process scripted peer. It covers the
 * message value type, assembly of basic.deliver, content-header and body frames into messages,
 * content that breaks the protocol, the content size limit, starting and cancelling a consumer,
 * the byte layout of queue methods, refusals on a closed channel, and how acknowledgements are
 * grouped. Most tests connect a client to a FakeAmqpPeer, start a consumer with consumingQueue,
 * and have the peer write raw frames. They then wait for a later frame, such as basic.qos-ok,
 * because once the client has handled it, it has handled every earlier frame on that connection.
 * The checks look at emitted signals, dequeued messages, traced lines and the frames the peer
 * recorded.
 */
#include "amqptestcase.h"
#include "fakeamqppeer.h"
#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"
#include "tracerecorder.h"

#include <QFile>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

using Frames = QList<QPair<quint8, QByteArray>>; // frame type, payload

// Builds basic.deliver arguments in wire order: consumer tag as a short string, the 64-bit
// delivery tag, one zero byte for the redelivered bit, then exchange and routing key. The defaults
// are the exchange and routing key that assembly() expects in each dequeued message.
QByteArray deliverArguments(const QByteArray &consumerTag, quint64 deliveryTag,
                            const QByteArray &exchange = "amq.topic",
                            const QByteArray &routingKey = "ul.1")
{
    return FakeAmqpPeer::shortString(consumerTag) + FakeAmqpPeer::uint64(deliveryTag)
        + QByteArray(1, '\0') + FakeAmqpPeer::shortString(exchange)
        + FakeAmqpPeer::shortString(routingKey);
}

// Prefixes the arguments with class and method ids, so data rows can hold whole method frame
// payloads next to header and body payloads.
QByteArray method(quint16 classId, quint16 methodId, const QByteArray &arguments)
{
    return FakeAmqpPeer::methodPayload(classId, methodId, arguments);
}

// A content header of class basic with the given body size and no properties but
// content type "text/plain" and the header table {"k": "v"}.
QByteArray contentHeader(quint64 bodySize)
{
    // A field table with one entry: key "k", type tag 'S' for a long string, value "v". Its byte
    // length is written in front of it below.
    QByteArray table = FakeAmqpPeer::shortString("k") + "S" + FakeAmqpPeer::longString("v");
    // Class id 60 (basic), weight 0, the 64-bit body size, then the property flags 0xA000, which
    // set the content-type and headers bits; the two values follow in that flag order.
    return FakeAmqpPeer::uint16(60) + FakeAmqpPeer::uint16(0) + FakeAmqpPeer::uint64(bodySize)
        + FakeAmqpPeer::uint16(0xA000) + FakeAmqpPeer::shortString("text/plain")
        + FakeAmqpPeer::uint32(quint32(table.size())) + table;
}

// One frame the peer sends; `channelOffset` moves it to a channel after the queue's.
struct PeerFrame
{
    // Frame type as the rows use it: 1 method, 2 content header, 3 body.
    quint8 type = 0;
    QByteArray payload;
    // Added to the queue's channel number when sending; 1 puts the frame on the next channel, as
    // in the "header on another channel" row.
    int channelOffset = 0;
};
using PeerFrames = QList<PeerFrame>;

// Resident memory of this process in bytes.
qint64 residentBytes()
{
    // Reads the Linux statm file, whose second field is the count of resident pages, taken here as
    // 4096 bytes each. When the file can't be opened both readings are 0, and the growth measured
    // from them is 0.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * 4096 : 0;
}

} // namespace

// Lets PeerFrame, and with it the PeerFrames list, serve as a QTest data column fetched by
// contentFaults.
Q_DECLARE_METATYPE(PeerFrame)

class tst_AmqpQueue : public AmqpTestCase
{
    Q_OBJECT

private Q_SLOTS:
    // message value type
    void messageValue();
    void messageEquality_data();
    void messageEquality();

    // against a scripted peer
    void assembly_data();
    void assembly();
    void contentFaults_data();
    void contentFaults();
    void oversizedBodyIsThrownAway();
    void brokerCancelEndsConsumer();
    void contentDuringOwnCloseIsDropped();
    void consumeRefusals();
    void bindBeforeOpenWaitsForDeclare();
    void removeFlags();
    void methodArguments_data();
    void methodArguments();
    void refusalsOnClosedChannel();
    void acksCoverHandledDeliveries_data();
    void acksCoverHandledDeliveries();
    void noAckCrossesAReconnect();

private:
    // A queue on `peer` whose consumer "ctag" is active.
    QAmqpQueue *consumingQueue(FakeAmqpPeer &peer, QAmqpClient *client);
};

// What the broker would count as acknowledged after the basic.ack frames the peer got
// from `from` on: a frame naming a tag no longer outstanding is left out, so it shows
// as a missing tag (the broker closes the channel for one).
static QSet<qlonglong> acknowledgedTags(const FakeAmqpPeer &peer, quint16 channel, int from,
                                        QSet<qlonglong> outstanding, int *ackFrames)
{
    QSet<qlonglong> acked;
    *ackFrames = 0;
    // Only basic.ack frames (60/80) on the given channel count; frames before `from` and every
    // other method are skipped.
    const QList<FakeAmqpFrame> frames = peer.frames();
    for (int i = from; i < frames.size(); ++i) {
        const FakeAmqpFrame &frame = frames.at(i);
        if (frame.channel != channel || !frame.isMethod(60, 80))
            continue;
        ++*ackFrames;
        const QByteArray arguments = frame.arguments();
        // basic.ack arguments: the 64-bit big-endian delivery tag, then one byte that is non-zero
        // when multiple is set.
        const qlonglong tag = qlonglong(qFromBigEndian<quint64>(arguments.constData()));
        const bool multiple = arguments.at(8) != 0;
        // An ack for a tag not outstanding, whether never delivered or already acked, stops the
        // scan and returns only its negation. For example, acking tag 3 twice gives {-3}, which
        // can never equal a set of handled positive tags.
        if (!outstanding.contains(tag))
            return QSet<qlonglong>{-tag};
        for (auto it = outstanding.begin(); it != outstanding.end();) {
            // A multiple ack takes every outstanding tag up to and including its own. With {1, 2,
            // 3, 5} outstanding, a multiple ack of 3 takes 1, 2 and 3 and leaves 5. erase returns
            // the next iterator, so the walk goes on safely.
            if (*it == tag || (multiple && *it < tag)) {
                acked.insert(*it);
                it = outstanding.erase(it);
            } else {
                ++it;
            }
        }
    }
    return acked;
}

QAmqpQueue *tst_AmqpQueue::consumingQueue(FakeAmqpPeer &peer, QAmqpClient *client)
{
    QAmqpQueue *queue = openQueue(client, QStringLiteral("assembled"));
    if (!queue || !queue->consume())
        return nullptr;
    FakeAmqpFrame consume;
    // consume() only sends basic.consume. The consumer becomes active when the peer answers with
    // basic.consume-ok (60/21) carrying the tag "ctag", which deliverArguments uses by default.
    if (!peer.waitForMethod(60, 20, &consume))
        return nullptr;
    // The spy exists before the reply is sent, so the consuming signal can't be emitted unseen.
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    peer.sendMethod(consume.channel, 60, 21, FakeAmqpPeer::shortString("ctag"));
    // A nullptr from any failed step lets each caller fail at QVERIFY(queue).
    return consuming.wait(10000) ? queue : nullptr;
}

void tst_AmqpQueue::messageValue()
{
    // A default message is invalid, has delivery tag 0 and a null exchange name, and property()
    // returns the given fallback for a property it lacks.
    QAmqpMessage message;
    QVERIFY(!message.isValid());
    QCOMPARE(message.deliveryTag(), 0);
    QVERIFY(message.exchangeName().isNull());
    QCOMPARE(message.property(QAmqpMessage::ReplyTo, QStringLiteral("fallback")).toString(),
             QStringLiteral("fallback"));

    message.setProperty(QAmqpMessage::ReplyTo, QStringLiteral("back"));
    message.setHeader(QStringLiteral("h"), 5);
    QAmqpMessage copy = message;
    QCOMPARE(copy, message);
    copy.setHeader(QStringLiteral("h"), 6); // detaches
    QCOMPARE(message.header(QStringLiteral("h")).toInt(), 5);
    QVERIFY(copy != message);
    QVERIFY(message.hasProperty(QAmqpMessage::ReplyTo));
    QVERIFY(!message.hasHeader(QStringLiteral("other")));
    QCOMPARE(message.headers().size(), 1);
    // Equal messages must hash equal; a second copy made through the copy constructor checks that
    // qHash follows operator==.
    QCOMPARE(qHash(message), qHash(QAmqpMessage(message)));
}

void tst_AmqpQueue::messageEquality_data()
{
    QTest::addColumn<QByteArray>("bodyA");
    QTest::addColumn<QByteArray>("bodyB");
    QTest::addColumn<bool>("equal");
    QTest::newRow("equal fields compare equal") << QByteArray("abc") << QByteArray("abc") << true;
    QTest::newRow("different payloads differ") << QByteArray("abc") << QByteArray("abd") << false;
}

// Messages assembled from the same frames by two queues compare and hash equal.
void tst_AmqpQueue::messageEquality()
{
    QFETCH(QByteArray, bodyA);
    QFETCH(QByteArray, bodyB);
    QFETCH(bool, equal);

    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    // Both deliveries carry tag 1 and the same exchange and routing key. The two messages
    // therefore differ only by body, and the row's equal flag depends on the bodies alone.
    for (const QByteArray &body : {bodyA, bodyB}) {
        peer.sendMethod(channel, 60, 60, deliverArguments("ctag", 1));
        peer.sendFrame(2, channel, contentHeader(quint64(body.size())));
        peer.sendFrame(3, channel, body);
    }
    // Dequeue order follows arrival, so a is bodyA and b is bodyB.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);
    const QAmqpMessage a = queue->dequeue();
    const QAmqpMessage b = queue->dequeue();
    QCOMPARE(a == b, equal);
    QCOMPARE(qHash(a) == qHash(b), equal);
}

void tst_AmqpQueue::assembly_data()
{
    QTest::addColumn<Frames>("frames");
    QTest::addColumn<QList<QByteArray>>("payloads");
    QTest::addColumn<QStringList>("traces");

    const QByteArray deliver = method(60, 60, deliverArguments("ctag", 1));
    const QByteArray deliver2 = method(60, 60, deliverArguments("ctag", 2));
    // contentHeader(5) announces 5 bytes, so the one "hello" frame completes the message.
    QTest::newRow("five bytes in one body frame")
        << Frames{{1, deliver}, {2, contentHeader(5)}, {3, "hello"}}
        << QList<QByteArray>{"hello"} << QStringList();
    // Body size 0: the message is complete once the header arrives, and no body frame is sent.
    QTest::newRow("empty body completes with the header")
        << Frames{{1, deliver}, {2, contentHeader(0)}}
        << QList<QByteArray>{""} << QStringList();
    // Three 3-byte frames add up to the announced 9; the message is emitted only after the last
    // one.
    QTest::newRow("body in three frames")
        << Frames{{1, deliver}, {2, contentHeader(9)}, {3, "abc"}, {3, "def"}, {3, "ghi"}}
        << QList<QByteArray>{"abcdefghi"} << QStringList();
    // The delivery for "other" is dropped with a trace. Its header and body then find no delivery
    // under way and are dropped too, each with its own trace. The delivery for "ctag" that follows
    // assembles as usual.
    QTest::newRow("delivery for another consumer tag is ignored with its content")
        << Frames{{1, method(60, 60, deliverArguments("other", 7))}, {2, contentHeader(3)}, {3, "xyz"}, {1, deliver}, {2, contentHeader(2)}, {3, "ok"}}
        << QList<QByteArray>{"ok"}
        << QStringList{QStringLiteral("void QAmqpQueuePrivate::deliver(const QAmqpMethodFrame&) invalid consumer tag:  \"other\""),
                       QStringLiteral("received content-header without delivered message"),
                       QStringLiteral("received content-body without delivered message")};
}

void tst_AmqpQueue::assembly()
{
    QFETCH(Frames, frames);
    QFETCH(QList<QByteArray>, payloads);
    QFETCH(QStringList, traces);

    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    TraceRecorder trace;
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    QSignalSpy marker(queue, &QAmqpChannel::qosDefined);
    for (const auto &frame : frames)
        peer.sendFrame(frame.first, channel, frame.second);
    // basic.qos-ok behind the frames: once it is handled, so are they.
    peer.sendMethod(channel, 60, 11);
    QVERIFY(marker.wait(10000));

    // Both counts match only if each complete delivery was emitted and queued once.
    QCOMPARE(received.count(), payloads.size());
    QCOMPARE(queue->size(), payloads.size());
    // Messages come out in delivery order, each carrying the default exchange and routing key from
    // deliverArguments and the content type and header from contentHeader.
    for (const QByteArray &payload : payloads) {
        const QAmqpMessage message = queue->dequeue();
        QCOMPARE(message.payload(), payload);
        QVERIFY(message.isValid());
        QCOMPARE(message.exchangeName(), QStringLiteral("amq.topic"));
        QCOMPARE(message.routingKey(), QStringLiteral("ul.1"));
        QCOMPARE(message.property(QAmqpMessage::ContentType).toString(), QStringLiteral("text/plain"));
        QCOMPARE(message.header(QStringLiteral("k")).toString(), QStringLiteral("v"));
        QVERIFY(message.hasProperty(QAmqpMessage::Headers));
    }
    // Each expected line must occur in the trace; qPrintable(line) names the missing one on
    // failure.
    for (const QString &line : traces)
        QVERIFY2(trace.contains(line), qPrintable(line));
}

void tst_AmqpQueue::contentFaults_data()
{
    QTest::addColumn<PeerFrames>("frames");
    QTest::addColumn<int>("closeCode"); // connection.close reply code, 0 for none
    QTest::addColumn<QList<QByteArray>>("payloads");
    QTest::addColumn<bool>("rejected"); // basic.reject of the delivery sent

    const PeerFrame deliver{1, method(60, 60, deliverArguments("ctag", 1))};
    const PeerFrame deliver2{1, method(60, 60, deliverArguments("ctag", 2))};
    auto header = [](quint64 size) { return PeerFrame{2, contentHeader(size)}; };
    auto body = [](const QByteArray &bytes) { return PeerFrame{3, bytes}; };
    const QList<QByteArray> none;

    QTest::newRow("body before any delivery")
        << PeerFrames{body("stray")} << 505 << none << false;
    QTest::newRow("body between delivery and header")
        << PeerFrames{deliver, body("x"), header(1), body("y")} << 505 << none << false;
    QTest::newRow("header without a delivery")
        << PeerFrames{header(2), body("ok")} << 505 << none << false;
    // The first message completes at 2 bytes, so "ok" is still delivered. The next header then has
    // no delivery under way, and that is the fault.
    QTest::newRow("content after a completed message")
        << PeerFrames{deliver, header(2), body("ok"), header(3), body("xyz")}
        << 505 << QList<QByteArray>{"ok"} << false;
    // A basic.deliver arrives while 3 of the announced 5 bytes are still owed; the half-built
    // message is never delivered.
    QTest::newRow("second delivery inside a content")
        << PeerFrames{deliver, header(5), body("ab"), deliver2, header(2), body("cd")} << 505 << none << false;
    // 4 bytes against an announced 3: the overrun happens within a single frame.
    QTest::newRow("body longer than announced")
        << PeerFrames{deliver, header(3), body("abcd")} << 505 << none << false;
    // 2 + 3 = 5 bytes against an announced 4, overrunning only in the second frame.
    QTest::newRow("body overrun across frames")
        << PeerFrames{deliver, header(4), body("ab"), body("cde")} << 505 << none << false;
    // Replaces the first two bytes, the class id 60, with 50, and keeps the rest of the header as
    // it is.
    QTest::newRow("header of another class")
        << PeerFrames{deliver, PeerFrame{2, FakeAmqpPeer::uint16(50) + contentHeader(1).mid(2)}, body("x")}
        << 505 << none << false;
    // With offset 1 the header goes to the channel after the queue's, so on the queue's own
    // channel the delivery is followed directly by a body.
    QTest::newRow("header on another channel")
        << PeerFrames{deliver, PeerFrame{2, contentHeader(3), 1}, body("abc")} << 505 << none << false;
    // 2^32 + 5 cut to 32 bits would read as 5, and "hello" would then complete a message. Kept at
    // 64 bits, the size is above the limit, so the delivery is rejected and nothing is delivered.
    QTest::newRow("body-size above 2^32 is not cut to 32 bits")
        << PeerFrames{deliver, header((quint64(1) << 32) + 5), body("hello")} << 0 << none << true;
    // All bits set is the largest 64-bit size. Both large bodies are read and dropped as part of
    // the rejected delivery, and the connection stays up.
    QTest::newRow("body-size -1 then large bodies")
        << PeerFrames{deliver, header(~quint64(0)), body(QByteArray(131064, 'a')), body(QByteArray(131064, 'b'))}
        << 0 << none << true;
    // The limit is 67108864 bytes (64 MiB), as the rejection trace checked in contentFaults says;
    // one byte more is already rejected.
    QTest::newRow("body-size one above the limit")
        << PeerFrames{deliver, header(64 * 1024 * 1024 + 1), body("x")} << 0 << none << true;
}

// Content that breaks the protocol closes the connection with unexpected-frame (505) and
// delivers nothing of it; a delivery above the size limit is rejected and its body
// thrown away while the connection goes on.
void tst_AmqpQueue::contentFaults()
{
    QFETCH(PeerFrames, frames);
    QFETCH(int, closeCode);
    QFETCH(QList<QByteArray>, payloads);
    QFETCH(bool, rejected);

    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    // basic.qos-ok on another channel marks the end: the content may still be open.
    QAmqpExchange *marker = AmqpTestClients::opened(client->createExchange(QStringLiteral("marker")));
    QVERIFY(marker);

    TraceRecorder trace;
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    for (const PeerFrame &frame : qAsConst(frames))
        peer.sendFrame(frame.type, quint16(channel + frame.channelOffset), frame.payload);

    // With a close code, the client must send connection.close (10/50). Its first argument, the
    // 16-bit reply code, must equal the row's code.
    if (closeCode) {
        FakeAmqpFrame close;
        QVERIFY(peer.waitForMethod(10, 50, &close));
        QCOMPARE(int(qFromBigEndian<quint16>(close.arguments().constData())), closeCode);
        QVERIFY(trace.contains(QStringLiteral("; closing the connection")));
    } else {
        // Without one, a qos-ok on the marker's channel is read after all the row's frames. By
        // then no connection.close may have been sent, and the client is still connected.
        QSignalSpy markerSeen(marker, &QAmqpChannel::qosDefined);
        peer.sendMethod(quint16(marker->channelNumber()), 60, 11);
        QVERIFY(markerSeen.wait(10000));
        QCOMPARE(peer.methodCount(10, 50), 0);
        QVERIFY(client->isConnected());
    }

    QCOMPARE(received.count(), payloads.size());
    for (const QByteArray &payload : qAsConst(payloads))
        QCOMPARE(queue->dequeue().payload(), payload);
    QVERIFY(queue->isEmpty());

    if (rejected) {
        FakeAmqpFrame reject;
        QVERIFY(peer.waitForMethod(60, 90, &reject));
        // delivery tag 1, requeue off: a message too large now is too large later too
        QCOMPARE(reject.arguments(), FakeAmqpPeer::uint64(1) + QByteArray(1, '\0'));
        QVERIFY(trace.contains(QStringLiteral("is above the limit of 67108864 bytes; rejected")));
    }
    // A rejected row yields exactly one basic.reject (60/90); a fault row yields none.
    QCOMPARE(peer.methodCount(60, 90), rejected ? 1 : 0);
}

// The body of a delivery above the limit is read and dropped frame by frame: memory does
// not grow with it, and the next delivery is taken as usual.
void tst_AmqpQueue::oversizedBodyIsThrownAway()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    // 96 MiB, well above the 64 MiB limit, sent in 131064-byte frames.
    const qint64 bodySize = 96 * 1024 * 1024;
    const QByteArray piece(131064, 'x');
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    const qint64 before = residentBytes();
    peer.sendMethod(channel, 60, 60, deliverArguments("ctag", 1));
    peer.sendFrame(2, channel, contentHeader(quint64(bodySize)));
    for (qint64 sent = 0; sent < bodySize; sent += piece.size()) {
        // The last piece is cut to bodySize - sent, so exactly bodySize bytes go out, matching the
        // header.
        peer.sendFrame(3, channel, piece.left(int(qMin<qint64>(piece.size(), bodySize - sent))));
        // The fake peer lives in this process too: let the client read along, so that
        // the peer's write buffer stays small.
        if ((sent / piece.size()) % 32 == 31)
            QTRY_VERIFY_WITH_TIMEOUT(peer.client()->bytesToWrite() < 1024 * 1024, 10000);
    }
    // An ordinary delivery after the oversized one. Receiving it shows the dropped body was read
    // exactly up to its announced end and no further.
    peer.sendMethod(channel, 60, 60, deliverArguments("ctag", 2));
    peer.sendFrame(2, channel, contentHeader(2));
    peer.sendFrame(3, channel, "ok");
    QVERIFY(received.wait(30000));
    // Measured once the second message is in, so every frame of the oversized body has been read
    // by then.
    const qint64 growth = residentBytes() - before;
    qInfo("resident memory grew by %lld KiB while %lld MiB of an oversized body went by",
          growth / 1024, bodySize / (1024 * 1024));

    // Only the second delivery is emitted; tag 2 shows it is not the oversized one.
    QCOMPARE(received.count(), 1);
    const QAmqpMessage message = queue->dequeue();
    QCOMPARE(message.payload(), QByteArray("ok"));
    QCOMPARE(message.deliveryTag(), 2);
    // The oversized delivery is rejected, not treated as a fault: the connection is still up.
    QVERIFY(client->isConnected());
#if !defined(__SANITIZE_ADDRESS__)
    // Generous: the fake peer's own write buffer is in this process too.
    QVERIFY2(growth < 48 * 1024 * 1024, qPrintable(QString::number(growth)));
#endif
}

void tst_AmqpQueue::brokerCancelEndsConsumer()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    TraceRecorder trace;
    // A broker-side cancel must emit cancelled with the tag, end consuming, and be answered with
    // basic.cancel-ok (60/31) naming the same tag.
    QSignalSpy cancelled(queue, &QAmqpQueue::cancelled);
    // basic.cancel (60/30) from the broker: consumer tag, no-wait off
    peer.sendMethod(channel, 60, 30, FakeAmqpPeer::shortString("ctag") + QByteArray(1, '\0'));
    QVERIFY(cancelled.wait(10000));
    QCOMPARE(cancelled.first().first().toString(), QStringLiteral("ctag"));
    QVERIFY(!queue->isConsuming());
    FakeAmqpFrame cancelOk;
    QVERIFY(peer.waitForMethod(60, 31, &cancelOk));
    QCOMPARE(cancelOk.arguments(), FakeAmqpPeer::shortString("ctag"));
    QVERIFY(trace.contains(QStringLiteral("AMQP queue assembled: consumer ctag cancelled by the broker")));

    // It can consume again.
    QVERIFY(queue->consume());
    // A fresh basic.consume goes out, so the ended consumer does not block a new one.
    QVERIFY(peer.waitForMethod(60, 20));
}

// Between our channel.close and its close-ok the broker may still deliver: that content
// is dropped without a fault.
void tst_AmqpQueue::contentDuringOwnCloseIsDropped()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    // A content already under way when we close, and a whole one after.
    peer.sendMethod(channel, 60, 60, deliverArguments("ctag", 1));
    peer.sendFrame(2, channel, contentHeader(4));
    // close() sends channel.close (20/40). The peer waits for that frame, so everything sent next
    // arrives while the close is pending.
    queue->close();
    QVERIFY(peer.waitForMethod(20, 40));
    // These two bodies complete the 4-byte content begun before the close; a whole second delivery
    // follows. Neither may reach messageReceived.
    peer.sendFrame(3, channel, "ab");
    peer.sendFrame(3, channel, "cd");
    peer.sendMethod(channel, 60, 60, deliverArguments("ctag", 2));
    peer.sendFrame(2, channel, contentHeader(2));
    peer.sendFrame(3, channel, "ef");
    // channel.close-ok (20/41) finishes the close and leads to the closed signal.
    peer.sendMethod(channel, 20, 41);
    QVERIFY(closed.wait(10000));
    QCOMPARE(received.count(), 0);
    // No connection.close is sent: content during our own close is not a fault, unlike the stray
    // content in contentFaults.
    QCOMPARE(peer.methodCount(10, 50), 0);
    QVERIFY(client->isConnected());
}

void tst_AmqpQueue::consumeRefusals()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = openQueue(client, QStringLiteral("refusing"));
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    TraceRecorder trace;
    // cancel() with no active consumer returns false and traces the refusal.
    QVERIFY(!queue->cancel());
    QVERIFY(trace.contains(QStringLiteral("bool QAmqpQueue::cancel(bool) not consuming!")));

    QVERIFY(queue->consume(QAmqpQueue::coNoLocal));
    FakeAmqpFrame consume;
    QVERIFY(peer.waitForMethod(60, 20, &consume));
    // basic.consume: reserved 0, queue name, an empty consumer tag so the broker picks one, a
    // flags byte of 1 for no-local, and an empty table.
    QCOMPARE(consume.arguments(), FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("refusing") + FakeAmqpPeer::shortString("") + QByteArray(1, '\x01') + FakeAmqpPeer::uint32(0));
    // A second consume is refused while the first still waits for its consume-ok.
    QVERIFY(!queue->consume());
    QVERIFY(trace.contains(QStringLiteral("bool QAmqpQueue::consume(int) already attempting to consume")));

    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    // The broker-chosen tag in consume-ok becomes the queue's consumer tag and the consuming
    // signal's argument.
    peer.sendMethod(channel, 60, 21, FakeAmqpPeer::shortString("amq.ctag-1"));
    QVERIFY(consuming.wait(10000));
    QCOMPARE(consuming.first().first().toString(), QStringLiteral("amq.ctag-1"));
    QVERIFY(queue->isConsuming());
    QCOMPARE(queue->consumerTag(), QStringLiteral("amq.ctag-1"));
    QVERIFY(!queue->consume());
    QVERIFY(trace.contains(QStringLiteral(
        "bool QAmqpQueue::consume(int) already consuming with tag:  \"amq.ctag-1\"")));

    // A cancel-ok for some other tag changes nothing.
    QVERIFY(queue->cancel());
    FakeAmqpFrame cancel;
    QVERIFY(peer.waitForMethod(60, 30, &cancel));
    // basic.cancel carries the current tag and no-wait off, so a cancel-ok is awaited.
    QCOMPARE(cancel.arguments(), FakeAmqpPeer::shortString("amq.ctag-1") + QByteArray(1, '\0'));
    QSignalSpy cancelled(queue, &QAmqpQueue::cancelled);
    // The cancel-ok for amq.ctag-2 is traced and ignored. Only the one for amq.ctag-1 emits
    // cancelled, and it does so once.
    peer.sendMethod(channel, 60, 31, FakeAmqpPeer::shortString("amq.ctag-2"));
    peer.sendMethod(channel, 60, 31, FakeAmqpPeer::shortString("amq.ctag-1"));
    QVERIFY(cancelled.wait(10000));
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(trace.contains(QStringLiteral(
        "void QAmqpQueuePrivate::cancelOk(const QAmqpMethodFrame&) invalid consumer tag:  \"amq.ctag-2\"")));
    QVERIFY(!queue->isConsuming());
    QVERIFY(queue->consumerTag().isEmpty());
}

void tst_AmqpQueue::bindBeforeOpenWaitsForDeclare()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    // The peer holds back channel.open-ok, so the queue's channel stays unopened while declare and
    // bind are called.
    peer.autoChannelOpenOk = false;
    QAmqpQueue *queue = client->createQueue(QStringLiteral("pending"));
    FakeAmqpFrame channelOpen;
    QVERIFY(peer.waitForMethod(20, 10, &channelOpen));

    // declare with its default flags and two binds are called before the channel is open; they
    // must wait rather than go out.
    queue->declare();
    queue->bind(QStringLiteral("velka.api"), QStringLiteral("a.*.1"));
    queue->bind(QStringLiteral("velka.api"), QStringLiteral("b.*.2"));
    // The client writes in order: a later frame (another channel's open) proves nothing
    // was sent before it.
    client->createExchange(QStringLiteral("marker"));
    QVERIFY(peer.waitForMethod(20, 10));
    QVERIFY(peer.frames().last().isMethod(20, 10));
    QVERIFY(peer.frames().last().channel != channelOpen.channel);
    // Frame count before open-ok; the queued methods must be the only frames after it.
    const int before = peer.frames().size();

    // channel.open-ok (20/11) with its empty reserved long string. It must release the queued
    // methods in call order: declare first, then both binds.
    peer.sendMethod(channelOpen.channel, 20, 11, FakeAmqpPeer::uint32(0));
    FakeAmqpFrame declare, bindA, bindB;
    QVERIFY(peer.waitForMethod(50, 10, &declare));
    QVERIFY(peer.waitForMethod(50, 20, &bindA));
    QVERIFY(peer.waitForMethod(50, 20, &bindB));
    const QList<FakeAmqpFrame> frames = peer.frames().mid(before);
    QCOMPARE(frames.size(), 3);
    QVERIFY(frames.at(0).isMethod(50, 10));
    // declare: reserved, name, flags durable|auto-delete (10), empty table
    QCOMPARE(declare.arguments(), FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("pending") + QByteArray(1, '\x0a') + FakeAmqpPeer::uint32(0));
    // queue.bind: reserved, queue, exchange, routing key, no-wait off, empty arguments table.
    QCOMPARE(bindA.arguments(), FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("pending") + FakeAmqpPeer::shortString("velka.api") + FakeAmqpPeer::shortString("a.*.1") + QByteArray(1, '\0') + FakeAmqpPeer::uint32(0));
    QVERIFY(bindB.arguments().contains("b.*.2"));

    // Declared again after a reopen: nothing is still pending.
    QSignalSpy bound(queue, &QAmqpQueue::bound);
    // queue.bind-ok (50/21) answers a bind and emits bound.
    peer.sendMethod(channelOpen.channel, 50, 21);
    QVERIFY(bound.wait(10000));
}

void tst_AmqpQueue::removeFlags()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = openQueue(client, QStringLiteral("removable"));
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    TraceRecorder trace;
    // remove() on a queue not yet declared sends nothing and traces the refusal.
    queue->remove();
    QVERIFY(trace.contains(QStringLiteral(
        "void QAmqpQueue::remove(int) trying to remove undeclared queue, aborting...")));

    queue->declare(QAmqpQueue::Durable);
    QVERIFY(peer.waitForMethod(50, 10));
    QSignalSpy declared(queue, &QAmqpQueue::declared);
    // declare-ok: queue name, message count 4, consumer count 1. The queue keeps both counts for
    // messageCount and consumerCount.
    peer.sendMethod(channel, 50, 11, FakeAmqpPeer::shortString("removable") + FakeAmqpPeer::uint32(4) + FakeAmqpPeer::uint32(1));
    QVERIFY(declared.wait(10000));
    QCOMPARE(queue->messageCount(), 4);
    QCOMPARE(queue->consumerCount(), 1);

    queue->remove();
    FakeAmqpFrame remove;
    QVERIFY(peer.waitForMethod(50, 40, &remove));
    // queue.delete: reserved, name, and a flags byte of 7, which sets if-unused, if-empty and
    // no-wait, the three low bits in that order.
    QCOMPARE(remove.arguments(),
             FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("removable") + QByteArray(1, '\x07'));
    // Exactly one delete was sent; the refused remove() earlier sent none.
    QCOMPARE(peer.methodCount(50, 40), 1);
}

// The arguments of the queue's own methods, byte for byte as the peer receives them.
void tst_AmqpQueue::methodArguments_data()
{
    // Selects the call made in methodArguments' switch: 0 unbind, 1 purge, 2 get with no-ack, 3
    // get with ack.
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("classId");
    QTest::addColumn<int>("methodId");
    QTest::addColumn<QByteArray>("arguments");

    // reserved-1, queue, exchange, routing key, empty arguments table
    QTest::newRow("unbind") << 0 << 50 << 50
                            << FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("args")
            + FakeAmqpPeer::shortString("velka.api") + FakeAmqpPeer::shortString("k.*")
            + FakeAmqpPeer::uint32(0);
    // reserved-1, queue, no-wait
    QTest::newRow("purge") << 1 << 50 << 30
                           << FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("args") + QByteArray(1, '\0');
    // reserved-1, queue, no-ack
    QTest::newRow("get no-ack") << 2 << 60 << 70
                                << FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("args") + QByteArray(1, '\1');
    // The same basic.get as the row before, with no-ack off.
    QTest::newRow("get with ack") << 3 << 60 << 70
                                  << FakeAmqpPeer::uint16(0) + FakeAmqpPeer::shortString("args")
            + QByteArray(1, '\0');
}

void tst_AmqpQueue::methodArguments()
{
    QFETCH(int, method);
    QFETCH(int, classId);
    QFETCH(int, methodId);
    QFETCH(QByteArray, arguments);

    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = openQueue(client, QStringLiteral("args"));
    QVERIFY(queue);

    // Each case makes one call on an open queue; the peer must then receive the named method on
    // the queue's channel.
    switch (method) {
    case 0:
        queue->unbind(QStringLiteral("velka.api"), QStringLiteral("k.*"));
        break;
    case 1:
        queue->purge();
        break;
    case 2:
        queue->get(true);
        break;
    case 3:
        queue->get(false);
        break;
    }
    FakeAmqpFrame frame;
    QVERIFY(peer.waitForMethod(quint16(classId), quint16(methodId), &frame));
    QCOMPARE(frame.channel, quint16(queue->channelNumber()));
    // Compared as hex so a failure shows the differing bytes.
    QCOMPARE(frame.arguments().toHex(), arguments.toHex());
}

void tst_AmqpQueue::refusalsOnClosedChannel()
{
    // The client never connects, so the queue's channel never opens, and each call below must be
    // refused.
    auto *client = m_clients.unconnected();
    QAmqpQueue *queue = client->createQueue(QStringLiteral("closed"));

    TraceRecorder trace;
    QVERIFY(!queue->consume());
    queue->get();
    queue->ack(5, false);
    queue->reject(5, true);
    queue->unbind(QStringLiteral("velka.api"), QStringLiteral("k"));
    // A null exchange is refused as invalid rather than for the closed channel.
    queue->bind(static_cast<QAmqpExchange *>(nullptr), QStringLiteral("k"));
    queue->purge();
    const QStringList expected = {
        QStringLiteral("bool QAmqpQueue::consume(int) queue is not open"),
        QStringLiteral("void QAmqpQueue::get(bool) channel is not open"),
        QStringLiteral("void QAmqpQueue::ack(qlonglong, bool) channel is not open"),
        QStringLiteral("void QAmqpQueue::reject(qlonglong, bool) channel is not open"),
        QStringLiteral("void QAmqpQueue::unbind(const QString&, const QString&) queue is not open"),
        QStringLiteral("void QAmqpQueue::bind(QAmqpExchange*, const QString&) invalid exchange provided"),
    };
    for (const QString &line : expected)
        QVERIFY2(trace.contains(line), qPrintable(line));
    // Each refused call leaves no sendFrame line in the trace, and no line containing "<- ".
    QCOMPARE(trace.count(QStringLiteral("sendFrame")), 0);
    QCOMPARE(trace.count(QStringLiteral("<- ")), 0);
}

void tst_AmqpQueue::acksCoverHandledDeliveries_data()
{
    QTest::addColumn<int>("deliveries");
    QTest::addColumn<QList<qlonglong>>("handledInPass"); // acked as they arrive, in this order
    QTest::addColumn<QList<qlonglong>>("handledLater");  // acked after the read pass
    QTest::addColumn<int>("ackFrames");

    // Six deliveries in one read pass, each acked on arrival: one frame covers all six.
    QTest::newRow("all handled in one pass: one ack")
        << 6 << QList<qlonglong>{1, 2, 3, 4, 5, 6} << QList<qlonglong>{} << 1;
    // Tag 3 is never acked. A multiple ack past 3 would cover it, so 4 and 5 need frames of their
    // own after the one for 1 and 2: three frames in all.
    QTest::newRow("one kept back: the batch stops short of it")
        << 5 << QList<qlonglong>{1, 2, 4, 5} << QList<qlonglong>{} << 3;
    // Tag 3, acked once the pass is over, adds a fourth frame of its own.
    QTest::newRow("kept back, then handled: everything acked once")
        << 5 << QList<qlonglong>{1, 2, 4, 5} << QList<qlonglong>{3} << 4;
    // Tag 2 is handled before tag 1; the order still fits into two ack frames.
    QTest::newRow("handled out of order")
        << 4 << QList<qlonglong>{2, 1, 3, 4} << QList<qlonglong>{} << 2;
    // Acks made after the read pass are not grouped: one frame each.
    QTest::newRow("handled after the pass: each on its own")
        << 3 << QList<qlonglong>{} << QList<qlonglong>{1, 2, 3} << 3;
    // Nothing handled means no ack frame is sent at all.
    QTest::newRow("none handled: no ack")
        << 4 << QList<qlonglong>{} << QList<qlonglong>{} << 0;
}

// Deliveries that arrive together are acknowledged together, and never beyond the ones
// handled: a delivery still in the consumer's hands stays unacknowledged.
void tst_AmqpQueue::acksCoverHandledDeliveries()
{
    QFETCH(int, deliveries);
    QFETCH(QList<qlonglong>, handledInPass);
    QFETCH(QList<qlonglong>, handledLater);
    QFETCH(int, ackFrames);

    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    // Messages dequeued but not yet acked, by delivery tag.
    QHash<qlonglong, QAmqpMessage> held;
    int next = 0; // the next of handledInPass to ack, once it has come
    connect(queue, &QAmqpQueue::messageReceived, this, [&] {
        const QAmqpMessage message = queue->dequeue();
        held.insert(message.deliveryTag(), message);
        // Acks handledInPass in listed order, each as soon as it has arrived. With the order {2,
        // 1, 3, 4}, message 1 waits in held until 2 comes, and then both are acked.
        while (next < handledInPass.size() && held.contains(handledInPass.at(next)))
            queue->ack(held.take(handledInPass.at(next++)));
    });

    // Acks are counted only from here on, past the consume setup.
    const int from = peer.frames().size();
    QSet<qlonglong> delivered;
    QByteArray bytes;
    // Every delivery is built into one buffer and sent in one write, so the client handles them
    // all in a single read pass.
    for (int tag = 1; tag <= deliveries; ++tag) {
        delivered.insert(tag);
        bytes += FakeAmqpPeer::frameBytes(1, channel, method(60, 60, deliverArguments("ctag", quint64(tag))));
        bytes += FakeAmqpPeer::frameBytes(2, channel, contentHeader(2));
        bytes += FakeAmqpPeer::frameBytes(3, channel, "ok");
    }
    // basic.qos-ok behind the deliveries, in the same write: one read pass for all.
    bytes += FakeAmqpPeer::frameBytes(1, channel, method(60, 11, QByteArray()));
    QSignalSpy marker(queue, &QAmqpChannel::qosDefined);
    peer.send(bytes);
    QVERIFY(marker.wait(10000));
    // held.take removes each message, so no tag is acked twice.
    for (qlonglong tag : qAsConst(handledLater))
        queue->ack(held.take(tag));
    // A frame sent after the answers: once the peer has it, it has them all.
    queue->qos(10, 0);
    QVERIFY(peer.waitForMethod(60, 10));

    QSet<qlonglong> handled;
    for (qlonglong tag : handledInPass + handledLater)
        handled.insert(tag);
    int frames = 0;
    // The acked set must equal the handled set exactly. An ack that reaches past a kept-back tag,
    // or one that repeats a tag, makes the comparison fail.
    QCOMPARE(acknowledgedTags(peer, channel, from, delivered, &frames), handled);
    QCOMPARE(frames, ackFrames);
}

// A reconnect in the middle of a pass's deliveries: what the old channel handled is
// never acknowledged on the new one, whose tags start anew, and the new channel's
// deliveries are acknowledged only once handled.
void tst_AmqpQueue::noAckCrossesAReconnect()
{
    FakeAmqpPeer peer;
    QAmqpClient *client = m_clients.connectedTo(peer);
    QVERIFY(client);
    // Auto-reconnect is on, so the client connects again after closeClient below.
    client->setAutoReconnect(true, 200);
    QAmqpQueue *queue = consumingQueue(peer, client);
    QVERIFY(queue);
    const quint16 channel = quint16(queue->channelNumber());

    // While true, each message is acked on arrival; afterwards, messages are kept without an ack.
    bool handling = true;
    QList<QAmqpMessage> kept;
    connect(queue, &QAmqpQueue::messageReceived, this, [&] {
        const QAmqpMessage message = queue->dequeue();
        if (handling)
            queue->ack(message);
        else
            kept.append(message);
    });
    // Tags 1 and 2 handled; the connection ends before their pass is over.
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    QByteArray bytes;
    for (int tag = 1; tag <= 2; ++tag) {
        bytes += FakeAmqpPeer::frameBytes(1, channel, method(60, 60, deliverArguments("ctag", quint64(tag))));
        bytes += FakeAmqpPeer::frameBytes(2, channel, contentHeader(2));
        bytes += FakeAmqpPeer::frameBytes(3, channel, "ok");
    }
    peer.send(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);
    // Drops the client's connection; the peer must then see a second connection from it.
    peer.closeClient();
    QVERIFY(peer.waitForConnections(2));

    // The consumer comes back on the new channel; its first delivery is kept unhandled.
    QTRY_VERIFY_WITH_TIMEOUT(queue->isOpen(), 10000);
    QVERIFY(queue->consume());
    FakeAmqpFrame consume;
    QVERIFY(peer.waitForMethod(60, 20, &consume));
    // Acks are counted from here, on the new channel only.
    const int from = peer.frames().size();
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    peer.sendMethod(consume.channel, 60, 21, FakeAmqpPeer::shortString("ctag"));
    QVERIFY(consuming.wait(10000));
    handling = false;
    QSignalSpy marker(queue, &QAmqpChannel::qosDefined);
    // The new channel's deliveries start again at tag 1, the same number as a tag already handled
    // on the old channel.
    bytes = FakeAmqpPeer::frameBytes(1, consume.channel, method(60, 60, deliverArguments("ctag", 1)));
    bytes += FakeAmqpPeer::frameBytes(2, consume.channel, contentHeader(2));
    bytes += FakeAmqpPeer::frameBytes(3, consume.channel, "ok");
    bytes += FakeAmqpPeer::frameBytes(1, consume.channel, method(60, 11, QByteArray()));
    peer.send(bytes);
    QVERIFY(marker.wait(10000));
    QCOMPARE(kept.size(), 1);
    queue->qos(10, 0);
    QVERIFY(peer.waitForMethod(60, 10));
    int frames = 0;
    // No ack frame at all: old tags 1 and 2 must not be acked on the new channel, and the new tag
    // 1 is still kept unhandled.
    QCOMPARE(acknowledgedTags(peer, consume.channel, from, {1}, &frames), QSet<qlonglong>());
    QCOMPARE(frames, 0);

    // Handled now, outside any pass: acknowledged on its own.
    queue->ack(kept.takeFirst());
    queue->qos(10, 0);
    QVERIFY(peer.waitForMethod(60, 10));
    QCOMPARE(acknowledgedTags(peer, consume.channel, from, {1}, &frames), QSet<qlonglong>{1});
    QCOMPARE(frames, 1);
}

// Runs the test class without a GUI application object; the moc include supplies the slot
// metadata.
QTEST_GUILESS_MAIN(tst_AmqpQueue)
#include "tst_amqpqueue.moc"
