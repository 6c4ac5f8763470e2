#ifndef QAMQPCLIENT_P_H
#define QAMQPCLIENT_P_H

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSharedPointer>
#include <QSslSocket>
#include <QString>
#include <QTimer>

#include "qamqpchannelhash_p.h"
#include "qamqpclient.h"
#include "qamqpframe_p.h"
#include "qamqptable.h"

class QAmqpAuthenticator;
class QAmqpMethodWriter;
class QAmqpQueuePrivate;

class QAmqpClientPrivate : public QAmqpMethodFrameHandler
{
public:
    // connection class (10) method ids
    enum MethodId {
        miStart = 10,
        miStartOk = 11,
        miSecure = 20,
        miSecureOk = 21,
        miTune = 30,
        miTuneOk = 31,
        miOpen = 40,
        miOpenOk = 41,
        miClose = 50,
        miCloseOk = 51,
        miBlocked = 60,
        miUnblocked = 61
    };

    // How far the current connection attempt got; tells a refused login from a lost socket.
    enum HandshakeStep {
        NotConnecting,
        SocketConnecting,
        HeaderSent,
        StartOkSent,
        Tuned,
        Open
    };

    explicit QAmqpClientPrivate(QAmqpClient *q);

    bool _q_method(const QAmqpMethodFrame &frame) override;
    virtual ~QAmqpClientPrivate();
    virtual void init();
    virtual void initSocket();
    virtual void _q_connect();

    void parseConnectionString(const QString &uri);
    void setUsername(const QString &username);
    void setPassword(const QString &password);

    // Writes a frame when the socket is connected; otherwise the frame is dropped.
    void sendFrame(const QAmqpFrame &frame);
    // The checks of sendFrame() and sendEncodedFrame(): connected, not closing (except
    // for connection methods), room in the outgoing buffer. `caller` heads the trace.
    bool mayWriteFrame(const char *caller, bool connectionMethod) const;
    // A connection method (channel 0), through sendFrame().
    void sendMethod(const QAmqpMethodWriter &method);
    // Queues frames already encoded one after another (a publish's method, header and
    // body frames) with one socket write. False, with nothing written, when the
    // connection is not open (handshake, closing, blocked by the broker) or when the
    // bytes already waiting plus these would pass maxPendingBytes.
    bool sendFrames(const QByteArray &encodedFrames);
    // A channel's frame already encoded (an acknowledgement, above all), with the checks
    // of sendFrame(); false when it was dropped.
    bool sendEncodedFrame(const QByteArray &encodedFrame);
    // Publishes go to the socket at the end of the current event, together: a burst of
    // them costs one system call, not one each. Every other frame goes at once, and takes
    // whatever publishes wait before it along.
    enum WriteTiming { WriteNow,
                       WriteWithNextBatch };
    void writeFrames(const QByteArray &encodedFrames, WriteTiming timing = WriteNow);
    void closeConnection();
    void resetChannelState();

    // recovery
    qint64 pendingBytes() const;
    void checkDrained();
    void startClose(int code, const QString &text);
    void connectionLost();
    void scheduleReconnect();
    int nextReconnectDelay();
    void reportLoss(const QString &reason, int delay);
    void reportNodeLoss(const QString &node, const QString &reason, const QString &next);
    QString endpoint() const;
    // The address list: 0 is host and port, then the failover addresses.
    int addressCount() const;
    void addressAt(int index, QString *addressHost, quint16 *addressPort) const;
    int nextAddress(HandshakeStep endedStep, int *delay);
    QString socketFailure() const;
    void abortSocket(const QString &reason);
    void _q_handshakeTimeout();
    void _q_closeTimeout();
    void _q_receiveTimeout();
    void blocked(const QAmqpMethodFrame &frame);
    void unblocked(const QAmqpMethodFrame &frame);

    // socket and timer slots
    void _q_socketConnected();
    void _q_socketDisconnected();
    void _q_readyRead();
    bool readFrames();
    void waitForWrites();
    void flushBatchedAcks();
    void _q_socketError(QAbstractSocket::SocketError error);
    void _q_heartbeat();
    void _q_disconnect();

