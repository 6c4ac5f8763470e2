// Faults an operator meets every week, played against the real daemon, the real broker
// and both stand-ins. The daemon reaches the broker through a FaultProxy; the broker
// itself is driven through scripts/broker.sh. Each case prints one "fault ..." line with
// the time from the end of the fault to the first message relayed both ways (meter
// client, daemon, "dl" request, network stand-in echo, uplink, meter client) and what was
// lost on the way.

#include "amqptestclients.h"
#include "brokertest.h"
#include "faultproxy.h"
#include "meterclient.h"
#include "numberedtokens.h"
#include "zizusystem.h"

#include "qamqpclient.h"
#include "qamqpexchange.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

using MeterPorts = QMap<QString, uint16_t>;

// Generous bounds: the aim is recovery within 10 s of a fault's end.
constexpr int recovery_bound_ms = 30000;
constexpr int probe_interval_ms = 500;

using NumberedTokens::max_tokens;
using NumberedTokens::numbersIn;
using NumberedTokens::token;

QByteArray marked(const QByteArray &bytes)
{
    return QByteArray(1, char(0xD3)) + bytes;
}

// Deletes the API's exchange as a client of the broker would (exchange.delete).
bool delete_api_exchange()
{
    QAmqpClient client;
    QSignalSpy connected(&client, &QAmqpClient::connected);
    client.connectToHost(BrokerTest::url(QStringLiteral("%2Fapi")));
    if (!connected.wait(15000))
        return false;
    QAmqpExchange *exchange = client.createExchange(QStringLiteral("velka.api"));
    QSignalSpy removed(exchange, &QAmqpExchange::removed);
    if (!AmqpTestClients::opened(exchange))
        return false;
    exchange->remove(QAmqpExchange::roForce);
    const bool done = removed.wait(10000);
    client.disconnectFromHost();
    return done;
}

} // namespace

// Runs a helper that checks as it goes, and ends the case when one of its checks failed.
#define CHECKED(call) \
    do { \
        call; \
        if (QTest::currentTestFailed()) \
            return; \
    } while (false)

// Numbered messages between meter clients and the daemon: who sent each one and when,
// when its echo came back, and which of them the network stand-in received.
class MeterTraffic : public QObject
{
    Q_OBJECT
public:
    explicit MeterTraffic(const QElapsedTimer &clock)
        : clock(clock)
    {
        connect(&steady, &QTimer::timeout, this, [this] {
            for (int meter = 0; meter < int(meters.size()); ++meter)
                send(meter);
        });
    }

    int addMeter(MeterClient *client, const QString &number)
    {
        const int index = int(meters.size());
        meters.push_back({client, number, QByteArray(), QByteArray()});
        connect(client, &MeterClient::bytesArrived, this, [this, index] { collect(index); });
        return index;
    }
    int meterCount() const { return int(meters.size()); }
    QString meterNumber(int meter) const { return meters[size_t(meter)].number; }

    // One message from this meter's client; returns its number.
    int send(int meter)
    {
        const int number = int(sentAt.size());
        if (number >= max_tokens)
            return -1;
        sentAt.push_back(clock.elapsed());
        echoAt.push_back(-1);
        senderOf.push_back(meter);
        meters[size_t(meter)].client->send(marked(token(number)));
        return number;
    }
    // Every meter sends this many messages a second until stop().
    void start(int perSecond) { steady.start(1000 / perSecond); }
    void stop() { steady.stop(); }

