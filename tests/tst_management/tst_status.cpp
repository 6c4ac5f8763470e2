// The "status" command, zizu_manage status and the metrics endpoint of the real daemon,
// run with both stand-ins on the test broker: the answer must tell what the test did.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "brokertest.h"
#include "management_test_support.h"
#include "meterclient.h"
#include "zizusystem.h"

using namespace ManagementTest;

class tst_Status : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void automaticModeAfterTraffic();
    void manualMode();

private:
    // Asks "status" in-process; an empty object when no answer came.
    QJsonObject askStatus();
    // Asks until `condition` holds for the answer (or 60 s are over); returns the last answer.
    QJsonObject waitForStatus(const std::function<bool(const QJsonObject &)> &condition);
    QByteArray runManage(const QStringList &arguments, int *exitCode);
    QByteArray httpGet(quint16 port, const QByteArray &path);
    bool startDaemon();

    std::unique_ptr<QTemporaryDir> base;
    std::unique_ptr<ZizuSystem> zizu;
    std::unique_ptr<ManagementPeer> peer;
    int asked = 0;
};

static QJsonObject meterRow(const QJsonObject &status, const QString &meter)
{
    const QJsonArray meters = status.value("meters").toArray();
    for (const QJsonValue &row : meters) {
        if (row.toObject().value("meter").toString() == meter)
            return row.toObject();
    }
    return QJsonObject();
}

static QJsonObject connectionNamed(const QJsonObject &status, const QString &name)
{
    const QJsonArray connections = status.value("amqp_connections").toArray();
    for (const QJsonValue &row : connections) {
        if (row.toObject().value("name").toString() == name)
            return row.toObject();
    }
    return QJsonObject();
}

static quint16 freeLocalPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

void tst_Status::initTestCase()
{
    if (BrokerTest::port() != 5672)
        QSKIP("the daemon's management endpoint always uses the broker on the default port 5672");
}

void tst_Status::init()
{
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    zizu = std::make_unique<ZizuSystem>(ZizuSystem::builtPrograms(), base->path());
}

void tst_Status::cleanup()
{
    // A daemon that died under the test (a sanitizer stops it with status 1) fails it.
    if (zizu) {
        zizu->failIfDaemonEnded();
        zizu->printTailsIfFailed();
    }
    peer.reset();
    if (zizu)
        zizu->stopAll();
    zizu.reset();
    base.reset();
}

bool tst_Status::startDaemon()
{
    const QString failure = zizu->startDaemon();
    if (!failure.isEmpty()) {
        qWarning().noquote() << failure;
        return false;
    }
    if (zizu->daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list"), 60000)
            .isEmpty()
        || zizu->daemon.waitForLine(QStringLiteral("rabbit_api_man connected"), 30000).isEmpty())
        return false;
    peer = std::make_unique<ManagementPeer>();
    return peer->open() && peer->waitUntilEndpointListens();
}

QJsonObject tst_Status::askStatus()
{
    const QString cmdId = QStringLiteral("status-%1").arg(++asked);
    const int first = peer->answers.size();
    peer->send(QJsonObject{{"msg_type", "status"}, {"sender", peer->replyKey}, {"cmd_id", cmdId}});
    QJsonObject found;
    waitUntil([&] {
        for (int i = first; i < peer->answers.size(); ++i) {
            const QJsonObject answer = peer->answerObject(i);
            if (answer.value("cmd_id").toString() == cmdId) {
                found = answer;
                return true;
            }
        }
        return false;
    },
              15000);
    if (found.value("msg_type") != "response")
        return QJsonObject();
    return found.value("data").toObject();
}

QJsonObject tst_Status::waitForStatus(const std::function<bool(const QJsonObject &)> &condition)
{
    QJsonObject status;
    waitUntil([&] {
        status = askStatus();
        return condition(status);
    },
              60000);
    return status;
}

