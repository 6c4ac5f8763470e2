#include <QDataStream>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include "brokertest.h"
#include "fakeamqppeer.h"
#include "qamqpclient.h"
#include "qamqpframe_p.h"
#include "qamqptable.h"
#include "tracerecorder.h"



namespace {

QTimer *reconnectTimer(QAmqpClient &client)
{
    return client.findChild<QTimer *>(QStringLiteral("reconnectTimer"));
}

QTimer *heartbeatTimer(QAmqpClient &client)
{
    return client.findChild<QTimer *>(QStringLiteral("heartbeatTimer"));
}

QSslSocket *clientSocket(QAmqpClient &client)
{
    return client.findChild<QSslSocket *>();
}

// A loopback port on which nobody listens: connections to it are refused at once.
quint16 refusingPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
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

// Runs scripts/broker.sh while the event loop keeps serving the client.
bool runBrokerScript(const QString &command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(BROKER_SCRIPT), { command });
    return finished.wait(180000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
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

    // real broker
    void brokerHandshake();
    void brokerVirtualHost_data();
    void brokerVirtualHost();
    void brokerTls();
    void brokerForcedClose();
    void brokerRestart();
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
        << "amqps://u:p@127.0.0.1/" << 5671 << "127.0.0.1" << "/" << "u" << "p";
    QTest::newRow("amqp with port, path //")
        << QStringLiteral("amqp://u:p@127.0.0.1:%1//").arg(closed) << closed << "127.0.0.1" << "/" << "u" << "p";
    QTest::newRow("encoded vhost")
        << QStringLiteral("amqp://a%40b:p%3Aq@127.0.0.1:%1/%2Fapi").arg(closed) << closed << "127.0.0.1"
        << "/api" << "a@b" << "p:q";
    QTest::newRow("plain vhost")
        << QStringLiteral("amqp://u:p@127.0.0.1:%1/api").arg(closed) << closed << "127.0.0.1" << "api" << "u" << "p";
    QTest::newRow("no path, no credentials")
        << QStringLiteral("amqp://127.0.0.1:%1").arg(closed) << closed << "127.0.0.1" << "" << "" << "";
    QTest::newRow("other scheme changes nothing")
        << QStringLiteral("http://u:p@127.0.0.1:%1/x").arg(closed) << 5672 << "localhost" << "/" << "guest" << "vexil";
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
    QCOMPARE(tuneOk.arguments().toHex(), QByteArray("07ff" "00020000" "0168"));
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
    QCOMPARE(tuneOk.arguments().toHex(), QByteArray("0064" "00002000" "0000"));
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
    peer.sendMethod(7, 60, 60, FakeAmqpPeer::shortString("tag") + FakeAmqpPeer::uint64(1) + '\0'
                                   + FakeAmqpPeer::shortString("") + FakeAmqpPeer::shortString("k"));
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
    QVERIFY(trace.contains(QStringLiteral("trying to reconnect after:  0 ms")));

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
    QVERIFY(!reconnectTimer(client)->isActive());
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
    QSignalSpy socketError(&client, QOverload<QAbstractSocket::SocketError>::of(&QAmqpClient::socketError));
    TraceRecorder trace;
    client.connectToHost(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(refusingPort()));

    QVERIFY(socketError.wait(10000));
    QCOMPARE(reconnectTimer(client)->interval(), 1000);
    QVERIFY(reconnectTimer(client)->isActive());
    QVERIFY(trace.contains(QStringLiteral("trying to reconnect after:  1000 ms")));

    // The first retry comes from the timer itself.
    QVERIFY(socketError.wait(10000));
    QCOMPARE(reconnectTimer(client)->interval(), 5000);

    // Later steps are not waited for: each new attempt fails at once and grows the delay.
    const int expected[] = { 25000, 125000, 125000 };
    for (int delay : expected) {
        reconnectTimer(client)->stop();
        client.connectToHost();
        QVERIFY(socketError.wait(10000));
        QCOMPARE(reconnectTimer(client)->interval(), delay);
        QVERIFY(reconnectTimer(client)->isActive());
    }
    QVERIFY(trace.contains(QStringLiteral("trying to reconnect after:  125000 ms")));
    QCOMPARE(client.errorString(), clientSocket(client)->errorString());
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

void tst_AmqpClient::brokerHandshake()
{
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    client.connectToHost(BrokerTest::url());
    QVERIFY(connected.wait(30000));
    QCOMPARE(client.channelMax(), qint16(2047));
    QCOMPARE(client.frameMax(), 131072);
    QCOMPARE(client.heartbeatDelay(), qint16(60));
    QCOMPARE(heartbeatTimer(client)->interval(), 60000);

    client.disconnectFromHost();
    QVERIFY(disconnected.wait(30000));
    QVERIFY(!client.isConnected());
    QCOMPARE(client.error(), QAMQP::NoError);
}

void tst_AmqpClient::brokerVirtualHost_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("virtualHost"); // set after connectToHost when not empty
    QTest::addColumn<bool>("accepted");

    QTest::newRow("from the URI") << BrokerTest::url(QStringLiteral("%2Fapi")) << QString() << true;
    QTest::newRow("setVirtualHost after connectToHost") << BrokerTest::url() << "/api" << true;
    QTest::newRow("setVirtualHost to a missing vhost") << BrokerTest::url() << "/missing" << false;
}

void tst_AmqpClient::brokerVirtualHost()
{
    QFETCH(QString, uri);
    QFETCH(QString, virtualHost);
    QFETCH(bool, accepted);

    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    client.connectToHost(uri);
    if (!virtualHost.isEmpty())
        client.setVirtualHost(virtualHost);

    if (accepted) {
        QVERIFY(connected.wait(30000));
        QCOMPARE(client.virtualHost(), QStringLiteral("/api"));
    } else {
        // RabbitMQ refuses connection.open for an unknown vhost with 530.
        QVERIFY(error.wait(30000));
        QCOMPARE(client.error(), QAMQP::NotAllowedError);
        QCOMPARE(connected.count(), 0);
    }
}

void tst_AmqpClient::brokerTls()
{
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy sslErrors(&client, &QAmqpClient::sslErrors);
    // The broker's certificate is self-signed; the service ignores every TLS error.
    connect(&client, &QAmqpClient::sslErrors, &client, &QAmqpClient::ignoreSslErrors);
    client.connectToHost(QStringLiteral("amqps://guest:guest@127.0.0.1:%1/").arg(BrokerTest::tlsPort()));
    QVERIFY(connected.wait(30000));
    QVERIFY(clientSocket(client)->isEncrypted());
    QVERIFY(sslErrors.count() >= 1);
    QCOMPARE(client.frameMax(), 131072);
}

void tst_AmqpClient::brokerForcedClose()
{
    QAmqpClient client;
    client.setAutoReconnect(true);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    client.connectToHost(BrokerTest::url());
    QVERIFY(connected.wait(30000));

    QVERIFY(BrokerTest::script({ QStringLiteral("close-connections"), QStringLiteral("closed by test") }));
    QTRY_COMPARE_WITH_TIMEOUT(error.count(), 1, 30000);
    QCOMPARE(client.error(), QAMQP::ConnectionForcedError);
    QVERIFY(client.errorString().contains(QLatin1String("closed by test")));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 30000);
    QVERIFY(client.isConnected());
}

void tst_AmqpClient::brokerRestart()
{
    QAmqpClient client;
    // A short fixed delay keeps the test quick; the back-off itself is covered above.
    client.setAutoReconnect(true, 1000);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    client.connectToHost(BrokerTest::url());
    QVERIFY(connected.wait(30000));

    // The script runs beside the event loop, so the client sees the broker go away.
    QVERIFY(runBrokerScript(QStringLiteral("stop")));
    QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() >= 1, 30000);
    QCOMPARE(client.error(), QAMQP::ConnectionForcedError);
    QVERIFY(runBrokerScript(QStringLiteral("start")));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 60000);
    QVERIFY(client.isConnected());
}

QTEST_GUILESS_MAIN(tst_AmqpClient)
#include "tst_amqpclient.moc"