    bool echoed(int number) const { return number >= 0 && echoAt[size_t(number)] >= 0; }
    // Sends one message and waits for its echo.
    bool roundTrip(int meter, int timeoutMs = 15000)
    {
        const int number = send(meter);
        return waitUntil([&] { return echoed(number); }, timeoutMs);
    }
    // The earliest echo (of this meter, or of any with -1) that arrived after `since`.
    qint64 firstEchoAfter(qint64 since, int meter = -1) const
    {
        qint64 first = -1;
        for (size_t i = 0; i < echoAt.size(); ++i) {
            // Strictly later: an echo that came back in the very millisecond a fault
            // began belongs to the traffic before it.
            if (echoAt[i] > since && (meter < 0 || senderOf[i] == meter)
                && (first < 0 || echoAt[i] < first))
                first = echoAt[i];
        }
        return first;
    }
    // Numbers of the messages sent within [from, to) of the clock.
    QList<int> sentBetween(qint64 from, qint64 to = std::numeric_limits<qint64>::max()) const
    {
        QList<int> numbers;
        for (size_t i = 0; i < sentAt.size(); ++i) {
            if (sentAt[i] >= from && sentAt[i] < to)
                numbers.append(int(i));
        }
        return numbers;
    }
    // The messages carried in "dl" requests the network stand-in printed, with the modem
    // each went to.
    void readRequests(HelperProcess &standIn)
    {
        const QStringList lines = standIn.lines(HelperProcess::Output);
        for (; requestLinesRead < lines.size(); ++requestLinesRead) {
            const QString &line = lines.at(requestLinesRead);
            if (line.startsWith(QLatin1String("network_standin: queue "))
                && line.contains(QLatin1String(" bound ")))
                lastQueueBound = requestLinesRead;
            const int json = line.indexOf(QLatin1Char('{'));
            if (!line.startsWith(QLatin1String("network_standin: request ")) || json < 0)
                continue;
            const QJsonObject request = QJsonDocument::fromJson(line.mid(json).toUtf8()).object();
            if (request.value(QLatin1String("msg_type")).toString() != QLatin1String("dl"))
                continue;
            const QString modem = QString::number(request.value(QLatin1String("modem_id")).toDouble(), 'f', 0);
            const QByteArray payload = QByteArray::fromHex(
                request.value(QLatin1String("payload")).toString().toLatin1());
            for (int number : numbersIn(payload)) {
                modemOf.insert(number, modem);
                requestLineOf.insert(number, requestLinesRead);
            }
        }
    }
    // Everything this meter's client received, in order.
    QByteArray receivedBy(int meter) const { return meters[size_t(meter)].all; }
    bool reachedNetwork(int number) const { return modemOf.contains(number); }
    // The network received it before the daemon's latest uplink queue was bound: its
    // echo found no queue to go to.
    bool reachedNetworkBeforeQueue(int number) const
    {
        return requestLineOf.value(number, std::numeric_limits<int>::max()) < lastQueueBound;
    }
    QString modemOfMessage(int number) const { return modemOf.value(number); }

private:
    struct Meter
    {
        MeterClient *client;
        QString number;
        QByteArray partial;
        QByteArray all;
    };

    void collect(int meter)
    {
        Meter &m = meters[size_t(meter)];
        const QByteArray fresh = m.client->take();
        m.all += fresh;
        const QByteArray bytes = m.partial + fresh;
        const qint64 now = clock.elapsed();
        for (int number : numbersIn(bytes, &m.partial)) {
            if (number < int(echoAt.size()) && echoAt[size_t(number)] < 0)
                echoAt[size_t(number)] = now;
        }
    }

    const QElapsedTimer &clock;
    std::vector<Meter> meters;
    std::vector<qint64> sentAt;
    std::vector<qint64> echoAt;
    std::vector<int> senderOf;
    QHash<int, QString> modemOf;
    QHash<int, int> requestLineOf;
    int requestLinesRead = 0;
    int lastQueueBound = -1;
    QTimer steady;
};

class tst_Faults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void brokerClosesConnection_data();
    void brokerClosesConnection();
    void channelClosedByBroker();
    void uplinkQueueGone_data();
    void uplinkQueueGone();
    void brokerUnreachableAtStart();
    void brokerRestartUnderTraffic();
    void virtualHostDeletedAndProvisioned();
    void brokerStopsTalking();
    void blockedBroker();
    void meterPortHeldAtStart();
    void whiteListPortShift();
    void firstWhiteListLoadFails();

private:
    // The stand-ins, then the daemon in automatic mode through the proxy; waits until the
    // TCP servers are open.
    void start_automatic(const QStringList &meters);
    // Meter clients for these ports, registered with the traffic in this order.
    void connect_meters(const QList<quint16> &ports, const QStringList &meters);
    // Probes from `meter` every half second until an echo arrives at or after `faultEnd`;
    // the time from `faultEnd` to that echo, or -1 after `timeoutMs`.
    qint64 measure_recovery(qint64 faultEnd, int timeoutMs = recovery_bound_ms, int meter = 0);
    // Waits until every message sent since `from` that reached the network stand-in has
    // come back, then prints the case's line and checks that none of them was lost.
    // Returns the number of messages that reached the network and never came back.
    int settle_and_report(const QString &fault, qint64 recoveryMs, qint64 from,
                          const QString &extra = QString());
    // Runs a program while the event loop goes on; its exit code, or -1.
    int run_program(const QString &program, const QStringList &arguments, int timeoutMs,
                    QByteArray *output = nullptr);
    bool broker(const QStringList &arguments);
    // Asks the daemon's management endpoint for its version until it answers; the time
    // from `faultEnd` to the answer, or -1.
    qint64 measure_management(qint64 faultEnd, int timeoutMs = recovery_bound_ms);
    void restore_on_cleanup(const QStringList &arguments);

    QElapsedTimer clock;
    std::unique_ptr<QTemporaryDir> base;
    std::unique_ptr<ZizuSystem> zizu;
    std::unique_ptr<FaultProxy> proxy;
    std::unique_ptr<MeterTraffic> traffic;
    std::vector<std::unique_ptr<MeterClient>> clients;
    QList<QStringList> restore;
};

