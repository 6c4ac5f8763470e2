// The daemon from a service manager's side: how it ends (exit statuses and their lines),
// the lines about settings it cannot use, termination and reload signals, one instance per
// working directory, the systemd notification protocol, journal priorities, and what
// `cmake --install` and the Debian package put on a machine.

#include "brokertest.h"
#include "meterclient.h"
#include "zizusystem.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using MeterPorts = QMap<QString, uint16_t>;

const QByteArray banner("ZIZU Ulvo Divera. Version 1.2.6. Build: 12.10.2023 15:36");
const QString stopped_line = QStringLiteral("ZIZU Ulvo Divera stopped");

// A settings file of manual mode that gets past every check of the settings but stops at
// the empty api_key: the daemon prints its start-up lines and ends at once.
QByteArray quick_exit_settings(const QByteArray &extra = QByteArray())
{
    return "[zizu_ulvo_settings]\nconnection_path=amqp://guest:guest@127.0.0.1:5672/\napi_key=\n"
           "autolink=false\n"
        + extra;
}

bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QString broker_log_path()
{
    QString dir = qEnvironmentVariable("ZIZU_BROKER_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(ZIZU_SOURCE_DIR "/.run/broker");
    return dir + QStringLiteral("/log/zizu@localhost.log");
}

qint64 file_size(const QString &path)
{
    return QFileInfo(path).size();
}

QString file_tail(const QString &path, qint64 from)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The receiving end of systemd's notification socket: one datagram per sd_notify call,
// "KEY=value" lines.
class NotifySocket : public QObject
{
    Q_OBJECT
public:
    explicit NotifySocket(const QString &path)
        : socket_path(path)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &NotifySocket::read);
    }
    ~NotifySocket() override
    {
        delete notifier;
        if (fd >= 0)
            ::close(fd);
    }

    bool isValid() const { return notifier != nullptr; }
    QString path() const { return socket_path; }
    QList<QByteArray> states() const { return received; }

    // Waits for a state line starting with `prefix` (seen from index `from` on).
    QByteArray waitFor(const QByteArray &prefix, int timeoutMs = 30000, int from = 0)
    {
        QByteArray found;
        waitUntil([&] {
            for (int i = from; i < received.size(); ++i) {
                if (received.at(i).startsWith(prefix)) {
                    found = received.at(i);
                    return true;
                }
            }
            return false;
        },
                  timeoutMs);
        return found;
    }

private:
    void read()
    {
        char buffer[4096];
        ssize_t size;
        while ((size = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            const QList<QByteArray> lines = QByteArray(buffer, int(size)).split('\n');
            for (const QByteArray &line : lines) {
                if (!line.isEmpty())
                    received.append(line);
            }
        }
    }

    QString socket_path;
    int fd = -1;
    QSocketNotifier *notifier = nullptr;
    QList<QByteArray> received;
};

} // namespace

class tst_Service : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void exitStatuses_data();
    void exitStatuses();
    void settingsWarnings_data();
    void settingsWarnings();
    void journalPriorities_data();
    void journalPriorities();
    void secondInstanceNamesHolder();
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();
    void stopDuringStart();
    void reloadOnSighup();
    void reloadInManualMode();
    void certificateChecks_data();
    void certificateChecks();
    void installedFilesAndPackage();

private:
    QString workDir() const { return zizu->workDir(); }
    // Runs the daemon until it ends by itself (90 s at most).
    void run_to_end(const QStringList &arguments = {}, const QString &workingDirectory = QString());
    QProcessEnvironment daemon_environment() const;
    QString wait_for_tcp_servers();

    std::unique_ptr<QTemporaryDir> base;
    std::unique_ptr<ZizuSystem> zizu;
};

void tst_Service::init()
{
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    zizu = std::make_unique<ZizuSystem>(ZizuSystem::builtPrograms(), base->path());
}

void tst_Service::cleanup()
{
    if (zizu) {
        zizu->printTailsIfFailed();
        zizu->stopAll();
    }
    zizu.reset();
    base.reset();
}

