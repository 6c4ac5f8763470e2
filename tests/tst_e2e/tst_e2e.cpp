// The whole service from the outside: the daemon binary in a working directory of its
// own, the device-service stand-in on the fixed white-list port, the network stand-in on
// the test broker, meter clients on the meter ports.

#include "brokertest.h"
#include "meterclient.h"
#include "zizusystem.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using MeterPorts = QMap<QString, uint16_t>;

const QByteArray banner("ZIZU Ulvo Divera. Version 1.2.6. Build: 12.10.2023 15:36");
const QString tcp_servers_line = QStringLiteral("Create tcp servers for server's white list. count= %1");

// The "dl" request the network stand-in saw for these bytes, or a null string.
QString downlink_request(HelperProcess &standIn, const QString &meter, const QByteArray &payload,
                         int from, int timeoutMs = 15000)
{
    const QString expected = QStringLiteral("\"modem_id\":%1,\"msg_type\":\"dl\",\"payload\":\"%2\"")
                                 .arg(meter, QString::fromLatin1(payload.toHex().toUpper()));
    return standIn.waitForLine(expected, timeoutMs, HelperProcess::AnyChannel, from);
}

} // namespace

class tst_E2e : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void freshWorkingDirectoryEndsWithoutNetworkSettings();
    void automaticModeRelaysBothWays();
    void secondClientReplacesFirst();
    void whiteListChangeOpensAndClosesPorts();
    void failedReloadChangesNothing_data();
    void failedReloadChangesNothing();
    void meterReplacedOnSamePortKeepsServer();
    void metersSharingManualPort();
    void startsWithoutDeviceService();
    void removedMeterAfterPortShiftClosesItsServer();
    void manualModeRelaysPerMeter();
    void managementEndpointAnswers();
    void recoversFromBrokerOutage();

private:
    // The stand-ins and the daemon in automatic mode serving `meters`; waits until the
    // TCP servers are open.
    void start_automatic(const QStringList &meters, const MeterPorts &manualPorts = {});
    // Sends bytes from a meter client and checks the round trip: the "dl" request with
    // the phobos marker, and the echo without it.
    void check_round_trip(MeterClient &client, const QString &meter, const QByteArray &bytes);
    // Runs zizu_manage against the daemon's endpoint; returns its standard output.
    QByteArray ask_management(const QString &command, int *exitCode);
    void wait_for_reload();

    std::unique_ptr<QTemporaryDir> base;
    std::unique_ptr<ZizuSystem> zizu;
    int expectedExitCode = 0;
};

void tst_E2e::init()
{
    expectedExitCode = 0;
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    zizu = std::make_unique<ZizuSystem>(ZizuSystem::builtPrograms(), base->path());
}

void tst_E2e::cleanup()
{
    // A daemon that died under the test (a sanitizer stops it with status 1) fails it,
    // even when every check before passed.
    if (zizu) {
        zizu->failIfDaemonEnded(expectedExitCode);
        zizu->printTailsIfFailed();
        zizu->stopAll();
    }
    zizu.reset();
    base.reset();
}

