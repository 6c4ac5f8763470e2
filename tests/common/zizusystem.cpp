/*
 * Sets up and drives one complete run of the daemon with its two helper programs, each wrapped in
 * a HelperProcess whose files go to baseDir/logs. The daemon's settings and meter cache are
 * written into baseDir/work, and the device service's white list and control file into logs, all
 * through writeFile's rename. startAll() starts the device service, then the network program, then
 * the daemon, and stops at the first failure; stopAll() ends them with the daemon first. The
 * UUID-based key keeps broker queues of concurrent runs apart.
 */
#include "zizusystem.h"

#include "brokertest.h"
#include "meterclient.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

ZizuSystem::Programs ZizuSystem::builtPrograms()
{
    return {QStringLiteral(ZIZU_ULVO_SENDER_PATH), QStringLiteral(ZIZU_DEVICE_SERVICE_PATH),
            QStringLiteral(ZIZU_NETWORK_STANDIN_PATH)};
}

ZizuSystem::ZizuSystem(const Programs &programs, const QString &baseDir)
    : daemon(QStringLiteral("daemon"), QDir(baseDir).filePath(QStringLiteral("logs"))),
      deviceService(QStringLiteral("device_service"), QDir(baseDir).filePath(QStringLiteral("logs"))),
      networkStandIn(QStringLiteral("network_standin"), QDir(baseDir).filePath(QStringLiteral("logs"))),
      programs(programs),
      work(QDir(baseDir).filePath(QStringLiteral("work"))),
      logs(QDir(baseDir).filePath(QStringLiteral("logs"))),
      key(QStringLiteral("e2e") + QUuid::createUuid().toString(QUuid::Id128).left(12))
{
    // Both folders are created up front, since the daemon runs in work and every HelperProcess
    // writes its files into logs.
    QDir().mkpath(work);
    QDir().mkpath(logs);
}

QString ZizuSystem::workFile(const QString &name) const
{
    return QDir(work).filePath(name);
}

QString ZizuSystem::meterForPort(quint16 port)
{
    // Example: port 51234 gives (51234 - 50000) % 10000 = 1234, so meter "1201234".
    return QString::number(1200000 + (port - 50000) % 10000);
}

QList<quint16> ZizuSystem::freeMeterPorts(int count)
{
    const QSet<quint16> busy = listeningPorts();
    QList<quint16> ports;
    // A random start in 50000..58999 makes it less likely that parallel runs pick the same ports;
    // the scan stops at 59999, so fewer than count may be returned.
    const int first = 50000 + QRandomGenerator::global()->bounded(9000);
    for (int port = first; ports.size() < count && port < 60000; ++port) {
        if (busy.contains(quint16(port)))
            continue;
        // A port absent from /proc may still not be bindable; the probe tries to listen and
        // releases the port when it goes out of scope at the end of the pass.
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, quint16(port)))
            ports.append(quint16(port));
    }
    return ports;
}

bool ZizuSystem::writeFile(const QString &path, const QByteArray &content)
{
    // Written aside and renamed, so a reader never sees half a file.
    const QString temporary = path + QStringLiteral(".new");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    // QFile::rename does not overwrite an existing file, hence the removal first.
    QFile::remove(path);
    return QFile::rename(temporary, path);
}

bool ZizuSystem::writeSettings(bool autolink, int autolinkPeriodSec, bool withNetwork,
                               const QMap<QString, uint16_t> &manualPorts)
{
    QByteArray content("[zizu_ulvo_settings]\n");
    // Without setConnectionPath() the test broker's URL is used; with withNetwork false,
    // connection_path and api_key are both written empty.
    const QString url = connectionPath.isEmpty() ? BrokerTest::url() : connectionPath;
    content += "connection_path=" + (withNetwork ? url.toUtf8() : QByteArray()) + '\n';
    content += "api_key=" + (withNetwork ? key.toUtf8() : QByteArray()) + '\n';
    content += QByteArray("autolink=") + (autolink ? "true" : "false") + '\n';
    content += "autolink_period=" + QByteArray::number(autolinkPeriodSec) + '\n';
    content += "log_errors=false\n";
    // The manual-ports group is written only when there are entries, with one meter=port line
    // each.
    if (!manualPorts.isEmpty()) {
        content += "\n[manual_ports_meters]\n";
        for (auto it = manualPorts.cbegin(); it != manualPorts.cend(); ++it)
            content += it.key().toUtf8() + '=' + QByteArray::number(it.value()) + '\n';
    }
    return writeFile(workFile(QStringLiteral("zizu_ulvo_sender.ini")), content);
}

bool ZizuSystem::writeCachedMeters(const QMap<QString, uint16_t> &meters)
{
    QByteArray content("[loaded_zizu_meter_connections]\n");
    for (auto it = meters.cbegin(); it != meters.cend(); ++it)
        content += it.key().toUtf8() + '=' + QByteArray::number(it.value()) + '\n';
    return writeFile(workFile(QStringLiteral("loaded_meters.ini")), content);
}

QMap<QString, uint16_t> ZizuSystem::readCachedMeters() const
{
    return readCacheFile(workFile(QStringLiteral("loaded_meters.ini")));
}

QMap<QString, uint16_t> ZizuSystem::readCacheFile(const QString &path)
{
    QMap<QString, uint16_t> meters;
    // A missing file or group gives an empty map; a value that is not a number becomes port 0.
    QSettings cache(path, QSettings::IniFormat);
    cache.beginGroup(QStringLiteral("loaded_zizu_meter_connections"));
    const QStringList keys = cache.childKeys();
    for (const QString &meter : keys)
        meters.insert(meter, uint16_t(cache.value(meter).toUInt()));
    return meters;
}