void tst_Faults::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
}

void tst_Faults::init()
{
    clock.start();
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    zizu = std::make_unique<ZizuSystem>(ZizuSystem::builtPrograms(), base->path());
    proxy = std::make_unique<FaultProxy>(BrokerTest::port());
    QVERIFY(proxy->listen());
    zizu->setConnectionPath(proxy->url());
    traffic = std::make_unique<MeterTraffic>(clock);
}

void tst_Faults::cleanup()
{
    if (zizu) {
        zizu->failIfDaemonEnded();
        zizu->printTailsIfFailed();
    }
    if (traffic)
        traffic->stop();
    if (zizu)
        zizu->stopAll();
    // The next case finds the broker as the fixture left it, whatever this one broke.
    for (const QStringList &arguments : qAsConst(restore))
        broker(arguments);
    restore.clear();
    // For a look at the programs' logs after the run.
    if (base && qEnvironmentVariableIsSet("TST_FAULTS_KEEP_LOGS")) {
        base->setAutoRemove(false);
        qInfo().noquote() << "logs kept in" << base->path();
    }
    clients.clear();
    traffic.reset();
    proxy.reset();
    zizu.reset();
    base.reset();
}

int tst_Faults::run_program(const QString &program, const QStringList &arguments,
                            int timeoutMs, QByteArray *output)
{
    // The proxy lives in this process: the event loop keeps running while the program does.
    QProcess process;
    if (!output)
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    else
        process.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(program, arguments);
    if (!finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool tst_Faults::broker(const QStringList &arguments)
{
    return run_program(QStringLiteral(BROKER_SCRIPT), arguments, 180000) == 0;
}

qint64 tst_Faults::measure_management(qint64 faultEnd, int timeoutMs)
{
    const QString url = BrokerTest::url(QStringLiteral("/"), QStringLiteral("hostware"),
                                        QStringLiteral("mzq417pwrtvk82935hxcyyhbxar"));
    QByteArray answer;
    const bool answered = waitUntil([&] {
        return run_program(QStringLiteral(ZIZU_MANAGE_PATH),
                           {QStringLiteral("--url"), url, QStringLiteral("--timeout"),
                            QStringLiteral("2"), QStringLiteral("version")},
                           10000, &answer)
            == 0
            && answer.contains("1.2.6");
    },
                                    timeoutMs);
    return answered ? clock.elapsed() - faultEnd : -1;
}

void tst_Faults::restore_on_cleanup(const QStringList &arguments)
{
    if (!restore.contains(arguments))
        restore.append(arguments);
}

void tst_Faults::start_automatic(const QStringList &meters)
{
    QVERIFY(zizu->writeSettings(true, 1));
    QVERIFY(zizu->writeWhiteList(meters));
    const QString failure = zizu->startAll();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void tst_Faults::connect_meters(const QList<quint16> &ports, const QStringList &meters)
{
    for (int i = 0; i < ports.size(); ++i) {
        clients.push_back(std::make_unique<MeterClient>());
        QVERIFY2(clients.back()->connectTo(ports[i]), qPrintable(meters[i]));
        traffic->addMeter(clients.back().get(), meters[i]);
    }
}

qint64 tst_Faults::measure_recovery(qint64 faultEnd, int timeoutMs, int meter)
{
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [this, meter] { traffic->send(meter); });
    traffic->send(meter);
    probe.start(probe_interval_ms);
    waitUntil([&] { return traffic->firstEchoAfter(faultEnd, meter) >= 0; }, timeoutMs);
    probe.stop();
    const qint64 first = traffic->firstEchoAfter(faultEnd, meter);
    return first < 0 ? -1 : first - faultEnd;
}

int tst_Faults::settle_and_report(const QString &fault, qint64 recoveryMs, qint64 from,
                                  const QString &extra)
{
    const QList<int> sent = traffic->sentBetween(from);
    auto missing = [&] {
        traffic->readRequests(zizu->networkStandIn);
        QList<int> lost;
        for (int number : sent) {
            if (traffic->reachedNetwork(number) && !traffic->echoed(number)
                && !traffic->reachedNetworkBeforeQueue(number))
                lost.append(number);
        }
        return lost;
    };
    if (recoveryMs >= 0)
        waitUntil([&] { return missing().isEmpty(); }, 15000);
    const QList<int> lost = missing();
    int relayed = 0;
    int neverSent = 0;
    int beforeQueue = 0;
    for (int number : sent) {
        relayed += traffic->echoed(number) ? 1 : 0;
        neverSent += traffic->reachedNetwork(number) ? 0 : 1;
        beforeQueue += traffic->reachedNetwork(number) && !traffic->echoed(number)
                && traffic->reachedNetworkBeforeQueue(number)
            ? 1
            : 0;
    }
    qInfo().noquote() << QStringLiteral("fault %1: recovered in %2; messages %3, relayed both ways %4, "
                                        "not sent by the daemon %5, answered before the uplink "
                                        "queue existed %6, lost after sending %7%8")
                             .arg(fault,
                                  recoveryMs < 0 ? QStringLiteral("(not within the bound)")
                                                 : QStringLiteral("%1 ms").arg(recoveryMs))
                             .arg(sent.size())
                             .arg(relayed)
                             .arg(neverSent)
                             .arg(beforeQueue)
                             .arg(lost.size())
                             .arg(extra.isEmpty() ? QString() : QStringLiteral("; ") + extra);
    return lost.size();
}

void tst_Faults::brokerClosesConnection_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("code");
    // A frame type AMQP does not know: the broker answers with 501 FRAME_ERROR.
    QTest::newRow("501 frame error") << QByteArray::fromHex("09000000000000ce") << 501;
    // A heartbeat off channel 0: 505 UNEXPECTED_FRAME.
    QTest::newRow("505 unexpected frame") << QByteArray::fromHex("08000100000000ce") << 505;
}

void tst_Faults::brokerClosesConnection()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, code);
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    CHECKED(start_automatic({meter}));
    CHECKED(connect_meters(ports, {meter}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));

    // The broker takes the bad frame for the daemon's and closes the connection with a
    // code other than 320.
    QSignalSpy closed(proxy.get(), &FaultProxy::connectionClosed);
    QVERIFY(proxy->injectToBroker(frame));
    QVERIFY(closed.wait(10000));
    const qint64 faultEnd = clock.elapsed();

    const qint64 recovery = measure_recovery(faultEnd);
    const int lost = settle_and_report(QStringLiteral("broker closes the connection (%1)")
                                           .arg(QString::fromLatin1(QTest::currentDataTag())),
                                       recovery, faultEnd);
    QVERIFY2(recovery >= 0, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
    // One plain line names the broker's code.
    QVERIFY2(zizu->daemon.countLines(QStringLiteral("by the broker: %1").arg(code)) > 0,
             qPrintable(zizu->daemon.tail()));
}