void tst_E2e::start_automatic(const QStringList &meters, const MeterPorts &manualPorts)
{
    QVERIFY(zizu->writeSettings(true, 1, true, manualPorts));
    QVERIFY(zizu->writeWhiteList(meters));
    const QString failure = zizu->startAll();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void tst_E2e::check_round_trip(MeterClient &client, const QString &meter, const QByteArray &bytes)
{
    QByteArray marked = bytes;
    if (!marked.startsWith('\xD3'))
        marked.prepend('\xD3');
    const int from = zizu->networkStandIn.lineCount();
    client.take();
    client.send(bytes);
    QVERIFY2(!downlink_request(zizu->networkStandIn, meter, marked, from).isEmpty(),
             qPrintable(zizu->networkStandIn.tail()));
    QVERIFY2(client.waitForBytes(marked.size() - 1), qPrintable(zizu->daemon.tail()));
    QCOMPARE(client.take().toHex(), marked.mid(1).toHex());
}

void tst_E2e::wait_for_reload()
{
    const int from = zizu->daemon.lineCount();
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Periodic requester timeout"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
}

QByteArray tst_E2e::ask_management(const QString &command, int *exitCode)
{
    QProcess manage;
    manage.start(QStringLiteral(ZIZU_MANAGE_PATH),
                 {QStringLiteral("--url"),
                  BrokerTest::url(QStringLiteral("/"), QStringLiteral("hostware"),
                                  QStringLiteral("mzq417pwrtvk82935hxcyyhbxar")),
                  QStringLiteral("--timeout"), QStringLiteral("10"), command});
    if (!manage.waitForFinished(30000)) {
        manage.kill();
        manage.waitForFinished();
    }
    *exitCode = manage.exitStatus() == QProcess::NormalExit ? manage.exitCode() : -1;
    return manage.readAllStandardOutput() + manage.readAllStandardError();
}

void tst_E2e::freshWorkingDirectoryEndsWithoutNetworkSettings()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
    QCOMPARE(ports.size(), 2);
    const QString first = ZizuSystem::meterForPort(ports[0]);
    const QString second = ZizuSystem::meterForPort(ports[1]);
    QVERIFY(zizu->writeWhiteList({first, second}));
    const QString failure = zizu->startDeviceService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QVERIFY(zizu->startDaemon().isEmpty());
    QVERIFY2(zizu->daemon.waitForExit(90000), qPrintable(zizu->daemon.tail()));
    QCOMPARE(zizu->daemon.exitStatus(), QProcess::NormalExit);
    // A configuration problem (EX_CONFIG), so that a service manager does not restart it.
    QCOMPARE(zizu->daemon.exitCode(), 78);
    expectedExitCode = 78;

    const QStringList output = zizu->daemon.lines(HelperProcess::Output);
    QVERIFY(!output.isEmpty());
    QCOMPARE(output.first().toUtf8(), banner);

    // The debug lines of the start, in this order, with nothing of the network between.
    const QStringList expected{
        QStringLiteral("Load white list meters..."),
        QStringLiteral("Meters and ports from server:"),
        QStringLiteral("Meter: \"%1\" Port: %2").arg(first).arg(ports[0]),
        QStringLiteral("Meter: \"%1\" Port: %2").arg(second).arg(ports[1]),
        QStringLiteral("Total meters in white list from server: 2"),
        QStringLiteral("================================="),
        QStringLiteral("Create single rabbit..."),
        QStringLiteral("No connection path or api key for Rabbit. Exit"),
    };
    QStringList seen;
    const QStringList errors = zizu->daemon.lines(HelperProcess::Error);
    for (const QString &line : errors) {
        if (expected.contains(line) || line.startsWith(QLatin1String("Meter:")))
            seen.append(line);
    }
    // The meters are listed in text order, which is not port order.
    QStringList sorted = expected;
    if (second < first)
        sorted.swapItemsAt(2, 3);
    QCOMPARE(seen, sorted);
    QVERIFY(!zizu->daemon.lines().join('\n').contains(QLatin1String("Begin creating tcp servers")));

    // The default settings were written. The cache file lists the meters whose ports
    // listen; none ever did, so there is none.
    QSettings settings(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("zizu_ulvo_settings/autolink")).toString(),
             QStringLiteral("true"));
    QCOMPARE(settings.value(QStringLiteral("zizu_ulvo_settings/autolink_period")).toInt(), 600);
    QVERIFY(!QFile::exists(zizu->workFile(QStringLiteral("loaded_meters.ini"))));
}

