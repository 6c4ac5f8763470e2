#ifndef QAMQPCLIENT_H
#define QAMQPCLIENT_H

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QScopedPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringList>
#include <QUrl>

#include "qamqpglobal.h"

class QAmqpAuthenticator;
class QAmqpExchange;
class QAmqpQueue;
class QAmqpClientPrivate;

// One AMQP 0-9-1 connection to a broker over TCP or TLS.
class QAmqpClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(uint port READ port WRITE setPort)
    Q_PROPERTY(QString host READ host WRITE setHost)
    Q_PROPERTY(QString virtualHost READ virtualHost WRITE setVirtualHost)
    Q_PROPERTY(QString user READ username WRITE setUsername)
    Q_PROPERTY(QString password READ password WRITE setPassword)
    Q_PROPERTY(bool autoReconnect READ autoReconnect WRITE setAutoReconnect)
    Q_PROPERTY(qint16 channelMax READ channelMax WRITE setChannelMax)
    Q_PROPERTY(qint32 frameMax READ frameMax WRITE setFrameMax)
    Q_PROPERTY(qint16 heartbeatDelay READ heartbeatDelay WRITE setHeartbeatDelay)

public:
    explicit QAmqpClient(QObject *parent = nullptr);
    ~QAmqpClient() override;

    quint16 port() const;
    void setPort(quint16 port);

    QString host() const;
    void setHost(const QString &host);

    QString virtualHost() const;
    void setVirtualHost(const QString &virtualHost);

    // Login and password of the "AMQPLAIN" authenticator (empty / ignored for others).
    QString username() const;
    void setUsername(const QString &username);

    QString password() const;
    void setPassword(const QString &password);

    QAmqpAuthenticator *auth() const;
    void setAuth(QAmqpAuthenticator *authenticator);

    bool autoReconnect() const;
    // With auto-reconnect every close not asked for by disconnectFromHost() or abort()
    // (a broker's connection.close, a socket error, a silent broker, a protocol error)
    // is followed by a new connection attempt. A timeout above 0 fixes the delay;
    // 0 backs off (see setReconnectBackOff).
    void setAutoReconnect(bool value, int timeout = 0);

    // Back-off of reconnection attempts: the first after firstMsecs, every later one
    // after maxMsecs, each varied by up to 20 % at random so that many connections do
    // not come back in step. Starts again after a connection is open. Default 1 s, 5 s.
    void setReconnectBackOff(int firstMsecs, int maxMsecs);
    int reconnectFirstDelay() const;
    int reconnectMaxDelay() const;

    // Further nodes of the broker's cluster, "host:port" or "host" (the port then
    // follows the scheme), reached with the same credentials, virtual host and TLS
    // setting as the address given to connectToHost(). Attempts go through the list in
    // order, starting at the node that last worked; the next node is tried at once after
    // a failed attempt, and the back-off (setReconnectBackOff) comes only between full
    // rounds. While there are further nodes, reaching a node's socket is bounded by
    // nodeConnectTimeout, so one silent node does not hold up the others. Empty (the
    // default): the one address only.
    void setFailoverAddresses(const QStringList &addresses);
    QStringList failoverAddresses() const;
    void setNodeConnectTimeout(int msecs);
    int nodeConnectTimeout() const;
    // "host:port" of the node the current or last attempt went to.
    QString currentAddress() const;

    // A connection attempt that is not open (socket, TLS and AMQP handshake) within this
    // time is dropped and retried. Default 20 s.
    void setHandshakeTimeout(int msecs);
    int handshakeTimeout() const;

    // A close (either side) whose socket has not gone within this time is dropped.
    // Default 5 s.
    void setCloseTimeout(int msecs);
    int closeTimeout() const;

    // Bound of the bytes waiting to be written to the socket. Publishing refuses a
    // message that would pass it (one warning line), until the bytes waiting fall
    // below half of it (one line). Default 16 MiB.
    void setMaxPendingBytes(qint64 bytes);
    qint64 maxPendingBytes() const;
    // Bytes handed to the socket and not written yet.
    qint64 pendingBytes() const;
    // The broker asked us to stop publishing (connection.blocked).
    bool isBlocked() const;

    qint16 channelMax() const;
    void setChannelMax(qint16 channelMax);

    qint32 frameMax() const;
    void setFrameMax(qint32 frameMax);

    qint16 heartbeatDelay() const;
    void setHeartbeatDelay(qint16 delay);

    // Process-wide: how long writing one frame straight to a device may block (ms; -1 no
    // limit, below -1 off). The connection itself never waits on its socket: it queues
    // frames, bounded by maxPendingBytes, and the event loop writes them.
    int writeTimeout() const;
    void setWriteTimeout(int msecs);

    void addCustomProperty(const QString &name, const QString &value);
    QString customProperty(const QString &name) const;

    bool isConnected() const;

    QAMQP::Error error() const;
    QString errorString() const;

    QAbstractSocket::SocketError socketError() const;
    QAbstractSocket::SocketState socketState() const;

    QSslConfiguration sslConfiguration() const;
    void setSslConfiguration(const QSslConfiguration &config);

    static QString gitVersion();

    // Exchange and queue objects are children of the connection and handed out again by name.
    QAmqpExchange *createExchange(int channelNumber = -1);
    QAmqpExchange *createExchange(const QString &name, int channelNumber = -1);

    QAmqpQueue *createQueue(int channelNumber = -1);
    QAmqpQueue *createQueue(const QString &name, int channelNumber = -1);

    // "amqp://user:password@host:port/vhost" or "amqps://..."; empty reuses the settings.
    void connectToHost(const QString &uri = QString());
    void connectToHost(const QHostAddress &address, quint16 port = 5672);
    void disconnectFromHost();
    // Drops the connection without connection.close.
    void abort();
    // Publishes reach the socket at the end of the current event, together; a caller about
    // to block without serving events hands them over now.
    void flush();

