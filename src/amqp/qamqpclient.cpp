#include "qamqpclient.h"
#include "qamqpclient_p.h"

#include <QDataStream>
#include <QHostAddress>
#include <QStringList>
#include <QUrl>
#include <QtEndian>

#include "qamqpauthenticator.h"
#include "qamqpexchange.h"
#include "qamqpexchange_p.h"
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

    heartbeatTimer = new QTimer(q);
    heartbeatTimer->setObjectName(QStringLiteral("heartbeatTimer"));
    QObject::connect(heartbeatTimer, SIGNAL(timeout()), q, SLOT(_q_heartbeat()));

    reconnectTimer = new QTimer(q);
    reconnectTimer->setObjectName(QStringLiteral("reconnectTimer"));
    reconnectTimer->setSingleShot(true);
    QObject::connect(reconnectTimer, SIGNAL(timeout()), q, SLOT(_q_connect()));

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

void QAmqpClientPrivate::_q_connect()
{
    if (reconnectTimer)
        reconnectTimer->stop();

    if (socket->state() != QAbstractSocket::UnconnectedState) {
        qAmqpDebug() << "virtual void QAmqpClientPrivate::_q_connect()"
                     << "socket already connected, disconnecting..";
        _q_disconnect();
        closeConnection();
    }

    qAmqpDebug() << "connecting to host: " << host << ", port: " << port;
    if (useSsl)
        socket->connectToHostEncrypted(host, port);
    else
        socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void QAmqpClientPrivate::_q_disconnect()
{
    if (reconnectTimer)
        reconnectTimer->stop();

    if (socket->state() == QAbstractSocket::UnconnectedState) {
        qAmqpDebug() << "void QAmqpClientPrivate::_q_disconnect()" << "already disconnected";
        return;
    }

    buffer.clear();
    close(200, QStringLiteral("client disconnect"), 0, 0);
}

void QAmqpClientPrivate::closeConnection()
{
    qAmqpDebug() << "AMQP: closing connection";
    connected = false;
    if (reconnectTimer)
        reconnectTimer->stop();
    if (heartbeatTimer)
        heartbeatTimer->stop();
    socket->disconnectFromHost();
}

void QAmqpClientPrivate::_q_socketConnected()
{
    if (reconnectTimer)
        reconnectTimer->stop();
    if (!reconnectFixedTimeout)
        timeout = 0;
    bytesToDiscard = 0;

    // Socket options set before connecting have no socket to go to and are dropped by
    // Qt; without TCP_NODELAY every small frame (an acknowledgement) waits for the
    // peer's TCP ack of the one before.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);

    static const char header[8] = { 'A', 'M', 'Q', 'P', 0, 0, 9, 1 };
    socket->write(header, sizeof(header));
}

void QAmqpClientPrivate::_q_socketDisconnected()
{
    Q_Q(QAmqpClient);
    buffer.clear();
    bytesToDiscard = 0;
    resetChannelState();
    connected = false;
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
    // A frame write that waited out the write timeout (the broker was slow to read, for
    // example under its flow control) is reported by Qt as a timeout error, yet the
    // socket is intact and its bytes are still queued: not a reason to drop the
    // connection and everything in flight.
    if (error == QAbstractSocket::SocketTimeoutError
        && socket->state() == QAbstractSocket::ConnectedState) {
        return;
    }

    if (!reconnectFixedTimeout) {
        if (timeout < 1)
            timeout = 1000;
        else if (timeout < 120000)
            timeout *= 5;
    }

    qAmqpDebug() << "socket error: " << socket->errorString();

    if (socket->state() == QAbstractSocket::ConnectingState
        || socket->state() == QAbstractSocket::ConnectedState
        || socket->state() == QAbstractSocket::HostLookupState) {
        socket->abort();
    }

    errorString = socket->errorString();

    if (autoReconnect && reconnectTimer) {
        qAmqpDebug() << "trying to reconnect after: " << timeout << "ms";
        reconnectTimer->start(timeout);
    }
}

void QAmqpClientPrivate::_q_heartbeat()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (lastSentAt.isValid() && lastSentAt.secsTo(now) >= heartbeatDelay / 2) {
        QAmqpHeartbeatFrame frame;
        sendFrame(frame);
    }
}

void QAmqpClientPrivate::sendFrame(const QAmqpFrame &frame)
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        qAmqpDebug() << "void QAmqpClientPrivate::sendFrame(const QAmqpFrame&)"
                     << "socket not connected: " << socket->state();
        return;
    }

    // Encoded apart (the buffer's device does not wait) and handed to the socket whole.
    QByteArray encoded;
    {
        QDataStream stream(&encoded, QIODevice::WriteOnly);
        stream << frame;
    }
    writeFrames(encoded);
}

