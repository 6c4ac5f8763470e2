#include "brokertest.h"
#include "helperprocess.h"
#include "meterclient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using MeterPorts = QMap<QString, uint16_t>;

// Compared byte for byte with the daemon's first line on standard output, after trimming.
const QByteArray banner("ZIZU Ulvo Divera. Version 1.2.6. Build: 12.10.2023 15:36");

// Meter ports lie in 50000-59999; take ones nobody listens on right now.
QList<uint16_t> free_meter_ports(int count)
{
    // Starts at a random port in 50000-58999 and scans upward, keeping each port a QTcpServer can
    // bind. The probe closes at the end of each pass, so the port is free again, but only at that
    // moment. The list comes back short if the scan reaches 60000 first, so callers check its
    // size.
    QList<uint16_t> ports;
    for (uint16_t port = 50000 + QRandomGenerator::global()->bounded(9000);
         ports.size() < count && port < 60000; ++port) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port))
            ports.append(port);
    }
    return ports;
}

} // namespace

class tst_Daemon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void bannerIsFirstLine();
    void manualModeOpensOnePortPerMeter();
    void raisesOpenFileLimit();
    void takenMeterPortIsRetried();
    void firstLoadFailureServesCachedMeters();

private:
    // The daemon's working directory: its settings file and, when meters are given,
    // the white-list cache it reads in manual mode.
    bool write_settings(bool autolink, const QString &connectionPath = QString(),
                        const QString &apiKey = QString(), int autolinkPeriod = 600);
    bool write_cached_meters(const MeterPorts &meters);
    void start_daemon();
    // The network API's stand-in, so that each meter's network bring-up is quick.
    void start_network_standin();
    // Waits until standard error carries a line with `text`; returns that line.
    QString wait_for_line(const QString &text, int timeoutMs = 30000);

    // Replaced in init and destroyed in cleanup, after the daemon is stopped.
    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<QProcess> daemon;
    std::unique_ptr<HelperProcess> standIn;
    std::unique_ptr<HelperProcess> deviceService;
    // Everything read from the daemon's standard error since start. It is never trimmed, so
    // wait_for_line can match a line that was already seen by an earlier call.
    QString errors;
};

void tst_Daemon::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    errors.clear();
}

// Kills the daemon and waits for it before the helpers and the working directory go, so the
// directory is not removed from under a running process.
void tst_Daemon::cleanup()
{
    if (daemon && daemon->state() != QProcess::NotRunning) {
        daemon->kill();
        daemon->waitForFinished(10000);
    }
    daemon.reset();
    standIn.reset();
    deviceService.reset();
    workDir.reset();
}

