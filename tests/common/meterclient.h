#ifndef METERCLIENT_H
#define METERCLIENT_H

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QTcpSocket>

#include <functional>

// Metering software as the daemon sees it: one TCP client on a meter port. Waits run
// the event loop, so everything else in the process keeps working meanwhile.
class MeterClient : public QObject
{
    Q_OBJECT
public:
    explicit MeterClient(QObject *parent = nullptr);

    bool connectTo(quint16 port, int timeoutMs = 5000);
    void send(const QByteArray &bytes);
    // Waits until at least `count` bytes arrived since the last take().
    bool waitForBytes(int count, int timeoutMs = 15000);
    QByteArray take(int count = -1);
    QByteArray received() const { return buffer; }
    bool isConnected() const;
    // True once the daemon closed the connection.
    bool waitForDisconnected(int timeoutMs = 15000);
    QTcpSocket *socket() { return &tcp; }

Q_SIGNALS:
    void bytesArrived();

private:
    QTcpSocket tcp;
    QByteArray buffer;
};

// Runs the event loop until `condition` holds or the time is up; returns the condition.
// Checks it after every event handled, without sleeping in between.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

// The TCP ports in LISTEN state on this machine, read from /proc/net/tcp and tcp6: checks
// a daemon's meter ports without connecting to them (a connection would replace the
// meter's client).
QSet<quint16> listeningPorts();
bool isListening(quint16 port);

#endif // METERCLIENT_H
