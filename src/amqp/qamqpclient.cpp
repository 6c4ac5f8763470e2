#include "qamqpclient.h"
#include "qamqpclient_p.h"

#include <QDataStream>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStringList>
#include <QUrl>
#include <QtEndian>

#include "qamqpauthenticator.h"
#include "qamqpexchange.h"
#include "qamqpexchange_p.h"
#include "qamqpmethodwriter_p.h"
#include "qamqpqueue.h"
#include "qamqpqueue_p.h"

QAmqpClientPrivate::QAmqpClientPrivate(QAmqpClient *q)
    : q_ptr(q)
{
    if (!QMetaType::type("QAmqpMessage::PropertyHash"))
        qRegisterMetaType<QAmqpMessage::PropertyHash>("QAmqpMessage::PropertyHash");
    qRegisterMetaType<QAMQP::Error>("QAMQP::Error");
}

QAmqpClientPrivate::~QAmqpClientPrivate() = default;

void QAmqpClientPrivate::init()
{
    Q_Q(QAmqpClient);
    initSocket();

    frameDevice.setBuffer(&buffer);
    frameDevice.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    frameStream.setDevice(&frameDevice);

    heartbeatTimer = new QTimer(q);
    heartbeatTimer->setObjectName(QStringLiteral("heartbeatTimer"));
    QObject::connect(heartbeatTimer, SIGNAL(timeout()), q, SLOT(_q_heartbeat()));

    reconnectTimer = new QTimer(q);
    reconnectTimer->setObjectName(QStringLiteral("reconnectTimer"));
    reconnectTimer->setSingleShot(true);
    QObject::connect(reconnectTimer, SIGNAL(timeout()), q, SLOT(_q_connect()));

    // Every wait for the broker is bounded: the handshake, a close, and its silence.
    handshakeTimer = new QTimer(q);
    handshakeTimer->setObjectName(QStringLiteral("handshakeTimer"));
    handshakeTimer->setSingleShot(true);
    QObject::connect(handshakeTimer, SIGNAL(timeout()), q, SLOT(_q_handshakeTimeout()));

    closeTimer = new QTimer(q);
    closeTimer->setObjectName(QStringLiteral("closeTimer"));
    closeTimer->setSingleShot(true);
    QObject::connect(closeTimer, SIGNAL(timeout()), q, SLOT(_q_closeTimeout()));

    receiveTimer = new QTimer(q);
    receiveTimer->setObjectName(QStringLiteral("receiveTimer"));
    receiveTimer->setSingleShot(true);
    QObject::connect(receiveTimer, SIGNAL(timeout()), q, SLOT(_q_receiveTimeout()));

    authenticator = QSharedPointer<QAmqpAuthenticator>(
        new QAmqpPlainAuthenticator(QStringLiteral("guest"), QStringLiteral("vexil")));
}

void QAmqpClientPrivate::initSocket()
{
    Q_Q(QAmqpClient);
    socket = new QSslSocket(q);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    QObject::connect(socket, SIGNAL(connected()), q, SLOT(_q_socketConnected()));
    QObject::connect(socket, SIGNAL(disconnected()), q, SLOT(_q_socketDisconnected()));
    QObject::connect(socket, SIGNAL(readyRead()), q, SLOT(_q_readyRead()));
    QObject::connect(socket, SIGNAL(error(QAbstractSocket::SocketError)),
                     q, SLOT(_q_socketError(QAbstractSocket::SocketError)));
    QObject::connect(socket, SIGNAL(error(QAbstractSocket::SocketError)),
                     q, SIGNAL(socketError(QAbstractSocket::SocketError)));
    QObject::connect(socket, SIGNAL(stateChanged(QAbstractSocket::SocketState)),
                     q, SIGNAL(socketStateChanged(QAbstractSocket::SocketState)));
    QObject::connect(socket, SIGNAL(sslErrors(QList<QSslError>)),
                     q, SIGNAL(sslErrors(QList<QSslError>)));
    QObject::connect(socket, &QIODevice::bytesWritten, q, [this]() { checkDrained(); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, q, [this]() { checkDrained(); });
}

void QAmqpClientPrivate::setUsername(const QString &username)
{
    if (authenticator && authenticator->type() == QLatin1String("AMQPLAIN"))
        static_cast<QAmqpPlainAuthenticator *>(authenticator.data())->setLogin(username);
}

void QAmqpClientPrivate::setPassword(const QString &password)
{
    if (authenticator && authenticator->type() == QLatin1String("AMQPLAIN"))
        static_cast<QAmqpPlainAuthenticator *>(authenticator.data())->setPassword(password);
}

void QAmqpClientPrivate::parseConnectionString(const QString &uri)
{
    const QUrl url = QUrl::fromUserInput(uri);
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("amqp") && scheme != QLatin1String("amqps")) {
        qAmqpDebug() << "void QAmqpClientPrivate::parseConnectionString(const QString&)"
                     << "invalid scheme: " << scheme;
        return;
    }

    useSsl = scheme == QLatin1String("amqps");
    port = quint16(url.port(useSsl ? 5671 : 5672));
    host = url.host(QUrl::FullyDecoded);

    // "/" and "//" both name the default virtual host "/"; "/api" names "api".
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')) && path.length() > 1)
        path.remove(0, 1);
    virtualHost = path;

    setPassword(url.password(QUrl::FullyDecoded));
    setUsername(url.userName(QUrl::FullyDecoded));
}

Q_LOGGING_CATEGORY(qamqpConnection, "qamqp.connection")
Q_LOGGING_CATEGORY(qamqpChannel, "qamqp.channel")
Q_LOGGING_CATEGORY(qamqpTrace, "qamqp.trace")

namespace {

// Most work the reader does in one pass of the event loop, so that a peer sending
// without pause (a heartbeat flood, a long run of deliveries) cannot starve the other
// connections, the meters' sockets and the timers.
constexpr int maxFramesPerPass = 256;
constexpr qint64 maxBytesPerPass = 1024 * 1024;

// Frames below this size must be accepted by both peers; no broker may ask for less.
constexpr quint32 minFrameMax = 4096;

// Room for control frames (acknowledgements, heartbeats, close) beyond the bound that
// refuses publishes; past it even these are dropped.
constexpr qint64 controlFrameSlack = 1024 * 1024;

// "55 ms", "1 s", "4.8 s"
QString delayText(int msecs)
{
    if (msecs < 1000)
        return QStringLiteral("%1 ms").arg(msecs);
    return QStringLiteral("%1 s").arg(QString::number(msecs / 1000.0, 'f', msecs % 1000 ? 1 : 0));
}

} // namespace