    // connection.* received
    void start(const QAmqpMethodFrame &frame);
    void secure(const QAmqpMethodFrame &frame);
    void tune(const QAmqpMethodFrame &frame);
    void openOk(const QAmqpMethodFrame &frame);
    void close(const QAmqpMethodFrame &frame);
    void closeOk(const QAmqpMethodFrame &frame);

    // connection.* sent
    void startOk();
    void secureOk();
    void tuneOk();
    void open();
    void close(int code, const QString &text, int classId = 0, int methodId = 0);
    void closeOk();

    quint16 port = 5672;
    QString host = QStringLiteral("localhost");
    QString virtualHost = QStringLiteral("/");
    QSharedPointer<QAmqpAuthenticator> authenticator;
    QByteArray buffer;
    // Every incoming frame is read from `buffer` through this one device and stream: one
    // of each per frame would build and tear down a QBuffer every time.
    QBuffer frameDevice;
    QDataStream frameStream;
    bool autoReconnect = false;
    bool reconnectFixedTimeout = false;
    int timeout = 0;
    bool useSsl = false;
    QSslSocket *socket = nullptr;
    QHash<quint16, QList<QAmqpMethodFrameHandler *>> methodHandlersByChannel;
    QHash<quint16, QList<QAmqpContentFrameHandler *>> contentHandlerByChannel;
    QHash<quint16, QList<QAmqpContentBodyFrameHandler *>> bodyHandlersByChannel;
    bool connected = false;
    QPointer<QTimer> heartbeatTimer;
    QPointer<QTimer> reconnectTimer;
    // When a frame last went out; its own clock, so that a step of the system clock
    // neither silences nor floods the heartbeats.
    QElapsedTimer lastSentAt;
    QAmqpTable customProperties;
    qint16 channelMax = 0;
    qint16 heartbeatDelay = 0;
    qint32 frameMax = 131072;
    QAMQP::Error error = QAMQP::NoError;
    QString errorString;
    // While the reader dispatches, sent frames are written without waiting each.
    bool writesDeferred = false;
    bool deferredWrites = false;
    bool batchFlushScheduled = false;
    // Queues holding acknowledgements to send as one frame each at the end of the pass.
    QList<QAmqpQueuePrivate *> batchedAckQueues;
    QAmqpChannelHash exchanges;
    QAmqpChannelHash queues;

    // Limits asked for by the owner; the negotiated ones above start from these on every
    // connection, so nothing a broker said once outlives its connection.
    qint16 wantedChannelMax = 0;
    qint16 wantedHeartbeatDelay = 0;
    qint32 wantedFrameMax = 131072;

    // Recovery and bounds (defaults documented on the public setters).
    bool closeRequested = false; // disconnectFromHost() or abort(): no reconnect
    bool closing = false;        // connection.close sent or received
    bool discardInput = false;   // stream out of step during a close: drop what comes
    bool lossHandled = false;    // this attempt's end is reported and a retry scheduled
    bool brokerBlocked = false;  // connection.blocked until connection.unblocked
    bool bufferFull = false;     // publishes refused until the socket drains
    bool readScheduled = false;
    HandshakeStep handshakeStep = NotConnecting;
    int reconnectFirstDelay = 1000;
    int reconnectMaxDelay = 5000;
    int handshakeTimeout = 20000;
    int closeTimeout = 5000;
    qint64 maxPendingBytes = 16 * 1024 * 1024;
    // Cluster failover: where the current attempt goes, the node that last worked and
    // how many nodes this round has tried.
    QStringList failoverAddresses;
    QString currentHost;
    quint16 currentPort = 0;
    int addressIndex = 0;
    int lastGoodAddress = 0;
    int roundAttempts = 0;
    int nodeConnectTimeout = 3000;
    QStringList reportedLosses; // lines printed since the last open, with a node list
    QString lossReason;         // why the current connection ends, when known
    QString lastLoss;           // last reason printed, so a retry loop prints it once
    QPointer<QTimer> handshakeTimer;
    QPointer<QTimer> closeTimer;
    QPointer<QTimer> receiveTimer;

    QAmqpClient *const q_ptr;
    Q_DECLARE_PUBLIC(QAmqpClient)

private:
    // Bytes of a refused oversized frame still to be thrown away as they arrive.
    qint64 bytesToDiscard = 0;
    bool discardPending();
    bool refuse(int code, const char *text);
};

#endif // QAMQPCLIENT_P_H
