// QUlvo, DLSend and ULReceived against the real broker and the network stand-in.
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "brokertest.h"
#include "dlsend.h"
#include "fakeamqppeer.h"
#include "qamqpqueue.h"
#include "qulvo.h"
#include "standin_process.h"
#include "tracerecorder.h"

namespace {

const QString standInPrefix = QStringLiteral("network_standin: ");

QString queueSuffix(const QString &queueName)
{
    return queueName.section(QLatin1Char('.'), -1);
}

ULReceived takeUplink(QSignalSpy &spy, int index = 0)
{
    return spy.at(index).at(0).value<ULReceived>();
}

// The "payload" of every "dl" request the fake peer received from `from` on, in order.
QStringList publishedPayloads(const FakeAmqpPeer &peer, int from = 0)
{
    QStringList payloads;
    const QList<FakeAmqpFrame> frames = peer.frames();
    for (int i = from; i < frames.size(); ++i) {
        if (frames.at(i).type != 3)
            continue;
        const QJsonObject request = QJsonDocument::fromJson(frames.at(i).payload).object();
        payloads.append(request.value(QLatin1String("payload")).toString());
    }
    return payloads;
}

QByteArray confirmArguments(quint64 deliveryTag, bool multiple)
{
    return FakeAmqpPeer::uint64(deliveryTag) + QByteArray(1, multiple ? '\1' : '\0');
}

} // namespace

class tst_QUlvo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void defaultTimings();
    void dlsendParsesReports_data();
    void dlsendParsesReports();
    void dlsendReportsSetStateWhateverTheCurrentOne();
    void dlsendErrorFails();
    void dlsendKeepsOnlyWhatItNeeds();
    void dlsendTagForms_data();
    void dlsendTagForms();

    void sessionComesUp_data();
    void sessionComesUp();
    void nothingGoesOutWithoutConnection();
    void downlinkGoesOutAsExactJson_data();
    void downlinkGoesOutAsExactJson();
    void failedDownlinks_data();
    void failedDownlinks();
    void sweepDropsSilentDownlink();
    void sweepKeepsAnsweredDownlinkUntilInactivityLimit();
    void timedOutDownlinkLinesAreRateLimited();
    void sweepDropsManyRecordsInSlices();
    void lostReceiverMayClearTheRecords();
    void secondaryModeRoutesByInstance();
    void uplinkReadingRules_data();
    void uplinkReadingRules();
    void uplinkModemIdForms_data();
    void uplinkModemIdForms();
    void droppedUplinkLinesAreRateLimited();
    void errorMessages_data();
    void errorMessages();
    void unknownTypes_data();
    void unknownTypes();
    void duplicateRule();
    void duplicateUplinkFromStandIn();
    void invalidJsonIsAcknowledged();
    void standInSendsUplinksOnItsOwn();
    void uplinkQueueCarriesOnlyModemTraffic();
    void fullUplinkQueue_data();
    void fullUplinkQueue();
    void sslConfigurationFromFiles();
    void unconfirmedDownlinksGoOutAgain_data();
    void unconfirmedDownlinksGoOutAgain();
    void unconfirmedDownlinksAreBounded();

    void deletedQueueIsRequestedAgain_data();
    void deletedQueueIsRequestedAgain();

    // These disturb the broker; they run last.
    void queueExpiredDuringDisconnectionIsRequestedAgain();
    void shortConnectionLossIsInvisible();
    void longConnectionLossEmitsDisconnectedOnce();

private:
    std::unique_ptr<QUlvo> openSession(const QString &apiKey, const QString &filter,
                                       bool secondary = false,
                                       const QString &url = BrokerTest::url());
    bool publish(const QString &apiKey, const QString &type, const QString &modem,
                 const QByteArray &body);
    bool deleteQueue(const QString &name);

    StandInProcess standIn;
};

void tst_QUlvo::initTestCase()
{
    qRegisterMetaType<ULReceived>();
    QVERIFY(BrokerTest::script({QStringLiteral("start")}));
    // "cmd.in.#" also takes the requests of secondary-instance sessions.
    QVERIFY(standIn.start({QStringLiteral("--request-binding"), QStringLiteral("cmd.in.#")}));
}

void tst_QUlvo::init()
{
    QVERIFY(standIn.command(QStringLiteral("fault none")));
    QVERIFY(standIn.command(QStringLiteral("overflow drop-head")));
}

void tst_QUlvo::cleanupTestCase()
{
    standIn.stop();
}

void tst_QUlvo::unconfirmedDownlinksGoOutAgain_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("again");

    // Four requests go out and the broker confirms the first; then the fault.
    QTest::newRow("connection dropped") << QStringLiteral("drop")
                                        << QStringList{"02", "03", "04"};
    QTest::newRow("channel closed by the broker") << QStringLiteral("close channel")
                                                  << QStringList{"02", "03", "04"};
    QTest::newRow("one rejected") << QStringLiteral("nack 3") << QStringList{"03"};
    QTest::newRow("rejected up to one") << QStringLiteral("nack 3 multiple")
                                        << QStringList{"02", "03"};
}

void tst_QUlvo::unconfirmedDownlinksGoOutAgain()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, again);

    FakeAmqpPeer peer;
    peer.autoChannelOpenOk = true;
    QVERIFY(peer.listen());
    QUlvo session(peer.url(), QStringLiteral("key"), nullptr, false, false);
    session.setRejectedResendDelay(10);
    QSignalSpy dropped(&session, &QUlvo::requestsDropped);
    QVERIFY(session.connect(true, 10000));
    FakeAmqpFrame select;
    QVERIFY(peer.waitForMethod(85, 10, &select));
    const quint16 channel = select.channel;

    QList<QPointer<DLSend>> records;
    for (int i = 1; i <= 4; ++i) {
        records.append(session.send(QByteArray(1, char(i)), quint32(100 + i)));
        QVERIFY(records.last());
    }
    QTRY_COMPARE_WITH_TIMEOUT(publishedPayloads(peer).size(), 4, 10000);
    QCOMPARE(publishedPayloads(peer), (QStringList{"01", "02", "03", "04"}));
    QCOMPARE(session.unconfirmedRequests(), 4);
    peer.sendMethod(channel, 60, 80, confirmArguments(1, false));
    QTRY_COMPARE_WITH_TIMEOUT(session.unconfirmedRequests(), 3, 10000);

    TraceRecorder trace;
    int from = peer.frames().size();
    if (fault == QLatin1String("drop")) {
        peer.closeClient();
        QVERIFY(peer.waitForConnections(2, 30000));
        from = 0;
    } else if (fault == QLatin1String("close channel")) {
        peer.sendMethod(channel, 20, 40,
                        FakeAmqpPeer::uint16(406) + FakeAmqpPeer::shortString("PRECONDITION_FAILED")
                            + FakeAmqpPeer::uint16(60) + FakeAmqpPeer::uint16(40));
    } else {
        peer.sendMethod(channel, 60, 120, confirmArguments(3, fault.endsWith(QLatin1String("multiple"))));
    }

    // Once each, in their first order, after confirm mode is on again on the new channel.
    QTRY_COMPARE_WITH_TIMEOUT(publishedPayloads(peer, from).size(), again.size(), 30000);
    QCOMPARE(publishedPayloads(peer, from), again);
    const QString line = QStringLiteral("QUlvo. %1 downlink requests not confirmed by the broker sent again")
                             .arg(again.size());
    QTRY_VERIFY_WITH_TIMEOUT(trace.hasLine(line), 10000);
    if (fault == QLatin1String("drop") || fault == QLatin1String("close channel")) {
        const QList<FakeAmqpFrame> frames = peer.frames();
        int selectAt = -1;
        int publishAt = -1;
        for (int i = from; i < frames.size(); ++i) {
            if (selectAt < 0 && frames.at(i).isMethod(85, 10))
                selectAt = i;
            if (publishAt < 0 && frames.at(i).isMethod(60, 40))
                publishAt = i;
        }
        QVERIFY(selectAt >= 0 && selectAt < publishAt);
    }

    // The copies are the same requests: no second record, the first ones still answer.
    QCOMPARE(session.dlMap().size(), 4);
    for (const QPointer<DLSend> &record : records) {
        QVERIFY(record);
        QCOMPARE(session.dlMap().value(DLSend::keyForTag(record->dl_tag())), record.data());
    }

    // A new request goes after them; one multiple ack settles everything.
    const int before = publishedPayloads(peer, from).size();
    QVERIFY(session.send(QByteArray(1, char(5)), 105));
    QTRY_COMPARE_WITH_TIMEOUT(publishedPayloads(peer, from).size(), before + 1, 10000);
    QCOMPARE(publishedPayloads(peer, from).last(), QStringLiteral("05"));
    peer.sendMethod(channel, 60, 80, confirmArguments(0, true));
    QTRY_COMPARE_WITH_TIMEOUT(session.unconfirmedRequests(), 0, 10000);
    QCOMPARE(session.unconfirmedBytes(), 0);
    QCOMPARE(dropped.count(), 0);
}