void QAmqpClientPrivate::_q_connect()
{
    if (reconnectTimer)
        reconnectTimer->stop();

    if (socket->state() != QAbstractSocket::UnconnectedState) {
        qAmqpDebug() << "virtual void QAmqpClientPrivate::_q_connect()"
                     << "socket already connected, disconnecting..";
        // The old socket ends here on purpose: no retry of its own.
        closeRequested = true;
        _q_disconnect();
        socket->abort();
        connectionLost();
    }

    closeRequested = false;
    closing = false;
    discardInput = false;
    lossHandled = false;
    brokerBlocked = false;
    bufferFull = false;
    lossReason.clear();
    bytesToDiscard = 0;
    buffer.clear();
    channelMax = wantedChannelMax;
    frameMax = wantedFrameMax;
    heartbeatDelay = wantedHeartbeatDelay;
    handshakeStep = SocketConnecting;
    addressAt(addressIndex, &currentHost, &currentPort);
    // With other nodes to go to, a node that does not even answer on TCP (a host that
    // died without a word) is given up early.
    if (handshakeTimer)
        handshakeTimer->start(addressCount() > 1 ? qMin(handshakeTimeout, nodeConnectTimeout) : handshakeTimeout);

    qAmqpDebug() << "connecting to host: " << currentHost << ", port: " << currentPort;
    if (useSsl)
        socket->connectToHostEncrypted(currentHost, currentPort);
    else
        socket->connectToHost(currentHost, currentPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void QAmqpClientPrivate::_q_disconnect()
{
    if (reconnectTimer)
        reconnectTimer->stop();

    if (socket->state() == QAbstractSocket::UnconnectedState) {
        qAmqpDebug() << "void QAmqpClientPrivate::_q_disconnect()"
                     << "already disconnected";
        return;
    }

    // Still looking up or connecting: nothing to close on the wire.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        Q_Q(QAmqpClient);
        QPointer<QAmqpClient> guard(q);
        socket->abort();
        if (guard)
            connectionLost();
        return;
    }

    if (closing)
        return;
    buffer.clear();
    startClose(200, QStringLiteral("client disconnect"));
}

// connection.close from our side: nothing but connection methods may follow it, and
// the broker has closeTimeout to answer before the socket is dropped.
void QAmqpClientPrivate::startClose(int code, const QString &text)
{
    connected = false;
    closing = true;
    if (heartbeatTimer)
        heartbeatTimer->stop();
    if (receiveTimer)
        receiveTimer->stop();
    if (handshakeTimer)
        handshakeTimer->stop();
    close(code, text, 0, 0);
    if (closeTimer)
        closeTimer->start(closeTimeout);
}

void QAmqpClientPrivate::closeConnection()
{
    Q_Q(QAmqpClient);
    qAmqpDebug() << "AMQP: closing connection";
    connected = false;
    closing = true;
    if (reconnectTimer)
        reconnectTimer->stop();
    if (heartbeatTimer)
        heartbeatTimer->stop();
    if (receiveTimer)
        receiveTimer->stop();
    if (handshakeTimer)
        handshakeTimer->stop();

    // The socket may report its disconnection at once, to a receiver that deletes us.
    QPointer<QAmqpClient> guard(q);
    socket->disconnectFromHost();
    if (!guard)
        return;
    // A peer that reads nothing keeps a socket with unsent bytes closing for ever.
    if (socket->state() != QAbstractSocket::UnconnectedState && closeTimer && !closeTimer->isActive())
        closeTimer->start(closeTimeout);
}

void QAmqpClientPrivate::_q_socketConnected()
{
    if (reconnectTimer)
        reconnectTimer->stop();
    bytesToDiscard = 0;

    // Socket options set before connecting have no socket to go to and are dropped by
    // Qt; without TCP_NODELAY every small frame (an acknowledgement) waits for the
    // peer's TCP ack of the one before.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // Qt buffers no more than one largest frame and a margin; the rest waits in the
    // kernel, so a peer that floods us is slowed down by TCP instead of our memory.
    socket->setReadBufferSize(qMax<qint64>(maxBytesPerPass, qint64(wantedFrameMax) + 64 * 1024));

    static const char header[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
    socket->write(header, sizeof(header));
    handshakeStep = HeaderSent;
    // The node answered: the rest of the handshake has the whole handshake timeout.
    if (addressCount() > 1 && handshakeTimer)
        handshakeTimer->start(handshakeTimeout);
}

void QAmqpClientPrivate::_q_socketDisconnected()
{
    Q_Q(QAmqpClient);
    buffer.clear();
    bytesToDiscard = 0;
    resetChannelState();
    connected = false;
    // The retry is on its timer before anyone hears of the loss (a receiver may delete us).
    connectionLost();
    emit q->disconnected();
}

// Channel objects forget their open state before disconnected() reaches them, so
// that they open their channels again after the next connection.open-ok.
void QAmqpClientPrivate::resetChannelState()
{
    for (QAmqpChannelHash *registry : {&exchanges, &queues}) {
        const QStringList names = registry->channels();
        for (const QString &name : names) {
            if (QAmqpChannel *channel = registry->get(name))
                channel->reset();
        }
    }
}

void QAmqpClientPrivate::_q_socketError(QAbstractSocket::SocketError error)
{
    Q_Q(QAmqpClient);
    // A frame write that waited out the write timeout (the broker was slow to read, for
    // example under its flow control) is reported by Qt as a timeout error, yet the
    // socket is intact and its bytes are still queued: not a reason to drop the
    // connection and everything in flight.
    if (error == QAbstractSocket::SocketTimeoutError
        && socket->state() == QAbstractSocket::ConnectedState) {
        return;
    }

    qAmqpDebug() << "socket error: " << socket->errorString();
    errorString = socket->errorString();
    if (lossReason.isEmpty())
        lossReason = socketFailure();

    if (socket->state() == QAbstractSocket::ConnectingState
        || socket->state() == QAbstractSocket::ConnectedState
        || socket->state() == QAbstractSocket::HostLookupState) {
        QPointer<QAmqpClient> guard(q);
        socket->abort();
        if (!guard)
            return;
    }
    connectionLost();
}

// Why a socket failed, in words an operator can act on.
QString QAmqpClientPrivate::socketFailure() const
{
    const QString text = socket->errorString();
    if (handshakeStep == StartOkSent) {
        return QStringLiteral("connection failed: authentication refused "
                              "(the broker closed the connection after start-ok)");
    }

    QString kind;
    switch (socket->error()) {
    case QAbstractSocket::ConnectionRefusedError:
        kind = QStringLiteral("refused");
        break;
    case QAbstractSocket::HostNotFoundError:
        kind = QStringLiteral("host not found");
        break;
    case QAbstractSocket::NetworkError:
        kind = text.contains(QLatin1String("nreachable")) ? QStringLiteral("unreachable")
                                                          : QStringLiteral("network error");
        break;
    case QAbstractSocket::SocketTimeoutError:
        kind = QStringLiteral("timed out");
        break;
    case QAbstractSocket::RemoteHostClosedError:
        kind = QStringLiteral("closed by the peer");
        break;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        kind = QStringLiteral("TLS error");
        break;
    default:
        kind = QStringLiteral("socket error");
        break;
    }
    return QStringLiteral("%1: %2 (%3)")
        .arg(handshakeStep == Open ? QStringLiteral("connection lost") : QStringLiteral("connection failed"),
             kind, text);
}

QString QAmqpClientPrivate::endpoint() const
{
    if (currentHost.isEmpty())
        return QStringLiteral("%1:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(currentHost).arg(currentPort);
}

int QAmqpClientPrivate::addressCount() const
{
    return 1 + failoverAddresses.size();
}

void QAmqpClientPrivate::addressAt(int index, QString *addressHost, quint16 *addressPort) const
{
    if (index <= 0 || index > failoverAddresses.size()) {
        *addressHost = host;
        *addressPort = port;
        return;
    }
    const QUrl url(QStringLiteral("amqp://") + failoverAddresses.at(index - 1));
    *addressHost = url.host(QUrl::FullyDecoded);
    *addressPort = quint16(url.port(useSsl ? 5671 : 5672));
}

// Where the next attempt goes and after how long. A working connection that ended
// starts a round at its own node (a forced close or a blip leaves the node fine, and a
// stopped node refuses at once); a failed attempt passes on to the next node at once;
// the back-off is kept for the pause after a round in which every node failed.
int QAmqpClientPrivate::nextAddress(HandshakeStep endedStep, int *delay)
{
    const int count = addressCount();
    if (endedStep == Open) {
        roundAttempts = 0;
        addressIndex = lastGoodAddress;
        *delay = nextReconnectDelay();
        return addressIndex;
    }
    ++roundAttempts;
    if (roundAttempts < count) {
        addressIndex = (addressIndex + 1) % count;
        *delay = 0;
    } else {
        roundAttempts = 0;
        addressIndex = lastGoodAddress;
        *delay = nextReconnectDelay();
    }
    return addressIndex;
}

// The one place where the end of a connection or of an attempt is settled: timers
// stopped, one line when the reason differs from the last one, and the next attempt
// on the reconnect timer unless the owner asked for the close.
void QAmqpClientPrivate::connectionLost()
{
    if (lossHandled)
        return;
    lossHandled = true;
    connected = false;
    for (QTimer *timer : {handshakeTimer.data(), closeTimer.data(), receiveTimer.data(), heartbeatTimer.data()}) {
        if (timer)
            timer->stop();
    }
    const HandshakeStep step = handshakeStep;
    handshakeStep = NotConnecting;
    if (closeRequested)
        return;

    QString reason = lossReason;
    if (reason.isEmpty()) {
        reason = step == Open ? QStringLiteral("connection lost")
                              : QStringLiteral("connection failed");
    }
    int delay = -1;
    if (autoReconnect && reconnectTimer && addressCount() > 1) {
        const QString failed = endpoint();
        QString nextHost;
        quint16 nextPort = 0;
        addressAt(nextAddress(step, &delay), &nextHost, &nextPort);
        qAmqpDebug() << "trying" << nextHost << nextPort << "after: " << delay << "ms";
        reconnectTimer->start(delay);
        reportNodeLoss(failed, reason, step == Open || delay > 0 ? QStringLiteral("reconnecting in %1").arg(delayText(delay)) : QStringLiteral("trying %1:%2 next").arg(nextHost).arg(nextPort));
        return;
    }
    if (autoReconnect && reconnectTimer) {
        delay = nextReconnectDelay();
        qAmqpDebug() << "trying to reconnect after: " << delay << "ms";
        reconnectTimer->start(delay);
    }
    reportLoss(reason, delay);
}

// With several nodes the attempts alternate between them: each node's failure is
// printed once until a connection is open again, instead of once per round.
void QAmqpClientPrivate::reportNodeLoss(const QString &node, const QString &reason, const QString &next)
{
    const QString line = QStringLiteral("AMQP %1: %2").arg(node, reason);
    if (reportedLosses.contains(line))
        return;
    reportedLosses << line;
    lastLoss = reason;
    qCWarning(qamqpConnection).noquote() << line + QStringLiteral("; ") + next;
}

int QAmqpClientPrivate::nextReconnectDelay()
{
    if (reconnectFixedTimeout)
        return timeout;
    timeout = timeout < 1 ? reconnectFirstDelay : reconnectMaxDelay;
    // Up to 20 % either way, so that many sessions cut by one fault do not return in step.
    const double factor = 0.8 + 0.4 * QRandomGenerator::global()->generateDouble();
    return qMax(1, qRound(timeout * factor));
}

void QAmqpClientPrivate::reportLoss(const QString &reason, int delay)
{
    if (reason == lastLoss)
        return;
    lastLoss = reason;
    QString line = QStringLiteral("AMQP %1: %2").arg(endpoint(), reason);
    if (delay >= 0)
        line += QStringLiteral("; reconnecting in %1").arg(delayText(delay));
    qCWarning(qamqpConnection).noquote() << line;
}

void QAmqpClientPrivate::abortSocket(const QString &reason)
{
    Q_Q(QAmqpClient);
    if (lossReason.isEmpty())
        lossReason = reason;
    QPointer<QAmqpClient> guard(q);
    socket->abort();
    if (guard)
        connectionLost();
}

void QAmqpClientPrivate::_q_handshakeTimeout()
{
    const bool tcp = handshakeStep == SocketConnecting;
    abortSocket(QStringLiteral("connection failed: no answer within %1 (%2)")
                    .arg(delayText(handshakeTimer ? handshakeTimer->interval() : handshakeTimeout),
                         tcp ? QStringLiteral("connecting") : QStringLiteral("AMQP handshake")));
}

void QAmqpClientPrivate::_q_closeTimeout()
{
    // The reason of the close stays first; the missing answer is added to it.
    if (!lossReason.isEmpty())
        lossReason += QStringLiteral("; no close-ok within %1").arg(delayText(closeTimeout));
    abortSocket(QStringLiteral("connection lost: the broker did not finish the close within %1")
                    .arg(delayText(closeTimeout)));
}

void QAmqpClientPrivate::_q_receiveTimeout()
{
    abortSocket(QStringLiteral("connection lost: heartbeat timeout, nothing received for %1 s "
                               "(two heartbeat intervals)")
                    .arg(2 * int(heartbeatDelay)));
}

void QAmqpClientPrivate::_q_heartbeat()
{
    if (lastSentAt.isValid() && lastSentAt.elapsed() / 1000 >= heartbeatDelay / 2) {
        QAmqpHeartbeatFrame frame;
        sendFrame(frame);
    }
}

qint64 QAmqpClientPrivate::pendingBytes() const
{
    return socket->bytesToWrite() + (useSsl ? socket->encryptedBytesToWrite() : 0);
}

void QAmqpClientPrivate::checkDrained()
{
    if (!bufferFull || pendingBytes() >= maxPendingBytes / 2)
        return;
    bufferFull = false;
    qCInfo(qamqpConnection).noquote() << QStringLiteral("AMQP %1: outgoing buffer drained (%2 bytes waiting); publishing again")
                                             .arg(endpoint())
                                             .arg(pendingBytes());
}

bool QAmqpClientPrivate::mayWriteFrame(const char *caller, bool connectionMethod) const
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        qAmqpDebug() << caller << "socket not connected: " << socket->state();
        return false;
    }
    // After connection.close only connection methods (close-ok) may go out.
    if (closing && !connectionMethod) {
        qAmqpDebug() << caller << "connection closing, frame dropped";
        return false;
    }
    if (pendingBytes() >= maxPendingBytes + controlFrameSlack) {
        qAmqpDebug() << caller << "outgoing buffer full, frame dropped";
        return false;
    }
    return true;
}

void QAmqpClientPrivate::sendFrame(const QAmqpFrame &frame)
{
    const bool connectionMethod = frame.type() == QAmqpFrame::Method
        && static_cast<const QAmqpMethodFrame &>(frame).methodClass() == QAmqpFrame::Connection;
    if (!mayWriteFrame("void QAmqpClientPrivate::sendFrame(const QAmqpFrame&)", connectionMethod))
        return;

    // Encoded apart (the buffer's device does not wait) and handed to the socket whole.
    QByteArray encoded;
    {
        QDataStream stream(&encoded, QIODevice::WriteOnly);
        stream << frame;
    }
    writeFrames(encoded);
}

void QAmqpClientPrivate::sendMethod(const QAmqpMethodWriter &method)
{
    sendFrame(method.frame(0));
}

bool QAmqpClientPrivate::sendEncodedFrame(const QByteArray &encodedFrame)
{
    if (!mayWriteFrame("bool QAmqpClientPrivate::sendEncodedFrame(const QByteArray&)", false))
        return false;
    writeFrames(encodedFrame);
    return true;
}

bool QAmqpClientPrivate::sendFrames(const QByteArray &encodedFrames)
{
    if (socket->state() != QAbstractSocket::ConnectedState || !connected || closing) {
        qAmqpDebug() << "void QAmqpClientPrivate::sendFrame(const QAmqpFrame&)"
                     << "socket not connected: " << socket->state();
        return false;
    }
    if (brokerBlocked) {
        qAmqpDebug() << "bool QAmqpClientPrivate::sendFrames(const QByteArray&)"
                     << "blocked by the broker";
        return false;
    }
    checkDrained();
    if (bufferFull || pendingBytes() + encodedFrames.size() > maxPendingBytes) {
        if (!bufferFull) {
            bufferFull = true;
            qCWarning(qamqpConnection).noquote() << QStringLiteral("AMQP %1: outgoing buffer full (%2 bytes waiting, limit %3); "
                                                                   "publishes are refused until it drains")
                                                        .arg(endpoint())
                                                        .arg(pendingBytes())
                                                        .arg(maxPendingBytes);
        }
        return false;
    }
    writeFrames(encodedFrames, WriteWithNextBatch);
    return true;
}

void QAmqpClientPrivate::writeFrames(const QByteArray &encodedFrames, WriteTiming timing)
{
    Q_Q(QAmqpClient);
    socket->write(encodedFrames);
    lastSentAt.start();
    if (writesDeferred) {
        deferredWrites = true;
    } else if (timing == WriteNow) {
        waitForWrites();
    } else if (!batchFlushScheduled) {
        batchFlushScheduled = true;
        QMetaObject::invokeMethod(
            q, [this] {
                batchFlushScheduled = false;
                waitForWrites();
            },
            Qt::QueuedConnection);
    }
}

// Sends connection.close for a protocol error of the incoming stream. Reading goes on,
// looking only for the broker's close-ok; a second error while closing means the stream
// is out of step, and the rest of it is thrown away until the close timer ends it.
bool QAmqpClientPrivate::refuse(int code, const char *text)
{
    if (closing) {
        discardInput = true;
        return false;
    }
    lossReason = QStringLiteral("connection closed after a protocol error of the broker (%1 \"%2\")")
                     .arg(code)
                     .arg(QLatin1String(text));
    startClose(code, QString::fromLatin1(text));
    return false;
}

// Throws away what is left of a refused oversized frame; true when nothing is left.
bool QAmqpClientPrivate::discardPending()
{
    while (bytesToDiscard > 0) {
        const qint64 available = socket->bytesAvailable();
        if (available <= 0)
            return false;
        char sink[4096];
        const qint64 chunk = qMin<qint64>(qMin<qint64>(available, bytesToDiscard), sizeof(sink));
        const qint64 read = socket->read(sink, chunk);
        if (read <= 0)
            return false;
        bytesToDiscard -= read;
    }
    return true;
}

void QAmqpClientPrivate::_q_readyRead()
{
    Q_Q(QAmqpClient);
    // The reader may end in a handler that deletes the connection.
    QPointer<QAmqpClient> guard(q);
    readScheduled = false;

    // Anything from the broker shows it is alive.
    if (receiveTimer && receiveTimer->isActive())
        receiveTimer->start();

    // Frames the handlers send meanwhile (acknowledgements, above all) are collected and
    // handed to the socket together after the frames at hand are read.
    writesDeferred = true;
    const bool more = readFrames();
    if (!guard)
        return;
    flushBatchedAcks();
    writesDeferred = false;
    if (deferredWrites) {
        deferredWrites = false;
        waitForWrites();
    }
    // What is left is read on a later pass, after the other events waiting.
    if (more && !readScheduled && socket->bytesAvailable() > 0) {
        readScheduled = true;
        QMetaObject::invokeMethod(q, "_q_readyRead", Qt::QueuedConnection);
    }
}

void QAmqpClientPrivate::flushBatchedAcks()
{
    // A queue removes itself from the list when it dies, flushing on the way.
    while (!batchedAckQueues.isEmpty())
        batchedAckQueues.takeFirst()->flushAcks();
}

void QAmqpClientPrivate::waitForWrites()
{
    // Never blocks: the socket takes what the kernel accepts now and the event loop
    // writes the rest. The bytes waiting are bounded by maxPendingBytes instead.
    socket->flush();
}

// Reads and dispatches frames, at most one slice per call; true when it stopped for
// the slice and bytes may be waiting.
bool QAmqpClientPrivate::readFrames()
{
    Q_Q(QAmqpClient);
    QPointer<QAmqpClient> guard(q);
    int frames = 0;
    qint64 bytes = 0;

    while (guard) {
        if (frames >= maxFramesPerPass || bytes >= maxBytesPerPass)
            return true;
        if (bytesToDiscard > 0) {
            const qint64 before = socket->bytesAvailable();
            if (!discardPending()) {
                bytes += before - socket->bytesAvailable();
                return bytes >= maxBytesPerPass;
            }
            bytes += before - socket->bytesAvailable();
        }
        if (discardInput) {
            const qint64 dropped = socket->skip(qMin<qint64>(socket->bytesAvailable(), maxBytesPerPass));
            if (dropped <= 0)
                return false;
            bytes += dropped;
            continue;
        }
        // Asked once per frame: through the TLS socket's layers it is not free.
        const qint64 available = socket->bytesAvailable();
        if (available < QAmqpFrame::HEADER_SIZE)
            return false;

        char header[QAmqpFrame::HEADER_SIZE];
        if (socket->peek(header, sizeof(header)) != sizeof(header))
            return false;
        const quint8 type = quint8(header[0]);
        const quint16 channel = qFromBigEndian<quint16>(header + 1);
        const quint32 payloadSize = qFromBigEndian<quint32>(header + 3);

        // Refused from its header, so a peer cannot make us buffer an arbitrary amount.
        if (qint64(payloadSize) > qint64(frameMax)) {
            bytesToDiscard = qint64(payloadSize) + QAmqpFrame::HEADER_SIZE + QAmqpFrame::FRAME_END_SIZE;
            refuse(QAMQP::FrameError, "frame size too large");
            ++frames;
            continue;
        }

        const qint64 frameSize = qint64(payloadSize) + QAmqpFrame::HEADER_SIZE + QAmqpFrame::FRAME_END_SIZE;
        if (available < frameSize)
            return false;

        buffer.resize(int(frameSize));
        if (socket->read(buffer.data(), frameSize) != frameSize)
            return false;
        ++frames;
        bytes += frameSize;
        if (quint8(buffer.at(int(frameSize) - 1)) != QAmqpFrame::FRAME_END) {
            refuse(QAMQP::UnexpectedFrameError, "wrong end of frame");
            continue;
        }

        // Well-formed frames of the common shapes are decoded from their bytes; the
        // stream reader takes the rest, and refuses what is malformed.
        const auto decode = [this, frameSize](QAmqpFrame &frame) {
            if (frame.decodeWellFormed(buffer.constData(), frameSize))
                return true;
            frameDevice.seek(0);
            frameStream.resetStatus();
            frameStream >> frame;
            return frameStream.status() == QDataStream::Ok;
        };
        switch (type) {
        case QAmqpFrame::Method: {
            QAmqpMethodFrame frame;
            if (payloadSize < 4 || !decode(frame)) {
                refuse(QAMQP::FrameError, "malformed frame");
                break;
            }
            if (frame.methodClass() == QAmqpFrame::Connection) {
                _q_method(frame);
                break;
            }
            if (closing)
                break;
            const QList<QAmqpMethodFrameHandler *> handlers = methodHandlersByChannel.value(frame.channel());
            for (QAmqpMethodFrameHandler *handler : handlers)
                handler->_q_method(frame);
            break;
        }
        case QAmqpFrame::Header: {
            QAmqpContentFrame frame;
            if (!decode(frame)) {
                refuse(QAMQP::FrameError, "malformed frame");
                break;
            }
            if (frame.channel() == 0) {
                refuse(QAMQP::ChannelError, "channel number must be greater than zero");
                break;
            }
            if (closing)
                break;
            const QList<QAmqpContentFrameHandler *> handlers = contentHandlerByChannel.value(frame.channel());
            for (QAmqpContentFrameHandler *handler : handlers)
                handler->_q_content(frame);
            break;
        }
        case QAmqpFrame::Body: {
            QAmqpContentBodyFrame frame;
            if (!decode(frame)) {
                refuse(QAMQP::FrameError, "malformed frame");
                break;
            }
            if (frame.channel() == 0) {
                refuse(QAMQP::ChannelError, "channel number must be greater than zero");
                break;
            }
            if (closing)
                break;
            const QList<QAmqpContentBodyFrameHandler *> handlers = bodyHandlersByChannel.value(frame.channel());
            for (QAmqpContentBodyFrameHandler *handler : handlers)
                handler->_q_body(frame);
            break;
        }
        case QAmqpFrame::Heartbeat:
            if (channel != 0) {
                refuse(QAMQP::FrameError, "heartbeat must have channel id zero");
                break;
            }
            qAmqpDebug("AMQP: Heartbeat");
            emit q->heartbeat();
            break;
        default:
            qAmqpDebug() << "AMQP: Unknown frame type: " << type;
            refuse(QAMQP::FrameError, "invalid frame type");
            break;
        }
    }
    return false;
}

bool QAmqpClientPrivate::_q_method(const QAmqpMethodFrame &frame)
{
    if (frame.methodClass() != QAmqpFrame::Connection)
        return false;

    // While closing only the close handshake matters.
    if (closing && frame.id() != miClose && frame.id() != miCloseOk)
        return true;

    switch (frame.id()) {
    case miStart:
        start(frame);
        break;
    case miSecure:
        secure(frame);
        break;
    case miTune:
        tune(frame);
        break;
    case miOpenOk:
        openOk(frame);
        break;
    case miClose:
        close(frame);
        break;
    case miCloseOk:
        closeOk(frame);
        break;
    case miBlocked:
        blocked(frame);
        break;
    case miUnblocked:
        unblocked(frame);
        break;
    default:
        qAmqpDebug("Unknown method-id %d", frame.id());
        break;
    }
    return true;
}

// connection.start (10/10)
void QAmqpClientPrivate::start(const QAmqpMethodFrame &frame)
{
    if (handshakeStep != HeaderSent) {
        refuse(QAMQP::CommandInvalidError, "unexpected connection.start");
        return;
    }

    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);

    quint8 versionMajor = 0;
    quint8 versionMinor = 0;
    stream >> versionMajor >> versionMinor;

    QAmqpTable serverProperties;
    stream >> serverProperties;

    const QString mechanismsText = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::LongString).toString();
    const QString locales = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::LongString).toString();
    const QStringList mechanisms = mechanismsText.split(QLatin1Char(' '));

    qAmqpDebug("-> connection#start( version_major=%d, version_minor=%d, mechanisms=(%s), locales=%s )",
               versionMajor, versionMinor,
               qPrintable(mechanisms.join(QLatin1Char(','))), qPrintable(locales));

    if (stream.status() != QDataStream::Ok) {
        refuse(QAMQP::SyntaxError, "malformed connection.start");
        return;
    }

    if (!authenticator || !mechanisms.contains(authenticator->type())) {
        lossReason = QStringLiteral("connection failed: the broker offers no %1 login (mechanisms \"%2\")")
                         .arg(authenticator ? authenticator->type() : QString(), mechanismsText.left(200));
        closeConnection();
        return;
    }
    startOk();
    handshakeStep = StartOkSent;
}

