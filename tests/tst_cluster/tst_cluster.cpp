// The daemon on a RabbitMQ cluster of three nodes on this machine, with the network
// stand-in as a clustered API (quorum queues). The node the daemon is connected to is
// stopped, or killed, while 20 meters talk; each case prints one "node ..." line with the
// time from the node's loss to the first message relayed both ways, and what was lost.

#include "meterclient.h"
#include "numberedtokens.h"
#include "zizusystem.h"

#include "qamqpclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr int meter_count = 20;
constexpr int per_second = 5;
// Generous: the aim is relaying again within 10 s of the node's loss.
constexpr int failover_bound_ms = 60000;
constexpr int node_count = 3;

// Beside the single test broker (5672) and its distribution port.
const QByteArray cluster_port = "5682";
const QByteArray cluster_node = "zizutest";

quint16 nodePort(int node)
{
    return quint16(cluster_port.toInt() + node - 1);
}

QString nodeUrl(int node)
{
    return QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(nodePort(node));
}

using NumberedTokens::numbersIn;

// Every message is the 0xD3 marker and a numbered token.
QByteArray message(int number)
{
    return QByteArray(1, char(0xD3)) + NumberedTokens::token(number);
}

} // namespace

class tst_Cluster : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void nodeLostUnderTraffic_data();
    void nodeLostUnderTraffic();

private:
    bool cluster(const QStringList &arguments, int timeoutMs = 300000, QByteArray *output = nullptr);
    // Moves the leader of a quorum queue to `node`; true once the cluster reports it there.
    bool moveLeader(const QString &queue, int node);
    int send(int meter);
    void collect(int meter);
    void readRequests();
    // The earliest echo, of `meter` or of any meter with -1, of a message sent at or after `since`.
    qint64 firstRoundTripSince(qint64 since, int meter = -1) const;

    bool clusterUp = false;
    QString skipReason;
    QElapsedTimer clock;
    std::unique_ptr<QTemporaryDir> base;
    std::unique_ptr<ZizuSystem> zizu;
    std::vector<std::unique_ptr<MeterClient>> clients;
    std::vector<QByteArray> partial;
    std::vector<qint64> sentAt;
    std::vector<qint64> echoAt;
    std::vector<int> senderOf;
    QSet<int> reachedNetwork;
    // Messages that reached the network more than once (sent again after a lost confirm).
    QSet<int> reachedTwice;
    int requestLinesRead = 0;
    int stoppedNode = 0;
};

bool tst_Cluster::cluster(const QStringList &arguments, int timeoutMs, QByteArray *output)
{
    // The meters and the daemon's sockets are served while the script runs.
    QProcess process;
    process.setProcessChannelMode(output ? QProcess::MergedChannels : QProcess::ForwardedChannels);
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(BROKER_SCRIPT), QStringList{QStringLiteral("cluster")} + arguments);
    if (!finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool tst_Cluster::moveLeader(const QString &queue, int node)
{
    const QString name = QStringLiteral("%1%2@localhost").arg(QString::fromUtf8(cluster_node)).arg(node);
    const QString move = QStringLiteral("{ok, Q} = rabbit_amqqueue:lookup(rabbit_misc:r(<<\"/api\">>, queue, <<\"%1\">>)), "
                                        "rabbit_quorum_queue:transfer_leadership(Q, '%2').")
                             .arg(queue, name);
    if (!cluster({QStringLiteral("ctl"), QStringLiteral("3"), QStringLiteral("eval"), move}))
        return false;
    return waitUntil([&] {
        QByteArray leaders;
        cluster({QStringLiteral("ctl"), QStringLiteral("3"), QStringLiteral("list_queues"), QStringLiteral("-p"),
                 QStringLiteral("/api"), QStringLiteral("-q"), QStringLiteral("--no-table-headers"),
                 QStringLiteral("name"), QStringLiteral("leader")},
                60000, &leaders);
        return leaders.contains((queue + QLatin1Char('\t') + name).toUtf8());
    },
                     60000);
}

void tst_Cluster::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    // A cluster of its own, started fresh and removed at the end.
    qputenv("ZIZU_CLUSTER_PORT", cluster_port);
    qputenv("ZIZU_CLUSTER_NODE", cluster_node);
    const QString dir = QStringLiteral(ZIZU_SOURCE_DIR "/.run/cluster-test");
    qputenv("ZIZU_CLUSTER_DIR", dir.toUtf8());
    // The stand-in's default URL and every BrokerTest::url() name node 1.
    qputenv("ZIZU_BROKER_PORT", cluster_port);
    cluster({QStringLiteral("stop")});
    QDir(dir).removeRecursively();
    QElapsedTimer started;
    started.start();
    clusterUp = cluster({QStringLiteral("start")});
    if (!clusterUp) {
        skipReason = QStringLiteral("the three-node cluster did not start (scripts/broker.sh cluster start; "
                                    "see %1)")
                         .arg(dir);
        return;
    }
    qInfo().noquote() << QStringLiteral("cluster of %1 nodes up in %2 ms").arg(node_count).arg(started.elapsed());
}