Q_SIGNALS:
    void connected();
    void disconnected();
    void heartbeat();
    void error(QAMQP::Error error);
    void socketError(QAbstractSocket::SocketError error);
    void socketStateChanged(QAbstractSocket::SocketState state);
    void sslErrors(const QList<QSslError> &errors);

public Q_SLOTS:
    void ignoreSslErrors(const QList<QSslError> &errors);

protected:
    QAmqpClient(QAmqpClientPrivate *dd, QObject *parent = nullptr);

    Q_DECLARE_PRIVATE(QAmqpClient)
    QScopedPointer<QAmqpClientPrivate> d_ptr;

private:
    Q_DISABLE_COPY(QAmqpClient)
    Q_PRIVATE_SLOT(d_func(), void _q_socketConnected())
    Q_PRIVATE_SLOT(d_func(), void _q_socketDisconnected())
    Q_PRIVATE_SLOT(d_func(), void _q_readyRead())
    Q_PRIVATE_SLOT(d_func(), void _q_socketError(QAbstractSocket::SocketError))
    Q_PRIVATE_SLOT(d_func(), void _q_heartbeat())
    Q_PRIVATE_SLOT(d_func(), void _q_connect())
    Q_PRIVATE_SLOT(d_func(), void _q_disconnect())
    Q_PRIVATE_SLOT(d_func(), void _q_handshakeTimeout())
    Q_PRIVATE_SLOT(d_func(), void _q_closeTimeout())
    Q_PRIVATE_SLOT(d_func(), void _q_receiveTimeout())

    // The channel classes reach the connection's frame sending and handler registries.
    friend class QAmqpChannel;
    friend class QAmqpChannelPrivate;
    friend class QAmqpExchange;
    friend class QAmqpExchangePrivate;
    friend class QAmqpQueue;
    friend class QAmqpQueuePrivate;
    friend class QAmqpChannelHash;
};

#endif // QAMQPCLIENT_H
