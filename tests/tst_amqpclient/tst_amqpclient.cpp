#include <QDataStream>
#include <QElapsedTimer>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include "amqpclienttest.h"
#include "fakeamqppeer.h"
#include "qamqpclient.h"
#include "qamqpclient_p.h"
#include "qamqpframe_p.h"
#include "qamqptable.h"
#include "tracerecorder.h"

namespace {

QTimer *reconnectTimer(QAmqpClient &client)
{
    return client.findChild<QTimer *>(QStringLiteral("reconnectTimer"));
}

QByteArray closeArguments(quint16 code, const QByteArray &text)
{
    return FakeAmqpPeer::uint16(code) + FakeAmqpPeer::shortString(text)
        + FakeAmqpPeer::uint16(0) + FakeAmqpPeer::uint16(0);
}

struct CloseArguments
{
    quint16 code = 0;
    QString text;
    quint16 classId = 0;
    quint16 methodId = 0;
};

CloseArguments readClose(const FakeAmqpFrame &frame)
{
    QByteArray arguments = frame.arguments();
    QDataStream in(arguments);
    CloseArguments close;
    in >> close.code;
    close.text = QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString).toString();
    in >> close.classId >> close.methodId;
    return close;
}

// Reaches the connection's publish path without an exchange.
class ProbeClient : public QAmqpClient
{
public:
    using QAmqpClient::QAmqpClient;
    bool sendEncoded(const QByteArray &frames) { return d_func()->sendFrames(frames); }
};

// A client that recovers quickly, for faults on the fake peer.
void makeQuick(QAmqpClient &client)
{
    client.setAutoReconnect(true);
    client.setReconnectBackOff(50, 100);
    client.setHandshakeTimeout(1000);
    client.setCloseTimeout(500);
}

// The delay of the last "trying to reconnect after:" trace line, -1 when there is none.
int tracedReconnectDelay(const TraceRecorder &trace)
{
    const QStringList lines = trace.lines();
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QString prefix = QStringLiteral("trying to reconnect after:  ");
        if (lines.at(i).startsWith(prefix))
            return lines.at(i).mid(prefix.size()).section(QLatin1Char(' '), 0, 0).toInt();
    }
    return -1;
}

bool within(int value, int nominal)
{
    return value >= nominal * 8 / 10 && value <= nominal * 12 / 10;
}

} // namespace

class tst_AmqpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void connectionString_data();
    void connectionString();
    void frameMaxFloor();

    // scripted peer
    void handshake();
    void tuneTakesLowerLimits();
    void settersRefuseWhileConnected();
    void protocolError_data();
    void protocolError();
    void oversizedFrameRefusedFromHeader();
    void unsupportedMechanism();
    void twoFramesInOneRead();
    void frameOverTwoReads();
    void methodWithoutHandlerIsDropped();
    void clientSendsHeartbeats();
    void forcedCloseReconnects();
    void brokerCloseWithOtherCode();
    void disconnectCancelsPendingReconnect();
    void reconnectBackOff();
    void reconnectFixedTimeout();
    void backOffStartsAgainAfterOpen();
    void failureLine_data();
    void failureLine();
    void peerFault_data();
    void peerFault();
    void heartbeatFloodDoesNotStarve();
    void outgoingBound();
    void brokerBlocksPublishing();
    void failoverRoundWithoutNode();
};

void tst_AmqpClient::initTestCase()
{
    qRegisterMetaType<QAMQP::Error>("QAMQP::Error");
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

void tst_AmqpClient::init()
{
    qputenv("QAMQP_DEBUG", "1");
}

void tst_AmqpClient::connectionString_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("virtualHost");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    const int closed = refusingPort();
    QTest::newRow("amqps without port, path /")
        << "amqps://u:p@127.0.0.1/" << 5671 << "127.0.0.1"
        << "/"
        << "u"
        << "p";
    QTest::newRow("amqp with port, path //")
        << QStringLiteral("amqp://u:p@127.0.0.1:%1//").arg(closed) << closed << "127.0.0.1"
        << "/"
        << "u"
        << "p";
    QTest::newRow("encoded vhost")
        << QStringLiteral("amqp://a%40b:p%3Aq@127.0.0.1:%1/%2Fapi").arg(closed) << closed << "127.0.0.1"
        << "/api"
        << "a@b"
        << "p:q";
    QTest::newRow("plain vhost")
        << QStringLiteral("amqp://u:p@127.0.0.1:%1/api").arg(closed) << closed << "127.0.0.1"
        << "api"
        << "u"
        << "p";
    QTest::newRow("no path, no credentials")
        << QStringLiteral("amqp://127.0.0.1:%1").arg(closed) << closed << "127.0.0.1"
        << ""
        << ""
        << "";
    QTest::newRow("other scheme changes nothing")
        << QStringLiteral("http://u:p@127.0.0.1:%1/x").arg(closed) << 5672 << "localhost"
        << "/"
        << "guest"
        << "vexil";
}