void tst_QUlvo::unconfirmedDownlinksAreBounded()
{
    FakeAmqpPeer peer;
    peer.autoChannelOpenOk = true;
    QVERIFY(peer.listen());
    auto session = std::make_unique<QUlvo>(peer.url(), QStringLiteral("key"), nullptr, false, false);
    QCOMPARE(session->unconfirmedLimit(), qint64(16 * 1024 * 1024));
    QSignalSpy dropped(session.get(), &QUlvo::requestsDropped);
    QVERIFY(session->connect(true, 10000));
    FakeAmqpFrame select;
    QVERIFY(peer.waitForMethod(85, 10, &select));

    // Room for two requests of this size, not for three.
    QVERIFY(session->send(QByteArray(100, 'a'), 1));
    session->setUnconfirmedLimit(2 * session->unconfirmedBytes());
    QVERIFY(session->send(QByteArray(100, 'b'), 2));
    QVERIFY(!session->send(QByteArray(100, 'c'), 3));
    QCOMPARE(session->unconfirmedRequests(), 2);
    // A confirm makes room again.
    peer.sendMethod(select.channel, 60, 80, confirmArguments(1, false));
    QTRY_COMPARE_WITH_TIMEOUT(session->unconfirmedRequests(), 1, 10000);
    QVERIFY(session->send(QByteArray(100, 'd'), 4));

    // Lost with the connection and not sent again before the session closes: counted as
    // meter bytes that could not be sent, the request not confirmed before the loss too.
    QTRY_COMPARE_WITH_TIMEOUT(publishedPayloads(peer).size(), 3, 10000);
    QSignalSpy disconnected(&session->amqpClient(), &QAmqpClient::disconnected);
    peer.closeClient();
    QVERIFY(disconnected.wait(30000));
    session.reset();
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.at(0).at(0).toInt(), 2);
    QCOMPARE(dropped.at(0).at(1).toLongLong(), qint64(200));
}

std::unique_ptr<QUlvo> tst_QUlvo::openSession(const QString &apiKey, const QString &filter,
                                              bool secondary, const QString &url)
{
    auto session = std::make_unique<QUlvo>(url, apiKey, nullptr, false, secondary);
    if (!session->connect(true, 10000))
        return nullptr;
    const int from = standIn.lineCount();
    const QString name = session->createULqueue(filter, 1000, 60);
    if (name.isEmpty())
        return nullptr;
    // In place of the controller's plain one-second sleep: wait until the queue is there.
    if (standIn.waitForLine(standInPrefix + QStringLiteral("queue ") + name + QLatin1Char(' '),
                            from)
        < 0)
        return nullptr;
    if (!session->connectULqueue(name, true, 10000))
        return nullptr;
    return session;
}

bool tst_QUlvo::publish(const QString &apiKey, const QString &type, const QString &modem,
                        const QByteArray &body)
{
    // The stand-in's routing keys of modem traffic: modem.<api key>.<msg_type>.<modem>.
    return standIn.command(QStringLiteral("publish modem.%1.%2.%3 %4")
                               .arg(apiKey, type, modem, QString::fromUtf8(body)));
}

bool tst_QUlvo::deleteQueue(const QString &name)
{
    QAmqpClient client;
    client.setVirtualHost(QStringLiteral("/api"));
    QSignalSpy connected(&client, &QAmqpClient::connected);
    client.connectToHost(BrokerTest::url());
    client.setVirtualHost(QStringLiteral("/api"));
    if (!connected.wait(10000))
        return false;
    QAmqpQueue *queue = client.createQueue(name);
    QSignalSpy declared(queue, &QAmqpQueue::declared);
    queue->declare(QAmqpQueue::Passive, QAmqpTable());
    if (!declared.wait(10000))
        return false;
    QSignalSpy removed(queue, &QAmqpQueue::removed);
    // Forced, as an operator or the API would: whether or not it is in use.
    queue->remove(QAmqpQueue::roForce);
    const bool ok = removed.wait(10000);
    client.disconnectFromHost();
    return ok;
}

void tst_QUlvo::defaultTimings()
{
    QUlvo session(BrokerTest::url(), QStringLiteral("key"), nullptr, false, false);
    QCOMPARE(session.dlCheckInterval(), 60000);
    QCOMPARE(session.dlSentLimit(), 30000);
    QCOMPARE(session.dlInactivityLimit(), 300000);
    QCOMPARE(session.disconnectGracePeriod(), 5000);
    QCOMPARE(session.queueCreationWait(), 1000);
    QCOMPARE(session.queueRetryDelay(), 1000);
    QCOMPARE(session.queueRetryMaxDelay(), 30000);
    QCOMPARE(session.queueCheckInterval(), 30000);
    QVERIFY(!session.isConnected());
    QVERIFY(!session.isQueueDeclared());
    QVERIFY(!session.is_disconnected_manually());
}

void tst_QUlvo::dlsendParsesReports_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<int>("bsId");
    QTest::addColumn<int>("snr");
    QTest::addColumn<int>("noise");
    QTest::addColumn<QString>("phy");

    QTest::newRow("dl_queued")
        << QByteArray(R"({"msg_type":"dl_queued","modem_id":5,"status_id":"TAG","dl_phy":"p1","bs_id":3})")
        << int(DLSend::Queued) << "queued" << 0 << 0 << 0 << "p1";
    QTest::newRow("dl_inprocess")
        << QByteArray(R"({"msg_type":"dl_inprocess","modem_id":5,"status_id":"TAG","dl_phy":"p2"})")
        << int(DLSend::InProcess) << "inprocess" << 0 << 0 << 0 << "p2";
    QTest::newRow("dl_success reads radio figures")
        << QByteArray(R"({"msg_type":"dl_success","modem_id":5,"status_id":"TAG","bs_id":11,"snr":-3,"noise":-97,"phy":"p3","dl_phy":"x"})")
        << int(DLSend::Delivered) << "delivered" << 11 << -3 << -97 << "p3";
    QTest::newRow("dl_fault reads station and dl_phy")
        << QByteArray(R"({"msg_type":"dl_fault","modem_id":5,"status_id":"TAG","bs_id":12,"phy":"no","dl_phy":"p4"})")
        << int(DLSend::Failed) << "lost" << 12 << 0 << 0 << "p4";
    QTest::newRow("other modem is ignored")
        << QByteArray(R"({"msg_type":"dl_success","modem_id":6,"status_id":"TAG","bs_id":11})")
        << int(DLSend::Sent) << "" << 0 << 0 << 0 << "";
    QTest::newRow("other tag is ignored")
        << QByteArray(R"({"msg_type":"dl_success","modem_id":5,"status_id":"OTHER","bs_id":11})")
        << int(DLSend::Sent) << "" << 0 << 0 << 0 << "";
    QTest::newRow("unknown report type changes nothing")
        << QByteArray(R"({"msg_type":"dl_whatever","modem_id":5,"status_id":"TAG","bs_id":11})")
        << int(DLSend::Sent) << "" << 0 << 0 << 0 << "";
    QTest::newRow("missing numbers read as 0")
        << QByteArray(R"({"msg_type":"dl_success","modem_id":5,"status_id":"TAG","snr":1.5})")
        << int(DLSend::Delivered) << "delivered" << 0 << 0 << 0 << "";
}

void tst_QUlvo::dlsendParsesReports()
{
    QFETCH(QByteArray, report);
    QFETCH(int, status);
    QFETCH(QString, signal);

    DLSend dl(QByteArray("\x01", 1), 5, false, nullptr);
    dl.updateDLTag(QStringLiteral("TAG"));
    QSignalSpy queued(&dl, &DLSend::queued);
    QSignalSpy inprocess(&dl, &DLSend::inprocess);
    QSignalSpy delivered(&dl, &DLSend::delivered);
    QSignalSpy lost(&dl, &DLSend::lost);

    dl.parseStatusUL(QJsonDocument::fromJson(report).object());

    QCOMPARE(int(dl.status()), status);
    QCOMPARE(queued.count(), signal == QLatin1String("queued") ? 1 : 0);
    QCOMPARE(inprocess.count(), signal == QLatin1String("inprocess") ? 1 : 0);
    QCOMPARE(delivered.count(), signal == QLatin1String("delivered") ? 1 : 0);
    QCOMPARE(lost.count(), signal == QLatin1String("lost") ? 1 : 0);
    for (QSignalSpy *spy : {&queued, &inprocess, &delivered, &lost}) {
        if (spy->count() == 1)
            QCOMPARE(spy->at(0).at(0).value<quint32>(), quint32(5));
    }
    QTEST(dl.bs_id(), "bsId");
    QTEST(dl.snr(), "snr");
    QTEST(dl.noise(), "noise");
    QTEST(dl.phy(), "phy");
}