// connection.secure (10/20)
void QAmqpClientPrivate::secure(const QAmqpMethodFrame &frame)
{
    Q_UNUSED(frame)
    qAmqpDebug("-> connection#secure()");
}

// connection.tune (10/30)
void QAmqpClientPrivate::tune(const QAmqpMethodFrame &frame)
{
    if (handshakeStep != StartOkSent) {
        refuse(QAMQP::CommandInvalidError, "unexpected connection.tune");
        return;
    }

    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);

    quint16 brokerChannelMax = 0;
    quint32 brokerFrameMax = 0;
    quint16 brokerHeartbeat = 0;
    stream >> brokerChannelMax >> brokerFrameMax >> brokerHeartbeat;
    if (stream.status() != QDataStream::Ok) {
        refuse(QAMQP::SyntaxError, "malformed connection.tune");
        return;
    }

    // A frame_max below the protocol's minimum cannot carry a publish; one that does not
    // fit our 32-bit limit is no limit a sane broker gives. Both end the connection.
    if ((brokerFrameMax && brokerFrameMax < minFrameMax) || brokerFrameMax > quint32(INT_MAX)) {
        const QString text = QStringLiteral("frame_max %1 out of range %2..%3")
                                 .arg(brokerFrameMax)
                                 .arg(minFrameMax)
                                 .arg(INT_MAX);
        lossReason = QStringLiteral("connection closed: the broker's tune is refused (%1)").arg(text);
        startClose(QAMQP::NotAllowedError, text);
        return;
    }

    // Each side's 0 means no limit; the lower limit wins (the broker refuses more).
    frameMax = wantedFrameMax;
    if (brokerFrameMax && qint32(brokerFrameMax) < frameMax)
        frameMax = qint32(brokerFrameMax);
    quint32 channels = quint16(wantedChannelMax);
    if (!channels || (brokerChannelMax && brokerChannelMax < channels))
        channels = brokerChannelMax;
    channelMax = qint16(qMin<quint32>(channels, 32767));
    quint32 heartbeat = quint16(wantedHeartbeatDelay);
    if (!heartbeat)
        heartbeat = brokerHeartbeat;
    heartbeatDelay = qint16(qMin<quint32>(heartbeat, 32767));

    qAmqpDebug("-> connection#tune( channel_max=%d, frame_max=%d, heartbeat=%d )",
               channelMax, frameMax, heartbeatDelay);

    if (heartbeatTimer) {
        heartbeatTimer->setInterval(heartbeatDelay * 1000);
        if (heartbeatTimer->interval())
            heartbeatTimer->start();
        else
            heartbeatTimer->stop();
    }
    // A broker that says nothing for two intervals is gone (a half-open socket).
    if (receiveTimer) {
        if (heartbeatDelay > 0)
            receiveTimer->start(2 * 1000 * int(heartbeatDelay));
        else
            receiveTimer->stop();
    }

    handshakeStep = Tuned;
    tuneOk();
    open();
}

