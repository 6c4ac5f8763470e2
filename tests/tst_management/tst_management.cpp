#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "management_test_support.h"
#include "rabbit_api_man.h"

using namespace ManagementTest;

// The management endpoint against the real broker: requests published by a peer program,
// answers read back on the peer's routing key, diagnostic lines recorded.
class tst_Management : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void answers_data();
    void answers();
    void requestsWithoutAnswer_data();
    void requestsWithoutAnswer();
    void bodyThatIsNotJson();
    void connectsOverTlsDespiteCertificateErrors();
    void reconnectsAfterBrokerRestart();

private:
    QTemporaryDir workDir;
    QString previousDir;
    std::unique_ptr<rabbit_api_man> endpoint;
    std::unique_ptr<ManagementPeer> peer;
};

static const char version[] = "1.2.6 Build date: 12.10.2023 15:36";
static const char senderPlaceholder[] = "<peer>";

static QJsonObject meterEntry(const char *modemId, int port)
{
    return QJsonObject{{"modem_id", modemId}, {"port", port}};
}

static int linesCount(const char *prefix, int firstLine)
{
    return MessageRecorder::linesStartingWith(prefix, firstLine).size();
}

void tst_Management::initTestCase()
{
    MessageRecorder::install();
    QVERIFY(workDir.isValid());
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir.path()));  // "zizu_meters" reads the working directory

    endpoint = std::make_unique<rabbit_api_man>(endpointUrl(), exchangeName, virtualHost);
    QSignalSpy connectedSpy(endpoint.get(), &rabbit_api_man::connected);
    QVERIFY(connectedSpy.wait(30000));
    QVERIFY(endpoint->isConnected());
    QCOMPARE(MessageRecorder::linesStartingWith("rabbit_api_man connected").size(), 1);

    peer = std::make_unique<ManagementPeer>();
    QVERIFY(peer->open());
    QVERIFY(peer->waitUntilEndpointListens());
}

void tst_Management::cleanupTestCase()
{
    peer.reset();
    endpoint.reset();
    QDir::setCurrent(previousDir);
}

void tst_Management::cleanup()
{
    QFile::remove("loaded_meters.ini");
}

void tst_Management::answers_data()
{
    QTest::addColumn<QByteArray>("cacheFile");
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QJsonObject>("expectedAnswer");

    const QJsonObject versionData{{"version", version}};
    QTest::newRow("version with string cmd_id")
        << QByteArray()
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}, {"cmd_id", "abc-1"}}
        << QJsonObject{{"cmd_id", "abc-1"}, {"msg_type", "response"}, {"data", versionData}};
    QTest::newRow("version whatever data holds")
        << QByteArray()
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}, {"cmd_id", "abc-2"},
                       {"data", QJsonObject{{"version", "0.0.0"}}}}
        << QJsonObject{{"cmd_id", "abc-2"}, {"msg_type", "response"}, {"data", versionData}};
    QTest::newRow("data that is not an object")
        << QByteArray()
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}, {"cmd_id", "abc-3"},
                       {"data", 5}}
        << QJsonObject{{"cmd_id", "abc-3"}, {"msg_type", "response"}, {"data", versionData}};
    QTest::newRow("numeric cmd_id echoed as empty text")
        << QByteArray()
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}, {"cmd_id", 42}}
        << QJsonObject{{"cmd_id", ""}, {"msg_type", "response"}, {"data", versionData}};
    QTest::newRow("missing cmd_id echoed as empty text")
        << QByteArray()
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}}
        << QJsonObject{{"cmd_id", ""}, {"msg_type", "response"}, {"data", versionData}};
    QTest::newRow("zizu_meters without cache file")
        << QByteArray()
        << QJsonObject{{"msg_type", "zizu_meters"}, {"sender", senderPlaceholder},
                       {"cmd_id", "m-1"}}
        << QJsonObject{{"cmd_id", "m-1"}, {"msg_type", "response"},
                       {"data", QJsonObject{{"loaded_meters", QJsonArray()}}}};
    QTest::newRow("zizu_meters from the cache file")
        << QByteArray("[loaded_zizu_meter_connections]\n1234567=54567\n20=50020\n")
        << QJsonObject{{"msg_type", "zizu_meters"}, {"sender", senderPlaceholder},
                       {"cmd_id", "m-2"}}
        << QJsonObject{{"cmd_id", "m-2"}, {"msg_type", "response"},
                       {"data", QJsonObject{{"loaded_meters",
                                             QJsonArray{meterEntry("1234567", 54567),
                                                        meterEntry("20", 50020)}}}}};
    QTest::newRow("unknown command")
        << QByteArray()
        << QJsonObject{{"msg_type", "reboot"}, {"sender", senderPlaceholder}, {"cmd_id", "e-1"}}
        << QJsonObject{{"msg_type", "error"}, {"data", "reboot does not registered"}};
    QTest::newRow("known command in other letter case")
        << QByteArray()
        << QJsonObject{{"msg_type", "Version"}, {"sender", senderPlaceholder}, {"cmd_id", "e-2"}}
        << QJsonObject{{"msg_type", "error"}, {"data", "Version does not registered"}};
}