void tst_QUlvo::dlsendReportsSetStateWhateverTheCurrentOne()
{
    DLSend dl(QByteArray("\xAB", 1), 3000000000u, false, nullptr);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                .match(dl.dl_tag())
                .hasMatch());
    QCOMPARE(dl.priority(), DLSend::NormalPriority);
    QVERIFY(!dl.isFinished());

    QJsonObject report{{"modem_id", 3000000000.0}, {"status_id", dl.dl_tag()}};
    report.insert(QStringLiteral("msg_type"), QStringLiteral("dl_success"));
    dl.parseStatusUL(report);
    QCOMPARE(dl.status(), DLSend::Delivered);
    QVERIFY(dl.isFinished());

    // A late report sets the state it names, even after delivery.
    report.insert(QStringLiteral("msg_type"), QStringLiteral("dl_queued"));
    dl.parseStatusUL(report);
    QCOMPARE(dl.status(), DLSend::Queued);
    QVERIFY(!dl.isFinished());
}

void tst_QUlvo::dlsendErrorFails()
{
    DLSend dl(QByteArray("\x01", 1), 9, false, nullptr);
    QSignalSpy lost(&dl, &DLSend::lost);
    dl.parseError(QJsonObject());
    QCOMPARE(dl.status(), DLSend::Failed);
    QVERIFY(dl.isFinished());
    QCOMPARE(lost.count(), 1);
    QCOMPARE(lost.at(0).at(0).value<quint32>(), quint32(9));
}

namespace {

// Tags that differ only in case or braces are different tags.
const QStringList tagForms{QString(),
                           QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"),
                           QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                           QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                           QStringLiteral("secondary-d9cb-469f-a165-70867728950e"),
                           QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950f"),
                           QStringLiteral("TAG"),
                           QStringLiteral("")};

} // namespace

void tst_QUlvo::dlsendTagForms_data()
{
    QTest::addColumn<int>("form");
    QTest::newRow("made by the record") << 0;
    QTest::newRow("bare uuid") << 1;
    QTest::newRow("upper case") << 2;
    QTest::newRow("braces") << 3;
    QTest::newRow("secondary") << 4;
    QTest::newRow("last digit differs") << 5;
    QTest::newRow("plain text") << 6;
    QTest::newRow("empty") << 7;
}

void tst_QUlvo::dlsendTagForms()
{
    QFETCH(int, form);
    DLSend dl(QByteArray("\x01", 1), 9, false, nullptr);
    if (form > 0)
        dl.updateDLTag(tagForms.at(form));
    const QString tag = dl.dl_tag();
    if (form > 0)
        QCOMPARE(tag, tagForms.at(form));
    QCOMPARE(DLSend::keyForTag(tag), dl.tagKey());
    QVERIFY(dl.hasTag(tag));

    // Every other text is another tag: another key, and its reports do not match.
    for (int other = 1; other < tagForms.size(); ++other) {
        const QString &text = tagForms.at(other);
        if (text == tag)
            continue;
        QVERIFY2(DLSend::keyForTag(text) != dl.tagKey(), qPrintable(text));
        QVERIFY2(!dl.hasTag(text), qPrintable(text));
        dl.parseStatusUL(QJsonObject{{"msg_type", "dl_queued"}, {"modem_id", 9}, {"status_id", text}});
        QCOMPARE(dl.status(), DLSend::Sent);
    }
    dl.parseStatusUL(QJsonObject{{"msg_type", "dl_queued"}, {"modem_id", 9}, {"status_id", tag}});
    QCOMPARE(dl.status(), DLSend::Queued);
}

void tst_QUlvo::dlsendKeepsOnlyWhatItNeeds()
{
    // A few bytes of a large read buffer, as a socket's readAll() hands them over.
    QByteArray buffer;
    buffer.reserve(32768);
    buffer.append("\x01\x02\x03", 3);
    DLSend dl(buffer, 9, false, nullptr);
    dl.updateDLTag(QStringLiteral("TAG"));
    QCOMPARE(dl.payload(), QByteArray("\x01\x02\x03", 3));
    QVERIFY2(dl.payload().capacity() < 64, qPrintable(QString::number(dl.payload().capacity())));

    dl.parseStatusUL(QJsonDocument::fromJson(R"({"msg_type":"dl_queued","modem_id":9,"status_id":"TAG"})").object());
    QCOMPARE(dl.payload().size(), 3);
    // Finished: the reports need the modem and the tag, not the bytes.
    dl.parseStatusUL(QJsonDocument::fromJson(R"({"msg_type":"dl_success","modem_id":9,"status_id":"TAG"})").object());
    QVERIFY(dl.payload().isEmpty());
    QCOMPARE(dl.modem_id(), 9u);
    QCOMPARE(dl.dl_tag(), QStringLiteral("TAG"));
    // A late report still finds it.
    dl.parseStatusUL(QJsonDocument::fromJson(R"({"msg_type":"dl_queued","modem_id":-4294967287,"status_id":"TAG"})").object());
    QCOMPARE(dl.status(), DLSend::Delivered);
    dl.parseStatusUL(QJsonDocument::fromJson(R"({"msg_type":"dl_queued","modem_id":9,"status_id":"TAG"})").object());
    QCOMPARE(dl.status(), DLSend::Queued);

    DLSend failed(QByteArray("\x04", 1), 4294967295u, false, nullptr);
    failed.updateDLTag(QStringLiteral("T2"));
    // The report names the modem in the API's signed form.
    failed.parseStatusUL(QJsonDocument::fromJson(R"({"msg_type":"dl_fault","modem_id":-1,"status_id":"T2"})").object());
    QCOMPARE(failed.status(), DLSend::Failed);
    QVERIFY(failed.payload().isEmpty());
}

void tst_QUlvo::sessionComesUp_data()
{
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("vhostPath");
    QTest::addColumn<QString>("expectedBind");

    const QString key = uniqueApiKey(QStringLiteral("up"));
    QTest::newRow("per-meter") << key << "4242"
                               << ""
                               << "#.4242";
    QTest::newRow("single queue binds every modem") << key << ""
                                                    << ""
                                                    << "#";
    QTest::newRow("two keys joined by a comma")
        << key + QStringLiteral(",second") << "17"
        << ""
        << "#.17";
    QTest::newRow("path of the URL is ignored") << key << "18"
                                                << "elsewhere"
                                                << "#.18";
}

void tst_QUlvo::sessionComesUp()
{
    QFETCH(QString, apiKey);
    QFETCH(QString, filter);
    QFETCH(QString, vhostPath);
    QFETCH(QString, expectedBind);

    TraceRecorder log;
    QUlvo session(BrokerTest::url(vhostPath), apiKey, nullptr, false, false);
    QSignalSpy connected(&session, &QUlvo::connected);
    QVERIFY(session.connect(true, 10000));
    QVERIFY(session.isConnected());
    QCOMPARE(connected.count(), 1);
    QCOMPARE(log.count(QStringLiteral("QUlvo. client amqp connected")), 1);

    const int from = standIn.lineCount();
    const QString name = session.createULqueue(filter, 1000, 60);
    const QString firstKey = apiKey.section(QLatin1Char(','), 0, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^guest\\.%1\\.[0-9a-f]{12}$").arg(firstKey))
                 .match(name)
                 .hasMatch(),
             qPrintable(name));

    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("queue ") + name, from) >= 0);
    const QString expected = QStringLiteral(R"(cmd.in.hostware {"api_key":"%1","bind":"%2","expires":60,"max_length":1000,"msg_type":"create_queue","name":"%3"})")
                                 .arg(apiKey, expectedBind, queueSuffix(name));
    QCOMPARE(standIn.requests(from), QStringList{expected});

    QSignalSpy declared(&session, &QUlvo::queueDeclared);
    QVERIFY(session.connectULqueue(name, true, 10000));
    QVERIFY(session.isQueueDeclared());
    QCOMPARE(declared.count(), 1);

    // Consuming: an uplink for the modem comes through.
    QSignalSpy received(&session, &QUlvo::receive);
    const QString modem = filter.isEmpty() ? QStringLiteral("99") : filter;
    const QByteArray body = R"({"msg_type":"ul_app","modem_id":)" + modem.toUtf8()
        + R"(,"payload":"C0FFEE"})";
    QVERIFY(publish(firstKey, QStringLiteral("ul_app"), modem, body));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(takeUplink(received).payload, QByteArray::fromHex("c0ffee"));
    QCOMPARE(takeUplink(received).modem_id, modem.toUInt());
}