void tst_AmqpClient::connectionString()
{
    QFETCH(QString, uri);
    QFETCH(int, port);

    TraceRecorder trace;
    QAmqpClient client;
    // Only the settings matter here: point the default at a closed port before connecting.
    client.setPort(quint16(refusingPort()));
    if (uri.startsWith(QLatin1String("http")))
        client.setPort(5672);
    client.setHost(QStringLiteral("localhost"));
    client.connectToHost(uri);
    client.abort();

    QCOMPARE(int(client.port()), port);
    QTEST(client.host(), "host");
    QTEST(client.virtualHost(), "virtualHost");
    QTEST(client.username(), "user");
    QTEST(client.password(), "password");
    if (uri.startsWith(QLatin1String("http")))
        QVERIFY(trace.contains(QStringLiteral("void QAmqpClientPrivate::parseConnectionString(const QString&) "
                                              "invalid scheme:  \"http\"")));
}

void tst_AmqpClient::frameMaxFloor()
{
    QAmqpClient client;
    QCOMPARE(client.frameMax(), 131072);
    client.setFrameMax(1000);
    QCOMPARE(client.frameMax(), 4096);
}

void tst_AmqpClient::handshake()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    client.setHeartbeatDelay(360);
    client.addCustomProperty(QStringLiteral("connection_name"), QStringLiteral("tst"));
    QSignalSpy connected(&client, &QAmqpClient::connected);
    client.connectToHost(peer.url());
    client.setVirtualHost(QStringLiteral("/api"));

    QVERIFY(connected.wait(10000));
    QVERIFY(client.isConnected());
    QCOMPARE(peer.protocolHeader(), QByteArray("AMQP\x00\x00\x09\x01", 8));

    FakeAmqpFrame startOk;
    QVERIFY(peer.waitForMethod(10, 11, &startOk));
    QByteArray arguments = startOk.arguments();
    QDataStream in(arguments);
    QAmqpTable properties;
    in >> properties;
    QCOMPARE(properties.value(QStringLiteral("product")).toString(), QStringLiteral("QAMQP"));
    QCOMPARE(properties.value(QStringLiteral("version")).toString(), QStringLiteral("0.5.0"));
    QCOMPARE(properties.value(QStringLiteral("platform")).toString(), QStringLiteral("Qt ") + qVersion());
    QCOMPARE(properties.value(QStringLiteral("connection_name")).toString(), QStringLiteral("tst"));
    // What a broker needs to tell us of cancelled consumers, alarms and refused logins.
    const QVariantHash capabilities = properties.value(QStringLiteral("capabilities")).toHash();
    for (const char *name : {"consumer_cancel_notify", "connection.blocked", "authentication_failure_close", "basic.nack"})
        QVERIFY2(capabilities.value(QLatin1String(name)).toBool(), name);
    QCOMPARE(QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString).toString(), QStringLiteral("AMQPLAIN"));
    // The AMQPLAIN response is a long string whose bytes are a field table.
    QAmqpTable response;
    in >> response;
    QCOMPARE(response.value(QStringLiteral("LOGIN")).toString(), QStringLiteral("guest"));
    QCOMPARE(response.value(QStringLiteral("PASSWORD")).toString(), QStringLiteral("guest"));
    QCOMPARE(QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString).toString(), QStringLiteral("en_US"));
    QVERIFY(in.atEnd());

    FakeAmqpFrame tuneOk;
    QVERIFY(peer.waitForMethod(10, 31, &tuneOk));
    QCOMPARE(tuneOk.arguments().toHex(), QByteArray("07ff"
                                                    "00020000"
                                                    "0168"));
    QCOMPARE(client.channelMax(), qint16(2047));
    QCOMPARE(client.frameMax(), 131072);
    QCOMPARE(client.heartbeatDelay(), qint16(360));
    QCOMPARE(heartbeatTimer(client)->interval(), 360000);
    QVERIFY(heartbeatTimer(client)->isActive());

    FakeAmqpFrame open;
    QVERIFY(peer.waitForMethod(10, 40, &open));
    QCOMPARE(open.arguments(), FakeAmqpPeer::shortString("/api") + QByteArray(2, '\0'));

    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    client.disconnectFromHost();
    QVERIFY(!client.isConnected()); // from the moment the close starts
    FakeAmqpFrame close;
    QVERIFY(peer.waitForMethod(10, 50, &close));
    QCOMPARE(readClose(close).code, quint16(200));
    QCOMPARE(readClose(close).text, QStringLiteral("client disconnect"));
    QVERIFY(disconnected.wait(10000));
    QVERIFY(!client.isConnected());
    QVERIFY(!heartbeatTimer(client)->isActive());
}

void tst_AmqpClient::tuneTakesLowerLimits()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    peer.tuneChannelMax = 100;
    peer.tuneFrameMax = 8192;
    peer.tuneHeartbeat = 0;
    QAmqpClient client;
    client.setChannelMax(2000);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    FakeAmqpFrame tuneOk;
    QVERIFY(peer.waitForMethod(10, 31, &tuneOk));
    QCOMPARE(tuneOk.arguments().toHex(), QByteArray("0064"
                                                    "00002000"
                                                    "0000"));
    QCOMPARE(client.frameMax(), 8192);
    QCOMPARE(client.channelMax(), qint16(100));
    QVERIFY(!heartbeatTimer(client)->isActive());
}