// connection.open-ok (10/41)
void QAmqpClientPrivate::openOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpClient);
    Q_UNUSED(frame)
    if (handshakeStep != Tuned) {
        refuse(QAMQP::CommandInvalidError, "unexpected connection.open-ok");
        return;
    }
    qAmqpDebug("-> connection#openOk()");
    if (handshakeTimer)
        handshakeTimer->stop();
    if (!reconnectFixedTimeout)
        timeout = 0;
    handshakeStep = Open;
    if (addressCount() > 1) {
        lastGoodAddress = addressIndex;
        roundAttempts = 0;
        // Every open names the node: after a failover that is where the traffic went.
        qCInfo(qamqpConnection).noquote()
            << QStringLiteral("AMQP %1: connected to cluster node %2 of %3")
                   .arg(endpoint())
                   .arg(addressIndex + 1)
                   .arg(addressCount());
        reportedLosses.clear();
        lastLoss.clear();
    } else if (!lastLoss.isEmpty()) {
        qCInfo(qamqpConnection).noquote() << QStringLiteral("AMQP %1: connection open again").arg(endpoint());
        lastLoss.clear();
    }
    connected = true;
    emit q->connected();
}

// connection.close (10/50) from the broker
void QAmqpClientPrivate::close(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpClient);
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);

    quint16 code = 0;
    quint16 classId = 0;
    quint16 methodId = 0;
    stream >> code;
    const QString text = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    stream >> classId >> methodId;

    qAmqpDebug("-> connection#close( reply-code=%d, reply-text=%s, class-id=%d, method-id:%d )",
               code, qPrintable(text), classId, methodId);

    // From here on nothing is reported sent.
    connected = false;
    const bool duringClose = closing;
    closing = true;
    if (lossReason.isEmpty() || !duringClose) {
        const bool login = handshakeStep == StartOkSent || code == QAMQP::AccessRefusedError;
        lossReason = QStringLiteral("%1: %2by the broker: %3 \"%4\"")
                         .arg(handshakeStep == Open ? QStringLiteral("connection lost")
                                                    : QStringLiteral("connection failed"),
                              login ? QStringLiteral("authentication refused ") : QStringLiteral("closed "))
                         .arg(code)
                         .arg(text.left(200));
    }

    QPointer<QAmqpClient> guard(q);
    const QAMQP::Error checkError = QAMQP::Error(code);
    if (checkError != QAMQP::NoError) {
        error = checkError;
        errorString = text;
        emit q->error(error);
        if (!guard)
            return;
    }

    if (checkError == QAMQP::ConnectionForcedError) {
        // The retry follows when the socket has gone (connectionLost).
        closeConnection();
        return;
    }

    emit q->disconnected();
    if (!guard)
        return;
    closeOk();
    closeConnection();
}