QByteArray tst_Status::runManage(const QStringList &arguments, int *exitCode)
{
    QProcess manage;
    manage.start(QStringLiteral(ZIZU_MANAGE_PATH),
                 QStringList{QStringLiteral("--url"), endpointUrl(), QStringLiteral("--timeout"),
                             QStringLiteral("20")}
                     + arguments);
    QSignalSpy finished(&manage, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    if (!finished.wait(60000)) {
        manage.kill();
        manage.waitForFinished();
    }
    *exitCode = manage.exitStatus() == QProcess::NormalExit ? manage.exitCode() : -1;
    const QByteArray errors = manage.readAllStandardError();
    if (!errors.isEmpty())
        qWarning().noquote() << errors;
    return manage.readAllStandardOutput();
}

QByteArray tst_Status::httpGet(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    disconnected.wait(15000);
    return received + socket.readAll();
}

// Two meters, a client on the first: three round trips and a downlink the network refuses;
// an uplink for the meter without client and one for a modem that is not served.
void tst_Status::automaticModeAfterTraffic()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
    QCOMPARE(ports.size(), 2);
    const QString talking = ZizuSystem::meterForPort(ports[0]);
    const QString quiet = ZizuSystem::meterForPort(ports[1]);
    const quint16 metricsPort = freeLocalPort();
    QVERIFY(metricsPort != 0);

    QVERIFY(zizu->writeSettings(true, 600));
    {
        QFile settings(zizu->workFile("zizu_ulvo_sender.ini"));
        QVERIFY(settings.open(QIODevice::Append));
        settings.write("metrics_port=" + QByteArray::number(metricsPort) + '\n');
    }
    QVERIFY(zizu->writeWhiteList({talking, quiet}));
    QString failure = zizu->startDeviceService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = zizu->startNetworkStandIn();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(startDaemon());
    QVERIFY(!zizu->daemon.waitForLine(
                             QStringLiteral("Metrics endpoint listening on http://127.0.0.1:%1/metrics")
                                 .arg(metricsPort),
                             5000)
                 .isEmpty());

    MeterClient client;
    QVERIFY(client.connectTo(ports[0]));
    for (const char *hex : {"0101", "0202", "0303"}) {
        client.take();
        client.send(QByteArray::fromHex(hex));
        QVERIFY2(client.waitForBytes(2), qPrintable(zizu->daemon.tail()));
    }
    QVERIFY(zizu->standInCommand("fault dl_fault"));
    client.send(QByteArray::fromHex("0404"));
    QVERIFY(zizu->standInCommand(QStringLiteral("uplink %1 0b0b").arg(quiet)));
    QVERIFY(zizu->standInCommand("uplink 4000000000 0c"));

    const QJsonObject status = waitForStatus([&](const QJsonObject &s) {
        return meterRow(s, talking).value("downlinks_failed").toInt() == 1
            && meterRow(s, quiet).value("uplinks_dropped").toInt() == 1
            && s.value("uplinks_for_unknown_meters").toInt() == 1;
    });
    QVERIFY2(!status.isEmpty(), "no status answer");

    QCOMPARE(status.value("version").toString(), QString("1.2.6 Build date: 12.10.2023 15:36"));
    QCOMPARE(status.value("mode").toString(), QString("automatic"));
    QVERIFY(status.value("uptime_s").toDouble() >= 0);
    QVERIFY(QDateTime::fromString(status.value("started_at").toString(), Qt::ISODateWithMs).isValid());

    const QJsonObject network = connectionNamed(status, "network");
    QCOMPARE(network.value("state").toString(), QString("connected"));
    QCOMPARE(network.value("broker").toString(), QString("127.0.0.1:%1").arg(BrokerTest::port()));
    QVERIFY2(network.value("uplink_queue").toString().startsWith("guest." + zizu->apiKey() + "."),
             qPrintable(network.value("uplink_queue").toString()));
    QCOMPARE(network.value("uplink_queue_consumed").toBool(), true);
    QVERIFY(!network.contains("meter"));
    const QJsonObject management = connectionNamed(status, "management");
    QCOMPARE(management.value("state").toString(), QString("connected"));
    QCOMPARE(management.value("queue").toString(), QString("zizu_sender_listen"));
    QCOMPARE(management.value("queue_consumed").toBool(), true);
    QCOMPARE(status.value("amqp_connections").toArray().size(), 2);

    const QJsonObject whiteList = status.value("white_list").toObject();
    QCOMPARE(whiteList.value("result").toString(), QString("ok"));
    QCOMPARE(whiteList.value("size").toInt(), 2);
    QVERIFY(QDateTime::fromString(whiteList.value("loaded_at").toString(), Qt::ISODateWithMs).isValid());

    QCOMPARE(status.value("meters").toArray().size(), 2);
    QJsonObject row = meterRow(status, talking);
    row.remove("meter");
    // Every message carries the phobos marker the daemon adds: three bytes each.
    QCOMPARE(row, (QJsonObject{{"port", ports[0]}, {"listening", true}, {"client_connected", true}, {"client_address", "127.0.0.1"}, {"messages_from_meter", 4}, {"bytes_from_meter", 12}, {"downlinks_sent", 4}, {"downlinks_unsent", 0}, {"downlinks_delivered", 3}, {"downlinks_failed", 1}, {"downlinks_timed_out", 0}, {"uplinks_relayed", 3}, {"uplinks_dropped", 0}}));
    row = meterRow(status, quiet);
    row.remove("meter");
    QCOMPARE(row, (QJsonObject{{"port", ports[1]}, {"listening", true}, {"client_connected", false}, {"client_address", QJsonValue()}, {"messages_from_meter", 0}, {"bytes_from_meter", 0}, {"downlinks_sent", 0}, {"downlinks_unsent", 0}, {"downlinks_delivered", 0}, {"downlinks_failed", 0}, {"downlinks_timed_out", 0}, {"uplinks_relayed", 0}, {"uplinks_dropped", 1}}));

    // zizu_manage: a table by default...
    int exitCode = -1;
    const QByteArray table = runManage({"status"}, &exitCode);
    QCOMPARE(exitCode, 0);
    const QList<QByteArray> lines = table.split('\n');
    QVERIFY2(lines.contains("Version:    1.2.6 Build date: 12.10.2023 15:36"), table.constData());
    QVERIFY2(lines.contains("Mode:       automatic"), table.constData());
    QVERIFY2(lines.contains("Uplinks for modems that are not served: 1"), table.constData());
    QVERIFY2(table.contains("\nWhite list: ok, 2 meters, loaded "), table.constData());
    QList<QByteArrayList> rows;
    for (const QByteArray &line : lines)
        rows.append(line.simplified().split(' '));
    QVERIFY2(rows.contains(QByteArrayList{"METER", "PORT", "LISTENING", "CLIENT", "MSGS", "IN",
                                          "BYTES", "IN", "DL", "SENT", "UNSENT", "DELIVERED",
                                          "FAILED", "TIMED", "OUT", "UL", "RELAYED", "UL",
                                          "DROPPED"}),
             table.constData());
    QVERIFY2(rows.contains(QByteArrayList{talking.toUtf8(), QByteArray::number(ports[0]), "yes",
                                          "127.0.0.1", "4", "12", "4", "0", "3", "1", "0", "3",
                                          "0"}),
             table.constData());
    QVERIFY2(rows.contains(QByteArrayList{quiet.toUtf8(), QByteArray::number(ports[1]), "yes", "-",
                                          "0", "0", "0", "0", "0", "0", "0", "0", "1"}),
             table.constData());
    QVERIFY2(rows.contains(QByteArrayList{"network", "127.0.0.1:" + QByteArray::number(BrokerTest::port()),
                                          "connected",
                                          network.value("uplink_queue").toString().toUtf8(), "yes"}),
             table.constData());
    QVERIFY2(rows.contains(QByteArrayList{"management", "localhost:5672", "connected",
                                          "zizu_sender_listen", "yes"}),
             table.constData());

    // ...and the whole answer as JSON on request.
    const QByteArray json = runManage({"--json", "status"}, &exitCode);
    QCOMPARE(exitCode, 0);
    const QJsonObject answer = QJsonDocument::fromJson(json).object();
    QCOMPARE(answer.value("msg_type").toString(), QString("response"));
    const QJsonObject data = answer.value("data").toObject();
    QCOMPARE(data.value("meters"), status.value("meters"));
    QCOMPARE(data.value("white_list"), status.value("white_list"));

    // The metrics endpoint tells the same.
    const QByteArray metrics = httpGet(metricsPort, "/metrics");
    QVERIFY2(metrics.startsWith("HTTP/1.1 200 OK\r\n"), metrics.left(300).constData());
    const QByteArray labels = "{meter=\"" + talking.toUtf8() + "\",port=\""
        + QByteArray::number(ports[0]) + "\"} ";
    const QByteArray quietLabels = "{meter=\"" + quiet.toUtf8() + "\",port=\""
        + QByteArray::number(ports[1]) + "\"} ";
    for (const QByteArray &line :
         {"zizu_meter_client_connected" + labels + "1", "zizu_meter_messages_from_meter_total" + labels + "4",
          "zizu_meter_downlinks_delivered_total" + labels + "3",
          "zizu_meter_downlinks_failed_total" + labels + "1",
          "zizu_meter_uplinks_relayed_total" + labels + "3",
          "zizu_meter_client_connected" + quietLabels + "0",
          "zizu_meter_uplinks_dropped_total" + quietLabels + "1",
          QByteArray("zizu_uplinks_for_unknown_meters_total 1"), QByteArray("zizu_white_list_meters 2"),
          QByteArray("zizu_amqp_connection_up{connection=\"network\"} 1"),
          QByteArray("zizu_amqp_connection_up{connection=\"management\"} 1")}) {
        QVERIFY2(metrics.contains('\n' + line + '\n'), line.constData());
    }
    QVERIFY(httpGet(metricsPort, "/status").startsWith("HTTP/1.1 404 Not Found\r\n"));
}