void tst_Cluster::cleanupTestCase()
{
    // Nothing stays behind: no node, no port mapper, no data.
    cluster({QStringLiteral("stop")});
    if (clusterUp)
        QDir(QString::fromUtf8(qgetenv("ZIZU_CLUSTER_DIR"))).removeRecursively();
}

void tst_Cluster::init()
{
    if (!clusterUp)
        QSKIP(qPrintable(skipReason));
    clock.start();
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    zizu = std::make_unique<ZizuSystem>(ZizuSystem::builtPrograms(), base->path());
}

void tst_Cluster::cleanup()
{
    if (zizu) {
        zizu->printTailsIfFailed();
        zizu->stopAll();
    }
    clients.clear();
    zizu.reset();
    base.reset();
    // The next case finds the whole cluster again.
    if (stoppedNode > 0)
        QVERIFY(cluster({QStringLiteral("start-node"), QString::number(stoppedNode)}));
    stoppedNode = 0;
    partial.clear();
    sentAt.clear();
    echoAt.clear();
    senderOf.clear();
    reachedNetwork.clear();
    reachedTwice.clear();
    requestLinesRead = 0;
}

int tst_Cluster::send(int meter)
{
    const int number = int(sentAt.size());
    if (number >= 100 * 100)
        return -1;
    sentAt.push_back(clock.elapsed());
    echoAt.push_back(-1);
    senderOf.push_back(meter);
    clients[size_t(meter)]->send(message(number));
    return number;
}

void tst_Cluster::collect(int meter)
{
    const QByteArray bytes = partial[size_t(meter)] + clients[size_t(meter)]->take();
    const qint64 now = clock.elapsed();
    for (int number : numbersIn(bytes, &partial[size_t(meter)])) {
        if (number < int(echoAt.size()) && echoAt[size_t(number)] < 0)
            echoAt[size_t(number)] = now;
    }
}

// The messages carried in the "dl" requests that the network stand-in printed.
void tst_Cluster::readRequests()
{
    const QStringList lines = zizu->networkStandIn.lines(HelperProcess::Output);
    for (; requestLinesRead < lines.size(); ++requestLinesRead) {
        const QString &line = lines.at(requestLinesRead);
        const int json = line.indexOf(QLatin1Char('{'));
        if (!line.startsWith(QLatin1String("network_standin: request ")) || json < 0)
            continue;
        const QJsonObject request = QJsonDocument::fromJson(line.mid(json).toUtf8()).object();
        if (request.value(QLatin1String("msg_type")).toString() != QLatin1String("dl"))
            continue;
        QByteArray rest;
        const QByteArray payload = QByteArray::fromHex(request.value(QLatin1String("payload")).toString().toLatin1());
        for (int number : numbersIn(payload, &rest)) {
            if (reachedNetwork.contains(number))
                reachedTwice.insert(number);
            reachedNetwork.insert(number);
        }
    }
}

qint64 tst_Cluster::firstRoundTripSince(qint64 since, int meter) const
{
    qint64 first = -1;
    for (size_t i = 0; i < sentAt.size(); ++i) {
        if (sentAt[i] >= since && echoAt[i] >= 0 && (meter < 0 || senderOf[i] == meter)
            && (first < 0 || echoAt[i] < first))
            first = echoAt[i];
    }
    return first;
}

void tst_Cluster::nodeLostUnderTraffic_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("withLeaders");
    QTest::newRow("stopped") << QStringLiteral("stop-node") << false;
    QTest::newRow("killed") << QStringLiteral("kill-node") << false;
    // The queues' leaders die with the node: the quorum queues elect new ones.
    QTest::newRow("killed with the queues' leaders") << QStringLiteral("kill-node") << true;
}

