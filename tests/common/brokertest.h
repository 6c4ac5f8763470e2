#ifndef BROKERTEST_H
#define BROKERTEST_H

#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QtGlobal>

// Access to the local test broker started by scripts/broker.sh. The port follows
// ZIZU_BROKER_PORT (and ZIZU_BROKER_TLS_PORT), so several brokers can run side by side.
namespace BrokerTest {

inline quint16 port()
{
    const int p = qEnvironmentVariableIntValue("ZIZU_BROKER_PORT");
    return p > 0 ? quint16(p) : quint16(5672);
}

inline quint16 tlsPort()
{
    const int p = qEnvironmentVariableIntValue("ZIZU_BROKER_TLS_PORT");
    return p > 0 ? quint16(p) : quint16(5671);
}

// The network API user of the local broker; vhost "/api" is written "%2Fapi".
inline QString url(const QString &vhostPath = QStringLiteral("/"),
                   const QString &user = QStringLiteral("guest"),
                   const QString &password = QStringLiteral("guest"))
{
    return QStringLiteral("amqp://%1:%2@127.0.0.1:%3/%4")
        .arg(user, password)
        .arg(port())
        .arg(vhostPath);
}

// Runs scripts/broker.sh with the given arguments (start, stop, close-connections ...).
inline bool script(const QStringList &arguments, int timeoutMs = 180000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(BROKER_SCRIPT), arguments);
    return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// The same, with the words of `command`, while the event loop keeps serving the test's
// clients: a client under test sees the broker stop or close connections as it happens.
inline bool runScript(const QString &command, int timeoutMs = 180000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(BROKER_SCRIPT), command.split(QLatin1Char(' ')));
    return finished.wait(timeoutMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// A loopback port on which nobody listens: connections to it are refused at once.
inline quint16 refusingPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace BrokerTest

#endif // BROKERTEST_H