// connection.close-ok (10/51)
void QAmqpClientPrivate::closeOk(const QAmqpMethodFrame &frame)
{
    Q_UNUSED(frame)
    qAmqpDebug("-> connection#closeOk()");
    closeConnection();
}

// connection.blocked (10/60): the broker reads no more publishes (resource alarm).
void QAmqpClientPrivate::blocked(const QAmqpMethodFrame &frame)
{
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    const QString reason = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    qAmqpDebug("-> connection#blocked( reason=%s )", qPrintable(reason));
    if (brokerBlocked)
        return;
    brokerBlocked = true;
    qCWarning(qamqpConnection).noquote() << QStringLiteral("AMQP %1: the broker blocked the connection (\"%2\"); "
                                                           "publishes are refused until it unblocks")
                                                .arg(endpoint(), reason.left(200));
}

// connection.unblocked (10/61)
void QAmqpClientPrivate::unblocked(const QAmqpMethodFrame &frame)
{
    Q_UNUSED(frame)
    qAmqpDebug("-> connection#unblocked()");
    if (!brokerBlocked)
        return;
    brokerBlocked = false;
    qCInfo(qamqpConnection).noquote() << QStringLiteral("AMQP %1: the broker unblocked the connection; publishing again")
                                             .arg(endpoint());
}