void tst_QUlvo::nothingGoesOutWithoutConnection()
{
    const int from = standIn.lineCount();
    QUlvo session(QStringLiteral("amqp://guest:guest@127.0.0.1:1/"), QStringLiteral("k"), nullptr,
                  false, false);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(session.connect(false, 10000));
    QVERIFY(timer.elapsed() < 1000);
    QVERIFY(!session.isConnected());
    QCOMPARE(session.createULqueue(QStringLiteral("1"), 1000, 60), QString());
    QVERIFY(!session.connectULqueue(QStringLiteral("guest.k.000000000000"), true, 100));
    QCOMPARE(session.send(QByteArray("\x01", 1), 1), nullptr);
    QVERIFY(session.dlMap().isEmpty());
    QVERIFY(!session.connect(true, 200));

    session.disconnect_from_host();
    QVERIFY(session.is_disconnected_manually());
    QVERIFY(standIn.requests(from).isEmpty());
}

void tst_QUlvo::downlinkGoesOutAsExactJson_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<quint32>("modem");
    QTest::addColumn<int>("sessionPriority");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QString>("expectedPayload");
    QTest::addColumn<QString>("expectedModem");
    QTest::addColumn<int>("expectedPriority");

    QTest::newRow("two bytes, default priority")
        << QByteArray("\x0a\xff", 2) << 4243u << -1 << -1 << "0AFF"
        << "4243" << 2;
    QTest::newRow("session priority applies to -1")
        << QByteArray("\x00\x10\xab", 3) << 4244u << 3 << -1 << "0010AB"
        << "4244" << 3;
    QTest::newRow("explicit priority wins")
        << QByteArray("\x7f", 1) << 4245u << 3 << 1 << "7F"
        << "4245" << 1;
    // The API reads modem ids as signed 32-bit numbers.
    QTest::newRow("modem id 2147483647 as it is")
        << QByteArray("\x05", 1) << 2147483647u << -1 << -1 << "05"
        << "2147483647" << 2;
    QTest::newRow("modem id 2147483648 written negative")
        << QByteArray("\x06", 1) << 2147483648u << -1 << -1 << "06"
        << "-2147483648" << 2;
    QTest::newRow("modem id above 2147483647 written negative")
        << QByteArray("\x01\x02", 2) << 3000000000u << -1 << -1 << "0102"
        << "-1294967296" << 2;
    QTest::newRow("modem id 4294967295 written -1")
        << QByteArray("\x07", 1) << 4294967295u << -1 << -1 << "07"
        << "-1" << 2;
}

void tst_QUlvo::downlinkGoesOutAsExactJson()
{
    QFETCH(QByteArray, payload);
    QFETCH(quint32, modem);
    QFETCH(int, sessionPriority);
    QFETCH(int, priority);

    const QString apiKey = uniqueApiKey(QStringLiteral("dl"));
    auto session = openSession(apiKey, QString::number(modem));
    QVERIFY(session);
    if (sessionPriority != -1)
        session->setDLPriority(DLSend::DLPriority(sessionPriority));
    QSignalSpy received(session.get(), &QUlvo::receive);

    const int from = standIn.lineCount();
    DLSend *dl = session->send(payload, modem, DLSend::DLPriority(priority));
    QVERIFY(dl);
    QCOMPARE(dl->status(), DLSend::Sent);
    QCOMPARE(session->dlMap().value(DLSend::keyForTag(dl->dl_tag())), dl);
    QStringList order;
    connect(dl, &DLSend::queued, this, [&order] { order << QStringLiteral("queued"); });
    connect(dl, &DLSend::inprocess, this, [&order] { order << QStringLiteral("inprocess"); });
    connect(dl, &DLSend::delivered, this, [&order] { order << QStringLiteral("delivered"); });

    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("request"), from) >= 0);
    QFETCH(QString, expectedPayload);
    QFETCH(QString, expectedModem);
    QFETCH(int, expectedPriority);
    const QString expected = QStringLiteral(R"(cmd.in.hostware {"api_key":"%1","modem_id":%2,"msg_type":"dl","payload":"%3","priority":%4,"status_id":"%5"})")
                                 .arg(apiKey, expectedModem, expectedPayload)
                                 .arg(expectedPriority)
                                 .arg(dl->dl_tag());
    QCOMPARE(standIn.requests(from), QStringList{expected});

    QTRY_COMPARE_WITH_TIMEOUT(dl->status(), DLSend::Delivered, 10000);
    QCOMPARE(order, (QStringList{"queued", "inprocess", "delivered"}));
    QCOMPARE(dl->bs_id(), 7);
    QCOMPARE(dl->snr(), 12);
    QCOMPARE(dl->noise(), -101);
    QCOMPARE(dl->phy(), QStringLiteral("standin-ul"));
    QCOMPARE(int(dl->priority()), expectedPriority);

    // The simulated meter echoes the downlink.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(takeUplink(received).payload, payload);
    QCOMPARE(takeUplink(received).modem_id, modem);
}

void tst_QUlvo::failedDownlinks_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("errorSignal");
    QTest::newRow("dl_fault report") << "dl_fault" << false;
    QTest::newRow("error naming the tag") << "error" << true;
}

void tst_QUlvo::failedDownlinks()
{
    QFETCH(QString, fault);
    QFETCH(bool, errorSignal);

    auto session = openSession(uniqueApiKey(QStringLiteral("fail")), QStringLiteral("5150"));
    QVERIFY(session);
    QVERIFY(standIn.command(QStringLiteral("fault ") + fault));
    QSignalSpy errors(session.get(), &QUlvo::error);
    TraceRecorder log;

    DLSend *dl = session->send(QByteArray("\x10\x20", 2), 5150);
    QVERIFY(dl);
    QSignalSpy lost(dl, &DLSend::lost);
    QVERIFY(lost.wait(10000));
    QCOMPARE(lost.count(), 1);
    QCOMPARE(lost.at(0).at(0).value<quint32>(), quint32(5150));
    QCOMPARE(dl->status(), DLSend::Failed);
    QVERIFY(dl->isFinished());
    if (errorSignal) {
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("downlink %1 refused by the network stand-in").arg(dl->dl_tag()));
    } else {
        QCOMPARE(dl->bs_id(), 7);
        QCOMPARE(dl->phy(), QStringLiteral("standin-dl"));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(log.count(QStringLiteral(
                               "QUlvo. downlink failed (dl_fault). meter: 5150 status_id: \"%1\" bs_id: 7")
                               .arg(dl->dl_tag())),
                 1);
    }
}

void tst_QUlvo::sweepDropsSilentDownlink()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("sweep")), QStringLiteral("6001"));
    QVERIFY(session);
    QVERIFY(standIn.command(QStringLiteral("fault silent")));
    session->setDLCheckInterval(100);
    session->setDLSentLimit(500);
    TraceRecorder log;

    QElapsedTimer timer;
    timer.start();
    DLSend *dl = session->send(QByteArray("\x42", 1), 6001);
    QVERIFY(dl);
    const QString tag = dl->dl_tag();
    QSignalSpy lost(dl, &DLSend::lost);
    QVERIFY(lost.wait(10000));
    QVERIFY(timer.elapsed() >= 500);
    QCOMPARE(lost.count(), 1);
    QCOMPARE(dl->status(), DLSend::TimedOut);
    QVERIFY(!session->dlMap().contains(DLSend::keyForTag(tag)));
    QVERIFY2(log.hasLineStarting(
                 QStringLiteral("QUlvo. downlink timed out. meter: 6001 status_id: \"%1\" last status: 0 silent for ")
                     .arg(tag)),
             qPrintable(log.lines().join(QLatin1Char('\n'))));

    // Dropped records are freed, not kept for the life of the session.
    QPointer<DLSend> record(dl);
    QTRY_VERIFY_WITH_TIMEOUT(record.isNull(), 5000);
}

void tst_QUlvo::sweepKeepsAnsweredDownlinkUntilInactivityLimit()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("sweep")), QStringLiteral("6002"));
    QVERIFY(session);
    session->setDLCheckInterval(100);
    session->setDLSentLimit(300);
    session->setDLInactivityLimit(2000);

    DLSend *dl = session->send(QByteArray("\x43", 1), 6002);
    QVERIFY(dl);
    QSignalSpy delivered(dl, &DLSend::delivered);
    QSignalSpy lost(dl, &DLSend::lost);
    QVERIFY(delivered.wait(10000));
    QElapsedTimer sinceReport;
    sinceReport.start();

    // Answered records outlive the short limit of silent ones, then go as well.
    QVERIFY(lost.wait(10000));
    QVERIFY2(sinceReport.elapsed() >= 1990, qPrintable(QString::number(sinceReport.elapsed())));
    QCOMPARE(dl->status(), DLSend::TimedOut);
    QVERIFY(session->dlMap().isEmpty());
}

