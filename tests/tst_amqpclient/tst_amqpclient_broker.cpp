#include <QElapsedTimer>
#include <QUrl>
#include <QtTest>

#include "amqpclienttest.h"
#include "brokertest.h"
#include "qamqpclient.h"
#include "tracerecorder.h"

// The client against the real broker: negotiation, virtual hosts, TLS, and the broker's
// own ways of ending a connection. The scripted-peer cases are in tst_amqpclient.

class tst_AmqpClientBroker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void brokerHandshake();
    void brokerVirtualHost_data();
    void brokerVirtualHost();
    void brokerTls();
    void brokerForcedClose();
    void brokerRestart();
    void brokerMissingVhostRecovers();
    void brokerRefusesLogin();
    void brokerFailover_data();
    void brokerFailover();
};

void tst_AmqpClientBroker::initTestCase()
{
    qRegisterMetaType<QAMQP::Error>("QAMQP::Error");
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

void tst_AmqpClientBroker::init()
{
    qputenv("QAMQP_DEBUG", "1");
}

void tst_AmqpClientBroker::brokerHandshake()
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

void tst_AmqpClientBroker::brokerVirtualHost_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("virtualHost"); // set after connectToHost when not empty
    QTest::addColumn<bool>("accepted");

    QTest::newRow("from the URI") << BrokerTest::url(QStringLiteral("%2Fapi")) << QString() << true;
    QTest::newRow("setVirtualHost after connectToHost") << BrokerTest::url() << "/api" << true;
    QTest::newRow("setVirtualHost to a missing vhost") << BrokerTest::url() << "/missing" << false;
}

void tst_AmqpClientBroker::brokerVirtualHost()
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

void tst_AmqpClientBroker::brokerTls()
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

void tst_AmqpClientBroker::brokerForcedClose()
{
    QAmqpClient client;
    client.setAutoReconnect(true);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    client.connectToHost(BrokerTest::url());
    QVERIFY(connected.wait(30000));

    TraceRecorder trace;
    QVERIFY(BrokerTest::script({QStringLiteral("close-connections"), QStringLiteral("closed by test")}));
    QTRY_COMPARE_WITH_TIMEOUT(error.count(), 1, 30000);
    QCOMPARE(client.error(), QAMQP::ConnectionForcedError);
    QVERIFY(client.errorString().contains(QLatin1String("closed by test")));
    QVERIFY(trace.contains(QStringLiteral("connection lost: closed by the broker: 320 \"CONNECTION_FORCED - closed by test\"")));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 30000);
    QVERIFY(client.isConnected());
}

void tst_AmqpClientBroker::brokerRestart()
{
    // The default back-off: 1 s, then 5 s.
    QAmqpClient client;
    client.setAutoReconnect(true);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy disconnected(&client, &QAmqpClient::disconnected);
    client.connectToHost(BrokerTest::url());
    QVERIFY(connected.wait(30000));
    qputenv("QAMQP_DEBUG", "");
    TraceRecorder trace;

    // The script runs beside the event loop, so the client sees the broker go away.
    QElapsedTimer outage;
    outage.start();
    QVERIFY(BrokerTest::runScript(QStringLiteral("stop")));
    QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() >= 1, 30000);
    QCOMPARE(client.error(), QAMQP::ConnectionForcedError);
    QVERIFY(!client.isConnected());
    const qint64 stopMs = outage.elapsed();
    // The start script returns after provisioning, often after the client is back in.
    qint64 openAt = -1;
    connect(&client, &QAmqpClient::connected, &client, [&]() { openAt = outage.elapsed(); });
    QVERIFY(BrokerTest::runScript(QStringLiteral("start")));
    const qint64 startedMs = outage.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 60000);
    qInfo() << "broker stopped after" << stopMs << "ms, start script done after" << startedMs
            << "ms; connection open again after" << openAt << "ms";
    QVERIFY(client.isConnected());
    // Lost, refused while down, open again: one line each, whatever the number of tries.
    const QString endpoint = QStringLiteral("AMQP 127.0.0.1:%1: ").arg(BrokerTest::port());
    QVERIFY(trace.hasLineStarting(endpoint + QStringLiteral("connection lost: closed by the broker: 320 ")));
    QVERIFY(trace.count(QStringLiteral("connection failed: refused")) <= 1);
    QCOMPARE(trace.count(endpoint + QStringLiteral("connection open again")), 1);
}