QProcessEnvironment tst_Service::daemon_environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    // The test itself may run under systemd; the daemon must not talk to that one.
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    environment.remove(QStringLiteral("JOURNAL_STREAM"));
    environment.remove(QStringLiteral("WATCHDOG_USEC"));
    return environment;
}

void tst_Service::run_to_end(const QStringList &arguments, const QString &workingDirectory)
{
    QVERIFY(zizu->daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), arguments,
                               workingDirectory.isEmpty() ? workDir() : workingDirectory,
                               daemon_environment()));
    QVERIFY2(zizu->daemon.waitForExit(90000), qPrintable(zizu->daemon.tail()));
    QCOMPARE(zizu->daemon.exitStatus(), QProcess::NormalExit);
}

QString tst_Service::wait_for_tcp_servers()
{
    return zizu->daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="), 120000);
}

void tst_Service::exitStatuses_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("workingDirectory");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("files");

    const QString settingsFile = QStringLiteral("zizu_ulvo_sender.ini");
    // The first start writes the default file, finds no network settings in it and
    // names both keys; a service manager must not restart it in a loop.
    QTest::newRow("fresh directory") << QByteArray() << QStringList() << QString() << 78
                                     << QStringList{"No connection path or api key for Rabbit. Exit",
                                                    "Settings: connection_path is empty in ", "Settings: api_key is empty in "}
                                     << QStringList{settingsFile};
    QTest::newRow("empty api_key") << quick_exit_settings() << QStringList() << QString() << 78
                                   << QStringList{"Settings: api_key is empty in "} << QStringList{settingsFile};
    QTest::newRow("connection_path without scheme")
        << QByteArray("[zizu_ulvo_settings]\nconnection_path=localhost:5672\napi_key=k\nautolink=false\n")
        << QStringList() << QString() << 78
        << QStringList{"Settings: connection_path \"localhost:5672\" in "} << QStringList{settingsFile};
    QTest::newRow("connection_path of another scheme, password hidden")
        << QByteArray("[zizu_ulvo_settings]\nconnection_path=http://user:secret@host/\napi_key=k\n")
        << QStringList() << QString() << 78
        << QStringList{"Settings: connection_path \"http://***@host/\" in "} << QStringList{settingsFile};
    QTest::newRow("ca_file unreadable")
        << quick_exit_settings("verify_certificates=true\nca_file=/nonexistent/ca.pem\n")
        << QStringList() << QString() << 78
        << QStringList{"Settings: ca_file \"/nonexistent/ca.pem\" in "} << QStringList{settingsFile};
    // Not even root may create files in /proc.
    QTest::newRow("working directory not writable") << QByteArray() << QStringList()
                                                    << QStringLiteral("/proc") << 73
                                                    << QStringList{"Working directory \"/proc\" is not writable: "} << QStringList();
    QTest::newRow("--help touches no file") << QByteArray() << QStringList{"--help"} << QString() << 0
                                            << QStringList{"Usage: zizu_ulvo_sender [--help | --version]"} << QStringList();
    QTest::newRow("--version touches no file") << QByteArray() << QStringList{"--version"} << QString() << 0
                                               << QStringList{QString::fromLatin1(banner)} << QStringList();
    QTest::newRow("other arguments are ignored") << quick_exit_settings() << QStringList{"--verbose", "x"}
                                                 << QString() << 78
                                                 << QStringList{"Unknown argument \"--verbose\" ignored (see --help)",
                                                                "Unknown argument \"x\" ignored (see --help)", "Settings: api_key is empty in "}
                                                 << QStringList{settingsFile};
}

