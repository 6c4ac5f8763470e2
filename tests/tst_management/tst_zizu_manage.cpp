#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "management_test_support.h"
#include "rabbit_api_man.h"

using namespace ManagementTest;

// The operator tool zizu_manage against the real broker, with the management endpoint
// running inside this test process (or deliberately absent).
class tst_ZizuManage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void failsWithoutAnswer_data();
    void failsWithoutAnswer();
    void timesOutWhenNobodyAnswers();
    void printsAnswer_data();
    void printsAnswer();

private:
    struct Run
    {
        bool finished = false;
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    static Run runTool(const QStringList &arguments);

    QTemporaryDir workDir;
    QString previousDir;
    std::unique_ptr<rabbit_api_man> endpoint;
};

static const char version[] = "1.2.6 Build date: 12.10.2023 15:36";

namespace {
const char emptyVhost[] = "/zizu-manage-empty";
}

void tst_ZizuManage::initTestCase()
{
    QVERIFY(workDir.isValid());
    qRegisterMetaType<QProcess::ExitStatus>();
    // Queues other tests leave bound to "velka.api" in "/api" (some catch "#") would take a
    // request that must find no listener, so that case runs on a virtual host of its own.
    QVERIFY(BrokerTest::script({QStringLiteral("add-vhost"), QString::fromLatin1(emptyVhost)}));
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir.path()));
    // Another endpoint's queue would answer (or swallow) our requests.
    QCOMPARE(waitForUnacknowledged(listenQueue, -1, 60000), -1);
}

void tst_ZizuManage::cleanupTestCase()
{
    endpoint.reset();
    QDir::setCurrent(previousDir);
}

tst_ZizuManage::Run tst_ZizuManage::runTool(const QStringList &arguments)
{
    QProcess tool;
    QSignalSpy finished(&tool, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    tool.start(ZIZU_MANAGE_PATH, arguments);
    Run run;
    // The endpoint lives in this process, so the event loop must run while the tool waits.
    run.finished = finished.wait(60000) && tool.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        tool.kill();
        tool.waitForFinished();
    }
    run.exitCode = tool.exitCode();
    run.out = tool.readAllStandardOutput();
    run.err = tool.readAllStandardError();
    return run;
}

void tst_ZizuManage::failsWithoutAnswer_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString url = BrokerTest::url();
    QTest::newRow("no command") << QStringList{"--url", url} << 2 << "give exactly one command";
    QTest::newRow("two commands") << QStringList{"--url", url, "version", "zizu_meters"} << 2
                                  << "give exactly one command";
    QTest::newRow("time-out not a number") << QStringList{"-t", "soon", "version"} << 2
                                           << "--timeout takes a number of seconds";
    QTest::newRow("zero time-out") << QStringList{"--timeout", "0", "version"} << 2
                                   << "--timeout takes a number of seconds";
    QTest::newRow("not an AMQP URL") << QStringList{"--url", "http://127.0.0.1/", "version"} << 2
                                     << "--url takes an amqp:// or amqps:// URL";

    QTcpServer closedPort;
    QVERIFY(closedPort.listen(QHostAddress::LocalHost));
    const quint16 port = closedPort.serverPort();
    closedPort.close();
    QTest::newRow("broker not reachable")
        << QStringList{"--url", QString("amqp://guest:guest@127.0.0.1:%1/").arg(port), "version"}
        << 3
        << QString("cannot reach the broker at 127.0.0.1:%1").arg(port);
    QTest::newRow("wrong password")
        << QStringList{"--url", BrokerTest::url("/", "guest", "not-the-password"), "version"} << 3
        << QString("the broker at 127.0.0.1:%1 closed the connection: ACCESS_REFUSED")
               .arg(BrokerTest::port());
    QTest::newRow("unknown virtual host")
        << QStringList{"--url", url, "--vhost", "/no-such-vhost", "version"} << 3
        << QString("the broker at 127.0.0.1:%1 closed the connection").arg(BrokerTest::port());
    QTest::newRow("nobody listening")
        << QStringList{"--url", url, "--vhost", emptyVhost, "version"} << 3
        << QString("nobody listens for management requests on exchange \"velka.api\" "
                   "(virtual host \"%1\"")
               .arg(emptyVhost);
}