void tst_QUlvo::timedOutDownlinkLinesAreRateLimited()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("quiet")), QStringLiteral("6003"));
    QVERIFY(session);
    QVERIFY(standIn.command(QStringLiteral("fault silent")));
    TraceRecorder log;

    // An API that falls silent must not turn every downlink into a line of its own.
    const int downlinks = 20;
    QList<QPointer<DLSend>> records;
    for (int i = 0; i < downlinks; ++i) {
        records.append(session->send(QByteArray(1, char(i)), 6003));
        QVERIFY(records.last());
    }
    session->setDLSentLimit(100);
    session->setDLCheckInterval(200);
    QTRY_VERIFY_WITH_TIMEOUT(session->dlMap().isEmpty(), 10000);
    const int shown = log.count(QStringLiteral("QUlvo. downlink timed out. meter: 6003 status_id: "));
    QTRY_VERIFY_WITH_TIMEOUT(
        log.hasLine(QStringLiteral("QUlvo. %1 more downlinks failed or timed out, lines held back")
                        .arg(downlinks - shown)),
        5000);
    QCOMPARE(shown, 5);
}

void tst_QUlvo::sweepDropsManyRecordsInSlices()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("slices")), QStringLiteral("6004"));
    QVERIFY(session);
    QVERIFY(standIn.command(QStringLiteral("fault silent")));

    // Many records falling due at one sweep must not hold up everything else: the
    // sweep leaves room for other events between its slices, oldest records first.
    const int downlinks = 400;
    QList<QPointer<DLSend>> records;
    for (int i = 0; i < downlinks; ++i) {
        records.append(session->send(QByteArray(1, char(i)), 6004));
        QVERIFY(records.last());
    }
    QTimer ticker;
    ticker.setInterval(0);
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    QList<QPair<qint64, QString>> lostOrder; // silent since, tag
    QList<int> ticksAtLoss;
    for (const QPointer<DLSend> &record : qAsConst(records)) {
        DLSend *dl = record.data();
        QObject::connect(dl, &DLSend::lost, [&, dl] {
            lostOrder.append({dl->lastActivity(), dl->dl_tag()});
            ticksAtLoss.append(ticks);
        });
    }
    ticker.start();
    session->setDLSweepSliceTime(0);
    session->setDLSentLimit(100);
    session->setDLCheckInterval(200);
    QTRY_VERIFY_WITH_TIMEOUT(session->dlMap().isEmpty(), 15000);

    QCOMPARE(lostOrder.size(), downlinks);
    QVERIFY(std::is_sorted(lostOrder.cbegin(), lostOrder.cend()));
    const int slices = int(std::unique(ticksAtLoss.begin(), ticksAtLoss.end()) - ticksAtLoss.begin());
    QVERIFY2(slices >= downlinks / 64, qPrintable(QString::number(slices)));
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(records.cbegin(), records.cend(),
                                         [](const QPointer<DLSend> &record) { return record.isNull(); }),
                             5000);
}

void tst_QUlvo::lostReceiverMayClearTheRecords()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("clear")), QStringLiteral("6005"));
    QVERIFY(session);
    QVERIFY(standIn.command(QStringLiteral("fault silent")));

    // The sweep goes on after a lost() whose receiver deleted every record.
    QList<QPointer<DLSend>> records;
    for (int i = 0; i < 3; ++i) {
        records.append(session->send(QByteArray(1, char(i)), 6005));
        QVERIFY(records.last());
    }
    for (const QPointer<DLSend> &record : qAsConst(records))
        QObject::connect(record.data(), &DLSend::lost, session.get(), &QUlvo::clear_dl_map);
    session->setDLSentLimit(100);
    session->setDLCheckInterval(100);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(records.cbegin(), records.cend(),
                                         [](const QPointer<DLSend> &record) { return record.isNull(); }),
                             10000);
    QVERIFY(session->dlMap().isEmpty());
    QVERIFY(session->send(QByteArray("\x07", 1), 6005));
}

void tst_QUlvo::secondaryModeRoutesByInstance()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("sec"));
    auto session = openSession(apiKey, QStringLiteral("7001"), true);
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);

    int from = standIn.lineCount();
    DLSend *first = session->send(QByteArray("\x01", 1), 7001);
    QVERIFY(first);
    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("request"), from) >= 0);
    const QString request = standIn.requests(from).value(0);
    QVERIFY2(request.startsWith(QStringLiteral("cmd.in.hostware_secondary {")), qPrintable(request));
    const QString sentTag = QJsonDocument::fromJson(request.section(QLatin1Char(' '), 1).toUtf8())
                                .object()
                                .value(QLatin1String("status_id"))
                                .toString();
    QCOMPARE(sentTag.size(), 36);
    QCOMPARE(first->dl_tag(), QStringLiteral("secondary") + sentTag.mid(8));

    // The reports carry the tag as sent, which no longer matches the record.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(first->status(), DLSend::Sent);

    // A report naming a server instance routes the modem's next downlinks to it.
    QVERIFY(publish(apiKey, QStringLiteral("dl_queued"), QStringLiteral("7001"),
                    R"({"msg_type":"dl_queued","modem_id":7001,"status_id":"x","instance_id":5})"));
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("7001"),
                    R"({"msg_type":"ul_app","modem_id":7001,"payload":"02"})"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);

    from = standIn.lineCount();
    QVERIFY(session->send(QByteArray("\x03", 1), 7001));
    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("request"), from) >= 0);
    QVERIFY(standIn.requests(from).value(0).startsWith(QStringLiteral("cmd.in.instance.5 {")));

    // Dropping the modem's downlinks forgets its instance.
    session->setDLCheckInterval(100);
    session->setDLSentLimit(100);
    QTRY_VERIFY_WITH_TIMEOUT(session->dlMap().isEmpty(), 10000);
    from = standIn.lineCount();
    QVERIFY(session->send(QByteArray("\x04", 1), 7001));
    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("request"), from) >= 0);
    QVERIFY(standIn.requests(from).value(0).startsWith(QStringLiteral("cmd.in.hostware_secondary {")));
}

void tst_QUlvo::uplinkReadingRules_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<quint32>("modemId");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("stationId");
    QTest::addColumn<double>("snr");
    QTest::addColumn<int>("iterator");
    QTest::addColumn<int>("lastDlBs");
    QTest::addColumn<QString>("dlMode");

    QTest::newRow("complete uplink")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"0102A0","station_id":9,"snr":-4,"iterator":33,"time_detected":1700000000,"time_saved":1700000001,"phy":"ph","dl_phy":"dph","hw_type":"hw","protocol":"pr","last_dl_bs":21,"last_success_dl_ts":1700000002,"dl_mode":"dm"})")
        << 8001u << QByteArray::fromHex("0102a0") << 9 << -4.0 << 33 << 21 << "dm";
    QTest::newRow("missing last_dl_bs reads station_id")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"01","station_id":9})")
        << 8001u << QByteArray::fromHex("01") << 9 << 0.0 << 0 << 9 << "";
    QTest::newRow("last_dl_bs 0 reads station_id")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"01","station_id":9,"last_dl_bs":0,"dl_mode":""})")
        << 8001u << QByteArray::fromHex("01") << 9 << 0.0 << 0 << 9 << "";
    QTest::newRow("separators in the hex payload are skipped")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"0a ff:10-2B"})")
        << 8001u << QByteArray::fromHex("0aff102b") << 0 << 0.0 << 0 << 0 << "";
    QTest::newRow("any case in the hex payload")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"aBcD"})")
        << 8001u << QByteArray::fromHex("abcd") << 0 << 0.0 << 0 << 0 << "";
    QTest::newRow("modem id above 2147483647 keeps its value")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":3000000000,"payload":"01"})")
        << 3000000000u << QByteArray::fromHex("01") << 0 << 0.0 << 0 << 0 << "";
    QTest::newRow("negative modem id is its unsigned twin")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":-5,"payload":"01"})")
        << 4294967291u << QByteArray::fromHex("01") << 0 << 0.0 << 0 << 0 << "";
    QTest::newRow("other numbers as text read 0")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"01","station_id":"9","snr":"3"})")
        << 8001u << QByteArray::fromHex("01") << 0 << 0.0 << 0 << 0 << "";
    QTest::newRow("fractions and numbers beyond 32 bits read 0")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"01","snr":2.5,"iterator":1.5,"station_id":3000000000})")
        << 8001u << QByteArray::fromHex("01") << 0 << 0.0 << 0 << 0 << "";
    QTest::newRow("empty payload text")
        << QByteArray(R"({"msg_type":"ul_app","modem_id":8001,"payload":"","dl_mode":7})")
        << 8001u << QByteArray() << 0 << 0.0 << 0 << 0 << "";
}

