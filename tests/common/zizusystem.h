#ifndef ZIZUSYSTEM_H
#define ZIZUSYSTEM_H

#include "helperprocess.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

// The whole system on loopback for end-to-end tests and benchmarks: the daemon in a
// working directory of its own, the device-service stand-in on the daemon's fixed
// white-list port 8002 and the network stand-in on the test broker. Every file lives
// under `baseDir` (a temporary folder of the caller).
class ZizuSystem
{
public:
    struct Programs
    {
        QString daemon;
        QString deviceService;
        QString networkStandIn;
    };

    // The daemon asks for its white list here, always.
    static constexpr quint16 device_service_port = 8002;

    // The daemon and both stand-ins as this build made them.
    static Programs builtPrograms();

    ZizuSystem(const Programs &programs, const QString &baseDir);

    QString workDir() const { return work; }
    QString workFile(const QString &name) const;
    // Unique per system, so uplink queues and routing keys of runs never meet.
    QString apiKey() const { return key; }

    // The meter whose automatic port is `port`: its last four digits are port - 50000.
    static QString meterForPort(quint16 port);
    // `count` ports of 50000-59999 that nothing listens on now.
    static QList<quint16> freeMeterPorts(int count);

    // The broker URL written to the settings (default: the test broker's /api), e.g. a
    // proxy in front of the broker.
    void setConnectionPath(const QString &url) { connectionPath = url; }
    // The settings file; with `withNetwork` the broker URL and the API key are filled in.
    bool writeSettings(bool autolink, int autolinkPeriodSec = 600, bool withNetwork = true,
                       const QMap<QString, uint16_t> &manualPorts = {});
    bool writeCachedMeters(const QMap<QString, uint16_t> &meters);
    QMap<QString, uint16_t> readCachedMeters() const;
    // The meters of a cache file ("loaded_meters.ini") at `path`.
    static QMap<QString, uint16_t> readCacheFile(const QString &path);
    // The white list the device stand-in serves (read again on every request).
    bool writeWhiteList(const QStringList &meters);
    // key=value lines (status, delay-ms, body) that make the device stand-in misbehave.
    bool writeDeviceControl(const QString &content);

    // Each returns an empty string on success, otherwise why it failed.
    QString startDeviceService();
    QString startNetworkStandIn(const QStringList &extraArguments = {});
    QString startDaemon();
    // The device stand-in, the network stand-in and the daemon, once the settings and the
    // white list are written; waits until the daemon has opened its meters' TCP servers.
    QString startAll(const QStringList &standInArguments = {}, int timeoutMs = 60000);

    // For a test's cleanup(): fails the test when the daemon ended under it with another
    // status (a sanitizer stops it with status 1), even when every check before passed.
    void failIfDaemonEnded(int expectedExitCode = 0);
    // After a failed test: the last lines of the daemon and of the network stand-in.
    void printTailsIfFailed();
    void stopAll();

    // One command line to the network stand-in; waits for its "ok" answer.
    bool standInCommand(const QString &command, int timeoutMs = 10000);

    HelperProcess daemon;
    HelperProcess deviceService;
    HelperProcess networkStandIn;

private:
    static bool writeFile(const QString &path, const QByteArray &content);

    Programs programs;
    QString work;
    QString logs;
    QString key;
    QString connectionPath;
};

#endif // ZIZUSYSTEM_H