void QAmqpClientPrivate::sendFrames(const QByteArray &encodedFrames)
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        qAmqpDebug() << "void QAmqpClientPrivate::sendFrame(const QAmqpFrame&)"
                     << "socket not connected: " << socket->state();
        return;
    }
    writeFrames(encodedFrames);
}

void QAmqpClientPrivate::writeFrames(const QByteArray &encodedFrames)
{
    socket->write(encodedFrames);
    lastSentAt = QDateTime::currentDateTimeUtc();
    if (writesDeferred)
        deferredWrites = true;
    else
        waitForWrites();
}

// Sends connection.close for a protocol error of the incoming stream; reading stops.
bool QAmqpClientPrivate::refuse(int code, const char *text)
{
    close(code, QString::fromLatin1(text), 0, 0);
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

    // Frames the handlers send meanwhile (acknowledgements, above all) are collected and
    // written with one wait after the frames at hand are read, not one wait per frame.
    for (;;) {
        writesDeferred = true;
        readFrames();
        if (!guard)
            return;
        writesDeferred = false;
        if (!deferredWrites)
            return;
        deferredWrites = false;
        const qint64 available = socket->bytesAvailable();
        waitForWrites();
        // The wait may have read more of the stream, for which no readyRead() comes.
        if (!guard || socket->bytesAvailable() <= available)
            return;
    }
}

void QAmqpClientPrivate::waitForWrites()
{
    // The write timeout rule of a single frame: below -1 there is no wait; otherwise
    // block until the socket took the bytes, at most that long (-1 without limit). A
    // flush that takes everything at once needs no wait (and no poll) at all.
    const int waitMsecs = QAmqpFrame::writeTimeout();
    if (waitMsecs < -1)
        return;
    socket->flush();
    if (socket->bytesToWrite() > 0)
        socket->waitForBytesWritten(waitMsecs);
}

void QAmqpClientPrivate::readFrames()
{
    Q_Q(QAmqpClient);
    QPointer<QAmqpClient> guard(q);

    while (guard && discardPending() && socket->bytesAvailable() >= QAmqpFrame::HEADER_SIZE) {
        char header[QAmqpFrame::HEADER_SIZE];
        if (socket->peek(header, sizeof(header)) != sizeof(header))
            return;
        const quint8 type = quint8(header[0]);
        const quint16 channel = qFromBigEndian<quint16>(header + 1);
        const quint32 payloadSize = qFromBigEndian<quint32>(header + 3);

        // Refused from its header, so a peer cannot make us buffer an arbitrary amount.
        if (qint64(payloadSize) > qint64(frameMax)) {
            bytesToDiscard = qint64(payloadSize) + QAmqpFrame::HEADER_SIZE + QAmqpFrame::FRAME_END_SIZE;
            discardPending();
            refuse(QAMQP::FrameError, "frame size too large");
            return;
        }

        const qint64 frameSize = qint64(payloadSize) + QAmqpFrame::HEADER_SIZE + QAmqpFrame::FRAME_END_SIZE;
        if (socket->bytesAvailable() < frameSize)
            return;

        buffer.resize(int(frameSize));
        if (socket->read(buffer.data(), frameSize) != frameSize)
            return;
        if (quint8(buffer.at(int(frameSize) - 1)) != QAmqpFrame::FRAME_END) {
            refuse(QAMQP::UnexpectedFrameError, "wrong end of frame");
            return;
        }

        QDataStream stream(buffer);
        switch (type) {
        case QAmqpFrame::Method: {
            QAmqpMethodFrame frame;
            stream >> frame;
            if (frame.methodClass() == QAmqpFrame::Connection) {
                _q_method(frame);
                break;
            }
            const QList<QAmqpMethodFrameHandler *> handlers = methodHandlersByChannel.value(frame.channel());
            for (QAmqpMethodFrameHandler *handler : handlers)
                handler->_q_method(frame);
            break;
        }
        case QAmqpFrame::Header: {
            QAmqpContentFrame frame;
            stream >> frame;
            if (frame.channel() == 0) {
                refuse(QAMQP::ChannelError, "channel number must be greater than zero");
                return;
            }
            const QList<QAmqpContentFrameHandler *> handlers = contentHandlerByChannel.value(frame.channel());
            for (QAmqpContentFrameHandler *handler : handlers)
                handler->_q_content(frame);
            break;
        }
        case QAmqpFrame::Body: {
            QAmqpContentBodyFrame frame;
            stream >> frame;
            if (frame.channel() == 0) {
                refuse(QAMQP::ChannelError, "channel number must be greater than zero");
                return;
            }
            const QList<QAmqpContentBodyFrameHandler *> handlers = bodyHandlersByChannel.value(frame.channel());
            for (QAmqpContentBodyFrameHandler *handler : handlers)
                handler->_q_body(frame);
            break;
        }
        case QAmqpFrame::Heartbeat:
            if (channel != 0) {
                refuse(QAMQP::FrameError, "heartbeat must have channel id zero");
                return;
            }
            qAmqpDebug("AMQP: Heartbeat");
            emit q->heartbeat();
            break;
        default:
            qAmqpDebug() << "AMQP: Unknown frame type: " << type;
            refuse(QAMQP::FrameError, "invalid frame type");
            return;
        }
    }
}