// Manual mode: one network connection per meter, no white list, no metrics endpoint.
void tst_Status::manualMode()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    QVERIFY(zizu->writeSettings(false));
    QVERIFY(zizu->writeCachedMeters({{meter, ports[0]}}));
    const QString failure = zizu->startNetworkStandIn();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(startDaemon());

    const QJsonObject status = askStatus();
    QCOMPARE(status.value("mode").toString(), QString("manual"));
    QCOMPARE(status.value("white_list").toObject(),
             (QJsonObject{{"loaded_at", QJsonValue()}, {"result", "not used"}, {"size", 0}}));
    const QJsonObject network = connectionNamed(status, "network");
    QCOMPARE(network.value("meter").toString(), meter);
    QCOMPARE(network.value("state").toString(), QString("connected"));
    QVERIFY2(network.value("uplink_queue").toString().startsWith("guest." + zizu->apiKey() + "."),
             qPrintable(network.value("uplink_queue").toString()));
    QCOMPARE(network.value("uplink_queue_consumed").toBool(), true);
    const QJsonObject row = meterRow(status, meter);
    QCOMPARE(row.value("port").toInt(), int(ports[0]));
    QCOMPARE(row.value("listening").toBool(), true);
    QCOMPARE(row.value("client_connected").toBool(), false);
    QCOMPARE(zizu->daemon.countLines(QStringLiteral("Metrics endpoint")), 0);
}

QTEST_GUILESS_MAIN(tst_Status)
#include "tst_status.moc"