void tst_Faults::channelClosedByBroker()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    CHECKED(start_automatic({meter}));
    CHECKED(connect_meters(ports, {meter}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));

    // The API's exchange goes away for a moment, with its bindings; a downlink published
    // meanwhile makes the broker close the daemon's channel with 404.
    restore_on_cleanup({QStringLiteral("restore-exchange"), QStringLiteral("/api"),
                        QStringLiteral("velka.api")});
    QVERIFY(broker({QStringLiteral("save-bindings"), QStringLiteral("/api"),
                    QStringLiteral("velka.api")}));
    QVERIFY(delete_api_exchange());
    const qint64 faultStart = clock.elapsed();
    const int from = zizu->daemon.lineCount();
    traffic->send(0);
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Sent to rabbit"), 10000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    QVERIFY(broker({QStringLiteral("restore-exchange"), QStringLiteral("/api"),
                    QStringLiteral("velka.api")}));
    const qint64 faultEnd = clock.elapsed();

    const qint64 recovery = measure_recovery(faultEnd);
    const int lost = settle_and_report(QStringLiteral("channel closed by the broker (404)"), recovery, faultStart,
                                       QStringLiteral("exchange missing for %1 ms").arg(faultEnd - faultStart));
    QVERIFY2(recovery >= 0, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
}

void tst_Faults::uplinkQueueGone_data()
{
    QTest::addColumn<bool>("whileDisconnected");
    QTest::newRow("deleted while disconnected") << true;
    QTest::newRow("deleted while consuming") << false;
}