void tst_AmqpClient::settersRefuseWhileConnected()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    TraceRecorder trace;
    client.setChannelMax(10);
    client.setFrameMax(8192);
    client.setHeartbeatDelay(5);
    QCOMPARE(client.channelMax(), qint16(2047));
    QCOMPARE(client.frameMax(), 131072);
    QCOMPARE(client.heartbeatDelay(), qint16(60));
    QVERIFY(trace.contains(QStringLiteral("void QAmqpClient::setChannelMax(qint16) can't modify value while connected")));
    QVERIFY(trace.contains(QStringLiteral("void QAmqpClient::setFrameMax(qint32) can't modify value while connected")));
    QVERIFY(trace.contains(QStringLiteral("void QAmqpClient::setHeartbeatDelay(qint16) can't modify value while connected")));
}

void tst_AmqpClient::protocolError_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("traceLine");

    QByteArray badEnd = FakeAmqpPeer::frameBytes(8, 0, QByteArray());
    badEnd[badEnd.size() - 1] = '\x00';
    const QByteArray emptyHeader = FakeAmqpPeer::uint16(60) + FakeAmqpPeer::uint16(0)
        + FakeAmqpPeer::uint64(0) + FakeAmqpPeer::uint16(0);

    QTest::newRow("bad frame-end octet") << badEnd << 505 << "wrong end of frame" << QString();
    QTest::newRow("heartbeat on channel 1")
        << FakeAmqpPeer::frameBytes(8, 1, QByteArray()) << 501 << "heartbeat must have channel id zero" << QString();
    QTest::newRow("unknown frame type")
        << FakeAmqpPeer::frameBytes(9, 0, QByteArray()) << 501 << "invalid frame type"
        << "AMQP: Unknown frame type:  9";
    QTest::newRow("content header on channel 0")
        << FakeAmqpPeer::frameBytes(2, 0, emptyHeader) << 504 << "channel number must be greater than zero" << QString();
    QTest::newRow("content body on channel 0")
        << FakeAmqpPeer::frameBytes(3, 0, "abc") << 504 << "channel number must be greater than zero" << QString();
}

void tst_AmqpClient::protocolError()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, traceLine);

    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    TraceRecorder trace;
    peer.send(bytes);
    FakeAmqpFrame close;
    QVERIFY(peer.waitForMethod(10, 50, &close));
    QCOMPARE(int(readClose(close).code), code);
    QCOMPARE(readClose(close).text, text);
    QCOMPARE(readClose(close).classId, quint16(0));
    QCOMPARE(readClose(close).methodId, quint16(0));
    if (!traceLine.isEmpty())
        QVERIFY(trace.contains(traceLine));

    // The peer's close-ok ends the connection; protocol errors set no error value.
    QVERIFY(disconnected.wait(10000));
    QCOMPARE(error.count(), 0);
    QCOMPARE(client.error(), QAMQP::NoError);
}

void tst_AmqpClient::oversizedFrameRefusedFromHeader()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    // Only the header of a frame larger than frame-max: refused before any payload arrives.
    const quint32 size = 200000;
    peer.autoCloseOk = false;
    peer.send(QByteArray("\x03\x00\x01", 3) + FakeAmqpPeer::uint32(size));
    FakeAmqpFrame close;
    QVERIFY(peer.waitForMethod(10, 50, &close));
    QCOMPARE(readClose(close).code, quint16(501));
    QCOMPARE(readClose(close).text, QStringLiteral("frame size too large"));
    QCOMPARE(clientSocket(client)->bytesAvailable(), qint64(0));

    // The rest of that frame is thrown away as it comes; the close-ok after it is understood.
    peer.send(QByteArray(int(size), 'x') + char(0xCE));
    peer.sendMethod(0, 10, 51);
    QVERIFY(disconnected.wait(10000));
}

void tst_AmqpClient::unsupportedMechanism()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    peer.mechanisms = QStringLiteral("PLAIN EXTERNAL");
    QAmqpClient client;
    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    TraceRecorder trace;
    client.connectToHost(peer.url());

    QVERIFY(disconnected.wait(10000));
    QVERIFY(trace.contains(QStringLiteral("-> connection#start( version_major=0, version_minor=9, "
                                          "mechanisms=(PLAIN,EXTERNAL), locales=en_US )")));
    QVERIFY(peer.frames().isEmpty());
    QCOMPARE(error.count(), 0);
    QVERIFY(!client.isConnected());
    QCOMPARE(peer.connectionCount(), 1);
}

void tst_AmqpClient::twoFramesInOneRead()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy heartbeat(&client, &QAmqpClient::heartbeat);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    const QByteArray frame = FakeAmqpPeer::frameBytes(8, 0, QByteArray());
    peer.send(frame + frame);
    QTRY_COMPARE_WITH_TIMEOUT(heartbeat.count(), 2, 10000);
}