// connection.start-ok (10/11)
void QAmqpClientPrivate::startOk()
{
    // Custom entries are written as further entries, even under one of these keys.
    QByteArray entries;
    QDataStream entryStream(&entries, QIODevice::WriteOnly);
    auto writeEntry = [&entryStream](const QString &key, const QVariant &value) {
        QAmqpFrame::writeAmqpField(entryStream, QAmqpMetaType::ShortString, key);
        entryStream << valueTypeToOctet(QAmqpMetaType::LongString);
        QAmqpFrame::writeAmqpField(entryStream, QAmqpMetaType::LongString, value);
    };
    writeEntry(QStringLiteral("version"), QStringLiteral("0.5.0"));
    writeEntry(QStringLiteral("platform"), QStringLiteral("Qt %1").arg(QLatin1String(qVersion())));
    writeEntry(QStringLiteral("product"), QStringLiteral("QAMQP"));

    // What we understand of the broker's extensions: it tells us of consumers it
    // cancels, of its resource alarms, of nacked publishes, and refuses a login with
    // connection.close 403 instead of dropping the socket.
    QByteArray capabilities;
    for (const char *name : {"consumer_cancel_notify", "connection.blocked", "authentication_failure_close",
                             "basic.nack", "publisher_confirms"}) {
        capabilities += char(qstrlen(name));
        capabilities += name;
        capabilities += 't';
        capabilities += char(1);
    }
    QAmqpFrame::writeAmqpField(entryStream, QAmqpMetaType::ShortString, QStringLiteral("capabilities"));
    entryStream << valueTypeToOctet(QAmqpMetaType::Table) << quint32(capabilities.size());
    entryStream.writeRawData(capabilities.constData(), capabilities.size());

    for (auto it = customProperties.cbegin(); it != customProperties.cend(); ++it)
        writeEntry(it.key(), it.value().toString());

    // connection.start-ok: client-properties, mechanism, response, locale
    QAmqpMethodWriter method(QAmqpFrame::Connection, miStartOk);
    method.longUint(quint32(entries.size())).rawBytes(entries);
    authenticator->write(method.stream());
    method.shortString(QStringLiteral("en_US"));
    qAmqpDebug("<- connection#startOk()");
    sendMethod(method);
}