bool ZizuSystem::writeWhiteList(const QStringList &meters)
{
    QByteArray content;
    for (const QString &meter : meters)
        content += meter.toUtf8() + '\n';
    return writeFile(QDir(logs).filePath(QStringLiteral("x_ids.txt")), content);
}

bool ZizuSystem::writeDeviceControl(const QString &content)
{
    return writeFile(QDir(logs).filePath(QStringLiteral("device_control.txt")), content.toUtf8());
}

QString ZizuSystem::startDeviceService()
{
    // Checked up front because this port is fixed: a busy port gives a clear message instead of a
    // program that cannot bind.
    if (listeningPorts().contains(device_service_port)) {
        return QStringLiteral("port %1 is taken by another program; the daemon fetches its white "
                              "list from this fixed port, so the test needs it free")
            .arg(device_service_port);
    }
    const QString ids = QDir(logs).filePath(QStringLiteral("x_ids.txt"));
    const QString control = QDir(logs).filePath(QStringLiteral("device_control.txt"));
    // Empty files are created when none exist yet, so both files are there before the program
    // reads them.
    if (!QFile::exists(ids))
        writeWhiteList({});
    if (!QFile::exists(control))
        writeDeviceControl(QString());
    if (!deviceService.start(programs.deviceService,
                             {QStringLiteral("--port"), QString::number(device_service_port),
                              QStringLiteral("--ids-file"), ids,
                              QStringLiteral("--control-file"), control}))
        return QStringLiteral("device stand-in did not start: ") + deviceService.errorString();
    // A successful start only means the process runs; the line "listening on" within 10 s confirms
    // the port is bound.
    if (deviceService.waitForLine(QStringLiteral("listening on"), 10000).isEmpty())
        return QStringLiteral("device stand-in cannot listen on port %1 (taken?)\n%2")
            .arg(device_service_port)
            .arg(deviceService.tail());
    return QString();
}

QString ZizuSystem::startNetworkStandIn(const QStringList &extraArguments)
{
    // A request queue of its own, so stand-ins of other runs on the same broker never
    // take our requests.
    QStringList arguments{QStringLiteral("--url"), BrokerTest::url(),
                          QStringLiteral("--request-queue"),
                          QStringLiteral("network_standin.") + key,
                          QStringLiteral("--quit-on-eof")};
    arguments += extraArguments;
    if (!networkStandIn.start(programs.networkStandIn, arguments))
        return QStringLiteral("network stand-in did not start: ") + networkStandIn.errorString();
    if (networkStandIn.waitForLine(QStringLiteral("network_standin: ready"), 60000).isEmpty())
        return QStringLiteral("network stand-in not ready\n") + networkStandIn.tail();
    return QString();
}

QString ZizuSystem::startDaemon()
{
    // The daemon gets no arguments and runs in work, where its settings and cache files are
    // written.
    if (!daemon.start(programs.daemon, {}, work))
        return QStringLiteral("daemon did not start: ") + daemon.errorString();
    return QString();
}

QString ZizuSystem::startAll(const QStringList &standInArguments, int timeoutMs)
{
    QString failure = startDeviceService();
    if (failure.isEmpty())
        failure = startNetworkStandIn(standInArguments);
    if (failure.isEmpty())
        failure = startDaemon();
    if (!failure.isEmpty())
        return failure;
    // The daemon counts as up only after it logs that it creates its TCP servers, within
    // timeoutMs.
    if (daemon.waitForLine(QStringLiteral("Create tcp servers for server's white list. count="), timeoutMs)
            .isEmpty())
        return QStringLiteral("the daemon opened no TCP servers\n") + daemon.tail();
    return QString();
}

void ZizuSystem::failIfDaemonEnded(int expectedExitCode)
{
    // Nothing is reported while the daemon still runs or was never started; an ended daemon fails
    // the test unless it exited normally with the expected code.
    if (daemon.hasEnded()
        && (daemon.exitStatus() != QProcess::NormalExit || daemon.exitCode() != expectedExitCode)) {
        QTest::qFail(qPrintable(QStringLiteral("the daemon ended with status %1").arg(daemon.exitCode())),
                     __FILE__, __LINE__);
    }
}

void ZizuSystem::printTailsIfFailed()
{
    // Prints only when the current test has failed: 60 daemon lines and 20 of the network program.
    if (!QTest::currentTestFailed())
        return;
    qWarning().noquote() << daemon.tail(60);
    qWarning().noquote() << networkStandIn.tail(20);
}

void ZizuSystem::stopAll()
{
    daemon.stop();
    // Its input is closed before stop(): the network program was started with --quit-on-eof, so it
    // may end by itself within the grace time.
    networkStandIn.closeInput();
    networkStandIn.stop();
    deviceService.stop();
}

bool ZizuSystem::standInCommand(const QString &command, int timeoutMs)
{
    // The line count is taken before writing, so an "ok" answer to an earlier identical command
    // cannot satisfy this wait.
    const int from = networkStandIn.lineCount();
    networkStandIn.writeLine(command.toUtf8());
    return !networkStandIn.waitForLine(QStringLiteral("ok ") + command, timeoutMs,
                                       HelperProcess::AnyChannel, from)
                .isEmpty();
}