void tst_AmqpClient::frameOverTwoReads()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy heartbeat(&client, &QAmqpClient::heartbeat);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    const QByteArray frame = FakeAmqpPeer::frameBytes(8, 0, QByteArray());
    peer.send(frame.left(5));
    QTRY_COMPARE_WITH_TIMEOUT(clientSocket(client)->bytesAvailable(), qint64(5), 10000);
    QCOMPARE(heartbeat.count(), 0);
    peer.send(frame.mid(5));
    QTRY_COMPARE_WITH_TIMEOUT(heartbeat.count(), 1, 10000);
    QCOMPARE(clientSocket(client)->bytesAvailable(), qint64(0));
}

void tst_AmqpClient::methodWithoutHandlerIsDropped()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy heartbeat(&client, &QAmqpClient::heartbeat);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    // basic.deliver (60/60) on channel 7, where nothing is registered, then a heartbeat.
    peer.sendMethod(7, 60, 60, FakeAmqpPeer::shortString("tag") + FakeAmqpPeer::uint64(1) + '\0' + FakeAmqpPeer::shortString("") + FakeAmqpPeer::shortString("k"));
    peer.send(FakeAmqpPeer::frameBytes(8, 0, QByteArray()));
    QTRY_COMPARE_WITH_TIMEOUT(heartbeat.count(), 1, 10000);
    QVERIFY(client.isConnected());
    QCOMPARE(peer.frames().size(), 3); // start-ok, tune-ok, open: nothing answered the deliver
}

void tst_AmqpClient::clientSendsHeartbeats()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    peer.tuneHeartbeat = 1;
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy received(&peer, &FakeAmqpPeer::frameReceived);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    auto heartbeats = [&received]() {
        int count = 0;
        for (const QList<QVariant> &arguments : qAsConst(received)) {
            const FakeAmqpFrame frame = arguments.at(0).value<FakeAmqpFrame>();
            count += frame.type == 8 && frame.channel == 0 && frame.payload.isEmpty() ? 1 : 0;
        }
        return count;
    };
    QCOMPARE(heartbeatTimer(client)->interval(), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(heartbeats() >= 1, 10000);
}

void tst_AmqpClient::forcedCloseReconnects()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    client.setAutoReconnect(true);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    QSignalSpy received(&peer, &FakeAmqpPeer::frameReceived);
    TraceRecorder trace;
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    peer.sendMethod(0, 10, 50, closeArguments(320, "CONNECTION_FORCED - test"));
    QVERIFY(error.wait(10000));
    QCOMPARE(error.at(0).at(0).value<QAMQP::Error>(), QAMQP::ConnectionForcedError);
    QCOMPARE(client.errorString(), QStringLiteral("CONNECTION_FORCED - test"));
    QVERIFY(!client.isConnected());
    // The first step of the back-off, varied by up to 20 %.
    QTRY_VERIFY_WITH_TIMEOUT(tracedReconnectDelay(trace) > 0, 10000);
    QVERIFY2(within(tracedReconnectDelay(trace), 1000), qPrintable(QString::number(tracedReconnectDelay(trace))));
    QVERIFY(trace.contains(QStringLiteral("connection lost: closed by the broker: 320 \"CONNECTION_FORCED - test\"; reconnecting in")));

    QVERIFY(peer.waitForConnections(2));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 10000);
    for (const QList<QVariant> &arguments : qAsConst(received))
        QVERIFY(!arguments.at(0).value<FakeAmqpFrame>().isMethod(10, 51));
    // The error stays, also after the successful reconnection.
    QCOMPARE(client.error(), QAMQP::ConnectionForcedError);
}

void tst_AmqpClient::brokerCloseWithOtherCode()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    client.setAutoReconnect(true);
    client.setReconnectBackOff(50, 100);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    peer.sendMethod(0, 10, 50, closeArguments(530, "NOT_ALLOWED - vhost"));
    QVERIFY(peer.waitForMethod(10, 51));
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 2, 10000);
    QCOMPARE(error.count(), 1);
    QCOMPARE(client.error(), QAMQP::NotAllowedError);
    QCOMPARE(client.errorString(), QStringLiteral("NOT_ALLOWED - vhost"));
    // Any close the client did not ask for is followed by a new connection.
    QVERIFY(peer.waitForConnections(2));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 10000);
    QVERIFY(client.isConnected());
}

void tst_AmqpClient::disconnectCancelsPendingReconnect()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    client.setAutoReconnect(true, 3000);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    peer.sendMethod(0, 10, 50, closeArguments(320, "CONNECTION_FORCED - test"));
    QVERIFY(error.wait(10000));
    QVERIFY(reconnectTimer(client)->isActive());
    QCOMPARE(reconnectTimer(client)->interval(), 3000);
    client.disconnectFromHost();
    QVERIFY(!reconnectTimer(client)->isActive());
}