// connection.secure-ok (10/21): not used by AMQPLAIN
void QAmqpClientPrivate::secureOk()
{
}

// connection.tune-ok (10/31)
void QAmqpClientPrivate::tuneOk()
{
    QAmqpMethodWriter method(QAmqpFrame::Connection, miTuneOk);
    method.shortUint(quint16(channelMax)).longUint(quint32(frameMax)).shortUint(quint16(heartbeatDelay));
    qAmqpDebug("<- connection#tuneOk( channelMax=%d, frameMax=%d, heartbeatDelay=%d )",
               channelMax, frameMax, heartbeatDelay);
    sendMethod(method);
}

// connection.open (10/40)
void QAmqpClientPrivate::open()
{
    // virtual-host, reserved-1 (an empty short string), reserved-2 (a bit)
    QAmqpMethodWriter method(QAmqpFrame::Connection, miOpen);
    method.shortString(virtualHost).octet(0).octet(0);
    qAmqpDebug("<- connection#open( virtualHost=%s, reserved-1=%d, reserved-2=%d )",
               qPrintable(virtualHost), 0, 0);
    sendMethod(method);
}

// connection.close (10/50) to the broker
void QAmqpClientPrivate::close(int code, const QString &text, int classId, int methodId)
{
    QAmqpMethodWriter method(QAmqpFrame::Connection, miClose);
    method.shortUint(quint16(code)).shortString(text).shortUint(quint16(classId)).shortUint(quint16(methodId));
    qAmqpDebug("<- connection#close( reply-code=%d, reply-text=%s, class-id=%d, method-id:%d )",
               code, qPrintable(text), classId, methodId);
    sendMethod(method);
}

// connection.close-ok (10/51)
void QAmqpClientPrivate::closeOk()
{
    qAmqpDebug("<- connection#closeOk()");
    sendMethod(QAmqpMethodWriter(QAmqpFrame::Connection, miCloseOk));
}

// ---------------------------------------------------------------------------

QAmqpClient::QAmqpClient(QObject *parent)
    : QObject(parent), d_ptr(new QAmqpClientPrivate(this))
{
    Q_D(QAmqpClient);
    d->init();
}

QAmqpClient::QAmqpClient(QAmqpClientPrivate *dd, QObject *parent)
    : QObject(parent), d_ptr(dd)
{
}

QAmqpClient::~QAmqpClient()
{
    Q_D(QAmqpClient);
    d->closeRequested = true;
    if (d->connected) {
        d->_q_disconnect();
        // One last chance for the close to leave before the socket goes with us.
        d->socket->flush();
    }
    // The socket outlives the private object by a moment; nothing it says matters now.
    QObject::disconnect(d->socket, nullptr, this, nullptr);
}

quint16 QAmqpClient::port() const
{
    Q_D(const QAmqpClient);
    return d->port;
}

void QAmqpClient::setPort(quint16 port)
{
    Q_D(QAmqpClient);
    d->port = port;
}

QString QAmqpClient::host() const
{
    Q_D(const QAmqpClient);
    return d->host;
}

void QAmqpClient::setHost(const QString &host)
{
    Q_D(QAmqpClient);
    d->host = host;
}

QString QAmqpClient::virtualHost() const
{
    Q_D(const QAmqpClient);
    return d->virtualHost;
}

void QAmqpClient::setVirtualHost(const QString &virtualHost)
{
    Q_D(QAmqpClient);
    d->virtualHost = virtualHost;
}

QString QAmqpClient::username() const
{
    Q_D(const QAmqpClient);
    if (d->authenticator && d->authenticator->type() == QLatin1String("AMQPLAIN"))
        return static_cast<QAmqpPlainAuthenticator *>(d->authenticator.data())->login();
    return QString();
}

void QAmqpClient::setUsername(const QString &username)
{
    Q_D(QAmqpClient);
    d->setUsername(username);
}

QString QAmqpClient::password() const
{
    Q_D(const QAmqpClient);
    if (d->authenticator && d->authenticator->type() == QLatin1String("AMQPLAIN"))
        return static_cast<QAmqpPlainAuthenticator *>(d->authenticator.data())->password();
    return QString();
}

void QAmqpClient::setPassword(const QString &password)
{
    Q_D(QAmqpClient);
    d->setPassword(password);
}

QAmqpAuthenticator *QAmqpClient::auth() const
{
    Q_D(const QAmqpClient);
    return d->authenticator.data();
}

void QAmqpClient::setAuth(QAmqpAuthenticator *authenticator)
{
    Q_D(QAmqpClient);
    d->authenticator = QSharedPointer<QAmqpAuthenticator>(authenticator);
}

bool QAmqpClient::autoReconnect() const
{
    Q_D(const QAmqpClient);
    return d->autoReconnect;
}

void QAmqpClient::setAutoReconnect(bool value, int timeout)
{
    Q_D(QAmqpClient);
    d->autoReconnect = value;
    d->reconnectFixedTimeout = value && timeout > 0;
    d->timeout = d->reconnectFixedTimeout ? timeout : 0;
}

void QAmqpClient::setReconnectBackOff(int firstMsecs, int maxMsecs)
{
    Q_D(QAmqpClient);
    d->reconnectFirstDelay = qMax(1, firstMsecs);
    d->reconnectMaxDelay = qMax(d->reconnectFirstDelay, maxMsecs);
}

void QAmqpClient::setFailoverAddresses(const QStringList &addresses)
{
    Q_D(QAmqpClient);
    d->failoverAddresses.clear();
    for (const QString &address : addresses) {
        const QString trimmed = address.trimmed();
        if (QUrl(QStringLiteral("amqp://") + trimmed, QUrl::StrictMode).host().isEmpty()) {
            qCWarning(qamqpConnection).noquote()
                << QStringLiteral("AMQP: failover address \"%1\" names no host; skipped").arg(trimmed);
            continue;
        }
        d->failoverAddresses << trimmed;
    }
    d->addressIndex = 0;
    d->lastGoodAddress = 0;
    d->roundAttempts = 0;
}

QStringList QAmqpClient::failoverAddresses() const
{
    Q_D(const QAmqpClient);
    return d->failoverAddresses;
}

void QAmqpClient::setNodeConnectTimeout(int msecs)
{
    Q_D(QAmqpClient);
    d->nodeConnectTimeout = qMax(1, msecs);
}

int QAmqpClient::nodeConnectTimeout() const
{
    Q_D(const QAmqpClient);
    return d->nodeConnectTimeout;
}