void tst_QUlvo::uplinkReadingRules()
{
    QFETCH(QByteArray, body);

    const QString apiKey = uniqueApiKey(QStringLiteral("ul"));
    auto session = openSession(apiKey, QStringLiteral("8001"));
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("8001"), body));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);

    const ULReceived ul = takeUplink(received);
    QTEST(ul.modem_id, "modemId");
    QTEST(ul.payload, "payload");
    QTEST(ul.station_id, "stationId");
    QTEST(ul.snr, "snr");
    QTEST(ul.iterator, "iterator");
    QTEST(ul.last_dl_bs, "lastDlBs");
    QTEST(ul.dl_mode, "dlMode");

    if (QByteArray(QTest::currentDataTag()) == "complete uplink") {
        QCOMPARE(ul.time_detected, QDateTime::fromSecsSinceEpoch(1700000000));
        QCOMPARE(ul.time_saved, QDateTime::fromSecsSinceEpoch(1700000001));
        QCOMPARE(ul.last_success_dl_ts, QDateTime::fromSecsSinceEpoch(1700000002));
        QCOMPARE(ul.time_detected.timeSpec(), Qt::LocalTime);
        QCOMPARE(ul.phy, QStringLiteral("ph"));
        QCOMPARE(ul.dl_phy, QStringLiteral("dph"));
        QCOMPARE(ul.hw_type, QStringLiteral("hw"));
        QCOMPARE(ul.protocol, QStringLiteral("pr"));
    } else {
        QCOMPARE(ul.time_detected, QDateTime::fromSecsSinceEpoch(0));
        QVERIFY(ul.hw_type.isEmpty());
    }
}

void tst_QUlvo::uplinkModemIdForms_data()
{
    QTest::addColumn<QByteArray>("modemId");
    QTest::addColumn<QByteArray>("payload");
    // 0 means: dropped, with a line naming why.
    QTest::addColumn<quint32>("expected");
    QTest::addColumn<QString>("reason");

    QTest::newRow("42") << QByteArray("42") << QByteArray("\"01\"") << 42u << "";
    QTest::newRow("42.0 is 42") << QByteArray("42.0") << QByteArray("\"01\"") << 42u << "";
    QTest::newRow("-1 is 4294967295") << QByteArray("-1") << QByteArray("\"01\"") << 4294967295u << "";
    QTest::newRow("4294967295") << QByteArray("4294967295") << QByteArray("\"01\"") << 4294967295u << "";
    QTest::newRow("-2147483648 is 2147483648")
        << QByteArray("-2147483648") << QByteArray("\"01\"") << 2147483648u << "";
    const QString badId = QStringLiteral("modem_id is not a modem number");
    QTest::newRow("text") << QByteArray("\"42\"") << QByteArray("\"01\"") << 0u << badId;
    QTest::newRow("fraction") << QByteArray("42.5") << QByteArray("\"01\"") << 0u << badId;
    QTest::newRow("missing") << QByteArray() << QByteArray("\"01\"") << 0u << badId;
    QTest::newRow("null") << QByteArray("null") << QByteArray("\"01\"") << 0u << badId;
    QTest::newRow("4294967296") << QByteArray("4294967296") << QByteArray("\"01\"") << 0u << badId;
    QTest::newRow("-2147483649") << QByteArray("-2147483649") << QByteArray("\"01\"") << 0u << badId;
    const QString badPayload = QStringLiteral("payload is not hexadecimal text");
    QTest::newRow("payload a number") << QByteArray("42") << QByteArray("12") << 0u << badPayload;
    QTest::newRow("payload missing") << QByteArray("42") << QByteArray() << 0u << badPayload;
}

void tst_QUlvo::uplinkModemIdForms()
{
    QFETCH(QByteArray, modemId);
    QFETCH(QByteArray, payload);
    QFETCH(quint32, expected);
    QFETCH(QString, reason);

    const QString apiKey = uniqueApiKey(QStringLiteral("id"));
    // Every modem: the forms are for the session to read, not for the routing.
    auto session = openSession(apiKey, QString());
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);
    TraceRecorder log;

    QByteArray body = R"({"msg_type":"ul_app")";
    if (!modemId.isEmpty())
        body += R"(,"modem_id":)" + modemId;
    if (!payload.isEmpty())
        body += R"(,"payload":)" + payload;
    body += "}";
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("1"), body));
    // A good one after it: once it is there, the first one has been handled.
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("2"),
                    R"({"msg_type":"ul_app","modem_id":7,"payload":"ff"})"));
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty()
                                 && takeUplink(received, received.size() - 1).modem_id == 7,
                             10000);

    if (expected != 0) {
        QCOMPARE(received.size(), 2);
        QCOMPARE(takeUplink(received, 0).modem_id, expected);
        QCOMPARE(takeUplink(received, 0).payload, QByteArray("\x01", 1));
        QVERIFY(!log.contains(QStringLiteral("QUlvo. uplink dropped:")));
    } else {
        QCOMPARE(received.size(), 1);
        const QStringList lines = log.lines();
        const QStringList dropped = lines.filter(QStringLiteral("QUlvo. uplink dropped:"));
        QCOMPARE(dropped.size(), 1);
        QVERIFY2(dropped.first().startsWith(QStringLiteral("QUlvo. uplink dropped: %1 modem_id: ")
                                                .arg(reason)),
                 qPrintable(dropped.first()));
        QVERIFY2(dropped.first().contains(QStringLiteral(" modem_id: ") + QString::fromUtf8(modemId.isEmpty() ? QByteArray("missing") : modemId) + QStringLiteral(" queue: ")),
                 qPrintable(dropped.first()));
        QVERIFY2(dropped.first().endsWith(QStringLiteral("queue: \"%1\"").arg(session->queueName())),
                 qPrintable(dropped.first()));
    }
}

void tst_QUlvo::droppedUplinkLinesAreRateLimited()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("flood"));
    auto session = openSession(apiKey, QString());
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);
    TraceRecorder log;

    const int bad = 40;
    for (int i = 0; i < bad; ++i)
        QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("1"),
                        R"({"msg_type":"ul_app","modem_id":"x)" + QByteArray::number(i)
                            + R"(","payload":"01"})"));
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("2"),
                    R"({"msg_type":"ul_app","modem_id":7,"payload":"ff"})"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);

    // Every dropped uplink is accounted for: in a line of its own or in a count.
    int lineCount = 0;
    const QRegularExpression summary(QStringLiteral("^QUlvo\\. (\\d+) more uplinks dropped, lines held back$"));
    auto accounted = [&] {
        int shown = 0;
        int heldBack = 0;
        for (const QString &line : log.lines()) {
            if (line.startsWith(QLatin1String("QUlvo. uplink dropped:")))
                ++shown;
            const QRegularExpressionMatch match = summary.match(line);
            if (match.hasMatch())
                heldBack += match.captured(1).toInt();
        }
        lineCount = shown;
        return shown + heldBack == bad;
    };
    QTRY_VERIFY_WITH_TIMEOUT(accounted(), 5000);
    QVERIFY(lineCount < bad);
    qInfo("%d dropped uplinks: %d lines of their own, the rest in counts", bad, lineCount);
}

void tst_QUlvo::errorMessages_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::newRow("error wins over data")
        << QByteArray(R"({"msg_type":"error","error":"E1","data":"D1"})") << "E1";
    QTest::newRow("data without error")
        << QByteArray(R"({"msg_type":"error","data":"D2"})") << "D2";
    QTest::newRow("neither error nor data") << QByteArray(R"({"msg_type":"error"})") << "";
    QTest::newRow("error that is not text")
        << QByteArray(R"({"msg_type":"error","error":5,"data":"D3"})") << "";
}

void tst_QUlvo::errorMessages()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, text);

    const QString apiKey = uniqueApiKey(QStringLiteral("err"));
    auto session = openSession(apiKey, QStringLiteral("8002"));
    QVERIFY(session);
    QSignalSpy errors(session.get(), &QUlvo::error);
    QVERIFY(publish(apiKey, QStringLiteral("error"), QStringLiteral("8002"), body));
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
    QCOMPARE(errors.at(0).at(0).toString(), text);
}

void tst_QUlvo::unknownTypes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("no msg_type") << QByteArray(R"({"modem_id":8003,"payload":"01"})");
    QTest::newRow("another msg_type") << QByteArray(R"({"msg_type":"status","modem_id":8003})");
    QTest::newRow("msg_type not text") << QByteArray(R"({"msg_type":1})");
    QTest::newRow("a request of our own kind") << QByteArray(R"({"msg_type":"dl","modem_id":8003})");
}