void tst_AmqpClient::reconnectBackOff()
{
    QAmqpClient client;
    client.setAutoReconnect(true, 0);
    QCOMPARE(client.reconnectFirstDelay(), 1000);
    QCOMPARE(client.reconnectMaxDelay(), 5000);
    QSignalSpy socketError(&client, QOverload<QAbstractSocket::SocketError>::of(&QAmqpClient::socketError));
    TraceRecorder trace;
    const quint16 port = refusingPort();
    client.connectToHost(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(port));

    QVERIFY(socketError.wait(10000));
    QVERIFY(reconnectTimer(client)->isActive());
    QVERIFY2(within(reconnectTimer(client)->interval(), 1000), qPrintable(QString::number(reconnectTimer(client)->interval())));
    QCOMPARE(tracedReconnectDelay(trace), reconnectTimer(client)->interval());

    // The first retry comes from the timer itself.
    QVERIFY(socketError.wait(10000));
    QVERIFY(within(reconnectTimer(client)->interval(), 5000));

    // Later steps are not waited for: each new attempt fails at once; the delay stays
    // at its cap, varied at random so that sessions spread out.
    QSet<int> delays;
    for (int attempt = 0; attempt < 4; ++attempt) {
        reconnectTimer(client)->stop();
        client.connectToHost();
        QVERIFY(socketError.wait(10000));
        QVERIFY2(within(reconnectTimer(client)->interval(), 5000), qPrintable(QString::number(reconnectTimer(client)->interval())));
        QVERIFY(reconnectTimer(client)->isActive());
        delays.insert(reconnectTimer(client)->interval());
    }
    QVERIFY(delays.size() > 1);
    QCOMPARE(client.errorString(), clientSocket(client)->errorString());
    // One plain line for the whole run of refusals, naming the broker and the reason.
    const QString line = QStringLiteral("AMQP 127.0.0.1:%1: connection failed: refused (").arg(port);
    QCOMPARE(trace.count(line), 1);
    client.abort();
}

void tst_AmqpClient::reconnectFixedTimeout()
{
    QAmqpClient client;
    client.setAutoReconnect(true, 3000);
    QSignalSpy socketError(&client, QOverload<QAbstractSocket::SocketError>::of(&QAmqpClient::socketError));
    client.connectToHost(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(refusingPort()));

    for (int attempt = 0; attempt < 3; ++attempt) {
        QVERIFY(socketError.wait(10000));
        QCOMPARE(reconnectTimer(client)->interval(), 3000);
        reconnectTimer(client)->stop();
        client.connectToHost();
    }
    client.abort();
}

void tst_AmqpClient::backOffStartsAgainAfterOpen()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    client.setAutoReconnect(true);
    client.setReconnectBackOff(200, 2000);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    TraceRecorder trace;
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));

    for (int round = 2; round <= 3; ++round) {
        trace.clear();
        peer.sendMethod(0, 10, 50, closeArguments(504, "CHANNEL_ERROR - test"));
        QVERIFY(peer.waitForConnections(round));
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), round, 10000);
        // Each loss after an open connection starts with the first step again.
        QVERIFY2(within(tracedReconnectDelay(trace), 200), qPrintable(QString::number(tracedReconnectDelay(trace))));
        QVERIFY(trace.contains(QStringLiteral("connection open again")));
    }
}

// Why a connection attempt failed, in one plain line with the broker's address.
void tst_AmqpClient::failureLine_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("line");

    QTest::newRow("refused") << "refused"
                             << "connection failed: refused (Connection refused)";
    QTest::newRow("TLS error") << "tls"
                               << "connection failed: TLS error (";
    QTest::newRow("login dropped after start-ok") << "login"
                                                  << "connection failed: authentication refused (the broker closed the connection after start-ok)";
}

void tst_AmqpClient::failureLine()
{
    QFETCH(QString, kind);
    QFETCH(QString, line);

    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    // A broker that drops the socket when it dislikes the login, as RabbitMQ does for
    // clients that do not announce authentication_failure_close.
    if (kind == QLatin1String("login")) {
        peer.autoHandshake = false;
        connect(&peer, &FakeAmqpPeer::clientConnected, &peer, [&peer]() {
            peer.sendMethod(0, 10, 10, QByteArray("\x00\x09", 2) + FakeAmqpPeer::uint32(0) + FakeAmqpPeer::longString("AMQPLAIN") + FakeAmqpPeer::longString("en_US"));
        });
        connect(&peer, &FakeAmqpPeer::frameReceived, &peer, [&peer](const FakeAmqpFrame &frame) {
            if (frame.isMethod(10, 11))
                peer.closeClient();
        });
    }
    quint16 port = peer.port();
    QString url = peer.url();
    if (kind == QLatin1String("refused")) {
        port = refusingPort();
        url = QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(port);
    } else if (kind == QLatin1String("tls")) {
        url.replace(QLatin1String("amqp://"), QLatin1String("amqps://"));
    }

    QAmqpClient client;
    makeQuick(client);
    connect(&client, &QAmqpClient::sslErrors, &client, &QAmqpClient::ignoreSslErrors);
    qputenv("QAMQP_DEBUG", "");
    TraceRecorder trace;
    client.connectToHost(url);
    const QString expected = QStringLiteral("AMQP 127.0.0.1:%1: ").arg(port) + line;
    QTRY_VERIFY2_WITH_TIMEOUT(trace.hasLineStarting(expected), qPrintable(trace.lines().join(QLatin1Char('\n'))), 10000);
    QVERIFY(trace.contains(QStringLiteral("; reconnecting in ")));
    QVERIFY(!client.isConnected());
    client.abort();
}