void tst_Management::answers()
{
    QFETCH(QByteArray, cacheFile);
    QFETCH(QJsonObject, request);
    QFETCH(QJsonObject, expectedAnswer);

    if (!cacheFile.isEmpty()) {
        QFile file("loaded_meters.ini");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(cacheFile);
    }
    request.insert("sender", peer->replyKey);
    const int firstLine = MessageRecorder::count();
    const int firstAnswer = peer->answers.size();

    peer->send(request);
    QTRY_COMPARE_WITH_TIMEOUT(peer->answers.size(), firstAnswer + 1, 15000);

    const QAmqpMessage answer = peer->answers.last();
    QCOMPARE(answer.routingKey(), peer->replyKey);
    QCOMPARE(answer.exchangeName(), exchangeName);
    QCOMPARE(answer.property(QAmqpMessage::ContentType, QVariant()).toString(),
             QString("text/plain"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(answer.payload(), &parseError);
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QCOMPARE(document.object(), expectedAnswer);
    // Answers travel as compact JSON.
    QCOMPARE(answer.payload(), QJsonDocument(expectedAnswer).toJson(QJsonDocument::Compact));

    const QString received = "rabbit_api_man message recieved. mes: "
        + QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Indented));
    QVERIFY2(MessageRecorder::linesSince(firstLine).contains(received),
             qPrintable(MessageRecorder::linesSince(firstLine).join('\n')));
    if (expectedAnswer.value("msg_type") == "response") {
        QCOMPARE(MessageRecorder::linesStartingWith("Answer for rabbit request:", firstLine),
                 QStringList("Answer for rabbit request: QJsonObject("
                             + QJsonDocument(expectedAnswer).toJson(QJsonDocument::Compact) + ")"));
    } else {
        const QString name = request.value("msg_type").toString();
        QCOMPARE(MessageRecorder::linesStartingWith("Error on handling command", firstLine),
                 QStringList("Error on handling command \"" + name + "\" Error: " + name
                             + " does not registered"));
    }
}

void tst_Management::requestsWithoutAnswer_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("executed");

    const QString placeholder = senderPlaceholder;
    QTest::newRow("without sender")
        << QByteArray(R"({"msg_type":"version","cmd_id":"quiet-1"})") << true;
    QTest::newRow("empty sender")
        << QByteArray(R"({"msg_type":"zizu_meters","sender":"","cmd_id":"quiet-2"})") << true;
    QTest::newRow("unknown command without sender")
        << QByteArray(R"({"msg_type":"reboot","cmd_id":"quiet-3"})") << true;
    QTest::newRow("without msg_type")
        << QByteArray(R"({"sender":"<peer>","cmd_id":"quiet-4"})") << false;
    QTest::newRow("JSON that is not an object") << QByteArray(R"(["version","<peer>"])") << false;
}