void tst_QUlvo::unknownTypes()
{
    QFETCH(QByteArray, body);

    const QString apiKey = uniqueApiKey(QStringLiteral("unk"));
    auto session = openSession(apiKey, QStringLiteral("8003"));
    QVERIFY(session);
    QSignalSpy unknown(session.get(), &QUlvo::unknownTypeReceived);
    QSignalSpy received(session.get(), &QUlvo::receive);
    QVERIFY(publish(apiKey, QStringLiteral("other"), QStringLiteral("8003"), body));
    QTRY_COMPARE_WITH_TIMEOUT(unknown.count(), 1, 10000);
    QCOMPARE(unknown.at(0).at(0).toJsonObject(), QJsonDocument::fromJson(body).object());
    QCOMPARE(received.count(), 0);
}

void tst_QUlvo::duplicateRule()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("dup"));
    auto session = openSession(apiKey, QStringLiteral("8004"));
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);

    const QByteArray first = R"({"msg_type":"ul_app","modem_id":8004,"payload":"0001","iterator":)"
        + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + "}";
    const QByteArray second = R"({"msg_type":"ul_app","modem_id":8004,"payload":"0002"})";
    // Same body and key twice: handled twice. Same body under another key: dropped.
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("8004"), first));
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("8004"), first));
    QVERIFY(publish(apiKey, QStringLiteral("ul_app.copy"), QStringLiteral("8004"), first));
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("8004"), second));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 10000);
    QCOMPARE(takeUplink(received, 0).payload, QByteArray::fromHex("0001"));
    QCOMPARE(takeUplink(received, 1).payload, QByteArray::fromHex("0001"));
    QCOMPARE(takeUplink(received, 2).payload, QByteArray::fromHex("0002"));
}

void tst_QUlvo::duplicateUplinkFromStandIn()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("dup")), QStringLiteral("8005"));
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);
    QVERIFY(standIn.command(QStringLiteral("fault duplicate")));

    const QByteArray unique = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    QVERIFY(session->send(unique, 8005));
    QVERIFY(received.wait(10000));
    QVERIFY(standIn.command(QStringLiteral("fault none")));
    QVERIFY(session->send(QByteArray("after"), 8005));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);
    QCOMPARE(takeUplink(received, 0).payload, unique);
    QCOMPARE(takeUplink(received, 1).payload, QByteArray("after"));
}

void tst_QUlvo::invalidJsonIsAcknowledged()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("bad"));
    auto session = openSession(apiKey, QStringLiteral("8006"));
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);
    TraceRecorder log;

    // More than the ten prefetch slots: unacknowledged, they would block the uplink after them.
    const int garbage = 12;
    for (int i = 0; i < garbage; ++i)
        QVERIFY(publish(apiKey, QStringLiteral("garbage"), QStringLiteral("8006"),
                        "not json " + QByteArray::number(i)));
    QVERIFY(publish(apiKey, QStringLiteral("ul_app"), QStringLiteral("8006"),
                    R"({"msg_type":"ul_app","modem_id":8006,"payload":"AA"})"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 15000);
    QCOMPARE(log.count(QStringLiteral("JSON parse error:  \"")), garbage);

    // The stand-in's own non-JSON answers do not stop the echo either.
    QVERIFY(standIn.command(QStringLiteral("fault not_json")));
    QVERIFY(session->send(QByteArray("\xBB", 1), 8006));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);
    QCOMPARE(log.count(QStringLiteral("JSON parse error: ")), garbage + 1);
}

void tst_QUlvo::standInSendsUplinksOnItsOwn()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("own")), QStringLiteral("8007"));
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);
    QVERIFY(standIn.command(QStringLiteral("uplinks 8007 50 4")));
    QTRY_VERIFY_WITH_TIMEOUT(received.count() >= 3, 10000);
    QVERIFY(standIn.command(QStringLiteral("uplinks off")));
    for (const QList<QVariant> &signal : qAsConst(received)) {
        QCOMPARE(signal.at(0).value<ULReceived>().modem_id, 8007u);
        QCOMPARE(signal.at(0).value<ULReceived>().payload.size(), 4);
    }
}

// A queue bound to every modem gets the modems' traffic, not the session's own requests
// to the API (which would come back as messages of an unknown type).
void tst_QUlvo::uplinkQueueCarriesOnlyModemTraffic()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("only")), QString());
    QVERIFY(session);
    QSignalSpy received(session.get(), &QUlvo::receive);
    QSignalSpy unknown(session.get(), &QUlvo::unknownTypeReceived);
    const QByteArray payload("\x5a\x01", 2);
    DLSend *dl = session->send(payload, 9201);
    QVERIFY(dl);
    QTRY_COMPARE_WITH_TIMEOUT(dl->status(), DLSend::Delivered, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 10000);
    QCOMPARE(takeUplink(received).payload, payload);
    QCOMPARE(unknown.count(), 0);
}

void tst_QUlvo::fullUplinkQueue_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("dropped");
    // Six uplinks into a queue of three while nobody consumes, then a seventh.
    QTest::newRow("drop-head loses the oldest") << "drop-head" << QByteArray("\x04\x05\x06\x07") << 3;
    QTest::newRow("retry loses nothing") << "retry" << QByteArray("\x01\x02\x03\x04\x05\x06\x07") << 0;
}

void tst_QUlvo::fullUplinkQueue()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, expected);
    QFETCH(int, dropped);
    QVERIFY(standIn.command(QStringLiteral("overflow ") + mode));
    const auto droppedSoFar = [this] {
        const int from = standIn.lineCount();
        if (!standIn.command(QStringLiteral("dropped")))
            return -1;
        const int line = standIn.waitForLine(standInPrefix + QStringLiteral("dropped "), from);
        return line < 0 ? -1 : standIn.lines().at(line).section(QLatin1Char(' '), -1).toInt();
    };
    const int droppedBefore = droppedSoFar();
    QVERIFY(droppedBefore >= 0);

    // A modem of its own: a queue of an earlier run, still bound, would drop copies too.
    const QString modem = QString::number(QRandomGenerator::global()->bounded(100000, 2000000000));
    QUlvo session(BrokerTest::url(), uniqueApiKey(QStringLiteral("full")), nullptr, false, false);
    QVERIFY(session.connect(true, 10000));
    const int from = standIn.lineCount();
    const QString name = session.createULqueue(modem, 3, 60);
    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("queue ") + name + QLatin1Char(' '), from) >= 0);
    for (int i = 1; i <= 6; ++i)
        QVERIFY(standIn.command(QStringLiteral("uplink %1 0%2").arg(modem).arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(droppedSoFar() - droppedBefore, dropped, 10000);

    QSignalSpy received(&session, &QUlvo::receive);
    QVERIFY(session.connectULqueue(name, true, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), expected.size() - 1, 10000);
    QVERIFY(standIn.command(QStringLiteral("uplink %1 07").arg(modem)));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), expected.size(), 10000);
    QByteArray payloads;
    for (int i = 0; i < received.count(); ++i)
        payloads += takeUplink(received, i).payload;
    // Refused uplinks come back in their own time: only the set counts.
    std::sort(payloads.begin(), payloads.end());
    QCOMPARE(payloads, expected);
    QCOMPARE(droppedSoFar() - droppedBefore, dropped);
    session.disconnect_from_host();
    QVERIFY(deleteQueue(name));
}

void tst_QUlvo::sslConfigurationFromFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    auto restore = qScopeGuard([&previous] { QDir::setCurrent(previous); });

    // Nothing there: an empty configuration, no crash.
    QSslConfiguration empty = QUlvo::createSslConfiguration();
    QVERIFY(empty.caCertificates().isEmpty());
    QVERIFY(empty.localCertificate().isNull());
    QVERIFY(empty.privateKey().isNull());

    QVERIFY(QDir().mkpath(QStringLiteral("files/tls-gen/testca")));
    QVERIFY(QDir().mkpath(QStringLiteral("files/tls-gen/client")));
    auto run = [](const QStringList &arguments) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), arguments);
        return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
    };
    if (!run({QStringLiteral("version")}))
        QSKIP("openssl is not installed");
    QVERIFY(run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                 "/CN=testca", "-keyout", "files/tls-gen/testca/key.pem", "-out",
                 "files/tls-gen/testca/cacert.pem"}));
    QVERIFY(run({"genrsa", "-traditional", "-out", "files/tls-gen/client/key.pem", "2048"}));
    QVERIFY(run({"req", "-x509", "-new", "-key", "files/tls-gen/client/key.pem", "-days", "1",
                 "-subj", "/CN=client", "-out", "files/tls-gen/client/cert.pem"}));

    const QSslConfiguration configuration = QUlvo::createSslConfiguration();
    QCOMPARE(configuration.caCertificates().size(), 1);
    QCOMPARE(configuration.caCertificates().first().subjectInfo(QSslCertificate::CommonName),
             QStringList{"testca"});
    QCOMPARE(configuration.localCertificate().subjectInfo(QSslCertificate::CommonName),
             QStringList{"client"});
    QVERIFY(!configuration.privateKey().isNull());
    QCOMPARE(configuration.privateKey().algorithm(), QSsl::Rsa);
    QCOMPARE(configuration.protocol(), QSsl::TlsV1_1);
}