QString QAmqpClient::currentAddress() const
{
    Q_D(const QAmqpClient);
    return d->endpoint();
}

int QAmqpClient::reconnectFirstDelay() const
{
    Q_D(const QAmqpClient);
    return d->reconnectFirstDelay;
}

int QAmqpClient::reconnectMaxDelay() const
{
    Q_D(const QAmqpClient);
    return d->reconnectMaxDelay;
}

void QAmqpClient::setHandshakeTimeout(int msecs)
{
    Q_D(QAmqpClient);
    d->handshakeTimeout = qMax(1, msecs);
}

int QAmqpClient::handshakeTimeout() const
{
    Q_D(const QAmqpClient);
    return d->handshakeTimeout;
}

void QAmqpClient::setCloseTimeout(int msecs)
{
    Q_D(QAmqpClient);
    d->closeTimeout = qMax(1, msecs);
}

int QAmqpClient::closeTimeout() const
{
    Q_D(const QAmqpClient);
    return d->closeTimeout;
}

void QAmqpClient::setMaxPendingBytes(qint64 bytes)
{
    Q_D(QAmqpClient);
    d->maxPendingBytes = qMax<qint64>(1, bytes);
    d->checkDrained();
}

qint64 QAmqpClient::maxPendingBytes() const
{
    Q_D(const QAmqpClient);
    return d->maxPendingBytes;
}

qint64 QAmqpClient::pendingBytes() const
{
    Q_D(const QAmqpClient);
    return d->pendingBytes();
}

bool QAmqpClient::isBlocked() const
{
    Q_D(const QAmqpClient);
    return d->brokerBlocked;
}

qint16 QAmqpClient::channelMax() const
{
    Q_D(const QAmqpClient);
    return d->channelMax;
}

void QAmqpClient::setChannelMax(qint16 channelMax)
{
    Q_D(QAmqpClient);
    if (d->connected) {
        qAmqpDebug() << "void QAmqpClient::setChannelMax(qint16)"
                     << "can't modify value while connected";
        return;
    }
    d->channelMax = channelMax;
    d->wantedChannelMax = channelMax;
}

qint32 QAmqpClient::frameMax() const
{
    Q_D(const QAmqpClient);
    return d->frameMax;
}

void QAmqpClient::setFrameMax(qint32 frameMax)
{
    Q_D(QAmqpClient);
    if (d->connected) {
        qAmqpDebug() << "void QAmqpClient::setFrameMax(qint32)"
                     << "can't modify value while connected";
        return;
    }
    d->frameMax = qMax(frameMax, 4096);
    d->wantedFrameMax = d->frameMax;
}

qint16 QAmqpClient::heartbeatDelay() const
{
    Q_D(const QAmqpClient);
    return d->heartbeatDelay;
}

void QAmqpClient::setHeartbeatDelay(qint16 delay)
{
    Q_D(QAmqpClient);
    if (d->connected) {
        qAmqpDebug() << "void QAmqpClient::setHeartbeatDelay(qint16)"
                     << "can't modify value while connected";
        return;
    }
    d->heartbeatDelay = delay;
    d->wantedHeartbeatDelay = delay;
}

int QAmqpClient::writeTimeout() const
{
    return QAmqpFrame::writeTimeout();
}

void QAmqpClient::setWriteTimeout(int msecs)
{
    QAmqpFrame::setWriteTimeout(msecs);
}

void QAmqpClient::addCustomProperty(const QString &name, const QString &value)
{
    Q_D(QAmqpClient);
    d->customProperties.insert(name, value);
}

QString QAmqpClient::customProperty(const QString &name) const
{
    Q_D(const QAmqpClient);
    return d->customProperties.value(name).toString();
}

bool QAmqpClient::isConnected() const
{
    Q_D(const QAmqpClient);
    return d->connected;
}

QAMQP::Error QAmqpClient::error() const
{
    Q_D(const QAmqpClient);
    return d->error;
}

QString QAmqpClient::errorString() const
{
    Q_D(const QAmqpClient);
    return d->errorString;
}

QAbstractSocket::SocketError QAmqpClient::socketError() const
{
    Q_D(const QAmqpClient);
    return d->socket->error();
}

QAbstractSocket::SocketState QAmqpClient::socketState() const
{
    Q_D(const QAmqpClient);
    return d->socket->state();
}

QSslConfiguration QAmqpClient::sslConfiguration() const
{
    Q_D(const QAmqpClient);
    return d->socket->sslConfiguration();
}

void QAmqpClient::setSslConfiguration(const QSslConfiguration &config)
{
    Q_D(QAmqpClient);
    if (config.isNull())
        return;
    d->useSsl = true;
    d->port = 5671;
    d->socket->setSslConfiguration(config);
}

QString QAmqpClient::gitVersion()
{
    return QString();
}

void QAmqpClient::connectToHost(const QString &uri)
{
    Q_D(QAmqpClient);
    if (!uri.isEmpty())
        d->parseConnectionString(uri);
    d->addressIndex = d->lastGoodAddress;
    d->roundAttempts = 0;
    d->_q_connect();
}

void QAmqpClient::connectToHost(const QHostAddress &address, quint16 port)
{
    Q_D(QAmqpClient);
    d->host = address.toString();
    d->port = port;
    d->addressIndex = d->lastGoodAddress;
    d->roundAttempts = 0;
    d->_q_connect();
}

void QAmqpClient::disconnectFromHost()
{
    Q_D(QAmqpClient);
    d->closeRequested = true;
    d->_q_disconnect();
}

void QAmqpClient::flush()
{
    Q_D(QAmqpClient);
    d->waitForWrites();
}

void QAmqpClient::abort()
{
    Q_D(QAmqpClient);
    d->closeRequested = true;
    d->closeConnection();
}

void QAmqpClient::ignoreSslErrors(const QList<QSslError> &errors)
{
    Q_D(QAmqpClient);
    d->socket->ignoreSslErrors(errors);
}

// --- exchanges and queues --------------------------------------------------
QAmqpExchange *QAmqpClient::createExchange(int channelNumber)
{
    return createExchange(QString(), channelNumber);
}

QAmqpExchange *QAmqpClient::createExchange(const QString &name, int channelNumber)
{
    Q_D(QAmqpClient);
    if (auto *exchange = qobject_cast<QAmqpExchange *>(d->exchanges.get(name)))
        return exchange;

    auto *exchange = new QAmqpExchange(channelNumber, this);
    exchange->d_func()->attach(name);
    d->exchanges.put(exchange);
    return exchange;
}

QAmqpQueue *QAmqpClient::createQueue(int channelNumber)
{
    return createQueue(QString(), channelNumber);
}

QAmqpQueue *QAmqpClient::createQueue(const QString &name, int channelNumber)
{
    Q_D(QAmqpClient);
    if (auto *queue = qobject_cast<QAmqpQueue *>(d->queues.get(name)))
        return queue;

    auto *queue = new QAmqpQueue(channelNumber, this);
    queue->d_func()->attach(name);
    d->queues.put(queue);
    return queue;
}

#include "moc_qamqpclient.cpp"