// The request is handled (and acknowledged) but nothing is published for it: the next
// request's answer is the only new message on the exchange apart from the two requests.
void tst_Management::requestsWithoutAnswer()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, executed);

    body.replace(senderPlaceholder, peer->replyKey.toUtf8());
    const int firstLine = MessageRecorder::count();
    const int firstSeen = peer->everything.size();
    const int firstAnswer = peer->answers.size();

    peer->sendRaw(body);
    QVERIFY(peer->roundTrip(QStringLiteral("after-%1").arg(QTest::currentDataTag())));

    QCOMPARE(peer->answers.size(), firstAnswer + 1);
    QTRY_COMPARE_WITH_TIMEOUT(peer->everything.size(), firstSeen + 3, 15000);
    int responses = 0;
    for (int i = firstSeen; i < peer->everything.size(); ++i) {
        const QJsonObject seen = QJsonDocument::fromJson(peer->everything.at(i).payload()).object();
        if (seen.value("msg_type") == "response" || seen.value("msg_type") == "error")
            ++responses;
    }
    QCOMPARE(responses, 1);

    const int handled = linesCount("Answer for rabbit request:", firstLine)
        + linesCount("Error on handling command", firstLine);
    QCOMPARE(handled, executed ? 2 : 1);
    QCOMPARE(linesCount("rabbit_api_man message recieved. mes:", firstLine), 2);
    QCOMPARE(waitForUnacknowledged(listenQueue, 0), 0);
}

void tst_Management::bodyThatIsNotJson()
{
    const int firstLine = MessageRecorder::count();
    peer->sendRaw("msg_type=version");
    QVERIFY(peer->roundTrip("after-garbage"));

    const QStringList parseErrors =
        MessageRecorder::linesStartingWith("Json parse error!", firstLine);
    QCOMPARE(parseErrors, QStringList("Json parse error! \"illegal value\""));
    QCOMPARE(linesCount("rabbit_api_man message recieved. mes:", firstLine), 1);
    // The unparsable request is refused for good instead of being held unacknowledged.
    QCOMPARE(waitForUnacknowledged(listenQueue, 0), 0);
}

// The test broker's certificate is self-signed and made out to "localhost": every error
// is logged and ignored, and the connection comes up all the same.
void tst_Management::connectsOverTlsDespiteCertificateErrors()
{
    const int firstLine = MessageRecorder::count();
    const QString url = QStringLiteral("amqps://hostware:mzq417pwrtvk82935hxcyyhbxar@127.0.0.1:%1//")
                            .arg(BrokerTest::tlsPort());
    rabbit_api_man overTls(url, exchangeName, virtualHost);
    QSignalSpy connectedSpy(&overTls, &rabbit_api_man::connected);
    QVERIFY(connectedSpy.wait(30000));
    QVERIFY(overTls.isConnected());

    const QStringList sslErrors = MessageRecorder::linesStartingWith("SSL Error:", firstLine);
    QVERIFY(!sslErrors.isEmpty());
    QVERIFY2(sslErrors.contains("SSL Error: \"The certificate is self-signed, and untrusted\""),
             qPrintable(sslErrors.join('\n')));
}

// The endpoint rides out a broker restart on its own: it notices the loss, reconnects with
// the client's back-off, declares, binds and consumes again, and answers as before.
void tst_Management::reconnectsAfterBrokerRestart()
{
    const int firstLine = MessageRecorder::count();
    QSignalSpy reconnected(endpoint.get(), &rabbit_api_man::connected);

    QProcess restart;
    restart.setProcessChannelMode(QProcess::ForwardedChannels);
    // The broker keeps the working directory it is started in: not our temporary one, which
    // is deleted when this test ends and would leave the broker unable to run commands.
    restart.setWorkingDirectory(ZIZU_SOURCE_DIR);
    QSignalSpy restartDone(&restart, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    restart.start(BROKER_SCRIPT, {"restart"});
    QTRY_VERIFY_WITH_TIMEOUT(!endpoint->isConnected(), 120000);
    QVERIFY(linesCount("rabbit_api_man disconnected", firstLine) > 0);
    QVERIFY(restartDone.count() || restartDone.wait(240000));
    QCOMPARE(restart.exitCode(), 0);

    // The client retries after 1 s, 5 s, 25 s and then 125 s; the broker needs a while to start.
    QTRY_VERIFY_WITH_TIMEOUT(reconnected.count() > 0, 180000);
    QVERIFY(endpoint->isConnected());
    QVERIFY(linesCount("rabbit_api_man connected", firstLine) > 0);

    peer = std::make_unique<ManagementPeer>();
    QVERIFY(peer->open());
    QVERIFY(peer->waitUntilEndpointListens());
    QVERIFY(peer->roundTrip("after-restart"));
    const QJsonObject answer = peer->answerObject(peer->answers.size() - 1);
    QCOMPARE(answer.value("data").toObject().value("version"), QJsonValue(version));
}

QTEST_GUILESS_MAIN(tst_Management)
#include "tst_management.moc"
