#include "fakeamqppeer.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>
#include <QtEndian>

bool FakeAmqpFrame::isMethod(quint16 classId_, quint16 methodId_) const
{
    return type == 1 && classId() == classId_ && methodId() == methodId_;
}

quint16 FakeAmqpFrame::classId() const
{
    return payload.size() >= 4 ? qFromBigEndian<quint16>(payload.constData()) : 0;
}

quint16 FakeAmqpFrame::methodId() const
{
    return payload.size() >= 4 ? qFromBigEndian<quint16>(payload.constData() + 2) : 0;
}

QByteArray FakeAmqpFrame::arguments() const
{
    return payload.mid(4);
}

FakeAmqpPeer::FakeAmqpPeer(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<FakeAmqpFrame>();
    connect(&m_server, &QTcpServer::newConnection, this, &FakeAmqpPeer::onNewConnection);
}

FakeAmqpPeer::~FakeAmqpPeer() = default;

bool FakeAmqpPeer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 FakeAmqpPeer::port() const
{
    return m_server.serverPort();
}

QString FakeAmqpPeer::url(const QString &vhostPath) const
{
    return QStringLiteral("amqp://guest:guest@127.0.0.1:%1/%2").arg(port()).arg(vhostPath);
}

QTcpSocket *FakeAmqpPeer::client() const
{
    return m_client;
}

int FakeAmqpPeer::connectionCount() const
{
    return m_connections;
}

QByteArray FakeAmqpPeer::protocolHeader() const
{
    return m_header;
}

QList<FakeAmqpFrame> FakeAmqpPeer::frames() const
{
    return m_frames;
}

int FakeAmqpPeer::methodCount(quint16 classId, quint16 methodId) const
{
    int count = 0;
    for (const FakeAmqpFrame &frame : qAsConst(m_frames))
        count += frame.isMethod(classId, methodId) ? 1 : 0;
    return count;
}

void FakeAmqpPeer::send(const QByteArray &bytes)
{
    if (!m_client)
        return;
    m_client->write(bytes);
    m_client->flush();
}

void FakeAmqpPeer::sendFrame(quint8 type, quint16 channel, const QByteArray &payload)
{
    send(frameBytes(type, channel, payload));
}

void FakeAmqpPeer::sendMethod(quint16 channel, quint16 classId, quint16 methodId, const QByteArray &arguments)
{
    sendFrame(1, channel, methodPayload(classId, methodId, arguments));
}

void FakeAmqpPeer::closeClient()
{
    if (m_client)
        m_client->disconnectFromHost();
}

bool FakeAmqpPeer::waitForMethod(quint16 classId, quint16 methodId, FakeAmqpFrame *frame, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (int i = 0; i < m_frames.size(); ++i) {
            if (!m_taken.contains(i) && m_frames.at(i).isMethod(classId, methodId)) {
                m_taken.insert(i);
                if (frame)
                    *frame = m_frames.at(i);
                return true;
            }
        }
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        connect(this, &FakeAmqpPeer::frameReceived, &loop, &QEventLoop::quit);
        QTimer::singleShot(int(qMax<qint64>(1, deadline.remainingTime())), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

bool FakeAmqpPeer::waitForConnections(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_connections < count) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        connect(this, &FakeAmqpPeer::clientConnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(int(qMax<qint64>(1, deadline.remainingTime())), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QByteArray FakeAmqpPeer::frameBytes(quint8 type, quint16 channel, const QByteArray &payload)
{
    QByteArray bytes;
    bytes.append(char(type));
    bytes.append(uint16(channel));
    bytes.append(uint32(quint32(payload.size())));
    bytes.append(payload);
    bytes.append(char(0xCE));
    return bytes;
}

QByteArray FakeAmqpPeer::methodPayload(quint16 classId, quint16 methodId, const QByteArray &arguments)
{
    return uint16(classId) + uint16(methodId) + arguments;
}

QByteArray FakeAmqpPeer::shortString(const QByteArray &text)
{
    return char(quint8(text.size())) + text;
}

QByteArray FakeAmqpPeer::longString(const QByteArray &text)
{
    return uint32(quint32(text.size())) + text;
}

QByteArray FakeAmqpPeer::uint16(quint16 value)
{
    QByteArray bytes(2, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray FakeAmqpPeer::uint32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray FakeAmqpPeer::uint64(quint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

void FakeAmqpPeer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // The newest client is the one scripted; an older one is dropped.
        if (m_client)
            m_client->abort();
        m_client = socket;
        socket->setParent(this);
        m_buffer.clear();
        m_header.clear();
        m_frames.clear();
        m_taken.clear();
        ++m_connections;
        connect(socket, &QTcpSocket::readyRead, this, &FakeAmqpPeer::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        emit clientConnected();
    }
}

void FakeAmqpPeer::onReadyRead()
{
    QTcpSocket *socket = m_client;
    if (!socket || m_paused || (sender() && sender() != socket))
        return;
    m_buffer.append(socket->readAll());

    if (m_header.size() < 8) {
        const int needed = 8 - m_header.size();
        m_header.append(m_buffer.left(needed));
        m_buffer.remove(0, needed);
        if (m_header.size() < 8)
            return;
        if (autoHandshake) {
            // connection.start (10/10): version 0-9, no server properties, mechanisms, locales
            sendMethod(0, 10, 10, !startArguments.isEmpty() ? startArguments : QByteArray("\x00\x09", 2) + uint32(0) + longString(mechanisms.toUtf8()) + longString("en_US"));
        }
    }

    while (m_buffer.size() >= 8) {
        const quint32 size = qFromBigEndian<quint32>(m_buffer.constData() + 3);
        if (quint32(m_buffer.size()) < size + 8)
            return;
        FakeAmqpFrame frame;
        frame.type = quint8(m_buffer.at(0));
        frame.channel = qFromBigEndian<quint16>(m_buffer.constData() + 1);
        frame.payload = m_buffer.mid(7, int(size));
        m_buffer.remove(0, int(size) + 8);
        m_frames.append(frame);
        answer(frame);
        emit frameReceived(frame);
    }
}

void FakeAmqpPeer::answer(const FakeAmqpFrame &frame)
{
    if (frame.type != 1)
        return;
    if (autoHandshake && frame.isMethod(10, 11)) {
        // connection.tune (10/30)
        sendMethod(0, 10, 30, uint16(quint16(tuneChannelMax)) + uint32(quint32(tuneFrameMax)) + uint16(quint16(tuneHeartbeat)));
    } else if (autoHandshake && frame.isMethod(10, 40)) {
        // connection.open-ok (10/41)
        sendMethod(0, 10, 41, shortString(QByteArray()));
        emit handshakeDone();
    } else if (autoCloseOk && frame.isMethod(10, 50)) {
        sendMethod(0, 10, 51);
    } else if (autoChannelOpenOk && frame.isMethod(20, 10)) {
        sendMethod(frame.channel, 20, 11, uint32(0));
    }
}

void FakeAmqpPeer::stopReading()
{
    m_paused = true;
    if (m_client)
        m_client->setReadBufferSize(1);
}

void FakeAmqpPeer::resumeReading()
{
    m_paused = false;
    if (m_client) {
        m_client->setReadBufferSize(0);
        onReadyRead();
    }
}