bool QAmqpClientPrivate::_q_method(const QAmqpMethodFrame &frame)
{
    if (frame.methodClass() != QAmqpFrame::Connection)
        return false;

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
    default:
        qAmqpDebug("Unknown method-id %d", frame.id());
        break;
    }
    return true;
}

// connection.start (10/10)
void QAmqpClientPrivate::start(const QAmqpMethodFrame &frame)
{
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

    if (!authenticator || !mechanisms.contains(authenticator->type())) {
        socket->disconnectFromHost();
        return;
    }
    startOk();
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
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);

    qint16 brokerChannelMax = 0;
    qint32 brokerFrameMax = 0;
    qint16 brokerHeartbeat = 0;
    stream >> brokerChannelMax >> brokerFrameMax >> brokerHeartbeat;

    // A limit above the broker's would make it refuse tune-ok; its 0 means no limit.
    if (!frameMax || (brokerFrameMax && brokerFrameMax < frameMax))
        frameMax = brokerFrameMax;
    if (!channelMax || (brokerChannelMax && brokerChannelMax < channelMax))
        channelMax = brokerChannelMax;
    if (!heartbeatDelay)
        heartbeatDelay = brokerHeartbeat;

    qAmqpDebug("-> connection#tune( channel_max=%d, frame_max=%d, heartbeat=%d )",
               channelMax, frameMax, heartbeatDelay);

    if (heartbeatTimer) {
        heartbeatTimer->setInterval(heartbeatDelay * 1000);
        if (heartbeatTimer->interval())
            heartbeatTimer->start();
        else
            heartbeatTimer->stop();
    }

    tuneOk();
    open();
}

// connection.open-ok (10/41)
void QAmqpClientPrivate::openOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpClient);
    Q_UNUSED(frame)
    qAmqpDebug("-> connection#openOk()");
    connected = true;
    emit q->connected();
}

// connection.close (10/50) from the broker
void QAmqpClientPrivate::close(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpClient);
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);

    qint16 code = 0;
    qint16 classId = 0;
    qint16 methodId = 0;
    stream >> code;
    const QString text = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    stream >> classId >> methodId;

    qAmqpDebug("-> connection#close( reply-code=%d, reply-text=%s, class-id=%d, method-id:%d )",
               code, qPrintable(text), classId, methodId);

    QPointer<QAmqpClient> guard(q);
    const QAMQP::Error checkError = QAMQP::Error(quint16(code));
    if (checkError != QAMQP::NoError) {
        error = checkError;
        errorString = text;
        emit q->error(error);
        if (!guard)
            return;
    }

    if (checkError == QAMQP::ConnectionForcedError) {
        closeConnection();
        // The socket may report its disconnection at once, to a receiver that deletes us.
        if (!guard)
            return;
        if (autoReconnect && reconnectTimer) {
            qAmqpDebug() << "trying to reconnect after: " << timeout << "ms";
            // On the reconnect timer, so that disconnectFromHost() or abort() cancels it.
            reconnectTimer->start(timeout);
        }
        return;
    }

    connected = false;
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

