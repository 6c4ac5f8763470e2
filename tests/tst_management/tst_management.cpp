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
    void refusedRequests_data();
    void refusedRequests();
    void oversizedFields_data();
    void oversizedFields();
    void longRequestIsLoggedShortened();
    void refusalLinesAreRateLimited();
    void statusAnswersFromItsSource();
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
    QVERIFY(QDir::setCurrent(workDir.path())); // "zizu_meters" reads the working directory

    endpoint = std::make_unique<rabbit_api_man>(endpointUrl(), exchangeName, virtualHost);
    QSignalSpy connectedSpy(endpoint.get(), &rabbit_api_man::connected);
    QVERIFY(connectedSpy.wait(30000));
    QVERIFY(endpoint->isConnected());
    QCOMPARE(MessageRecorder::linesStartingWith("rabbit_api_man connected").size(), 1);
    endpoint->set_refusal_log_interval(0);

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
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}, {"cmd_id", "abc-2"}, {"data", QJsonObject{{"version", "0.0.0"}}}}
        << QJsonObject{{"cmd_id", "abc-2"}, {"msg_type", "response"}, {"data", versionData}};
    QTest::newRow("data that is not an object")
        << QByteArray()
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}, {"cmd_id", "abc-3"}, {"data", 5}}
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
        << QJsonObject{{"msg_type", "zizu_meters"}, {"sender", senderPlaceholder}, {"cmd_id", "m-1"}}
        << QJsonObject{{"cmd_id", "m-1"}, {"msg_type", "response"}, {"data", QJsonObject{{"loaded_meters", QJsonArray()}}}};
    QTest::newRow("zizu_meters from the cache file")
        << QByteArray("[loaded_zizu_meter_connections]\n1234567=54567\n20=50020\n")
        << QJsonObject{{"msg_type", "zizu_meters"}, {"sender", senderPlaceholder}, {"cmd_id", "m-2"}}
        << QJsonObject{{"cmd_id", "m-2"}, {"msg_type", "response"}, {"data", QJsonObject{{"loaded_meters", QJsonArray{meterEntry("1234567", 54567), meterEntry("20", 50020)}}}}};
    QTest::newRow("unknown command")
        << QByteArray()
        << QJsonObject{{"msg_type", "reboot"}, {"sender", senderPlaceholder}, {"cmd_id", "e-1"}}
        << QJsonObject{{"msg_type", "error"}, {"data", "reboot does not registered"}};
    QTest::newRow("status without a status source")
        << QByteArray()
        << QJsonObject{{"msg_type", "status"}, {"sender", senderPlaceholder}, {"cmd_id", "e-3"}}
        << QJsonObject{{"msg_type", "error"}, {"data", "status does not registered"}};
    QTest::newRow("cmd_id of the largest size echoed")
        << QByteArray()
        << QJsonObject{{"msg_type", "version"}, {"sender", senderPlaceholder}, {"cmd_id", QString(256, 'i')}}
        << QJsonObject{{"cmd_id", QString(256, 'i')}, {"msg_type", "response"}, {"data", versionData}};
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

    const QStringList parseErrors = MessageRecorder::linesStartingWith("Json parse error!", firstLine);
    QCOMPARE(parseErrors, QStringList("Json parse error! \"illegal value\""));
    QCOMPARE(linesCount("rabbit_api_man message recieved. mes:", firstLine), 1);
    // The unparsable request is refused for good instead of being held unacknowledged.
    QCOMPARE(waitForUnacknowledged(listenQueue, 0), 0);
}

