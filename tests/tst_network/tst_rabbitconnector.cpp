// QULVO_Controller and RabbitConnector against the real broker and the network stand-in.
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "brokertest.h"
#include "qulvo_controller.h"
#include "rabbit_connector.h"
#include "standin_process.h"
#include "tracerecorder.h"

namespace {

const QString standInPrefix = QStringLiteral("network_standin: ");

// Shorter than the service's one second; one test keeps the real pause.
constexpr int testQueueWait = 100;

using BrokerTest::refusingPort;

} // namespace

class tst_RabbitConnector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void perMeterBringUp();
    void perMeterForwarding();
    void singleQueueRoutesByModem();
    void apiErrorsGoToStandardOutput();
    void sendingWithoutSession();
    void disconnectionIsLogged();
    void disconnectMeterAndCloseAll();
    void bringUpFailures_data();
    void bringUpFailures();
    void controllerWithoutBrokerAtBringUpRequestsItsQueueLater_data();
    void controllerWithoutBrokerAtBringUpRequestsItsQueueLater();
    void meterDataDroppedDuringAnOutageIsCounted();

private:
    StandInProcess standIn;
};

void tst_RabbitConnector::initTestCase()
{
    qRegisterMetaType<uint32_t>("uint32_t");
    QVERIFY(BrokerTest::script({QStringLiteral("start")}));
    QVERIFY(standIn.start());
}

void tst_RabbitConnector::init()
{
    QVERIFY(standIn.command(QStringLiteral("fault none")));
}

void tst_RabbitConnector::cleanupTestCase()
{
    standIn.stop();
}

void tst_RabbitConnector::perMeterBringUp()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("pm"));
    RabbitConnector connector;
    TraceRecorder log;
    const int from = standIn.lineCount();

    // The real one-second pause between the request and opening the queue.
    QElapsedTimer timer;
    timer.start();
    connector.create_new_connection(BrokerTest::url(), apiKey, 4711);
    QVERIFY(timer.elapsed() >= 1000);

    QULVO_Controller *controller = connector.controller(4711);
    QVERIFY(controller);
    QVERIFY(!connector.is_single_qulvo());
    QCOMPARE(controller->get_meter_number(), 4711u);
    QCOMPARE(controller->connectTimeout(), 10000);
    QCOMPARE(controller->queueCreationWait(), 1000);
    QCOMPARE(controller->session()->queueCreationWait(), 1000);
    QVERIFY(controller->session()->isQueueDeclared());
    QVERIFY(log.lines().contains(QStringLiteral("QUlvo connected to meter number: 4711")));

    const QStringList requests = standIn.requests(from);
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = QJsonDocument::fromJson(requests.first().section(QLatin1Char(' '), 1).toUtf8()).object();
    QCOMPARE(request.value(QLatin1String("bind")).toString(), QStringLiteral("#.4711"));
    QCOMPARE(request.value(QLatin1String("max_length")).toInt(), 1000);
    QCOMPARE(request.value(QLatin1String("expires")).toInt(), 60);
    QCOMPARE(controller->session()->queueName(),
             QStringLiteral("guest.%1.%2")
                 .arg(apiKey, request.value(QLatin1String("name")).toString()));

    // A second creation for the same meter keeps the first controller.
    connector.create_new_connection(BrokerTest::url(), apiKey, 4711);
    QCOMPARE(connector.controller(4711), controller);
    QVERIFY(log.lines().contains(QStringLiteral("Rabbit connection to 4711 already exists")));
    QCOMPARE(standIn.requests(from).size(), 1);
}

void tst_RabbitConnector::perMeterForwarding()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("fw"));
    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    connector.create_new_connection(BrokerTest::url(), apiKey, 4712);
    connector.create_new_connection(BrokerTest::url(), apiKey, 4713);
    QVERIFY(connector.controller(4712)->session()->isQueueDeclared());
    QVERIFY(connector.controller(4713)->session()->isQueueDeclared());
    QSignalSpy received(&connector, &RabbitConnector::recieved_data_from_rabbit);
    TraceRecorder log;

    connector.send_data_to_meter(4712, QByteArray("\x0a\xff", 2));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(received.at(0).at(0).value<uint32_t>(), 4712u);
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("\x0a\xff", 2));
    QVERIFY(log.count(QStringLiteral(" QULVO_Controller. Sending to rabbit. meter num: 4712 data: \"0aff\"")) == 1);
    QVERIFY(log.count(QStringLiteral(" QULVO_Controller. Sent to rabbit. meter num: 4712 data: \"0aff\"")) == 1);

    // An uplink of another modem on the meter's queue is dropped.
    QVERIFY(standIn.command(QStringLiteral("publish modem.%1.ul_app.4712 {\"msg_type\":\"ul_app\",\"modem_id\":4799,\"payload\":\"01\"}").arg(apiKey)));
    QVERIFY(standIn.command(QStringLiteral("uplink 4713 0203")));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);
    QCOMPARE(received.at(1).at(0).value<uint32_t>(), 4713u);
    QCOMPARE(received.at(1).at(1).toByteArray(), QByteArray("\x02\x03", 2));
    QVERIFY(log.hasLine(QStringLiteral(
        "QULVO_Controller. uplink of another modem dropped. modem: 4799 meter num: 4712")));

    connector.send_data_to_meter(1, QByteArray("x"));
    QVERIFY(log.lines().contains(
        QStringLiteral("RabbitConnector. Not single QUlvo. Can't find QUlvo for meter 1")));
    QCOMPARE(received.count(), 2);
}