void tst_ZizuManage::failsWithoutAnswer()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    const Run run = runTool(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.startsWith("zizu_manage: "), run.err.constData());
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QVERIFY(run.out.isEmpty());
}

// A queue takes the request but no endpoint answers: the tool gives up after its time-out.
void tst_ZizuManage::timesOutWhenNobodyAnswers()
{
    ManagementPeer silent;
    QVERIFY(silent.open());

    QElapsedTimer timer;
    timer.start();
    const Run run = runTool({"--url", BrokerTest::url(), "--timeout", "1.5", "zizu_meters"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.contains("zizu_manage: no answer to \"zizu_meters\" within 1.5 s"),
             run.err.constData());
    QVERIFY(run.out.isEmpty());

    // What the tool asked: the command, a reply key of its own and an id.
    QTRY_COMPARE_WITH_TIMEOUT(silent.everything.size(), 1, 15000);
    const QAmqpMessage request = silent.everything.first();
    QCOMPARE(request.routingKey(), listenKey);
    const QJsonObject object = QJsonDocument::fromJson(request.payload()).object();
    QCOMPARE(object.value("msg_type").toString(), QString("zizu_meters"));
    QVERIFY(object.value("sender").toString().startsWith("zizu_manage."));
    QVERIFY(!object.value("cmd_id").toString().isEmpty());
}

void tst_ZizuManage::printsAnswer_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QJsonObject>("expected"); // the answer without its "cmd_id"

    QTest::newRow("version") << "version" << 0
                             << QJsonObject{{"msg_type", "response"},
                                            {"data", QJsonObject{{"version", version}}}};
    QTest::newRow("zizu_meters")
        << "zizu_meters" << 0
        << QJsonObject{{"msg_type", "response"},
                       {"data", QJsonObject{{"loaded_meters", QJsonArray{QJsonObject{{"modem_id", "1234567"}, {"port", 54567}}}}}}};
    QTest::newRow("unknown command") << "reboot" << 1
                                     << QJsonObject{{"msg_type", "error"},
                                                    {"data", "reboot does not registered"}};
    // An error answer to "status" is printed as JSON, like every other answer.
    QTest::newRow("status refused by an endpoint without status")
        << "status" << 1
        << QJsonObject{{"msg_type", "error"}, {"data", "status does not registered"}};
}

void tst_ZizuManage::printsAnswer()
{
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(QJsonObject, expected);

    if (!endpoint) {
        endpoint = std::make_unique<rabbit_api_man>(endpointUrl(), exchangeName, virtualHost);
        ManagementPeer probe;
        QVERIFY(probe.open());
        QVERIFY(probe.waitUntilEndpointListens());
        QFile cache("loaded_meters.ini");
        QVERIFY(cache.open(QIODevice::WriteOnly));
        cache.write("[loaded_zizu_meter_connections]\n1234567=54567\n");
    }

    const Run run = runTool({"--url", BrokerTest::url(), "--timeout", "20", command});
    QVERIFY(run.finished);
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);

    const QJsonDocument document = QJsonDocument::fromJson(run.out);
    QVERIFY(document.isObject());
    QCOMPARE(run.out, document.toJson(QJsonDocument::Indented)); // printed indented
    QJsonObject answer = document.object();
    if (expected.value("msg_type") == "response") {
        QVERIFY(!answer.value("cmd_id").toString().isEmpty()); // the tool's own id, echoed
        answer.remove("cmd_id");
    }
    QCOMPARE(answer, expected);
}

QTEST_GUILESS_MAIN(tst_ZizuManage)
#include "tst_zizu_manage.moc"