void tst_E2e::automaticModeRelaysBothWays()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
    QCOMPARE(ports.size(), 2);
    const QString first = ZizuSystem::meterForPort(ports[0]);
    const QString second = ZizuSystem::meterForPort(ports[1]);
    start_automatic({first, second});
    QVERIFY(zizu->daemon.lines().contains(tcp_servers_line.arg(2)));

    // One session for all modems: its queue is bound to every modem's traffic.
    QVERIFY(!zizu->networkStandIn.waitForLine(QStringLiteral("\"bind\":\"#\""), 1000).isEmpty());

    MeterClient a;
    MeterClient b;
    QVERIFY(a.connectTo(ports[0]));
    QVERIFY(b.connectTo(ports[1]));
    check_round_trip(a, first, QByteArray::fromHex("010203"));
    // Bytes that carry the marker already travel unchanged.
    check_round_trip(a, first, QByteArray::fromHex("d3aabb"));
    check_round_trip(b, second, QByteArray(100, '\x5a'));
    QVERIFY(a.received().isEmpty());

    // The single queue also receives uplinks of modems this daemon does not serve.
    const int from = zizu->daemon.lineCount();
    QVERIFY(zizu->standInCommand(QStringLiteral("uplink 1299999 D30102")));
    QVERIFY2(!zizu->daemon.waitForLine(
                              QStringLiteral("Can't find meter 1299999 for sending data: \"d30102\""), 15000,
                              HelperProcess::AnyChannel, from)
                  .isEmpty(),
             qPrintable(zizu->daemon.tail()));
    QVERIFY(a.received().isEmpty());
    QVERIFY(b.received().isEmpty());
}

void tst_E2e::secondClientReplacesFirst()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    start_automatic({meter});

    MeterClient first;
    QVERIFY(first.connectTo(ports[0]));
    check_round_trip(first, meter, QByteArray::fromHex("0a0b"));

    MeterClient second;
    QVERIFY(second.connectTo(ports[0]));
    QVERIFY(first.waitForDisconnected());
    check_round_trip(second, meter, QByteArray::fromHex("0c0d"));
}

void tst_E2e::whiteListChangeOpensAndClosesPorts()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(3);
    QCOMPARE(ports.size(), 3);
    const QString kept = ZizuSystem::meterForPort(ports[0]);
    const QString removed = ZizuSystem::meterForPort(ports[1]);
    const QString added = ZizuSystem::meterForPort(ports[2]);
    start_automatic({kept, removed});
    QCOMPARE(zizu->readCachedMeters(), (MeterPorts{{kept, ports[0]}, {removed, ports[1]}}));
    QVERIFY(!isListening(ports[2]));

    MeterClient keptClient;
    MeterClient removedClient;
    QVERIFY(keptClient.connectTo(ports[0]));
    QVERIFY(removedClient.connectTo(ports[1]));

    QVERIFY(zizu->writeWhiteList({kept, added}));
    QVERIFY2(removedClient.waitForDisconnected(30000), qPrintable(zizu->daemon.tail()));
    QTRY_VERIFY_WITH_TIMEOUT(isListening(ports[2]), 30000);
    QVERIFY(!isListening(ports[1]));
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(),
                              (MeterPorts{{kept, ports[0]}, {added, ports[2]}}), 10000);
    QVERIFY(keptClient.isConnected());

    MeterClient addedClient;
    QVERIFY(addedClient.connectTo(ports[2]));
    check_round_trip(addedClient, added, QByteArray::fromHex("1122"));
    check_round_trip(keptClient, kept, QByteArray::fromHex("3344"));
}

void tst_E2e::failedReloadChangesNothing_data()
{
    QTest::addColumn<QString>("control");
    QTest::newRow("status 500") << QStringLiteral("status=500\n");
    QTest::newRow("body not JSON") << QStringLiteral("body=<html>maintenance</html>\n");
    QTest::newRow("device service down") << QString();
}