void tst_RabbitConnector::singleQueueRoutesByModem()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("sq"));
    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    TraceRecorder log;
    const int from = standIn.lineCount();
    connector.create_single_connection(BrokerTest::url(), apiKey);
    QVERIFY(log.lines().contains(QStringLiteral("Create single rabbit connection...")));
    QVERIFY(connector.is_single_qulvo());
    QULVO_Controller *controller = connector.singleController();
    QVERIFY(controller->session()->isQueueDeclared());
    QCOMPARE(controller->get_meter_number(), 0u);
    QVERIFY(standIn.requests(from).value(0).contains(QStringLiteral("\"bind\":\"#\"")));

    // Before any uplink the controller's own meter is 0.
    QSignalSpy received(&connector, &RabbitConnector::recieved_data_from_rabbit);
    int requestsFrom = standIn.lineCount();
    controller->send_data_to_server(QByteArray("zero"));
    QVERIFY(standIn.waitForLine(standInPrefix + QStringLiteral("request"), requestsFrom) >= 0);
    QVERIFY(standIn.requests(requestsFrom).value(0).contains(QStringLiteral("\"modem_id\":0,")));

    connector.send_data_to_meter(111, QByteArray("to 111"));
    connector.send_data_to_meter(3000000000u, QByteArray("to 3000000000"));
    // Our queue sees every modem: the echo for modem 0 comes as well.
    QTRY_VERIFY_WITH_TIMEOUT(received.count() >= 3, 10000);
    QHash<uint32_t, QByteArray> byMeter;
    for (const QList<QVariant> &signal : qAsConst(received))
        byMeter.insert(signal.at(0).value<uint32_t>(), signal.at(1).toByteArray());
    QCOMPARE(byMeter.value(0), QByteArray("zero"));
    QCOMPARE(byMeter.value(111), QByteArray("to 111"));
    QCOMPARE(byMeter.value(3000000000u), QByteArray("to 3000000000"));
}

void tst_RabbitConnector::apiErrorsGoToStandardOutput()
{
    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    connector.create_new_connection(BrokerTest::url(), uniqueApiKey(QStringLiteral("er")), 4714);
    QVERIFY(connector.controller(4714)->session()->isQueueDeclared());
    QVERIFY(standIn.command(QStringLiteral("fault error")));

    const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} QULVO_Controller ERROR: downlink "
        "[0-9a-f-]{36} refused by the network stand-in$"));
    StdoutCapture capture;
    QString found;
    auto errorLine = [&] {
        const QStringList lines = capture.text().split(QLatin1Char('\n'));
        for (const QString &candidate : lines) {
            if (line.match(candidate).hasMatch()) {
                found = candidate;
                return true;
            }
        }
        return false;
    };
    connector.send_data_to_meter(4714, QByteArray("\x01", 1));
    QTRY_VERIFY_WITH_TIMEOUT(errorLine(), 10000);
    QCOMPARE(found.count(QStringLiteral("QULVO_Controller ERROR")), 1);
}

void tst_RabbitConnector::sendingWithoutSession()
{
    TraceRecorder log;
    QULVO_Controller controller;
    controller.send_data_to_server(QByteArray("\x01\x02", 2), 5);
    QVERIFY(log.lines().contains(QStringLiteral(
        "QULVO_Controller. Can't send data to rabbit! qulvo == nullptr! Meter num: 5")));
    log.clear();
    controller.send_data_to_server(QByteArray("\x01\x02", 2));
    QVERIFY(log.lines().isEmpty());

    // A session that is not connected sends nothing.
    controller.set_connection_path(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/")
                                       .arg(refusingPort()));
    controller.create_qulvo();
    controller.send_data_to_server(QByteArray("\x01\x02", 2), 5);
    QVERIFY(log.count(QStringLiteral(" send dl = nullptr! data not sent. data: \"0102\"")) == 1);
}