// Every row: a broker that misbehaves in one way. The client must not crash, must keep
// its memory bounded, close with the protocol's reply code where it calls for one, and
// come back with a new connection.
void tst_AmqpClient::peerFault_data()
{
    QTest::addColumn<QString>("script");   // how the peer's handshake differs
    QTest::addColumn<QByteArray>("bytes"); // sent once the connection is open
    QTest::addColumn<int>("closeCode");    // connection.close the client sends, -1 none
    QTest::addColumn<QString>("line");     // the plain line that says what happened

    const QByteArray none;
    QByteArray truncated = FakeAmqpPeer::frameBytes(1, 1, FakeAmqpPeer::uint16(60) + FakeAmqpPeer::uint16(60)).left(11);
    truncated[6] = 16; // announces 16 payload bytes, brings 4; the next frames fill the gap
    truncated += FakeAmqpPeer::frameBytes(8, 0, none) + FakeAmqpPeer::frameBytes(8, 0, none);
    QByteArray unknownFlood;
    for (int i = 0; i < 20000; ++i)
        unknownFlood += FakeAmqpPeer::frameBytes(9, 0, none);
    const QByteArray badEnd = FakeAmqpPeer::frameBytes(8, 0, none).replace(7, 1, "\0", 1);

    QTest::newRow("tune frame_max 7") << "frameMax=7" << none << 530
                                      << "connection closed: the broker's tune is refused (frame_max 7 out of range 4096..2147483647)";
    QTest::newRow("tune frame_max 4") << "frameMax=4" << none << 530 << "frame_max 4 out of range";
    QTest::newRow("tune frame_max 0x80000000") << "frameMax=2147483648" << none << 530
                                               << "frame_max 2147483648 out of range";
    QTest::newRow("start table length 0xFFFFFFF0") << "startTable" << none << 502
                                                   << "protocol error of the broker (502 \"malformed connection.start\")";
    QTest::newRow("AMQPLAIN missing") << "mechanisms=PLAIN EXTERNAL" << none << -1
                                      << "connection failed: the broker offers no AMQPLAIN login (mechanisms \"PLAIN EXTERNAL\")";
    QTest::newRow("no handshake answer") << "silent" << none << -1
                                         << "connection failed: no answer within 1 s (AMQP handshake)";
    QTest::newRow("no heartbeat from the broker") << "heartbeat=1" << none << -1
                                                  << "connection lost: heartbeat timeout, nothing received for 2 s (two heartbeat intervals)";
    QTest::newRow("garbage mid-session") << "" << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n") << 501
                                         << "protocol error of the broker (501 \"frame size too large\")";
    QTest::newRow("frame size 2^31, then 4 MiB")
        << "" << QByteArray("\x03\x00\x01", 3) + FakeAmqpPeer::uint32(0x80000000u) + QByteArray(4 << 20, 'x') << 501
        << "protocol error of the broker (501 \"frame size too large\")";
    QTest::newRow("truncated frame mid-session") << "" << truncated << 505
                                                 << "protocol error of the broker (505 \"wrong end of frame\")";
    QTest::newRow("method frame shorter than its ids") << "" << FakeAmqpPeer::frameBytes(1, 1, "\x00\x3c") << 501
                                                       << "protocol error of the broker (501 \"malformed frame\")";
    QTest::newRow("unknown frame types, 20000") << "" << unknownFlood << 501
                                                << "protocol error of the broker (501 \"invalid frame type\")";
    QTest::newRow("close-ok never answered") << "noCloseOk" << badEnd << 505
                                             << "(505 \"wrong end of frame\"); no close-ok within 500 ms";
    QTest::newRow("second connection.start") << ""
                                             << FakeAmqpPeer::frameBytes(1, 0, FakeAmqpPeer::methodPayload(10, 10, QByteArray("\x00\x09", 2) + FakeAmqpPeer::uint32(0) + FakeAmqpPeer::longString("AMQPLAIN") + FakeAmqpPeer::longString("en_US")))
                                             << 503 << "protocol error of the broker (503 \"unexpected connection.start\")";
    QTest::newRow("broker close 530") << "" << FakeAmqpPeer::frameBytes(1, 0, FakeAmqpPeer::methodPayload(10, 50, closeArguments(530, "NOT_ALLOWED - vhost /api not found")))
                                      << -1 << "connection lost: closed by the broker: 530 \"NOT_ALLOWED - vhost /api not found\"";
    QTest::newRow("broker close 0") << "" << FakeAmqpPeer::frameBytes(1, 0, FakeAmqpPeer::methodPayload(10, 50, closeArguments(0, "bye")))
                                    << -1 << "connection lost: closed by the broker: 0 \"bye\"";
    QTest::newRow("socket closed by the peer") << "dropSocket" << none << -1
                                               << "connection lost: closed by the peer (";
}