void tst_E2e::failedReloadChangesNothing()
{
    QFETCH(QString, control);
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
    QCOMPARE(ports.size(), 2);
    const MeterPorts meters{{ZizuSystem::meterForPort(ports[0]), ports[0]},
                            {ZizuSystem::meterForPort(ports[1]), ports[1]}};
    start_automatic(meters.keys());
    MeterClient client;
    QVERIFY(client.connectTo(ports[0]));
    const QString cacheFile = zizu->workFile(QStringLiteral("loaded_meters.ini"));

    if (control.isEmpty())
        zizu->deviceService.stop();
    else
        QVERIFY(zizu->writeDeviceControl(control));
    // Reloads that fail remove no meter and leave the cache file alone (a successful
    // reload rewrites it, so its time is taken after the first failure).
    QDateTime cacheWritten;
    int from = zizu->daemon.lineCount();
    for (int reload = 0; reload < 3; ++reload) {
        const QString kept = zizu->daemon.waitForLine(
            QStringLiteral("White list not loaded. Keep current meters. Size: 2"), 15000,
            HelperProcess::AnyChannel, from);
        QVERIFY2(!kept.isEmpty(), qPrintable(zizu->daemon.tail()));
        from = zizu->daemon.lines().indexOf(kept, from) + 1;
        if (reload == 0)
            cacheWritten = QFileInfo(cacheFile).lastModified();
    }
    QCOMPARE(zizu->daemon.countLines(QStringLiteral("Total meters for remove:")), 0);
    QVERIFY(client.isConnected());
    QVERIFY(isListening(ports[1]));
    QCOMPARE(QFileInfo(cacheFile).lastModified(), cacheWritten);
    QCOMPARE(zizu->readCachedMeters(), meters);
    check_round_trip(client, meters.firstKey(), QByteArray::fromHex("55"));

    // Once the service answers again, the same list changes nothing either.
    if (control.isEmpty())
        QVERIFY(zizu->startDeviceService().isEmpty());
    else
        QVERIFY(zizu->writeDeviceControl(QString()));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Same meters. Size: 2"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    QVERIFY(client.isConnected());
}

void tst_E2e::meterReplacedOnSamePortKeepsServer()
{
    // Two meters whose numbers end in the same four digits get the same automatic port
    // when one replaces the other. The new meter is added (its port is served already)
    // before the old one is removed; removing the old one must not close the port.
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString oldMeter = ZizuSystem::meterForPort(ports[0]);
    const QString newMeter = QString::number(oldMeter.toUInt() + 100000);
    start_automatic({oldMeter});
    MeterClient client;
    QVERIFY(client.connectTo(ports[0]));
    check_round_trip(client, oldMeter, QByteArray::fromHex("01"));

    const int from = zizu->daemon.lineCount();
    QVERIFY(zizu->writeWhiteList({newMeter}));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Total meters for remove: 1"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(), (MeterPorts{{newMeter, ports[0]}}), 10000);
    QVERIFY(isListening(ports[0]));
    QVERIFY(client.isConnected());
    check_round_trip(client, newMeter, QByteArray::fromHex("02"));
}

void tst_E2e::metersSharingManualPort()
{
    // Manual port assignments may give two meters one port: one server serves both, the
    // meter whose number sorts first sends, uplinks of either reach the client, and the
    // server stays while either meter is served.
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString first = ZizuSystem::meterForPort(ports[0]);
    const QString second = QString::number(first.toUInt() + 100000);
    start_automatic({second, first}, {{first, ports[0]}, {second, ports[0]}});
    QVERIFY(zizu->daemon.lines().contains(
        QStringLiteral("TCP connection to %1 already exists").arg(ports[0])));
    QVERIFY(zizu->daemon.lines().contains(QStringLiteral("Manual set port for \"%1\" port: %2")
                                              .arg(second)
                                              .arg(ports[0])));

    MeterClient client;
    QVERIFY(client.connectTo(ports[0]));
    check_round_trip(client, first, QByteArray::fromHex("0102"));
    QVERIFY(zizu->standInCommand(QStringLiteral("uplink %1 D30304").arg(second)));
    QVERIFY(client.waitForBytes(2));
    QCOMPARE(client.take().toHex(), QByteArray("0304"));

    const int from = zizu->daemon.lineCount();
    QVERIFY(zizu->writeWhiteList({second}));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Total meters for remove: 1"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(), (MeterPorts{{second, ports[0]}}), 10000);
    QVERIFY(isListening(ports[0]));
    QVERIFY(client.isConnected());
    check_round_trip(client, second, QByteArray::fromHex("0506"));
}