void tst_Faults::uplinkQueueGone()
{
    QFETCH(bool, whileDisconnected);
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    CHECKED(start_automatic({meter}));
    CHECKED(connect_meters(ports, {meter}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));
    // "network_standin: queue <name> bound #"
    const QString bound = zizu->networkStandIn.waitForLine(QStringLiteral(" bound #"), 1000);
    const QString queue = bound.section(QLatin1Char(' '), 2, 2);
    QVERIFY2(!queue.isEmpty(), qPrintable(zizu->networkStandIn.tail()));

    // As after a long outage, when the queue expired: the daemon comes back to a broker
    // that no longer has it.
    const qint64 faultStart = clock.elapsed();
    if (whileDisconnected) {
        proxy->close();
        proxy->cutAll();
    }
    QVERIFY(broker({QStringLiteral("ctl"), QStringLiteral("delete_queue"), QStringLiteral("-p"),
                    QStringLiteral("/api"), queue}));
    if (whileDisconnected)
        QVERIFY(proxy->listen());
    const qint64 faultEnd = clock.elapsed();

    const qint64 recovery = measure_recovery(faultEnd);
    const int lost = settle_and_report(QStringLiteral("uplink queue %1").arg(QString::fromLatin1(QTest::currentDataTag())),
                                       recovery, faultEnd,
                                       QStringLiteral("queue missing from %1 ms before").arg(faultEnd - faultStart));
    QVERIFY2(recovery >= 0, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
    QVERIFY2(zizu->daemon.countLines(QStringLiteral("uplink queue \"%1\" lost").arg(queue)) > 0,
             qPrintable(zizu->daemon.tail()));
}

void tst_Faults::brokerUnreachableAtStart()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    // The daemon starts before the broker can be reached (boot order): its bring-up
    // gives up, the meter ports open all the same.
    proxy->close();
    CHECKED(start_automatic({meter}));
    CHECKED(connect_meters(ports, {meter}));
    QVERIFY(proxy->listen());
    const qint64 faultEnd = clock.elapsed();

    const qint64 recovery = measure_recovery(faultEnd);
    const int lost = settle_and_report(QStringLiteral("broker unreachable at start"), recovery, faultEnd);
    QVERIFY2(recovery >= 0, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
}

void tst_Faults::brokerRestartUnderTraffic()
{
    constexpr int meter_count = 20;
    constexpr int per_second = 5;
    constexpr int outage_ms = 8000;
    // Retries come at most about 6 s apart, so the first one after the broker's start is
    // due within that; an interval that keeps growing (1, 5, 25 s ...) misses the bound.
    constexpr int restart_bound_ms = 15000;
    // Straight to the broker: a stopped broker refuses connections, which the proxy
    // cannot play (it accepts first, then finds the broker gone).
    zizu->setConnectionPath(BrokerTest::url());
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(meter_count);
    QCOMPARE(ports.size(), meter_count);
    QStringList meters;
    for (quint16 port : ports)
        meters.append(ZizuSystem::meterForPort(port));
    CHECKED(start_automatic(meters));
    CHECKED(connect_meters(ports, meters));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));

    traffic->start(per_second);
    const qint64 trafficStart = clock.elapsed();
    QVERIFY(waitUntil([&] { return traffic->firstEchoAfter(trafficStart, meter_count - 1) >= 0; },
                      15000));

    restore_on_cleanup({QStringLiteral("start")});
    const qint64 faultStart = clock.elapsed();
    const int outageLines = zizu->daemon.lineCount();
    QVERIFY(broker({QStringLiteral("ctl"), QStringLiteral("stop_app")}));
    // The broker stays down long enough for several reconnection attempts; the meters
    // keep talking meanwhile. The wait is the fault itself, not a synchronisation.
    QTest::qWait(outage_ms);
    QVERIFY(broker({QStringLiteral("ctl"), QStringLiteral("start_app")}));
    const qint64 faultEnd = clock.elapsed();

    // Every meter relays again; the slowest one tells when the daemon has fully recovered.
    qint64 first = -1;
    qint64 last = -1;
    const bool all = waitUntil([&] {
        for (int meter = 0; meter < meter_count; ++meter) {
            if (traffic->firstEchoAfter(faultEnd, meter) < 0)
                return false;
        }
        return true;
    },
                               restart_bound_ms);
    for (int meter = 0; meter < meter_count; ++meter) {
        const qint64 at = traffic->firstEchoAfter(faultEnd, meter);
        if (at >= 0 && (first < 0 || at < first))
            first = at;
        if (at > last)
            last = at;
    }
    traffic->stop();
    traffic->readRequests(zizu->networkStandIn);
    int reached = 0;
    const QList<int> duringOutage = traffic->sentBetween(faultStart, faultEnd);
    for (int number : duringOutage)
        reached += traffic->reachedNetwork(number) ? 1 : 0;
    // What was sent during the outage was either refused by the daemon or reached the
    // network; what the broker took after the restart comes back in full.
    const int lost = settle_and_report(
        QStringLiteral("broker stop+start under traffic from %1 meters").arg(meter_count),
        first < 0 ? -1 : first - faultEnd, faultEnd,
        QStringLiteral("all meters in %1; outage %2 ms; during it %3 messages, %4 reached the network")
            .arg(all ? QStringLiteral("%1 ms").arg(last - faultEnd) : QStringLiteral("(not all)"))
            .arg(faultEnd - faultStart)
            .arg(duringOutage.size())
            .arg(reached));
    QVERIFY2(all, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
    // The bytes the daemon could not send during the outage are counted in one line
    // (each message is four bytes with its marker); a message can also be lost inside the
    // stopping broker, which the daemon cannot know.
    const QString summary = QStringLiteral("meter data dropped while the network session could not send:");
    QCOMPARE(zizu->daemon.countLines(summary, HelperProcess::AnyChannel, outageLines), 1);
    const QString line = zizu->daemon.waitForLine(summary, 0, HelperProcess::AnyChannel, outageLines);
    const int bytes = line.section(QLatin1Char(','), -1).section(QLatin1Char(' '), 1, 1).toInt();
    QVERIFY2(bytes > 0 && bytes <= 4 * (duringOutage.size() - reached) + 4 * (traffic->sentBetween(faultEnd).size()),
             qPrintable(line));
}