void tst_AmqpClient::peerFault()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, bytes);
    QFETCH(int, closeCode);
    QFETCH(QString, line);

    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    const QString key = script.section(QLatin1Char('='), 0, 0);
    const QString value = script.section(QLatin1Char('='), 1);
    if (key == QLatin1String("frameMax"))
        peer.tuneFrameMax = qint32(value.toUInt());
    else if (key == QLatin1String("heartbeat"))
        peer.tuneHeartbeat = qint16(value.toInt());
    else if (key == QLatin1String("mechanisms"))
        peer.mechanisms = value;
    else if (key == QLatin1String("silent"))
        peer.autoHandshake = false;
    else if (key == QLatin1String("noCloseOk"))
        peer.autoCloseOk = false;
    else if (key == QLatin1String("startTable"))
        peer.startArguments = QByteArray("\x00\x09", 2) + FakeAmqpPeer::uint32(0xFFFFFFF0u)
            + FakeAmqpPeer::longString("AMQPLAIN") + FakeAmqpPeer::longString("en_US");
    const bool faultInHandshake = !key.isEmpty() && key != QLatin1String("noCloseOk")
        && key != QLatin1String("dropSocket") && key != QLatin1String("heartbeat");

    QAmqpClient client;
    makeQuick(client);
    if (faultInHandshake) {
        // These rows count the fault's line over three attempts: on a busy machine a
        // short limit could end one attempt as a timeout instead, a second line.
        client.setCloseTimeout(30000);
        if (key != QLatin1String("silent"))
            client.setHandshakeTimeout(30000);
    }
    QSignalSpy connected(&client, &QAmqpClient::connected);
    qputenv("QAMQP_DEBUG", ""); // the plain lines alone
    TraceRecorder trace;
    client.connectToHost(peer.url());

    if (!faultInHandshake) {
        QVERIFY(connected.wait(10000));
        if (key == QLatin1String("dropSocket"))
            peer.closeClient();
        else
            peer.send(bytes);
    }
    if (closeCode >= 0) {
        FakeAmqpFrame close;
        QVERIFY(peer.waitForMethod(10, 50, &close));
        QCOMPARE(int(readClose(close).code), closeCode);
        // Nothing is reported sent from the moment the close starts.
        QVERIFY(!client.isConnected());
    }

    // Back with a new connection (which meets the same fault again where it lies in
    // the handshake).
    QVERIFY(peer.waitForConnections(2, 15000));
    const QString endpoint = QStringLiteral("AMQP 127.0.0.1:%1: ").arg(peer.port());
    auto said = [&]() {
        for (const QString &said : trace.lines()) {
            if (said.startsWith(endpoint) && said.contains(line))
                return true;
        }
        return false;
    };
    QVERIFY2(said(), qPrintable(trace.lines().join(QLatin1Char('\n'))));
    if (!faultInHandshake && closeCode >= 0)
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 10000);
    // Bounded: Qt holds at most about one largest frame of unread bytes.
    QVERIFY(clientSocket(client)->bytesAvailable() <= 2 * 1024 * 1024);
    QVERIFY(client.pendingBytes() < 64 * 1024);
    // Faults of every attempt print their line once, not once per attempt.
    if (faultInHandshake) {
        QVERIFY(peer.waitForConnections(3, 15000));
        QCOMPARE(trace.count(line), 1);
    }
    client.disconnectFromHost();
}

void tst_AmqpClient::heartbeatFloodDoesNotStarve()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy heartbeat(&client, &QAmqpClient::heartbeat);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));
    qputenv("QAMQP_DEBUG", "");

    // 100,000 heartbeats in one go: other events get their turn while they are read.
    const int total = 100000;
    QByteArray flood;
    for (int i = 0; i < total; ++i)
        flood += FakeAmqpPeer::frameBytes(8, 0, QByteArray());
    // On the first heartbeat a timer is armed; it fires while the flood is still read.
    int seenByTimer = -1;
    bool armed = false;
    connect(&client, &QAmqpClient::heartbeat, &client, [&]() {
        if (armed)
            return;
        armed = true;
        QTimer::singleShot(0, &client, [&]() { seenByTimer = heartbeat.count(); });
    });
    peer.send(flood);
    QTRY_COMPARE_WITH_TIMEOUT(heartbeat.count(), total, 30000);
    QVERIFY(seenByTimer > 0);
    QVERIFY2(seenByTimer < total, qPrintable(QString::number(seenByTimer)));
    QVERIFY(client.isConnected());
}