void tst_RabbitConnector::disconnectionIsLogged()
{
    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    connector.create_new_connection(BrokerTest::url(), uniqueApiKey(QStringLiteral("dc")), 4715);
    QULVO_Controller *controller = connector.controller(4715);
    QSignalSpy disconnected(controller, &QULVO_Controller::disconnected);
    TraceRecorder log;

    // What the session emits once a connection loss outlasts its grace period.
    emit controller->session()->disconnected();
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(log.count(QStringLiteral(" Rabbit disconnected!")), 1);
    QVERIFY(log.lines().contains(QStringLiteral("QUlvo disconnected from meter number: 4715")));
}

void tst_RabbitConnector::disconnectMeterAndCloseAll()
{
    const QString apiKey = uniqueApiKey(QStringLiteral("cl"));
    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    connector.create_new_connection(BrokerTest::url(), apiKey, 4716);
    connector.create_new_connection(BrokerTest::url(), apiKey, 4717);
    QVERIFY(connector.controller(4716));

    connector.disconnect_meter(4716);
    QVERIFY(!connector.controller(4716));
    connector.disconnect_meter(4716);

    QULVO_Controller *remaining = connector.controller(4717);
    QSignalSpy closed(remaining->session(), &QUlvo::disconnected);
    remaining->session()->setDisconnectGracePeriod(100);
    connector.close_all_controllers();
    QVERIFY(remaining->session()->is_disconnected_manually());
    QVERIFY(closed.wait(10000));
    QCOMPARE(connector.controller(4717), remaining);
}

void tst_RabbitConnector::bringUpFailures_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QStringList>("expectedLines");

    QTest::newRow("per-meter, broker unreachable")
        << false << false
        << QStringList{"bool QULVO_Controller::connect_to_server(quint32) Can't connect to server rabbit",
                       "Can't connect QUlvo to meter number: 4718"};
    QTest::newRow("single queue, the API creates no queue")
        << true << true
        << QStringList{"bool QULVO_Controller::connect_to_server_with_single_queue() Unable to connect to UL queue: \"%1\"",
                       "Can't connect QUlvo to single queue"};
}

void tst_RabbitConnector::bringUpFailures()
{
    QFETCH(bool, single);
    QFETCH(bool, reachable);
    QFETCH(QStringList, expectedLines);

    const QString url = reachable ? BrokerTest::url()
                                  : QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(refusingPort());
    // Without the stand-in nobody creates the requested queue.
    standIn.stop();
    auto restartStandIn = qScopeGuard([this] { QVERIFY(standIn.start()); });

    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    TraceRecorder log;
    if (single)
        connector.create_single_connection(url, QStringLiteral("nobody"));
    else
        connector.create_new_connection(url, QStringLiteral("nobody"), 4718);

    QULVO_Controller *controller = single ? connector.singleController() : connector.controller(4718);
    QVERIFY(controller);
    QVERIFY(!controller->session()->isQueueDeclared());
    for (const QString &expected : qAsConst(expectedLines)) {
        // The queue named in the line is the first one asked for; the session has
        // asked for others since.
        if (expected.contains(QLatin1String("%1"))) {
            const QString prefix = expected.left(expected.indexOf(QLatin1String("%1")));
            QVERIFY2(log.hasLineStarting(prefix + QStringLiteral("guest.nobody.")), qPrintable(expected));
        } else {
            QVERIFY2(log.lines().contains(expected), qPrintable(expected));
        }
    }
    // Nobody creates the queue; the session goes on asking for one, less and less often.
    if (reachable)
        QTRY_VERIFY_WITH_TIMEOUT(log.hasLineStarting(QStringLiteral("QUlvo. new uplink queue requested: \"guest.nobody.")), 10000);
}

void tst_RabbitConnector::controllerWithoutBrokerAtBringUpRequestsItsQueueLater_data()
{
    QTest::addColumn<bool>("single");
    QTest::newRow("per-meter") << false;
    QTest::newRow("single queue") << true;
}