void tst_Service::exitStatuses()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, arguments);
    QFETCH(QString, workingDirectory);
    QFETCH(int, status);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, files);

    if (!settings.isNull())
        QVERIFY(write_file(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")), settings));
    run_to_end(arguments, workingDirectory);
    QCOMPARE(zizu->daemon.exitCode(), status);
    for (const QString &line : lines)
        QVERIFY2(!zizu->daemon.waitForLine(line, 0).isEmpty(), qPrintable(line + '\n' + zizu->daemon.tail()));

    // Nothing is left behind but the settings file (the lock goes with the process).
    QStringList left = QDir(workDir()).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QCOMPARE(left, files);
    if (QTest::currentDataTag() == QByteArray("fresh directory")) {
        QSettings written(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")), QSettings::IniFormat);
        written.beginGroup(QStringLiteral("zizu_ulvo_settings"));
        QStringList keys = written.childKeys();
        keys.sort();
        QCOMPARE(keys, (QStringList{"api_key", "autolink", "autolink_period", "connection_path", "log_errors"}));
    }
}

void tst_Service::settingsWarnings_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("cache");
    QTest::addColumn<QString>("line");

    const QByteArray noCache;
    QTest::newRow("period not a number") << quick_exit_settings("autolink_period=ten\n") << noCache
                                         << "Settings: autolink_period \"ten\" in zizu_ulvo_sender.ini is not a number of seconds in 1..2147483; using 600";
    QTest::newRow("period zero") << quick_exit_settings("autolink_period=0\n") << noCache
                                 << "Settings: autolink_period \"0\" in zizu_ulvo_sender.ini is not a number of seconds in 1..2147483; using 600";
    QTest::newRow("period negative") << quick_exit_settings("autolink_period=-5\n") << noCache
                                     << "Settings: autolink_period \"-5\" in zizu_ulvo_sender.ini is not a number of seconds in 1..2147483; using 600";
    QTest::newRow("period beyond a timer") << quick_exit_settings("autolink_period=3000000\n") << noCache
                                           << "Settings: autolink_period \"3000000\" in zizu_ulvo_sender.ini is not a number of seconds in 1..2147483; using 600";
    QTest::newRow("misspelt key") << quick_exit_settings("autolnik=true\n") << noCache
                                  << "Settings: unknown key \"autolnik\" in [zizu_ulvo_settings] of zizu_ulvo_sender.ini; ignored";
    QTest::newRow("unknown group") << quick_exit_settings("[manual_ports]\n1=50001\n") << noCache
                                   << "Settings: unknown group [manual_ports] in zizu_ulvo_sender.ini; ignored";
    QTest::newRow("manual port too large") << quick_exit_settings("[manual_ports_meters]\n4001=70000\n") << noCache
                                           << "Settings: port \"70000\" of meter \"4001\" in [manual_ports_meters] of zizu_ulvo_sender.ini is not in 1..65535; line skipped";
    QTest::newRow("manual port not a number") << quick_exit_settings("[manual_ports_meters]\n4001=abc\n") << noCache
                                              << "Settings: port \"abc\" of meter \"4001\" in [manual_ports_meters] of zizu_ulvo_sender.ini is not in 1..65535; line skipped";
    QTest::newRow("manual meter not a number") << quick_exit_settings("[manual_ports_meters]\nx12=50001\n") << noCache
                                               << "Settings: meter \"x12\" in [manual_ports_meters] of zizu_ulvo_sender.ini is not a meter number (0..4294967295); line skipped";
    QTest::newRow("cached port zero") << quick_exit_settings()
                                      << QByteArray("[loaded_zizu_meter_connections]\n4001=0\n")
                                      << "Settings: port \"0\" of meter \"4001\" in [loaded_zizu_meter_connections] of loaded_meters.ini is not in 1..65535; line skipped";
    QTest::newRow("cached meter beyond 32 bits") << quick_exit_settings()
                                                 << QByteArray("[loaded_zizu_meter_connections]\n4294967296=50001\n")
                                                 << "Settings: meter \"4294967296\" in [loaded_zizu_meter_connections] of loaded_meters.ini is not a meter number (0..4294967295); line skipped";
    QTest::newRow("amqps without certificate checks")
        << QByteArray("[zizu_ulvo_settings]\nconnection_path=amqps://guest:guest@127.0.0.1:5671/\napi_key=\nautolink=false\n")
        << noCache
        << "TLS: connection_path uses amqps without certificate checks (verify_certificates is off): the broker's certificate is not verified";
}

void tst_Service::settingsWarnings()
{
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, cache);
    QFETCH(QString, line);

    QVERIFY(write_file(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")), settings));
    if (!cache.isNull())
        QVERIFY(write_file(zizu->workFile(QStringLiteral("loaded_meters.ini")), cache));
    run_to_end();
    QCOMPARE(zizu->daemon.exitCode(), 78);
    // Once, on standard error, before the start.
    QCOMPARE(zizu->daemon.countLines(line, HelperProcess::Error), 1);
    const QStringList errors = zizu->daemon.lines(HelperProcess::Error);
    QVERIFY(errors.indexOf(line) >= 0);
    QVERIFY(errors.indexOf(line) < errors.indexOf(QStringLiteral("Load white list meters...")));
}

void tst_Service::journalPriorities_data()
{
    QTest::addColumn<bool>("journal");
    QTest::newRow("started by systemd") << true;
    QTest::newRow("JOURNAL_STREAM of another stream") << false;
}

void tst_Service::journalPriorities()
{
    QFETCH(bool, journal);

    QVERIFY(write_file(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")), quick_exit_settings("autolnik=true\n")));
    // The journal's stream is the daemon's standard error: its device and inode.
    const QString errorPath = zizu->workFile(QStringLiteral("stderr.log"));
    QVERIFY(write_file(errorPath, QByteArray()));
    struct stat status
    {
    };
    QCOMPARE(::stat(QFile::encodeName(errorPath).constData(), &status), 0);
    QProcessEnvironment environment = daemon_environment();
    environment.insert(QStringLiteral("JOURNAL_STREAM"),
                       QStringLiteral("%1:%2").arg(qulonglong(status.st_dev)).arg(qulonglong(status.st_ino) + (journal ? 0 : 1)));

    QProcess daemon;
    daemon.setWorkingDirectory(workDir());
    daemon.setProcessEnvironment(environment);
    daemon.setStandardErrorFile(errorPath, QIODevice::Append);
    daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), QStringList());
    QVERIFY(daemon.waitForFinished(90000));
    QCOMPARE(daemon.exitCode(), 78);
    // The banner on standard output stays as it is.
    QCOMPARE(daemon.readAllStandardOutput().split('\n').first(), banner);

    QFile file(errorPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    const QByteArray debug = journal ? "<7>" : "";
    const QByteArray warning = journal ? "<4>" : "";
    const QByteArray critical = journal ? "<3>" : "";
    QVERIFY(lines.contains(debug + "Load white list meters..."));
    QVERIFY(lines.contains(warning + "Settings: unknown key \"autolnik\" in [zizu_ulvo_settings] of zizu_ulvo_sender.ini; ignored"));
    QVERIFY(lines.contains(critical + "Settings: api_key is empty in " + QFile::encodeName(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")))));
}

void tst_Service::secondInstanceNamesHolder()
{
    QVERIFY(zizu->writeSettings(false));
    QVERIFY(zizu->daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), daemon_environment()));
    QVERIFY2(!wait_for_tcp_servers().isEmpty(), qPrintable(zizu->daemon.tail()));

    HelperProcess second(QStringLiteral("second"), base->path());
    QVERIFY(second.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), daemon_environment()));
    QVERIFY(second.waitForExit(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 75);
    const QString line = QStringLiteral("Another zizu_ulvo_sender (PID %1) runs in \"%2\"")
                             .arg(zizu->daemon.processId())
                             .arg(QDir(workDir()).canonicalPath());
    QVERIFY2(!second.waitForLine(line, 0).isEmpty(), qPrintable(second.tail()));
    // The second start read and wrote nothing: no white-list load, no network.
    QCOMPARE(second.countLines(QStringLiteral("Load white list meters...")), 0);
    QVERIFY(zizu->daemon.isRunning());

    // A lock left by a daemon that was killed is taken over, as after a crash.
    ::kill(pid_t(zizu->daemon.processId()), SIGKILL);
    QVERIFY(zizu->daemon.waitForExit(30000));
    QVERIFY(QFile::exists(zizu->workFile(QStringLiteral("zizu_ulvo_sender.lock"))));
    QVERIFY(second.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), daemon_environment()));
    QVERIFY2(!second.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="), 120000).isEmpty(),
             qPrintable(second.tail()));
    ::kill(pid_t(second.processId()), SIGTERM);
    QVERIFY(second.waitForExit(30000));
    QCOMPARE(second.exitCode(), 0);
}

void tst_Service::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void tst_Service::stopsCleanlyOnSignal()
{
    QFETCH(int, signalNumber);

    const QList<quint16> ports = ZizuSystem::freeMeterPorts(1);
    QCOMPARE(ports.size(), 1);
    const QString meter = ZizuSystem::meterForPort(ports[0]);
    const QString failure = zizu->startNetworkStandIn();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(zizu->writeSettings(false));
    QVERIFY(zizu->writeCachedMeters({{meter, ports[0]}}));

    NotifySocket notify(base->filePath(QStringLiteral("notify")));
    QVERIFY(notify.isValid());
    QProcessEnvironment environment = daemon_environment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), notify.path());
    // The watchdog wants a ping twice a second.
    environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("1000000"));
    QVERIFY(zizu->daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), environment));

    // Ready only once the meter's port listens and its session is up.
    QVERIFY2(!notify.waitFor("READY=1", 120000).isEmpty(), qPrintable(zizu->daemon.tail()));
    QVERIFY(isListening(ports[0]));
    QVERIFY(zizu->daemon.countLines(QStringLiteral("QUlvo connected to meter number: ") + meter) == 1);
    QCOMPARE(notify.waitFor("STATUS="), QByteArray("STATUS=Serving 1 meters, 0 clients connected"));
    QVERIFY(!notify.waitFor("EXTEND_TIMEOUT_USEC=").isEmpty());

    MeterClient client;
    QVERIFY(client.connectTo(ports[0]));
    const int before = notify.states().size();
    QVERIFY2(!notify.waitFor("STATUS=Serving 1 meters, 1 clients connected", 30000, before).isEmpty(),
             qPrintable(notify.states().join('|')));
    QVERIFY(!notify.waitFor("WATCHDOG=1", 10000, before).isEmpty());
    QVERIFY(notify.states().indexOf("STOPPING=1") < 0);

    const QString brokerLog = broker_log_path();
    const qint64 brokerLogMark = file_size(brokerLog);
    QElapsedTimer stopping;
    stopping.start();
    QCOMPARE(::kill(pid_t(zizu->daemon.processId()), signalNumber), 0);
    QVERIFY2(zizu->daemon.waitForExit(30000), qPrintable(zizu->daemon.tail()));
    qInfo("stopped %lld ms after the signal", stopping.elapsed());
    QCOMPARE(zizu->daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(zizu->daemon.exitCode(), 0);

    const QString signalName = QString::fromLatin1(signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
    QVERIFY(!zizu->daemon.waitForLine(signalName + QStringLiteral(" received: stopping"), 0).isEmpty());
    QCOMPARE(zizu->daemon.lines(HelperProcess::Error).last(), stopped_line);
    QVERIFY(!notify.waitFor("STOPPING=1", 0, before).isEmpty());

    // The meter's client and port are closed; no lock or temporary file stays behind.
    QVERIFY(client.waitForDisconnected(5000));
    QVERIFY(!isListening(ports[0]));
    const QStringList left = QDir(workDir()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(left, (QStringList{"loaded_meters.ini", "zizu_ulvo_sender.ini"}));

    // Both AMQP connections (the meter's session and the management endpoint) ended with
    // connection.close: the broker closes them normally, never "unexpectedly".
    if (QFile::exists(brokerLog)) {
        QTRY_VERIFY_WITH_TIMEOUT(file_tail(brokerLog, brokerLogMark).count(QStringLiteral("closing AMQP connection")) >= 2, 15000);
        QVERIFY2(!file_tail(brokerLog, brokerLogMark).contains(QStringLiteral("unexpectedly")),
                 qPrintable(file_tail(brokerLog, brokerLogMark)));
    } else {
        qWarning("broker log %s not found: the broker's side of the close is not checked", qPrintable(brokerLog));
    }
}

void tst_Service::stopDuringStart()
{
    // The device service answers the first white-list load only after a long time.
    QVERIFY(zizu->writeDeviceControl(QStringLiteral("delay-ms=50000\n")));
    QVERIFY(zizu->writeWhiteList({ZizuSystem::meterForPort(ZizuSystem::freeMeterPorts(1).value(0, 50001))}));
    const QString failure = zizu->startDeviceService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(zizu->writeSettings(true));
    QVERIFY(zizu->daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), daemon_environment()));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Load white list meters..."), 30000).isEmpty());

    QCOMPARE(::kill(pid_t(zizu->daemon.processId()), SIGTERM), 0);
    // Far sooner than the load's own 60 s time-out.
    QVERIFY2(zizu->daemon.waitForExit(30000), qPrintable(zizu->daemon.tail()));
    QCOMPARE(zizu->daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(zizu->daemon.exitCode(), 0);
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("SIGTERM received: stopping"), 0).isEmpty());
    QCOMPARE(zizu->daemon.lines(HelperProcess::Error).last(), stopped_line);
    // The service never came up: no management endpoint was made.
    QCOMPARE(zizu->daemon.countLines(QStringLiteral("rabbit_api_man connected")), 0);
}