// Requests that must not be run: nothing at all is published for them (the queue bound with
// "#" would see an answer under any routing key), one line says why, and the request is
// taken off the queue.
void tst_Management::refusedRequests_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line");

    auto request = [](const QString &sender) {
        return QJsonDocument(QJsonObject{{"msg_type", "version"}, {"sender", sender}, {"cmd_id", "hostile"}})
            .toJson(QJsonDocument::Compact);
    };
    auto badKey = [](const QString &shown) {
        return "Management request refused: its answer routing key \"" + shown
            + "\" is not a reply key";
    };
    QTest::newRow("sender is the network API's request key")
        << request("cmd.in.hostware") << badKey("cmd.in.hostware");
    QTest::newRow("sender in the API's request namespace")
        << request("CMD.in.instance.7") << badKey("CMD.in.instance.7");
    QTest::newRow("sender naming a modem's traffic")
        << request("guest.ul_app.1234567") << badKey("guest.ul_app.1234567");
    QTest::newRow("sender is the endpoint's own key")
        << request("zizu_sender_rooting_key") << badKey("zizu_sender_rooting_key");
    QTest::newRow("sender with a wildcard") << request("tst.reply.#") << badKey("tst.reply.#");
    QTest::newRow("sender with an empty word") << request("tst..reply") << badKey("tst..reply");
    QTest::newRow("sender with a space") << request("tst.re ply") << badKey("tst.re ply");
    QTest::newRow("sender with a control character")
        << request("tst.re\nply") << badKey("tst.re\\nply");
    const QString longKey = "tst." + QString(200, 'k');
    QTest::newRow("sender longer than a reply key")
        << request(longKey) << badKey(longKey.left(128) + "... [204 characters in all]");

    const QByteArray huge = R"({"msg_type":"version","sender":"<peer>","cmd_id":")"
        + QByteArray(20 * 1024 * 1024, 'x') + R"("})";
    QTest::newRow("20 MiB cmd_id")
        << huge
        << QString("Management request refused: <size> bytes, more than 65536. It starts with "
                   R"("{\"msg_type\":\"version\",\"sender\":\"tst.reply.)");
    QTest::newRow("huge body that is not JSON")
        << QByteArray(65537, '\x01')
        << QString("Management request refused: 65537 bytes, more than 65536. It starts with "
                   "\"\\u0001\\u0001");
}

void tst_Management::refusedRequests()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, line);

    body.replace(senderPlaceholder, peer->replyKey.toUtf8());
    line.replace("<size>", QString::number(body.size()));
    const int firstLine = MessageRecorder::count();
    const int firstSeen = peer->everything.size();

    peer->sendRaw(body);
    const QString probe = QStringLiteral("after-%1").arg(QTest::currentDataTag());
    QVERIFY(peer->roundTrip(probe, 60000));

    // Once the "#" queue has seen the round trip's answer, it has seen whatever the endpoint
    // published for the refused request before it.
    auto isAnswer = [](const QJsonObject &seen) {
        return seen.value("msg_type") == "response" || seen.value("msg_type") == "error";
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (int i = firstSeen; i < peer->everything.size(); ++i) {
                const QJsonObject seen = QJsonDocument::fromJson(peer->everything.at(i).payload()).object();
                if (isAnswer(seen) && seen.value("cmd_id") == probe)
                    return true;
            }
            return false;
        }(),
        15000);
    bool requestSeen = false;
    for (int i = firstSeen; i < peer->everything.size(); ++i) {
        const QAmqpMessage &message = peer->everything.at(i);
        requestSeen = requestSeen || message.payload() == body;
        const QJsonObject seen = QJsonDocument::fromJson(message.payload()).object();
        if (isAnswer(seen)) {
            QVERIFY2(seen.value("cmd_id").toString().size() < 100
                         && seen.value("cmd_id") != "hostile" && seen.value("msg_type") != "error",
                     message.payload().left(200).constData());
        }
    }
    QVERIFY(requestSeen);

    const QStringList refusals = MessageRecorder::linesStartingWith("Management request refused:", firstLine);
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals.first().startsWith(line), qPrintable(refusals.first()));
    QVERIFY2(refusals.first().size() < 500, qPrintable(refusals.first().left(600)));
    // Not run: only the round trip was answered.
    QCOMPARE(linesCount("Answer for rabbit request:", firstLine), 1);
    QCOMPARE(waitForUnacknowledged(listenQueue, 0), 0);
}

// Fields that the answer would echo are bounded: the request gets an error answer that
// carries neither the field nor a "cmd_id".
void tst_Management::oversizedFields_data()
{
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QString>("error");

    QTest::newRow("cmd_id one character too long")
        << QJsonObject{{"msg_type", "version"}, {"cmd_id", QString(257, 'c')}}
        << "cmd_id is longer than 256 characters";
    QTest::newRow("cmd_id of 60,000 characters")
        << QJsonObject{{"msg_type", "zizu_meters"}, {"cmd_id", QString(60000, 'c')}}
        << "cmd_id is longer than 256 characters";
    QTest::newRow("msg_type too long")
        << QJsonObject{{"msg_type", QString(65, 'm')}, {"cmd_id", "f-1"}}
        << "msg_type is longer than 64 characters";
}