void tst_RabbitConnector::controllerWithoutBrokerAtBringUpRequestsItsQueueLater()
{
    QFETCH(bool, single);

    BrokerRelay relay;
    QVERIFY(relay.listen());
    const QString apiKey = uniqueApiKey(QStringLiteral("late"));
    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    connector.setConnectTimeout(1000);
    TraceRecorder log;
    const int from = standIn.lineCount();

    // The broker does not answer during the whole bring-up.
    if (single)
        connector.create_single_connection(relay.url(), apiKey);
    else
        connector.create_new_connection(relay.url(), apiKey, 4720);
    QULVO_Controller *controller = single ? connector.singleController() : connector.controller(4720);
    QVERIFY(controller);
    QVERIFY(!controller->session()->isQueueDeclared());
    QVERIFY(log.contains(QStringLiteral("Can't connect to server rabbit")));
    QCOMPARE(standIn.requests(from).size(), 0);

    QSignalSpy connected(controller, &QULVO_Controller::connected);
    QSignalSpy received(&connector, &RabbitConnector::recieved_data_from_rabbit);
    QElapsedTimer sinceUp;
    sinceUp.start();
    relay.setForwarding(true);
    QVERIFY(connected.wait(30000));
    QTRY_VERIFY_WITH_TIMEOUT(controller->session()->isQueueDeclared(), 15000);

    const QStringList creates = standIn.requests(from).filter(QStringLiteral("create_queue"));
    QCOMPARE(creates.size(), 1);
    QVERIFY2(creates.first().contains(single ? QStringLiteral("\"bind\":\"#\"")
                                             : QStringLiteral("\"bind\":\"#.4720\"")),
             qPrintable(creates.first()));
    QVERIFY(log.hasLine(QStringLiteral("QUlvo. new uplink queue requested: \"%1\"")
                            .arg(controller->session()->queueName())));

    connector.send_data_to_meter(4720, QByteArray("late"));
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 10000);
    QCOMPARE(received.last().at(0).value<uint32_t>(), 4720u);
    QCOMPARE(received.last().at(1).toByteArray(), QByteArray("late"));
    qInfo("broker up after the bring-up: relaying both ways after %lld ms",
          qint64(sinceUp.elapsed()));
}

void tst_RabbitConnector::meterDataDroppedDuringAnOutageIsCounted()
{
    BrokerRelay relay;
    QVERIFY(relay.listen());
    relay.setForwarding(true);
    RabbitConnector connector;
    connector.setQueueCreationWait(testQueueWait);
    connector.create_new_connection(relay.url(), uniqueApiKey(QStringLiteral("out")), 4721);
    QULVO_Controller *controller = connector.controller(4721);
    QVERIFY(controller->session()->isQueueDeclared());
    QSignalSpy received(&connector, &RabbitConnector::recieved_data_from_rabbit);
    QSignalSpy connected(controller, &QULVO_Controller::connected);
    TraceRecorder log;

    // The broker goes away; meter data keeps coming.
    relay.setForwarding(false);
    relay.cut();
    QTRY_VERIFY_WITH_TIMEOUT(!controller->session()->isConnected()
                                 || log.contains(QStringLiteral("QUlvo. client amqp disconnected")),
                             10000);
    const int messages = 50;
    for (int i = 0; i < messages; ++i)
        connector.send_data_to_meter(4721, QByteArray(10 + i % 3, char(i)));
    const int bytes = 10 * 17 + 11 * 17 + 12 * 16;
    QCOMPARE(log.count(QStringLiteral("send dl = nullptr! data not sent. data:")), 1);
    QVERIFY(log.contains(QStringLiteral(" send dl = nullptr! data not sent. data: \"00000000000000000000\"")));
    QVERIFY(!log.contains(QStringLiteral("dropped while the network session could not send")));

    relay.setForwarding(true);
    QVERIFY(connected.wait(30000));
    QTRY_VERIFY_WITH_TIMEOUT(controller->session()->isConsuming(), 10000);
    // The first message that goes out again closes the outage with one count.
    connector.send_data_to_meter(4721, QByteArray("back"));
    QVERIFY(log.contains(
        QStringLiteral(" QULVO_Controller. Sent to rabbit. meter num: 4721 data: \"6261636b\"")));
    const QStringList lines = log.lines().filter(QStringLiteral("could not send:"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(QStringLiteral(
                                        " QULVO_Controller. meter data dropped while the network session could not "
                                        "send: %1 messages, %2 bytes")
                                        .arg(messages)
                                        .arg(bytes)),
             qPrintable(lines.first()));
    QCOMPARE(log.count(QStringLiteral("send dl = nullptr!")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 10000);
    qInfo("%s", qPrintable(lines.first()));
}

QTEST_GUILESS_MAIN(tst_RabbitConnector)
#include "tst_rabbitconnector.moc"