void tst_Service::reloadOnSighup()
{
    const QList<quint16> ports = ZizuSystem::freeMeterPorts(2);
    QCOMPARE(ports.size(), 2);
    const QString first = ZizuSystem::meterForPort(ports[0]);
    const QString second = ZizuSystem::meterForPort(ports[1]);
    QVERIFY(zizu->writeWhiteList({first}));
    QString failure = zizu->startDeviceService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = zizu->startNetworkStandIn();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The periodic check is far away: only the signal can bring the new meter in.
    QVERIFY(zizu->writeSettings(true, 600));
    QVERIFY(zizu->daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), daemon_environment()));
    QVERIFY2(!wait_for_tcp_servers().isEmpty(), qPrintable(zizu->daemon.tail()));
    QVERIFY(waitUntil([&] { return isListening(ports[0]); }, 10000));

    QVERIFY(zizu->writeWhiteList({first, second}));
    const int from = zizu->daemon.lineCount();
    QCOMPARE(::kill(pid_t(zizu->daemon.processId()), SIGHUP), 0);
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Reload requested: loading the white list now"), 30000,
                                      HelperProcess::AnyChannel, from)
                 .isEmpty());
    QVERIFY2(waitUntil([&] { return isListening(ports[1]); }, 30000), qPrintable(zizu->daemon.tail()));
    // The cache file lists listening ports, so it is written just after the port listens.
    QTRY_COMPARE_WITH_TIMEOUT(zizu->readCachedMeters(), (MeterPorts{{first, ports[0]}, {second, ports[1]}}), 10000);
    QVERIFY(zizu->daemon.isRunning());
}