void tst_Faults::virtualHostDeletedAndProvisioned()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    CHECKED(start_automatic({meter}));
    CHECKED(connect_meters(ports, {meter}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));

    // A broker reset and provisioned again: while "/api" is missing the daemon's attempts
    // are refused with 530 "vhost /api not found".
    restore_on_cleanup({QStringLiteral("provision")});
    const qint64 faultStart = clock.elapsed();
    const int accepted = proxy->connectionsAccepted();
    QVERIFY(broker({QStringLiteral("ctl"), QStringLiteral("delete_vhost"), QStringLiteral("/api")}));
    const bool refused = waitUntil([&] {
        return proxy->connectionsAccepted() > accepted && proxy->openConnections() == 0;
    },
                                   15000);
    QVERIFY(broker({QStringLiteral("provision")}));
    const qint64 faultEnd = clock.elapsed();

    const qint64 recovery = measure_recovery(faultEnd);
    // The management endpoint lives on the same virtual host, on the broker's own port.
    const bool withManagement = BrokerTest::port() == 5672;
    const qint64 management = withManagement && recovery >= 0 ? measure_management(faultEnd) : -1;
    const int lost = settle_and_report(
        QStringLiteral("vhost /api deleted and provisioned again"), recovery, faultEnd,
        QStringLiteral("vhost missing for %1 ms, %2; management %3")
            .arg(faultEnd - faultStart)
            .arg(refused ? QStringLiteral("an attempt was refused meanwhile")
                         : QStringLiteral("no attempt meanwhile"))
            .arg(!withManagement || recovery < 0 ? QStringLiteral("not asked")
                     : management < 0            ? QStringLiteral("silent")
                                                 : QStringLiteral("answers after %1 ms").arg(management)));
    QVERIFY2(recovery >= 0, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
    if (refused) {
        QVERIFY2(zizu->daemon.countLines(QStringLiteral("by the broker: 530")) > 0,
                 qPrintable(zizu->daemon.tail()));
    }
    if (withManagement)
        QVERIFY2(management >= 0, qPrintable(zizu->daemon.tail()));
}