// connection.start-ok (10/11)
void QAmqpClientPrivate::startOk()
{
    QAmqpMethodFrame frame(QAmqpFrame::Connection, miStartOk);
    QByteArray arguments;
    QDataStream stream(&arguments, QIODevice::WriteOnly);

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
    for (auto it = customProperties.cbegin(); it != customProperties.cend(); ++it)
        writeEntry(it.key(), it.value().toString());
    // Without this the broker drops a consumer silently when its queue is deleted;
    // with it, basic.cancel (60/30) tells the queue object.
    QAmqpTable capabilities;
    capabilities.insert(QStringLiteral("consumer_cancel_notify"), true);
    QAmqpFrame::writeAmqpField(entryStream, QAmqpMetaType::ShortString, QStringLiteral("capabilities"));
    entryStream << valueTypeToOctet(QAmqpMetaType::Table);
    QAmqpFrame::writeAmqpField(entryStream, QAmqpMetaType::Table, capabilities);
    stream << quint32(entries.size());
    stream.writeRawData(entries.constData(), entries.size());

    authenticator->write(stream);
    QAmqpFrame::writeAmqpField(stream, QAmqpMetaType::ShortString, QStringLiteral("en_US"));

    frame.setArguments(arguments);
    qAmqpDebug("<- connection#startOk()");
    sendFrame(frame);
}

// connection.secure-ok (10/21): not used by AMQPLAIN
void QAmqpClientPrivate::secureOk()
{
}

// connection.tune-ok (10/31)
void QAmqpClientPrivate::tuneOk()
{
    QAmqpMethodFrame frame(QAmqpFrame::Connection, miTuneOk);
    QByteArray arguments;
    QDataStream stream(&arguments, QIODevice::WriteOnly);
    stream << qint16(channelMax) << qint32(frameMax) << qint16(heartbeatDelay);

    qAmqpDebug("<- connection#tuneOk( channelMax=%d, frameMax=%d, heartbeatDelay=%d )",
               channelMax, frameMax, heartbeatDelay);
    frame.setArguments(arguments);
    sendFrame(frame);
}

// connection.open (10/40)
void QAmqpClientPrivate::open()
{
    QAmqpMethodFrame frame(QAmqpFrame::Connection, miOpen);
    QByteArray arguments;
    QDataStream stream(&arguments, QIODevice::WriteOnly);
    QAmqpFrame::writeAmqpField(stream, QAmqpMetaType::ShortString, virtualHost);
    stream << qint8(0) << qint8(0);

    qAmqpDebug("<- connection#open( virtualHost=%s, reserved-1=%d, reserved-2=%d )",
               qPrintable(virtualHost), 0, 0);
    frame.setArguments(arguments);
    sendFrame(frame);
}

// connection.close (10/50) to the broker
void QAmqpClientPrivate::close(int code, const QString &text, int classId, int methodId)
{
    QAmqpMethodFrame frame(QAmqpFrame::Connection, miClose);
    QByteArray arguments;
    QDataStream stream(&arguments, QIODevice::WriteOnly);
    stream << qint16(code);
    QAmqpFrame::writeAmqpField(stream, QAmqpMetaType::ShortString, text);
    stream << qint16(classId) << qint16(methodId);

    qAmqpDebug("<- connection#close( reply-code=%d, reply-text=%s, class-id=%d, method-id:%d )",
               code, qPrintable(text), classId, methodId);
    frame.setArguments(arguments);
    sendFrame(frame);
}

// connection.close-ok (10/51)
void QAmqpClientPrivate::closeOk()
{
    QAmqpMethodFrame frame(QAmqpFrame::Connection, miCloseOk);
    qAmqpDebug("<- connection#closeOk()");
    sendFrame(frame);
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
    if (d->connected)
        d->_q_disconnect();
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

qint16 QAmqpClient::channelMax() const
{
    Q_D(const QAmqpClient);
    return d->channelMax;
}

void QAmqpClient::setChannelMax(qint16 channelMax)
{
    Q_D(QAmqpClient);
    if (d->connected) {
        qAmqpDebug() << "void QAmqpClient::setChannelMax(qint16)" << "can't modify value while connected";
        return;
    }
    d->channelMax = channelMax;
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
        qAmqpDebug() << "void QAmqpClient::setFrameMax(qint32)" << "can't modify value while connected";
        return;
    }
    d->frameMax = qMax(frameMax, 4096);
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
        qAmqpDebug() << "void QAmqpClient::setHeartbeatDelay(qint16)" << "can't modify value while connected";
        return;
    }
    d->heartbeatDelay = delay;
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
    d->_q_connect();
}

void QAmqpClient::connectToHost(const QHostAddress &address, quint16 port)
{
    Q_D(QAmqpClient);
    d->host = address.toString();
    d->port = port;
    d->_q_connect();
}

void QAmqpClient::disconnectFromHost()
{
    Q_D(QAmqpClient);
    d->_q_disconnect();
}

void QAmqpClient::abort()
{
    Q_D(QAmqpClient);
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