void tst_Service::reloadInManualMode()
{
    QVERIFY(zizu->writeSettings(false));
    QVERIFY(zizu->daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), daemon_environment()));
    QVERIFY2(!wait_for_tcp_servers().isEmpty(), qPrintable(zizu->daemon.tail()));
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("rabbit_api_man connected"), 30000).isEmpty());
    QCOMPARE(::kill(pid_t(zizu->daemon.processId()), SIGHUP), 0);
    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("Reload requested: manual mode serves the meters of "
                                                     "loaded_meters.ini; nothing to reload"),
                                      30000)
                 .isEmpty());
    QVERIFY(zizu->daemon.isRunning());
    QVERIFY(!QFile::exists(zizu->workFile(QStringLiteral("loaded_meters.ini"))));
}

void tst_Service::certificateChecks_data()
{
    QTest::addColumn<bool>("trustBroker");
    QTest::newRow("broker's own certificate as ca_file") << true;
    QTest::newRow("self-signed certificate without ca_file") << false;
}

void tst_Service::certificateChecks()
{
    QFETCH(bool, trustBroker);

    QString brokerDir = qEnvironmentVariable("ZIZU_BROKER_DIR");
    if (brokerDir.isEmpty())
        brokerDir = QStringLiteral(ZIZU_SOURCE_DIR "/.run/broker");
    const QString certificate = brokerDir + QStringLiteral("/tls/server.pem");
    if (!QFile::exists(certificate))
        QSKIP("the test broker's TLS certificate is not there");

    // One meter, so that one network session connects; its certificate names "localhost".
    QByteArray settings = "[zizu_ulvo_settings]\nconnection_path=amqps://guest:guest@localhost:"
        + QByteArray::number(BrokerTest::tlsPort()) + "/\napi_key=" + zizu->apiKey().toUtf8()
        + "\nautolink=false\nverify_certificates=true\n";
    if (trustBroker)
        settings += "ca_file=" + QFile::encodeName(certificate) + '\n';
    QVERIFY(write_file(zizu->workFile(QStringLiteral("zizu_ulvo_sender.ini")), settings));
    QVERIFY(zizu->writeCachedMeters({{QStringLiteral("4001"), ZizuSystem::freeMeterPorts(1).value(0, 50001)}}));
    QVERIFY(zizu->daemon.start(QStringLiteral(ZIZU_ULVO_SENDER_PATH), {}, workDir(), daemon_environment()));

    QVERIFY(!zizu->daemon.waitForLine(QStringLiteral("TLS: broker certificates are checked"), 30000).isEmpty());
    QCOMPARE(zizu->daemon.countLines(QStringLiteral("without certificate checks")), 0);
    if (trustBroker) {
        QVERIFY2(!zizu->daemon.waitForLine(QStringLiteral("QUlvo. client amqp connected"), 30000).isEmpty(),
                 qPrintable(zizu->daemon.tail()));
    } else {
        QVERIFY2(!zizu->daemon.waitForLine(QStringLiteral("Can't connect QUlvo to meter number: 4001"), 60000).isEmpty(),
                 qPrintable(zizu->daemon.tail()));
        QCOMPARE(zizu->daemon.countLines(QStringLiteral("QUlvo. client amqp connected")), 0);
    }
    QCOMPARE(::kill(pid_t(zizu->daemon.processId()), SIGTERM), 0);
    QVERIFY(zizu->daemon.waitForExit(30000));
    QCOMPARE(zizu->daemon.exitCode(), 0);
}