void tst_E2e::startsWithoutDeviceService()
{
    // A first load that fails is no error: the daemon runs without meters, and the first
    // reload that succeeds brings them in.
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    QVERIFY2(!isListening(ZizuSystem::device_service_port),
             "port 8002 is taken by another program; the daemon fetches its white list from "
             "this fixed port, so the test needs it free");
    QVERIFY(zizu->writeSettings(true, 1));
    QVERIFY(zizu->writeWhiteList({meter}));
    QString failure = zizu->startNetworkStandIn();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(zizu->startDaemon().isEmpty());
    QVERIFY2(!zizu->daemon.waitForLine(tcp_servers_line.arg(0), 60000).isEmpty(),
             qPrintable(zizu->daemon.tail()));
    const QStringList lines = zizu->daemon.lines();
    QVERIFY(lines.contains(QStringLiteral("Total meters in white list from server: 0")));
    QVERIFY(lines.contains(QStringLiteral("=================================")));
    QVERIFY(!QFile::exists(zizu->workFile(QStringLiteral("loaded_meters.ini"))));
    wait_for_reload();

    failure = zizu->startDeviceService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTRY_VERIFY_WITH_TIMEOUT(isListening(ports[0]), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(), (MeterPorts{{meter, ports[0]}}), 10000);
    MeterClient client;
    QVERIFY(client.connectTo(ports[0]));
    check_round_trip(client, meter, QByteArray::fromHex("0708"));
}

void tst_E2e::removedMeterAfterPortShiftClosesItsServer()
{
    // Meters ending in the same four digits: the first keeps the base port, the second
    // moves one up. When the first leaves, the white list gives the second the base port,
    // but it is still served one up; removing it later must close that server.
    QList<quint16> pair;
    for (int attempt = 0; attempt < 20 && pair.isEmpty(); ++attempt) {
        const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
        if (ports.size() == 2 && ports[1] == ports[0] + 1 && (ports[0] - 50000) % 10000 != 9999)
            pair = ports;
    }
    QVERIFY2(!pair.isEmpty(), "no two neighbouring free meter ports");
    const QString first = ZizuSystem::meterForPort(pair[0]);
    const QString second = QString::number(first.toUInt() + 100000);
    start_automatic({first, second});
    QCOMPARE(zizu->readCachedMeters(), (MeterPorts{{first, pair[0]}, {second, pair[1]}}));

    int from = zizu->daemon.lineCount();
    QVERIFY(zizu->writeWhiteList({second}));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Total meters for remove: 1"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!isListening(pair[0]), 10000);
    QVERIFY(isListening(pair[1]));
    MeterClient client;
    QVERIFY(client.connectTo(pair[1]));
    check_round_trip(client, second, QByteArray::fromHex("03"));

    from = zizu->daemon.lineCount();
    QVERIFY(zizu->writeWhiteList({}));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Total meters for remove: 1"), 15000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    QVERIFY(client.waitForDisconnected());
    QTRY_VERIFY_WITH_TIMEOUT(!isListening(pair[1]), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(), MeterPorts(), 10000);
}