// A broker reset and provisioned again: the virtual host is missing for a while (530 at
// connection.open), then back; the client keeps trying and gets in.
void tst_AmqpClientBroker::brokerMissingVhostRecovers()
{
    const QString vhost = QStringLiteral("/recover-%1").arg(QCoreApplication::applicationPid());
    QAmqpClient client;
    client.setAutoReconnect(true);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    qputenv("QAMQP_DEBUG", "");
    TraceRecorder trace;
    client.connectToHost(BrokerTest::url(QString::fromLatin1(QUrl::toPercentEncoding(vhost))));
    QVERIFY(error.wait(30000));
    QCOMPARE(client.error(), QAMQP::NotAllowedError);
    QVERIFY(error.wait(30000)); // and again: no giving up
    QCOMPARE(connected.count(), 0);
    QCOMPARE(trace.count(QStringLiteral("connection failed: closed by the broker: 530 ")), 1);

    // The connection may open while the script still provisions the virtual host.
    QElapsedTimer recovery;
    recovery.start();
    qint64 openAt = -1;
    connect(&client, &QAmqpClient::connected, &client, [&]() { openAt = recovery.elapsed(); });
    QVERIFY(BrokerTest::runScript(QStringLiteral("add-vhost") + QLatin1Char(' ') + vhost));
    const qint64 provisionedMs = recovery.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 30000);
    qInfo() << "virtual host provisioned after" << provisionedMs << "ms; connection open after" << openAt << "ms";
    QVERIFY(client.isConnected());
    QVERIFY(trace.contains(QStringLiteral("connection open again")));
}

// With authentication_failure_close announced the broker refuses a bad login with 403.
void tst_AmqpClientBroker::brokerRefusesLogin()
{
    QAmqpClient client;
    client.setAutoReconnect(true);
    client.setReconnectBackOff(100, 200);
    QSignalSpy error(&client, QOverload<QAMQP::Error>::of(&QAmqpClient::error));
    qputenv("QAMQP_DEBUG", "");
    TraceRecorder trace;
    client.connectToHost(BrokerTest::url(QStringLiteral("%2F"), QStringLiteral("guest"), QStringLiteral("wrong")));
    QVERIFY(error.wait(30000));
    QCOMPARE(client.error(), QAMQP::AccessRefusedError);
    QVERIFY(error.wait(30000));
    QCOMPARE(trace.count(QStringLiteral("connection failed: authentication refused by the broker: 403 ")), 1);
    client.disconnectFromHost();
}

void tst_AmqpClientBroker::brokerFailover_data()
{
    QTest::addColumn<int>("deadNodes");
    QTest::newRow("first node down") << 1;
    QTest::newRow("two nodes down") << 2;
}

// The broker as the last node of a list whose first ones refuse: the client goes through
// the list to it, names it, and after a loss starts again at the node that worked.
void tst_AmqpClientBroker::brokerFailover()
{
    QFETCH(int, deadNodes);
    QStringList further;
    for (int i = 1; i < deadNodes; ++i)
        further << QStringLiteral("127.0.0.1:%1").arg(refusingPort());
    further << QStringLiteral("127.0.0.1:%1").arg(BrokerTest::port());
    const quint16 dead = refusingPort();
    const QString node = QStringLiteral("AMQP 127.0.0.1:%1: ").arg(BrokerTest::port());
    const QString position = QStringLiteral("cluster node %1 of %1").arg(deadNodes + 1);

    QAmqpClient client;
    client.setAutoReconnect(true);
    client.setFailoverAddresses(further);
    QSignalSpy connected(&client, &QAmqpClient::connected);
    TraceRecorder trace;
    client.connectToHost(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(dead));
    QVERIFY(connected.wait(30000));
    QCOMPARE(client.currentAddress(), QStringLiteral("127.0.0.1:%1").arg(BrokerTest::port()));
    QVERIFY2(trace.hasLine(node + QStringLiteral("connected to ") + position), qPrintable(trace.lines().join('\n')));
    QCOMPARE(trace.count(QStringLiteral("; reconnecting in ")), 0);
    QCOMPARE(trace.count(QStringLiteral("AMQP 127.0.0.1:%1: connection failed").arg(dead)), 1);

    // A forced close leaves the node fine: the next round begins there, not at the head.
    trace.clear();
    QVERIFY(BrokerTest::runScript(QStringLiteral("close-connections")));
    QVERIFY(connected.wait(30000));
    QVERIFY2(trace.hasLine(node + QStringLiteral("connected to ") + position),
             qPrintable(trace.lines().join('\n')));
    QCOMPARE(trace.count(QStringLiteral("AMQP 127.0.0.1:%1: connection failed").arg(dead)), 0);
    client.disconnectFromHost();
}

QTEST_GUILESS_MAIN(tst_AmqpClientBroker)

#include "tst_amqpclient_broker.moc"