void tst_Service::installedFilesAndPackage()
{
    const QString root = base->filePath(QStringLiteral("root"));
    auto run = [](const QString &program, const QStringList &arguments, QByteArray *output = nullptr) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        const bool ok = process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
        const QByteArray text = process.readAll();
        if (output)
            *output = text;
        if (!ok)
            qWarning().noquote() << program << arguments.join(' ') << "failed:\n"
                                 << text;
        return ok;
    };

    // `cmake --install` into a folder of our own: the unit names the daemon there.
    QVERIFY(run(QStringLiteral(CMAKE_COMMAND_PATH),
                {"--install", ZIZU_BINARY_DIR, "--prefix", root}));
    const QStringList installed{
        "sbin/zizu_ulvo_sender",
        "bin/zizu_manage",
        "bin/zizu_meter_client",
        "bin/zizu_device_service",
        "bin/zizu_network_standin",
        "lib/systemd/system/zizu-ulvo-sender.service",
        "lib/sysctl.d/90-zizu-meter-ports.conf",
        "share/doc/zizu-ulvo-sender/examples/zizu_ulvo_sender.ini",
        "share/doc/zizu-ulvo-sender/README.md",
    };
    for (const QString &file : installed)
        QVERIFY2(QFile::exists(root + '/' + file), qPrintable(file));

    QFile unitFile(root + QStringLiteral("/lib/systemd/system/zizu-ulvo-sender.service"));
    QVERIFY(unitFile.open(QIODevice::ReadOnly));
    const QByteArray unit = unitFile.readAll();
    QVERIFY(unit.contains("ExecStart=" + QFile::encodeName(root) + "/sbin/zizu_ulvo_sender\n"));
    for (const char *line : {"Type=notify\n", "WatchdogSec=", "Restart=on-failure\n", "RestartPreventExitStatus=73 78\n",
                             "StateDirectory=zizu-ulvo-sender\n", "WorkingDirectory=/var/lib/zizu-ulvo-sender\n", "User=zizu\n"})
        QVERIFY2(unit.contains(line), line);

    QFile sysctl(root + QStringLiteral("/lib/sysctl.d/90-zizu-meter-ports.conf"));
    QVERIFY(sysctl.open(QIODevice::ReadOnly));
    QVERIFY(sysctl.readAll().contains("\nnet.ipv4.ip_local_reserved_ports = 50000-59999\n"));

    // The example names every key the daemon reads, each commented out.
    QSettings example(root + QStringLiteral("/share/doc/zizu-ulvo-sender/examples/zizu_ulvo_sender.ini"), QSettings::IniFormat);
    example.beginGroup(QStringLiteral("zizu_ulvo_settings"));
    QVERIFY(example.childKeys().isEmpty());
    QFile exampleFile(example.fileName());
    QVERIFY(exampleFile.open(QIODevice::ReadOnly));
    const QByteArray exampleText = exampleFile.readAll();
    for (const char *key : {"connection_path", "api_key", "autolink", "autolink_period", "log_errors",
                            "verify_certificates", "ca_file"})
        QVERIFY2(exampleText.contains(QByteArray("\n; ") + key + '='), key);

    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) {
        qWarning("systemd-analyze is not installed (package systemd): the unit is not verified");
    } else {
        QByteArray verdict;
        const bool verified = run(analyze, {"verify", "--man=no", unitFile.fileName()}, &verdict);
        QVERIFY2(verified, verdict.constData());
        QVERIFY2(!verdict.contains("zizu-ulvo-sender.service:"), verdict.constData());
    }

    // The package, made from the binaries already built.
    const QString packageDir = base->filePath(QStringLiteral("package"));
    const QString config = QStringLiteral(ZIZU_BINARY_DIR "/CPackConfig.cmake");
    QVERIFY(run(QStringLiteral(CPACK_COMMAND_PATH), {"-G", "DEB", "--config", config, "-B", packageDir}));
    const QStringList debs = QDir(packageDir).entryList({"*.deb"}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    const QString deb = QDir(packageDir).filePath(debs.first());
    QByteArray contents;
    QVERIFY(run(QStringLiteral("dpkg-deb"), {"-c", deb}, &contents));
    const QStringList packaged{
        "./usr/sbin/zizu_ulvo_sender",
        "./usr/bin/zizu_manage",
        "./usr/bin/zizu_meter_client",
        "./usr/lib/systemd/system/zizu-ulvo-sender.service",
        "./usr/lib/sysctl.d/90-zizu-meter-ports.conf",
        "./usr/share/doc/zizu-ulvo-sender/examples/zizu_ulvo_sender.ini",
    };
    for (const QString &path : packaged)
        QVERIFY2(contents.contains(' ' + path.toUtf8() + '\n'), qPrintable(path + '\n' + contents));
    QByteArray packagedUnit;
    QVERIFY(run(QStringLiteral("sh"), {"-c", QStringLiteral("dpkg-deb --fsys-tarfile '%1' | tar -xOf - ./usr/lib/systemd/system/zizu-ulvo-sender.service").arg(deb)},
                &packagedUnit));
    QVERIFY(packagedUnit.contains("ExecStart=/usr/sbin/zizu_ulvo_sender\n"));

    QByteArray control;
    QVERIFY(run(QStringLiteral("dpkg-deb"), {"-I", deb}, &control));
    QVERIFY2(control.contains("Package: zizu-ulvo-sender"), control.constData());
    QVERIFY2(control.contains("adduser"), control.constData());
    QVERIFY2(control.contains(" postinst"), control.constData());
    QByteArray postinst;
    QVERIFY(run(QStringLiteral("dpkg-deb"), {"-I", deb, "postinst"}, &postinst));
    QVERIFY(postinst.contains("adduser --system --group"));
    // The maintainer scripts are at least valid shell.
    const QString control_dir = base->filePath(QStringLiteral("control"));
    QVERIFY(run(QStringLiteral("dpkg-deb"), {"-e", deb, control_dir}));
    for (const char *script : {"postinst", "prerm", "postrm"}) {
        QVERIFY2(QFileInfo(control_dir + '/' + script).isExecutable(), script);
        QVERIFY2(run(QStringLiteral("sh"), {"-n", control_dir + '/' + script}), script);
    }
}

QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