void tst_Management::oversizedFields()
{
    QFETCH(QJsonObject, request);
    QFETCH(QString, error);

    request.insert("sender", peer->replyKey);
    const int firstLine = MessageRecorder::count();
    const int firstAnswer = peer->answers.size();
    peer->send(request);
    QTRY_COMPARE_WITH_TIMEOUT(peer->answers.size(), firstAnswer + 1, 15000);

    QCOMPARE(peer->answerObject(firstAnswer),
             (QJsonObject{{"msg_type", "error"}, {"data", error}}));
    QCOMPARE(MessageRecorder::linesStartingWith("Management request refused:", firstLine),
             QStringList("Management request refused: " + error));
    QCOMPARE(linesCount("Answer for rabbit request:", firstLine), 0);
    QCOMPARE(linesCount("Error on handling command", firstLine), 0);
    // The line that shows the request shows only its beginning.
    const QStringList received = MessageRecorder::linesStartingWith("rabbit_api_man message recieved. mes:", firstLine);
    QCOMPARE(received.size(), 1);
    QVERIFY(received.first().size() < 1200);
}

void tst_Management::longRequestIsLoggedShortened()
{
    const QJsonObject request{{"msg_type", "version"}, {"sender", peer->replyKey}, {"cmd_id", "long-1"}, {"data", QJsonObject{{"z", QString(50000, 'd')}}}};
    const QString indented = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Indented));
    const int firstLine = MessageRecorder::count();
    const int firstAnswer = peer->answers.size();
    peer->send(request);
    QTRY_COMPARE_WITH_TIMEOUT(peer->answers.size(), firstAnswer + 1, 15000);
    QCOMPARE(peer->answerObject(firstAnswer).value("cmd_id").toString(), QString("long-1"));

    const QStringList received = MessageRecorder::linesStartingWith("rabbit_api_man message recieved. mes:", firstLine);
    QCOMPARE(received,
             QStringList("rabbit_api_man message recieved. mes: " + indented.left(1024)
                         + QString("... [%1 characters in all]").arg(indented.size())));
}

// A flood of bad requests gives one line per interval, and the next line counts the ones
// that were not shown.
void tst_Management::refusalLinesAreRateLimited()
{
    endpoint->set_refusal_log_interval(2000);
    const QByteArray hostile = R"({"msg_type":"version","sender":"cmd.in.hostware"})";
    const int firstLine = MessageRecorder::count();
    for (int i = 0; i < 5; ++i)
        peer->sendRaw(hostile);
    QVERIFY(peer->roundTrip("after-flood"));
    QCOMPARE(linesCount("Management request refused:", firstLine), 1);

    // Once the interval is over, the next refusal is shown with the count.
    int sent = 5;
    QElapsedTimer timer;
    timer.start();
    while (linesCount("Management request refused:", firstLine) < 2 && timer.elapsed() < 15000) {
        peer->sendRaw(hostile);
        ++sent;
        QVERIFY(peer->roundTrip(QStringLiteral("flood-%1").arg(sent)));
    }
    const QString second = MessageRecorder::linesStartingWith("Management request refused:", firstLine).last();
    QVERIFY2(second.endsWith(QString(" (%1 more refused since the last such line)").arg(sent - 2)),
             qPrintable(second));
    endpoint->set_refusal_log_interval(0);
}

void tst_Management::statusAnswersFromItsSource()
{
    int calls = 0;
    endpoint->set_status_source([&calls] {
        ++calls;
        return QJsonObject{{"uptime_s", 5}, {"meters", QJsonArray{QJsonObject{{"meter", "9"}}}}};
    });
    const int firstAnswer = peer->answers.size();
    peer->send(QJsonObject{{"msg_type", "status"}, {"sender", peer->replyKey}, {"cmd_id", "s-1"}});
    QTRY_COMPARE_WITH_TIMEOUT(peer->answers.size(), firstAnswer + 1, 15000);
    endpoint->set_status_source(nullptr);

    QCOMPARE(calls, 1);
    QCOMPARE(peer->answerObject(firstAnswer),
             (QJsonObject{{"cmd_id", "s-1"}, {"msg_type", "response"}, {"data", QJsonObject{{"uptime_s", 5}, {"meters", QJsonArray{QJsonObject{{"meter", "9"}}}}}}}));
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
