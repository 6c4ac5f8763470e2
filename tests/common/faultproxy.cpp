#include "faultproxy.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {

constexpr int frame_header_size = 7;
constexpr char frame_end = char(0xCE);

// Follows the client's byte stream frame by frame (after the 8-byte protocol header), so
// that a frame of our own is never written into the middle of one of the client's.
struct FrameCursor
{
    qint64 preamble = 8;
    QByteArray head;
    qint64 rest = 0;

    void feed(const QByteArray &bytes)
    {
        qint64 i = 0;
        const qint64 size = bytes.size();
        while (i < size) {
            if (preamble > 0 || rest > 0) {
                qint64 &left = preamble > 0 ? preamble : rest;
                const qint64 step = qMin(left, size - i);
                left -= step;
                i += step;
                continue;
            }
            head.append(bytes.at(int(i++)));
            if (head.size() == frame_header_size) {
                rest = qint64(qFromBigEndian<quint32>(head.constData() + 3)) + 1;
                head.clear();
            }
        }
    }
    bool atBoundary() const { return preamble == 0 && head.isEmpty() && rest == 0; }
};

} // namespace

struct FaultProxy::Link
{
    QTcpSocket *client = nullptr;
    QTcpSocket *broker = nullptr;
    bool stalled = false;
    bool finished = false;
    // Client bytes that arrived before the broker accepted our connection.
    QByteArray early;
    FrameCursor upstream;
    QByteArray injection;
    // Broker frames are taken apart only until connection.tune has gone by.
    bool tunePassed = false;
    QByteArray downstream;
};

FaultProxy::FaultProxy(quint16 targetPort, QObject *parent)
    : QObject(parent), targetPort(targetPort)
{
    connect(&server, &QTcpServer::newConnection, this, &FaultProxy::accept);
}

FaultProxy::~FaultProxy()
{
    server.close();
    const QList<Link *> open = links;
    for (Link *link : open) {
        link->client->disconnect(this);
        link->broker->disconnect(this);
        link->client->abort();
        link->broker->abort();
        delete link;
    }
}

bool FaultProxy::listen(quint16 port)
{
    if (server.isListening())
        return true;
    if (!server.listen(QHostAddress::LocalHost, port ? port : listenPort))
        return false;
    listenPort = server.serverPort();
    return true;
}

void FaultProxy::close()
{
    server.close();
}

QString FaultProxy::url(const QString &vhostPath) const
{
    return QStringLiteral("amqp://guest:guest@127.0.0.1:%1/%2").arg(listenPort).arg(vhostPath);
}

void FaultProxy::cutAll()
{
    const QList<Link *> open = links;
    for (Link *link : open)
        finish(link, true);
}

void FaultProxy::stallAll()
{
    for (Link *link : qAsConst(links)) {
        link->stalled = true;
        link->early.clear();
        link->injection.clear();
        link->client->readAll();
        link->broker->readAll();
    }
}

bool FaultProxy::injectToBroker(const QByteArray &frame)
{
    if (links.isEmpty())
        return false;
    Link *link = links.last();
    link->injection += frame;
    if (link->upstream.atBoundary() && link->broker->state() == QAbstractSocket::ConnectedState) {
        link->broker->write(link->injection);
        link->injection.clear();
    }
    return true;
}

void FaultProxy::accept()
{
    while (QTcpSocket *client = server.nextPendingConnection()) {
        auto *link = new Link;
        link->client = client;
        client->setParent(this);
        link->broker = new QTcpSocket(this);
        link->tunePassed = proposedHeartbeat <= 0;
        links.append(link);
        ++accepted;

        connect(client, &QTcpSocket::readyRead, this, [this, link] { fromClient(link); });
        connect(link->broker, &QTcpSocket::readyRead, this, [this, link] { fromBroker(link); });
        connect(link->broker, &QTcpSocket::connected, this, [this, link] {
            if (!link->early.isEmpty())
                forward(link, link->broker, link->early);
            link->early.clear();
        });
        for (QTcpSocket *socket : {client, link->broker}) {
            connect(socket, &QTcpSocket::disconnected, this, [this, link] { finish(link); });
            connect(socket, &QTcpSocket::errorOccurred, this, [this, link] { finish(link); });
        }
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        link->broker->connectToHost(QHostAddress::LocalHost, targetPort);
        link->broker->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit connectionOpened();
    }
}

void FaultProxy::fromClient(Link *link)
{
    const QByteArray bytes = link->client->readAll();
    if (link->stalled || link->finished)
        return;
    link->upstream.feed(bytes);
    if (link->broker->state() != QAbstractSocket::ConnectedState) {
        link->early += bytes;
        return;
    }
    forward(link, link->broker, bytes);
    if (!link->injection.isEmpty() && link->upstream.atBoundary()) {
        forward(link, link->broker, link->injection);
        link->injection.clear();
    }
}

void FaultProxy::fromBroker(Link *link)
{
    const QByteArray bytes = link->broker->readAll();
    if (link->stalled || link->finished)
        return;
    if (link->tunePassed) {
        forward(link, link->client, bytes);
        return;
    }
    link->downstream += bytes;
    QByteArray out;
    while (!link->tunePassed && link->downstream.size() >= frame_header_size) {
        const qint64 size = frame_header_size
            + qint64(qFromBigEndian<quint32>(link->downstream.constData() + 3)) + 1;
        if (link->downstream.size() < size)
            break;
        QByteArray frame = link->downstream.left(int(size));
        link->downstream.remove(0, int(size));
        // Method frame on channel 0, class 10 (connection), method 30 (tune): channel-max
        // (2 bytes) and frame-max (4) come before the heartbeat.
        const char *p = frame.constData();
        if (p[0] == 1 && qFromBigEndian<quint16>(p + 1) == 0 && size >= frame_header_size + 12
            && qFromBigEndian<quint16>(p + 7) == 10 && qFromBigEndian<quint16>(p + 9) == 30
            && frame.endsWith(frame_end)) {
            qToBigEndian<quint16>(quint16(proposedHeartbeat), frame.data() + 17);
            link->tunePassed = true;
        }
        out += frame;
    }
    if (link->tunePassed) {
        out += link->downstream;
        link->downstream.clear();
    }
    if (!out.isEmpty())
        forward(link, link->client, out);
}

void FaultProxy::forward(Link *link, QTcpSocket *to, const QByteArray &bytes)
{
    if (delayMs <= 0) {
        to->write(bytes);
        return;
    }
    // Equal delays fire in the order they were set, so the stream keeps its order.
    QPointer<QTcpSocket> target(to);
    QTimer::singleShot(delayMs, this, [this, link, target, bytes] {
        if (target && links.contains(link) && !link->stalled)
            target->write(bytes);
    });
}

void FaultProxy::finish(Link *link, bool abort)
{
    if (link->finished)
        return;
    link->finished = true;
    links.removeOne(link);
    const bool wasStalled = link->stalled;
    // What one side still had to say reaches the other before its close, unless the
    // connection is cut.
    for (QTcpSocket *socket : {link->client, link->broker}) {
        socket->disconnect(this);
        if (abort) {
            socket->abort();
            socket->deleteLater();
        } else if (socket->state() == QAbstractSocket::ConnectedState) {
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
        } else {
            socket->deleteLater();
        }
    }
    delete link;
    emit connectionClosed(wasStalled);
}