void tst_Faults::brokerStopsTalking()
{
    // A two-second heartbeat on both sides, so that a silent connection shows within
    // seconds instead of after two 360 s intervals.
    constexpr int heartbeat_s = 2;
    proxy->setProposedHeartbeat(heartbeat_s);
    qputenv("ZIZU_AMQP_HEARTBEAT", QByteArray::number(heartbeat_s));
    const auto restoreHeartbeat = qScopeGuard([] { qunsetenv("ZIZU_AMQP_HEARTBEAT"); });
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    CHECKED(start_automatic({meter}));
    CHECKED(connect_meters(ports, {meter}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));

    // Half-open: nothing passes either way, yet the connection is not closed.
    qint64 detected = -1;
    connect(proxy.get(), &FaultProxy::connectionClosed, this, [&](bool wasStalled) {
        if (wasStalled && detected < 0)
            detected = clock.elapsed();
    });
    proxy->stallAll();
    const qint64 faultStart = clock.elapsed();

    const qint64 recovery = measure_recovery(faultStart);
    const QString detection = detected < 0 ? QStringLiteral("silence not detected")
                                           : QStringLiteral("silence detected after %1 ms")
                                                 .arg(detected - faultStart);
    const int lost = settle_and_report(
        QStringLiteral("broker stops talking (heartbeat %1 s)").arg(heartbeat_s), recovery,
        faultStart, detection);
    QVERIFY2(detected >= 0, qPrintable(zizu->daemon.tail()));
    QVERIFY2(recovery >= 0, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
    QVERIFY2(zizu->daemon.countLines(QStringLiteral("heartbeat timeout")) > 0,
             qPrintable(zizu->daemon.tail()));
}

void tst_Faults::blockedBroker()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    CHECKED(start_automatic({meter}));
    CHECKED(connect_meters(ports, {meter}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));

    // A memory alarm: the broker stops reading from every publishing connection.
    restore_on_cleanup({QStringLiteral("ctl"), QStringLiteral("set_vm_memory_high_watermark"),
                        QStringLiteral("0.4")});
    QVERIFY(broker({QStringLiteral("ctl"), QStringLiteral("set_vm_memory_high_watermark"),
                    QStringLiteral("0")}));
    const qint64 faultStart = clock.elapsed();
    traffic->start(5);
    QVERIFY(waitUntil([&] { return traffic->sentBetween(faultStart).size() >= 10; }, 10000));
    traffic->stop();
    // The daemon stays responsive meanwhile: its meter port takes a second client.
    MeterClient other;
    QVERIFY(other.connectTo(ports[0]));
    QVERIFY(clients.front()->waitForDisconnected());
    QVERIFY(clients.front()->connectTo(ports[0]));
    QVERIFY(broker({QStringLiteral("ctl"), QStringLiteral("set_vm_memory_high_watermark"),
                    QStringLiteral("0.4")}));
    const qint64 faultEnd = clock.elapsed();

    const qint64 recovery = measure_recovery(faultEnd);
    // The management endpoint's answers were held back as well.
    const bool withManagement = BrokerTest::port() == 5672;
    const qint64 management = withManagement ? measure_management(faultEnd) : -1;
    // Held back, not lost: every message of the alarm comes back once it is over.
    const int lost = settle_and_report(
        QStringLiteral("blocked broker (memory alarm)"), recovery, faultStart,
        QStringLiteral("alarm for %1 ms; management %2")
            .arg(faultEnd - faultStart)
            .arg(!withManagement      ? QStringLiteral("not asked (broker not on port 5672)")
                     : management < 0 ? QStringLiteral("silent")
                                      : QStringLiteral("answers after %1 ms").arg(management)));
    QVERIFY2(recovery >= 0, qPrintable(zizu->daemon.tail()));
    QCOMPARE(lost, 0);
    if (withManagement)
        QVERIFY2(management >= 0, qPrintable(zizu->daemon.tail()));
}

void tst_Faults::meterPortHeldAtStart()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
    QCOMPARE(ports.size(), 2);
    const QString held = ZizuSystem::meterForPort(ports[0]);
    const QString free = ZizuSystem::meterForPort(ports[1]);
    // Another socket has the port when the daemon starts (an ephemeral port, TIME_WAIT).
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, ports[0]));
    CHECKED(start_automatic({held, free}));
    CHECKED(connect_meters({ports[1]}, {free}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));
    // Nothing claims a port that is not served.
    QVERIFY(!zizu->readCachedMeters().contains(held));

    holder.close();
    const qint64 faultEnd = clock.elapsed();
    const bool listening = waitUntil([&] { return isListening(ports[0]); }, recovery_bound_ms);
    QVERIFY2(listening, qPrintable(zizu->daemon.tail()));
    CHECKED(connect_meters({ports[0]}, {held}));
    QVERIFY(traffic->roundTrip(1));
    const qint64 recovery = traffic->firstEchoAfter(faultEnd, 1) - faultEnd;
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters().value(held), ports[0], 10000);
    traffic->readRequests(zizu->networkStandIn);
    QCOMPARE(traffic->modemOfMessage(traffic->sentBetween(faultEnd).last()), held);
    QCOMPARE(settle_and_report(QStringLiteral("meter port held at start"), recovery, faultEnd), 0);
}

