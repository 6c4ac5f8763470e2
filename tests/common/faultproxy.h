#ifndef FAULTPROXY_H
#define FAULTPROXY_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// A TCP relay between a client (the daemon) and an AMQP broker on loopback that can be
// told to misbehave as networks and brokers do: refuse connections, cut them, freeze
// them half-open, delay them, or slip a frame of its own into the client's stream.
class FaultProxy : public QObject
{
    Q_OBJECT
public:
    explicit FaultProxy(quint16 targetPort, QObject *parent = nullptr);
    ~FaultProxy() override;

    // Listens on 127.0.0.1; 0 picks a free port, which listen() without argument takes
    // again after close().
    bool listen(quint16 port = 0);
    // New connections are refused from now on; open ones are left alone.
    void close();
    bool isListening() const { return server.isListening(); }
    quint16 port() const { return listenPort; }
    QString url(const QString &vhostPath = QStringLiteral("%2Fapi")) const;

    // Aborts every open connection at once, as a broker that vanished.
    void cutAll();
    // Freezes every open connection: bytes in both directions are swallowed from now on
    // and the sockets stay open, as a half-open TCP path or a frozen node. Connections
    // made later pass normally.
    void stallAll();
    // Holds every chunk this long before passing it on (0: at once).
    void setDelay(int ms) { delayMs = ms; }
    // Rewrites the heartbeat the broker proposes in connection.tune (0: untouched).
    void setProposedHeartbeat(int seconds) { proposedHeartbeat = seconds; }
    // Writes `frame` to the broker on the newest connection, between two of the client's
    // frames; false when no connection is open.
    bool injectToBroker(const QByteArray &frame);

    int openConnections() const { return links.size(); }
    int connectionsAccepted() const { return accepted; }

Q_SIGNALS:
    void connectionOpened();
    // A connection ended, closed by either side; `wasStalled` when it had been frozen.
    void connectionClosed(bool wasStalled);

private:
    struct Link;
    void accept();
    void fromClient(Link *link);
    void fromBroker(Link *link);
    void forward(Link *link, QTcpSocket *to, const QByteArray &bytes);
    void finish(Link *link, bool abort = false);

    QTcpServer server;
    quint16 targetPort;
    quint16 listenPort = 0;
    int delayMs = 0;
    int proposedHeartbeat = 0;
    int accepted = 0;
    QList<Link *> links;
};

#endif // FAULTPROXY_H