void tst_QUlvo::deletedQueueIsRequestedAgain_data()
{
    QTest::addColumn<bool>("direct");
    QTest::newRow("queue created by the API") << false;
    QTest::newRow("queue declared by the session") << true;
}

void tst_QUlvo::deletedQueueIsRequestedAgain()
{
    QFETCH(bool, direct);

    const QString apiKey = uniqueApiKey(QStringLiteral("gone"));
    std::unique_ptr<QUlvo> session;
    if (direct) {
        session = std::make_unique<QUlvo>(BrokerTest::url(), apiKey, nullptr, false, false);
        QVERIFY(session->connect(true, 10000));
        QVERIFY(session->connectULqueueDirectBind(QStringLiteral("#.9101"), 10000, 1000, 60));
    } else {
        session = openSession(apiKey, QStringLiteral("9101"));
        QVERIFY(session);
    }
    session->setQueueCreationWait(100);
    session->setQueueCheckInterval(200);
    QSignalSpy received(session.get(), &QUlvo::receive);
    QSignalSpy connected(session.get(), &QUlvo::connected);
    TraceRecorder log;

    const QString lost = session->queueName();
    const int from = standIn.lineCount();
    QElapsedTimer sinceFault;
    sinceFault.start();
    QVERIFY(deleteQueue(lost));

    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("QUlvo. consuming uplink queue")), 15000);
    const QString renewed = session->queueName();
    QVERIFY(renewed != lost);
    QVERIFY2(log.hasLineStarting(QStringLiteral("QUlvo. uplink queue \"%1\" lost (").arg(lost)),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(log.hasLine(QStringLiteral("QUlvo. consuming uplink queue \"%1\" again").arg(renewed)));
    const QStringList requests = standIn.requests(from);
    if (direct) {
        QVERIFY(renewed.startsWith(QStringLiteral("guest.") + apiKey));
        QVERIFY(log.hasLine(QStringLiteral("QUlvo. declaring new uplink queue \"%1\"").arg(renewed)));
        QCOMPARE(requests.filter(QStringLiteral("create_queue")).size(), 0);
    } else {
        QVERIFY(log.hasLine(QStringLiteral("QUlvo. new uplink queue requested: \"%1\"").arg(renewed)));
        const QStringList creates = requests.filter(QStringLiteral("create_queue"));
        QCOMPARE(creates.size(), 1);
        QVERIFY(creates.first().contains(QStringLiteral("\"bind\":\"#.9101\"")));
        QVERIFY(creates.first().contains(QStringLiteral("\"expires\":60")));
        QVERIFY(creates.first().contains(QStringLiteral("\"max_length\":1000")));
        QVERIFY(renewed.endsWith(creates.first().section(QLatin1String("\"name\":\""), 1).left(12)));
    }

    QVERIFY(session->send(QByteArray("again"), 9101));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(takeUplink(received).payload, QByteArray("again"));
    qInfo("queue deleted: uplinks relayed again after %lld ms", qint64(sinceFault.elapsed()));
    QVERIFY(session->isConnected());
    QCOMPARE(connected.count(), 0);
}

void tst_QUlvo::queueExpiredDuringDisconnectionIsRequestedAgain()
{
    // Queues from the stand-in now expire 300 ms after their consumer went away.
    QVERIFY(standIn.command(QStringLiteral("expires-ms 300")));
    auto restore = qScopeGuard([this] { QVERIFY(standIn.command(QStringLiteral("expires-ms 0"))); });
    BrokerRelay relay;
    QVERIFY(relay.listen());
    relay.setForwarding(true);
    const QString apiKey = uniqueApiKey(QStringLiteral("exp"));
    auto session = openSession(apiKey, QStringLiteral("9102"), false, relay.url());
    QVERIFY(session);
    session->setQueueCreationWait(100);
    session->setDisconnectGracePeriod(1000);
    QSignalSpy connected(session.get(), &QUlvo::connected);
    QSignalSpy disconnected(session.get(), &QUlvo::disconnected);
    QSignalSpy received(session.get(), &QUlvo::receive);
    TraceRecorder log;
    const QString lost = session->queueName();

    // Away for longer than the queue's expiry: the grace period outlasts it.
    relay.setForwarding(false);
    relay.cut();
    QVERIFY(disconnected.wait(10000));
    const int from = standIn.lineCount();
    QElapsedTimer sinceFault;
    sinceFault.start();
    relay.setForwarding(true);
    QVERIFY(connected.wait(30000));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("QUlvo. consuming uplink queue")), 20000);
    QVERIFY2(log.hasLineStarting(
                 QStringLiteral("QUlvo. uplink queue \"%1\" lost (not found on the broker)").arg(lost)),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(session->queueName() != lost);
    QCOMPARE(standIn.requests(from).filter(QStringLiteral("create_queue")).size(), 1);

    QVERIFY(session->send(QByteArray("after expiry"), 9102));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(takeUplink(received).payload, QByteArray("after expiry"));
    qInfo("queue expired while disconnected: uplinks relayed again %lld ms after the broker came back",
          qint64(sinceFault.elapsed()));
}

void tst_QUlvo::shortConnectionLossIsInvisible()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("loss")), QStringLiteral("9001"));
    QVERIFY(session);
    QSignalSpy connected(session.get(), &QUlvo::connected);
    QSignalSpy disconnected(session.get(), &QUlvo::disconnected);
    QSignalSpy received(session.get(), &QUlvo::receive);
    TraceRecorder log;

    const int from = standIn.lineCount();
    // The broker closes every connection; both sides come straight back.
    QVERIFY(BrokerTest::script({QStringLiteral("close-connections")}));
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() >= 1, 30000);
    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("ready"), from, 30000) >= 0);
    QVERIFY(log.contains(QStringLiteral("QUlvo. client amqp disconnected")));
    QVERIFY(session->isConnected());

    // Consuming again, on the same queue, without asking for a new one.
    // Refused (nothing sent) until the exchange's channel is open again.
    DLSend *back = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((back = back ? back : session->send(QByteArray("back"), 9001)), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    QCOMPARE(takeUplink(received).payload, QByteArray("back"));
    QCOMPARE(disconnected.count(), 0);
    for (const QString &request : standIn.requests(from))
        QVERIFY2(!request.contains(QStringLiteral("create_queue")), qPrintable(request));
}

void tst_QUlvo::longConnectionLossEmitsDisconnectedOnce()
{
    auto session = openSession(uniqueApiKey(QStringLiteral("loss")), QStringLiteral("9002"));
    QVERIFY(session);
    QSignalSpy connected(session.get(), &QUlvo::connected);
    QSignalSpy disconnected(session.get(), &QUlvo::disconnected);
    QSignalSpy received(session.get(), &QUlvo::receive);
    TraceRecorder log;

    auto restart = qScopeGuard([] { BrokerTest::script({QStringLiteral("start")}); });
    QVERIFY(BrokerTest::script({QStringLiteral("stop")}));
    QVERIFY(disconnected.wait(30000));
    QVERIFY(!session->isConnected());
    QCOMPARE(log.count(QStringLiteral("QUlvo. disconnected after client amqp disconnect")), 1);
    QCOMPARE(connected.count(), 0);

    const int from = standIn.lineCount();
    QVERIFY(BrokerTest::script({QStringLiteral("start")}));
    restart.dismiss();
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() >= 1, 120000);
    QVERIFY(session->isConnected());
    // The stand-in comes back by itself too.
    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("ready"), from, 60000) >= 0);

    // The durable queue survived; the session consumes it again without a new request.
    // Refused (nothing sent) until the exchange's channel is open again.
    DLSend *after = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((after = after ? after : session->send(QByteArray("after restart"), 9002)),
                             10000);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    QCOMPARE(takeUplink(received).payload, QByteArray("after restart"));
    QCOMPARE(disconnected.count(), 1);
    for (const QString &request : standIn.requests(from))
        QVERIFY2(!request.contains(QStringLiteral("create_queue")), qPrintable(request));
}

QTEST_GUILESS_MAIN(tst_QUlvo)
#include "tst_qulvo.moc"