void tst_E2e::manualModeRelaysPerMeter()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(3);
    QCOMPARE(ports.size(), 3);
    const QString first = ZizuSystem::meterForPort(ports[0]);
    const QString second = ZizuSystem::meterForPort(ports[1]);
    // Written with a leading zero: the same meter as the plain number, both ways.
    const QString padded = QLatin1Char('0') + ZizuSystem::meterForPort(ports[2]);
    const QString unpadded = padded.mid(1);
    QVERIFY(zizu->writeSettings(false));
    QVERIFY(zizu->writeCachedMeters({{first, ports[0]}, {second, ports[1]}, {padded, ports[2]}}));
    QString failure = zizu->startNetworkStandIn();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(zizu->startDaemon().isEmpty());
    QVERIFY2(!zizu->daemon.waitForLine(tcp_servers_line.arg(3), 90000).isEmpty(),
             qPrintable(zizu->daemon.tail()));
    QVERIFY(zizu->daemon.lines().contains(QStringLiteral("Create Rabbit connections. count= 3")));

    // One uplink queue per meter, each bound to its own modem.
    for (const QString &meter : {first, second, unpadded}) {
        QVERIFY2(!zizu->networkStandIn.waitForLine(QStringLiteral("\"bind\":\"#.%1\"").arg(meter),
                                                   1000)
                      .isEmpty(),
                 qPrintable(meter));
    }

    MeterClient a;
    MeterClient b;
    MeterClient c;
    QVERIFY(a.connectTo(ports[0]));
    QVERIFY(b.connectTo(ports[1]));
    QVERIFY(c.connectTo(ports[2]));
    check_round_trip(a, first, QByteArray::fromHex("a1a2"));
    check_round_trip(b, second, QByteArray::fromHex("b1b2"));
    QVERIFY(a.received().isEmpty());

    check_round_trip(c, unpadded, QByteArray::fromHex("c1"));
    QVERIFY(a.received().isEmpty());
}

void tst_E2e::managementEndpointAnswers()
{
    if (BrokerTest::port() != 5672)
        QSKIP("the daemon's management endpoint always uses the broker on the default port "
              "5672; this run's broker is on another port");
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    start_automatic({meter});
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("rabbit_api_man connected"), 30000).isEmpty());

    int exitCode = -1;
    QByteArray answer = ask_management(QStringLiteral("version"), &exitCode);
    QVERIFY2(exitCode == 0, answer.constData());
    QVERIFY2(answer.contains("1.2.6 Build date: 12.10.2023 15:36"), answer.constData());

    answer = ask_management(QStringLiteral("zizu_meters"), &exitCode);
    QVERIFY2(exitCode == 0, answer.constData());
    QVERIFY2(answer.contains(QStringLiteral("\"modem_id\": \"%1\"").arg(meter).toUtf8()),
             answer.constData());
    QVERIFY2(answer.contains(QStringLiteral("\"port\": %1").arg(ports[0]).toUtf8()),
             answer.constData());
}

void tst_E2e::recoversFromBrokerOutage()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    start_automatic({meter});
    const qint64 pid = zizu->daemon.processId();
    MeterClient client;
    QVERIFY(client.connectTo(ports[0]));
    check_round_trip(client, meter, QByteArray::fromHex("0102"));

    QVERIFY(BrokerTest::script({QStringLiteral("stop")}));
    // Ten seconds without a broker while the meter keeps talking.
    for (int second = 0; second < 10; ++second) {
        client.send(QByteArray::fromHex("ee"));
        QTest::qWait(1000);
    }
    QVERIFY(BrokerTest::script({QStringLiteral("start")}));

    // Sessions come back by themselves: keep sending until an echo arrives again. The
    // connection retries after 1, 5, 25 and then 125 s, so after a slow broker start the
    // next attempt can be two minutes away.
    const QByteArray probe = QByteArray::fromHex("d3beef");
    const bool recovered = waitUntil([&] {
        client.take();
        client.send(probe);
        return waitUntil([&] { return client.received().contains(probe.mid(1)); }, 3000);
    },
                                     240000);
    QVERIFY2(recovered, qPrintable(zizu->daemon.tail()));
    QVERIFY(zizu->daemon.isRunning());
    QCOMPARE(zizu->daemon.processId(), pid);
    QVERIFY(client.isConnected());

    if (BrokerTest::port() != 5672)
        QSKIP("traffic recovered; the management endpoint's recovery needs the broker on the "
              "default port 5672");
    int exitCode = -1;
    QByteArray answer;
    QVERIFY(waitUntil([&] {
        answer = ask_management(QStringLiteral("version"), &exitCode);
        return exitCode == 0;
    },
                      240000));
    QVERIFY2(answer.contains("1.2.6 Build date: 12.10.2023 15:36"), answer.constData());
}

QTEST_GUILESS_MAIN(tst_E2e)
#include "tst_e2e.moc"