void tst_Faults::whiteListPortShift()
{
    // Three neighbouring free ports p, p+1, p+2. A and B end in the same four digits, so B
    // is served one port up from A's; C's own port is B's.
    QList<quint16> run;
    for (int attempt = 0; attempt < 20 && run.isEmpty(); ++attempt) {
        const QList<quint16> ports = ZizuSystem::freeMeterPorts(3);
        if (ports.size() == 3 && ports[2] == ports[0] + 2 && (ports[0] - 50000) % 10000 < 9998)
            run = ports;
    }
    QVERIFY2(!run.isEmpty(), "no three neighbouring free meter ports");
    const QString a = ZizuSystem::meterForPort(run[0]);
    const QString b = QString::number(a.toUInt() + 100000);
    const QString c = QString::number(ZizuSystem::meterForPort(run[1]).toUInt() + 200000);
    CHECKED(start_automatic({a, b}));
    QCOMPARE(zizu->readCachedMeters(), (MeterPorts{{a, run[0]}, {b, run[1]}}));
    CHECKED(connect_meters({run[1]}, {b}));
    QVERIFY2(traffic->roundTrip(0), qPrintable(zizu->daemon.tail()));

    int from = zizu->daemon.lineCount();
    QVERIFY(zizu->writeWhiteList({b}));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Total meters for remove: 1"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    // B keeps the port its client uses.
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(), (MeterPorts{{b, run[1]}}), 10000);
    QVERIFY(clients.front()->isConnected());

    from = zizu->daemon.lineCount();
    QVERIFY(zizu->writeWhiteList({b, c}));
    const qint64 changed = clock.elapsed();
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Periodic requester timeout"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    // C gets a port of its own, one that no served meter uses, and it is served.
    MeterPorts cached;
    QTRY_VERIFY_WITH_TIMEOUT((cached = zizu->readCachedMeters()).contains(c), 10000);
    QCOMPARE(cached.value(b), run[1]);
    QVERIFY2(cached.value(c) != run[1],
             qPrintable(QStringLiteral("C was given B's port %1").arg(run[1])));
    QTRY_VERIFY_WITH_TIMEOUT(isListening(cached.value(c)), 10000);

    CHECKED(connect_meters({cached.value(c)}, {c}));
    QVERIFY(traffic->roundTrip(1));
    QVERIFY(traffic->roundTrip(0));
    traffic->readRequests(zizu->networkStandIn);
    const QList<int> since = traffic->sentBetween(changed);
    QCOMPARE(traffic->modemOfMessage(since.first()), c);
    QCOMPARE(traffic->modemOfMessage(since.last()), b);
    // C's uplinks reach C's client only.
    const QByteArray bReceived = traffic->receivedBy(0);
    QVERIFY(zizu->standInCommand(QStringLiteral("uplink %1 D3C0C1").arg(c)));
    QVERIFY(waitUntil([&] { return traffic->receivedBy(1).endsWith("\xC0\xC1"); }, 10000));
    QCOMPARE(traffic->receivedBy(0), bReceived);
    QCOMPARE(settle_and_report(QStringLiteral("white-list port shift"),
                               traffic->firstEchoAfter(changed, 1) - changed, changed,
                               QStringLiteral("B on %1, C on %2").arg(run[1]).arg(cached.value(c))),
             0);
}

void tst_Faults::firstWhiteListLoadFails()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
    QCOMPARE(ports.size(), 2);
    const QString cachedMeter = ZizuSystem::meterForPort(ports[0]);
    const QString added = ZizuSystem::meterForPort(ports[1]);
    // The last good list is on disk; the device service fails when the daemon starts.
    QVERIFY(zizu->writeCachedMeters({{cachedMeter, ports[0]}}));
    QVERIFY(zizu->writeDeviceControl(QStringLiteral("status=500\n")));
    const qint64 started = clock.elapsed();
    CHECKED(start_automatic({cachedMeter, added}));

    const bool listening = waitUntil([&] { return isListening(ports[0]); }, 10000);
    QVERIFY2(listening, qPrintable(zizu->daemon.tail()));
    CHECKED(connect_meters({ports[0]}, {cachedMeter}));
    QVERIFY(traffic->roundTrip(0));
    const qint64 served = traffic->firstEchoAfter(started, 0) - started;

    // The first good reload replaces the fallback list.
    QVERIFY(zizu->writeDeviceControl(QString()));
    QTRY_VERIFY_WITH_TIMEOUT(isListening(ports[1]), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(),
                              (MeterPorts{{cachedMeter, ports[0]}, {added, ports[1]}}), 10000);
    QVERIFY(clients.front()->isConnected());
    QVERIFY(traffic->roundTrip(0));
    QCOMPARE(settle_and_report(QStringLiteral("first white-list load fails"), served, started,
                               QStringLiteral("time counted from the daemon's start")),
             0);
}

QTEST_GUILESS_MAIN(tst_Faults)
#include "tst_faults.moc"