void tst_AmqpClient::outgoingBound()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    ProbeClient client;
    QCOMPARE(client.maxPendingBytes(), qint64(16 * 1024 * 1024));
    client.setMaxPendingBytes(1024 * 1024);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));
    QVERIFY(peer.waitForMethod(10, 40));
    peer.stopReading();

    qputenv("QAMQP_DEBUG", "");
    TraceRecorder trace;
    const QByteArray message = FakeAmqpPeer::frameBytes(3, 1, QByteArray(64 * 1024, 'm'));
    QElapsedTimer elapsed;
    elapsed.start();
    int accepted = 0;
    while (accepted < 10000 && client.sendEncoded(message))
        ++accepted;
    // The kernel's buffers take their share first; then the bound refuses, at once.
    QVERIFY2(accepted < 10000, "never refused");
    QVERIFY(client.pendingBytes() <= client.maxPendingBytes());
    QVERIFY(!client.sendEncoded(message));
    qInfo() << "accepted" << accepted << "messages of 64 KiB in" << elapsed.elapsed() << "ms before refusing";
    const QString full = QStringLiteral("AMQP 127.0.0.1:%1: outgoing buffer full (").arg(peer.port());
    QCOMPARE(trace.count(full), 1);

    // A peer that reads again drains the buffer; publishing works again, one line.
    peer.resumeReading();
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(QStringLiteral("outgoing buffer drained")), 30000);
    QVERIFY(client.sendEncoded(message));
    QCOMPARE(trace.count(QStringLiteral("outgoing buffer drained")), 1);
    QVERIFY(client.isConnected());
}

void tst_AmqpClient::brokerBlocksPublishing()
{
    FakeAmqpPeer peer;
    QVERIFY(peer.listen());
    ProbeClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    client.connectToHost(peer.url());
    QVERIFY(connected.wait(10000));
    const QByteArray message = FakeAmqpPeer::frameBytes(3, 1, "m");
    QVERIFY(client.sendEncoded(message));

    TraceRecorder trace;
    QSignalSpy heartbeat(&client, &QAmqpClient::heartbeat);
    // connection.blocked (10/60) twice, then a heartbeat to know both were read.
    peer.sendMethod(0, 10, 60, FakeAmqpPeer::shortString("low on memory"));
    peer.sendMethod(0, 10, 60, FakeAmqpPeer::shortString("low on memory"));
    peer.send(FakeAmqpPeer::frameBytes(8, 0, QByteArray()));
    QVERIFY(heartbeat.wait(10000));
    QVERIFY(client.isBlocked());
    QVERIFY(!client.sendEncoded(message));
    QVERIFY(client.isConnected());
    QCOMPARE(trace.count(QStringLiteral("the broker blocked the connection (\"low on memory\")")), 1);

    // connection.unblocked (10/61)
    peer.sendMethod(0, 10, 61);
    QTRY_VERIFY_WITH_TIMEOUT(!client.isBlocked(), 10000);
    QVERIFY(client.sendEncoded(message));
    QCOMPARE(trace.count(QStringLiteral("the broker unblocked the connection")), 1);
}

// No node answers: within a round every node is tried at once, the back-off comes only
// after the round, and each node's failure is one line until a connection is open.
void tst_AmqpClient::failoverRoundWithoutNode()
{
    const quint16 first = refusingPort();
    const quint16 second = refusingPort();
    QAmqpClient client;
    client.setAutoReconnect(true);
    client.setReconnectBackOff(100, 200);
    client.setFailoverAddresses({QStringLiteral("127.0.0.1:%1").arg(second), QStringLiteral(" ")});
    QCOMPARE(client.failoverAddresses(), QStringList{QStringLiteral("127.0.0.1:%1").arg(second)});
    TraceRecorder trace;
    client.connectToHost(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(first));
    // Three rounds of two attempts.
    QTRY_VERIFY_WITH_TIMEOUT(trace.count(QStringLiteral("connecting to host:")) >= 6, 15000);
    client.disconnectFromHost();

    const QStringList lines = trace.lines();
    QStringList warnings;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("AMQP 127.0.0.1:")))
            warnings << line;
    }
    QCOMPARE(warnings.size(), 2);
    QVERIFY2(warnings.at(0).startsWith(QStringLiteral("AMQP 127.0.0.1:%1: connection failed: refused").arg(first))
                 && warnings.at(0).endsWith(QStringLiteral("; trying 127.0.0.1:%1 next").arg(second)),
             qPrintable(warnings.at(0)));
    QVERIFY2(warnings.at(1).startsWith(QStringLiteral("AMQP 127.0.0.1:%1: connection failed: refused").arg(second))
                 && warnings.at(1).contains(QLatin1String("; reconnecting in ")),
             qPrintable(warnings.at(1)));
    // Within a round the next node comes without a pause; between rounds the back-off.
    QStringList delays;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("trying ")) && line.contains(QLatin1String("after:")))
            delays << line.section(QLatin1String("after:"), 1).section(QLatin1Char(' '), 2, 2);
    }
    QVERIFY2(delays.size() >= 4, qPrintable(delays.join(QLatin1Char(','))));
    QCOMPARE(delays.at(0), QStringLiteral("0"));
    QVERIFY2(within(delays.at(1).toInt(), 100), qPrintable(delays.at(1)));
    QCOMPARE(delays.at(2), QStringLiteral("0"));
    QVERIFY2(within(delays.at(3).toInt(), 200), qPrintable(delays.at(3)));
}

QTEST_GUILESS_MAIN(tst_AmqpClient)
#include "tst_amqpclient.moc"