void tst_Cluster::nodeLostUnderTraffic()
{
    QFETCH(QString, how);
    QFETCH(bool, withLeaders);

    // The daemon starts at node 1, the API stand-in at node 3: the node lost is the
    // daemon's, and the API keeps serving meanwhile.
    zizu->setConnectionPath(nodeUrl(1));
    QVERIFY(zizu->writeSettings(true, 1));
    {
        QFile settings(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")));
        QVERIFY(settings.open(QIODevice::ReadWrite));
        QByteArray content = settings.readAll();
        content.replace("[zizu_ulvo_settings]\n",
                        QStringLiteral("[zizu_ulvo_settings]\nfailover_connection_paths=\"%1,%2\"\n")
                            .arg(nodeUrl(2), nodeUrl(3))
                            .toUtf8());
        QVERIFY(settings.resize(0) && settings.write(content) == content.size());
    }
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(meter_count);
    QCOMPARE(ports.size(), meter_count);
    QStringList meters;
    for (quint16 port : ports)
        meters.append(ZizuSystem::meterForPort(port));
    QVERIFY(zizu->writeWhiteList(meters));
    const QString failure = zizu->startAll(
        {QStringLiteral("--url"), nodeUrl(3), QStringLiteral("--quorum-queues"), QStringLiteral("--failover-nodes"),
         QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(nodePort(1)).arg(nodePort(2))},
        90000);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // The node the daemon is on, as its line names it.
    const QRegularExpression nodeLine(QStringLiteral("AMQP 127\\.0\\.0\\.1:(\\d+): connected to cluster node \\d of 3"));
    const QString connectedLine = zizu->daemon.waitForLine(QStringLiteral(": connected to cluster node "), 30000);
    const QRegularExpressionMatch match = nodeLine.match(connectedLine);
    QVERIFY2(match.hasMatch(), qPrintable(zizu->daemon.tail()));
    const int node = match.captured(1).toInt() - cluster_port.toInt() + 1;
    QCOMPARE(node, 1);

    for (int i = 0; i < meter_count; ++i) {
        clients.push_back(std::make_unique<MeterClient>());
        partial.emplace_back();
        QVERIFY2(clients.back()->connectTo(ports[i]), qPrintable(meters[i]));
        connect(clients.back().get(), &MeterClient::bytesArrived, this, [this, i] { collect(i); });
    }
    const int probe = send(0);
    QVERIFY2(waitUntil([&] { return echoAt[size_t(probe)] >= 0; }, 30000), qPrintable(zizu->daemon.tail()));

    QTimer steady;
    connect(&steady, &QTimer::timeout, this, [this] {
        for (int meter = 0; meter < meter_count; ++meter)
            send(meter);
    });
    steady.start(1000 / per_second);
    const qint64 trafficStart = clock.elapsed();
    QVERIFY(waitUntil([&] { return firstRoundTripSince(trafficStart, meter_count - 1) >= 0; }, 30000));

    if (withLeaders) {
        // The queues are declared through the API's node (3), so their leaders are there.
        const QString bound = zizu->networkStandIn.waitForLine(QStringLiteral("network_standin: queue "), 0);
        const QString uplinkQueue = bound.section(QLatin1Char(' '), 2, 2);
        QVERIFY2(!uplinkQueue.isEmpty(), qPrintable(zizu->networkStandIn.tail()));
        QVERIFY(moveLeader(uplinkQueue, node));
        QVERIFY(moveLeader(QStringLiteral("network_standin.") + zizu->apiKey(), node));
    }

    // A client of our own on the node marks the moment the node stops serving.
    QAmqpClient watcher;
    QSignalSpy watcherUp(&watcher, &QAmqpClient::connected);
    qint64 lossAt = -1;
    connect(&watcher, &QAmqpClient::disconnected, this, [&] {
        if (lossAt < 0)
            lossAt = clock.elapsed();
    });
    watcher.connectToHost(nodeUrl(node));
    QVERIFY(watcherUp.wait(30000));

    const int linesBefore = zizu->daemon.lineCount();
    const qint64 faultStart = clock.elapsed();
    stoppedNode = node;
    QVERIFY(cluster({how, QString::number(node)}));
    QVERIFY(waitUntil([&] { return lossAt >= 0; }, 30000));

    // Every meter relays again; the first and the slowest tell the failover's time.
    const bool all = waitUntil([&] {
        for (int meter = 0; meter < meter_count; ++meter) {
            if (firstRoundTripSince(lossAt, meter) < 0)
                return false;
        }
        return true;
    },
                               failover_bound_ms);
    const qint64 first = firstRoundTripSince(lossAt);
    qint64 last = -1;
    for (int meter = 0; meter < meter_count; ++meter)
        last = qMax(last, firstRoundTripSince(lossAt, meter));
    // A few more seconds of traffic on the new node, then what is in flight comes back.
    const qint64 stopAt = clock.elapsed() + 3000;
    waitUntil([&] { return clock.elapsed() >= stopAt; }, 10000);
    steady.stop();
    // Whatever was sent once the daemon relayed again reaches the network; the last ones
    // are still on their way when the traffic stops.
    waitUntil([&] {
        readRequests();
        for (size_t i = 0; i < sentAt.size(); ++i) {
            if (first >= 0 && sentAt[i] > first && !reachedNetwork.contains(int(i)))
                return false;
        }
        return true;
    },
              30000);
    auto unanswered = [&] {
        readRequests();
        QList<int> lost;
        for (int number : qAsConst(reachedNetwork)) {
            if (echoAt[size_t(number)] < 0)
                lost.append(number);
        }
        return lost;
    };
    waitUntil([&] { return unanswered().isEmpty(); }, 30000);
    const QList<int> lostUplinks = unanswered();

    // What the daemon could not send while it had no node is counted in one line.
    const QString summary = QStringLiteral("meter data dropped while the network session could not send:");
    const int summaries = zizu->daemon.countLines(summary, HelperProcess::AnyChannel, linesBefore);
    const QString line = zizu->daemon.waitForLine(summary, 0, HelperProcess::AnyChannel, linesBefore);
    const int refusedMessages = line.section(QLatin1Char(','), -2, -2).section(QLatin1Char(' '), -2, -2).toInt();
    const int refusedBytes = line.section(QLatin1Char(','), -1).section(QLatin1Char(' '), 1, 1).toInt();
    // Requests the lost node took without confirming them go out again after the failover.
    const QRegularExpression resendLine(QStringLiteral("QUlvo\\. (\\d+) downlink requests not confirmed by the broker sent again"));
    int resent = 0;
    int resendLines = 0;
    const QStringList daemonLines = zizu->daemon.lines(HelperProcess::AnyChannel);
    for (int i = linesBefore; i < daemonLines.size(); ++i) {
        const QRegularExpressionMatch resend = resendLine.match(daemonLines.at(i));
        if (resend.hasMatch()) {
            resent += resend.captured(1).toInt();
            ++resendLines;
        }
    }
    int sentSinceLoss = 0;
    int notSent = 0;
    int notSentDuringFailover = 0;
    for (size_t i = 0; i < sentAt.size(); ++i) {
        if (sentAt[i] < faultStart)
            continue;
        ++sentSinceLoss;
        if (!reachedNetwork.contains(int(i))) {
            ++notSent;
            notSentDuringFailover += first >= 0 && sentAt[i] < first ? 1 : 0;
        }
    }
    const QString newNode = zizu->daemon.waitForLine(QStringLiteral(": connected to cluster node "), 0,
                                                     HelperProcess::AnyChannel, linesBefore);
    qInfo().noquote()
        << QStringLiteral("node %1 %2%16 under traffic from %3 meters (%4 messages/s): loss seen %5 ms after the "
                          "command; first message relayed both ways %6 after the loss, all meters %7; "
                          "messages since the loss %8, not relayed to the network %9 (%10 before the first "
                          "relayed one), counted as refused %11 messages / %12 bytes in %13 line(s), "
                          "not relayed and not counted %17; requests sent again %18 in %19 line(s), messages "
                          "relayed twice %20; "
                          "uplinks lost %14; daemon now on %15")
               .arg(node)
               .arg(how == QLatin1String("kill-node") ? QStringLiteral("killed") : QStringLiteral("stopped"))
               .arg(meter_count)
               .arg(meter_count * per_second)
               .arg(lossAt - faultStart)
               .arg(first < 0 ? QStringLiteral("(not within the bound)") : QStringLiteral("%1 ms").arg(first - lossAt))
               .arg(all ? QStringLiteral("%1 ms").arg(last - lossAt) : QStringLiteral("(not all)"))
               .arg(sentSinceLoss)
               .arg(notSent)
               .arg(notSentDuringFailover)
               .arg(refusedMessages)
               .arg(refusedBytes)
               .arg(summaries)
               .arg(lostUplinks.size())
               .arg(newNode.section(QLatin1String("qamqp.connection: "), -1))
               .arg(withLeaders ? QStringLiteral(" with the leaders of both quorum queues") : QString())
               .arg(notSent - refusedMessages)
               .arg(resent)
               .arg(resendLines)
               .arg(reachedTwice.size());

    QVERIFY2(all, qPrintable(zizu->daemon.tail()));
    QVERIFY2(nodeLine.match(newNode).hasMatch() && nodeLine.match(newNode).captured(1).toInt() != nodePort(node),
             qPrintable(newNode));
    // Every uplink the quorum queue took reached its meter, across the failover.
    QCOMPARE(lostUplinks.size(), 0);
    // Refused bytes are counted once, and never more than was sent meanwhile (four bytes
    // a message).
    QVERIFY2(summaries <= 1, qPrintable(zizu->daemon.tail()));
    QVERIFY2(refusedBytes <= 4 * sentSinceLoss && refusedMessages <= notSent, qPrintable(line));
    // Whatever did not reach the network was refused while no node could take it, and
    // counted: nothing the dying node swallowed goes missing.
    QVERIFY2(notSent == refusedMessages, qPrintable(QStringLiteral("%1 not relayed, %2 counted: %3").arg(notSent).arg(refusedMessages).arg(line)));
}

QTEST_GUILESS_MAIN(tst_Cluster)
#include "tst_cluster.moc"