bool tst_Daemon::write_settings(bool autolink, const QString &connectionPath, const QString &apiKey,
                                int autolinkPeriod)
{
    QFile file(workDir->filePath(QStringLiteral("zizu_ulvo_sender.ini")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The first arg() fills %1 to %3 and the second fills %4. For example, write_settings(false)
    // gives empty connection_path and api_key, autolink=false and autolink_period=600.
    const QString content = QStringLiteral("[zizu_ulvo_settings]\nconnection_path=%1\napi_key=%2\n"
                                           "autolink=%3\nautolink_period=%4\nlog_errors=false\n")
                                .arg(connectionPath, apiKey, autolink ? "true" : "false")
                                .arg(autolinkPeriod);
    return file.write(content.toUtf8()) > 0;
}

bool tst_Daemon::write_cached_meters(const MeterPorts &meters)
{
    QFile file(workDir->filePath(QStringLiteral("loaded_meters.ini")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // One "number=port" line per meter in key order, for example "1001=51234". Success means every
    // byte was written.
    QByteArray content("[loaded_zizu_meter_connections]\n");
    for (auto it = meters.cbegin(); it != meters.cend(); ++it)
        content += it.key().toUtf8() + '=' + QByteArray::number(it.value()) + '\n';
    return file.write(content) == content.size();
}

void tst_Daemon::start_daemon()
{
    daemon = std::make_unique<QProcess>();
    daemon->setWorkingDirectory(workDir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Turns on the daemon's debug lines, which carry most of the start-up text the tests wait for
    // on standard error.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    daemon->setProcessEnvironment(env);
    daemon->start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), QStringList());
    QVERIFY2(daemon->waitForStarted(10000), qPrintable(daemon->errorString()));
}

void tst_Daemon::start_network_standin()
{
    standIn = std::make_unique<HelperProcess>(QStringLiteral("network_standin"), workDir->path());
    QVERIFY(standIn->start(QStringLiteral(ZIZU_NETWORK_STANDIN_PATH),
                           {QStringLiteral("--url"), BrokerTest::url(), QStringLiteral("--request-queue"),
                            QStringLiteral("network_standin.tst_daemon"), QStringLiteral("--quit-on-eof")}));
    QVERIFY2(!standIn->waitForLine(QStringLiteral("network_standin: ready"), 60000).isEmpty(),
             qPrintable(standIn->tail()));
}

QString tst_Daemon::wait_for_line(const QString &text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QSignalSpy more(daemon.get(), &QProcess::readyReadStandardError);
    for (;;) {
        // Appends whatever arrived, then searches all text gathered so far. A trailing partial
        // line is searched too, so a match can come before its newline.
        errors += QString::fromUtf8(daemon->readAllStandardError());
        const QStringList lines = errors.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            if (line.contains(text))
                return line;
        }
        // A 30000 ms limit with 29990 ms gone waits 10 ms more. At zero, or once the daemon has
        // ended, the result is an empty string.
        const int left = timeoutMs - int(timer.elapsed());
        if (left <= 0 || daemon->state() == QProcess::NotRunning)
            return QString();
        // Sleeps until the next readyReadStandardError or until the time left runs out, whichever
        // comes first.
        more.wait(left);
    }
}

void tst_Daemon::bannerIsFirstLine()
{
    QVERIFY(write_settings(false));
    start_daemon();
    // Waits for one complete line on standard output, or for the process to end. In that case
    // readLine gives nothing and the compare fails.
    QTRY_VERIFY_WITH_TIMEOUT(daemon->canReadLine() || daemon->state() == QProcess::NotRunning, 30000);
    QCOMPARE(daemon->readLine().trimmed(), banner);
}

void tst_Daemon::manualModeOpensOnePortPerMeter()
{
    // Three distinct ports carry four meters, because 1003 and 1004 share ports[2].
    const QList<uint16_t> ports = free_meter_ports(3);
    QCOMPARE(ports.size(), 3);
    // Two meters may share a port: they get one server between them.
    const MeterPorts meters{{"1001", ports[0]}, {"1002", ports[1]}, {"1003", ports[2]}, {"1004", ports[2]}};
    start_network_standin();
    QVERIFY(write_settings(false, BrokerTest::url(), QStringLiteral("tst_daemon")));
    QVERIFY(write_cached_meters(meters));
    start_daemon();

    // Every meter gets its network session first, one after the other.
    const QString count = wait_for_line(QStringLiteral("Create tcp servers for server's white list. count="), 120000);
    QVERIFY2(!count.isEmpty(), qPrintable(errors));
    QCOMPARE(count.trimmed(), QStringLiteral("Create tcp servers for server's white list. count= 4"));
    QVERIFY(errors.contains(QStringLiteral("TCP connection to %1 already exists").arg(ports[2])));
    QVERIFY(errors.contains(QStringLiteral("Create Rabbit connections. count= 4")));
    // One connection line per meter, including both meters on the shared port.
    QCOMPARE(errors.count(QStringLiteral("QUlvo connected to meter number:")), 4);

    // The meter ports lie in the ephemeral range: an outgoing connection (the daemon's own
    // to the broker, say) may hold one when the daemon listens, and it is retried every 5 s.
    const auto accepts = [](uint16_t port) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        return client.waitForConnected(1000);
    };
    for (uint16_t port : ports)
        QTRY_VERIFY2_WITH_TIMEOUT(accepts(port), qPrintable(QString::number(port)), 20000);
    // The daemon has to survive the whole start-up and all the probing connections.
    QCOMPARE(daemon->state(), QProcess::Running);
}

void tst_Daemon::raisesOpenFileLimit()
{
    // Without meters the network settings are checked but no session is opened.
    QVERIFY(write_settings(false, BrokerTest::url(), QStringLiteral("tst_daemon")));
    start_daemon();
    QVERIFY(!wait_for_line(QStringLiteral("Create tcp servers for server's white list. count=")).isEmpty());

    // Linux only: the per-process limits table of the daemon.
    QFile limits(QStringLiteral("/proc/%1/limits").arg(daemon->processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = limits.readAll().split('\n');
    for (const QByteArray &row : rows) {
        if (!row.startsWith("Max open files"))
            continue;
        // Once simplified, the row "Max open files  1024  4096  files" splits into Max, open,
        // files, soft, hard, files, so the soft limit is at index 3 and the hard limit at index 4.
        const QList<QByteArray> fields = row.simplified().split(' ');
        QVERIFY(fields.size() >= 5);
        const QByteArray &soft = fields.at(3);
        const QByteArray &hard = fields.at(4);
        // An unlimited hard limit is left unchecked; otherwise the soft limit has to have been
        // raised to it.
        if (hard != "unlimited")
            QCOMPARE(soft, hard);
        return;
    }
    QFAIL("no open file limit in /proc");
}

void tst_Daemon::takenMeterPortIsRetried()
{
    // Another program holds one meter's port when the daemon starts: the daemon says so
    // once, keeps trying, and serves the port as soon as it is free.
    const QList<uint16_t> ports = free_meter_ports(2);
    QCOMPARE(ports.size(), 2);
    auto occupant = std::make_unique<QTcpServer>();
    // Holds ports[1] so that the daemon's listen on it fails.
    QVERIFY(occupant->listen(QHostAddress::Any, ports[1]));
    start_network_standin();
    QVERIFY(write_settings(false, BrokerTest::url(), QStringLiteral("tst_daemon")));
    QVERIFY(write_cached_meters({{"2001", ports[0]}, {"2002", ports[1]}}));
    start_daemon();

    const QString failed = wait_for_line(QStringLiteral("Meter port %1 can't listen:").arg(ports[1]), 120000);
    QVERIFY2(!failed.isEmpty(), qPrintable(errors));
    // The count still includes the meter whose port could not listen.
    QVERIFY(!wait_for_line(QStringLiteral("Create tcp servers for server's white list. count= 2")).isEmpty());
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, ports[0]);
    QVERIFY(first.waitForConnected(5000));

    QElapsedTimer freed;
    freed.start();
    // Frees the port; the timer measures how long the daemon takes to notice.
    occupant.reset();
    const QString listening = wait_for_line(QStringLiteral("Meter port %1 listens now, after").arg(ports[1]));
    QVERIFY2(!listening.isEmpty(), qPrintable(errors));
    qInfo() << "port served" << freed.elapsed() << "ms after it was freed";
    // Exactly one failure line, even though the daemon retried until the port was free.
    QCOMPARE(errors.count(QStringLiteral("can't listen")), 1);
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, ports[1]);
    QVERIFY(second.waitForConnected(5000));
    // The cache file is the operator's meter list in manual mode: left as written.
    QSettings cache(workDir->filePath(QStringLiteral("loaded_meters.ini")), QSettings::IniFormat);
    QCOMPARE(cache.value(QStringLiteral("loaded_zizu_meter_connections/2002")).toUInt(), uint(ports[1]));
}

void tst_Daemon::firstLoadFailureServesCachedMeters()
{
    // The device service is down at start: the daemon serves the last list it saved, and
    // the first reload that succeeds replaces it.
    QTcpServer probe;
    // The probe only checks that 8002 is free and then closes, leaving it for the device service
    // started later.
    if (!probe.listen(QHostAddress::LocalHost, 8002))
        QSKIP("port 8002 is taken; the daemon fetches its white list from this fixed port");
    probe.close();
    const QList<uint16_t> ports = free_meter_ports(2);
    QCOMPARE(ports.size(), 2);
    // Meter numbers whose rule ports are the free ones.
    const QString kept = QString::number(3000000 + ports[0] - 50000);
    const QString gone = QString::number(3000000 + ports[1] - 50000);
    start_network_standin();
    // Automatic mode with a reload period of 1.
    QVERIFY(write_settings(true, BrokerTest::url(), QStringLiteral("tst_daemon"), 1));
    QVERIFY(write_cached_meters({{kept, ports[0]}, {gone, ports[1]}}));
    start_daemon();

    QVERIFY2(!wait_for_line(QStringLiteral("White list not loaded at start. Serving the 2 meters"), 120000).isEmpty(),
             qPrintable(errors));
    QVERIFY(!wait_for_line(QStringLiteral("Create tcp servers for server's white list. count= 2"), 60000).isEmpty());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, ports[0]);
    QVERIFY(client.waitForConnected(5000));

    const QString ids = workDir->filePath(QStringLiteral("x_ids.txt"));
    QFile list(ids);
    QVERIFY(list.open(QIODevice::WriteOnly));
    // The list holds only `kept`, so the first reload that succeeds removes `gone`.
    list.write(kept.toUtf8() + '\n');
    list.close();
    deviceService = std::make_unique<HelperProcess>(QStringLiteral("device_service"), workDir->path());
    QVERIFY(deviceService->start(QStringLiteral(ZIZU_DEVICE_SERVICE_PATH),
                                 {QStringLiteral("--port"), QStringLiteral("8002"), QStringLiteral("--ids-file"), ids}));
    QVERIFY(!deviceService->waitForLine(QStringLiteral("listening on"), 30000).isEmpty());

    QVERIFY2(!wait_for_line(QStringLiteral("Total meters for remove: 1")).isEmpty(), qPrintable(errors));
    QTRY_VERIFY_WITH_TIMEOUT(!isListening(ports[1]), 10000);
    QVERIFY(isListening(ports[0]));
    // The kept meter's client stays connected through the reload.
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    // The cache is written after the removed meter's port closes: wait for it.
    const QString cacheFile = workDir->filePath(QStringLiteral("loaded_meters.ini"));
    const auto cachedMeters = [&cacheFile] {
        QSettings cache(cacheFile, QSettings::IniFormat);
        cache.beginGroup(QStringLiteral("loaded_zizu_meter_connections"));
        return cache.childKeys();
    };
    QTRY_COMPARE_WITH_TIMEOUT(cachedMeters(), QStringList{kept}, 10000);
    QSettings cache(cacheFile, QSettings::IniFormat);
    // The rewritten cache holds no group other than the meter list.
    QCOMPARE(cache.childGroups(), QStringList{QStringLiteral("loaded_zizu_meter_connections")});
}

QTEST_GUILESS_MAIN(tst_Daemon)
#include "tst_daemon.moc"
