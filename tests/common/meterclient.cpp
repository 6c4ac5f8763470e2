#include "meterclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTimer>

MeterClient::MeterClient(QObject *parent)
    : QObject(parent)
{
    connect(&tcp, &QTcpSocket::readyRead, this, [this] {
        buffer += tcp.readAll();
        emit bytesArrived();
    });
}

bool MeterClient::connectTo(quint16 port, int timeoutMs)
{
    bool failed = false;
    const QMetaObject::Connection failure = connect(
        &tcp, &QTcpSocket::errorOccurred, this, [&failed] { failed = true; });
    tcp.connectToHost(QHostAddress::LocalHost, port);
    waitUntil([&] { return failed || tcp.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
    disconnect(failure);
    return tcp.state() == QAbstractSocket::ConnectedState;
}

void MeterClient::send(const QByteArray &bytes)
{
    tcp.write(bytes);
    tcp.flush();
}

bool MeterClient::waitForBytes(int count, int timeoutMs)
{
    return waitUntil([&] { return buffer.size() >= count; }, timeoutMs);
}

QByteArray MeterClient::take(int count)
{
    if (count < 0 || count > buffer.size())
        count = buffer.size();
    QByteArray taken = buffer.left(count);
    buffer.remove(0, count);
    return taken;
}

bool MeterClient::isConnected() const
{
    return tcp.state() == QAbstractSocket::ConnectedState;
}

bool MeterClient::waitForDisconnected(int timeoutMs)
{
    return waitUntil([&] { return tcp.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    QElapsedTimer timer;
    timer.start();
    // Wakes only when something happens: every pass that handled an event checks the
    // condition again at once, so a wait costs no more than the event it waits for. The
    // deadline timer ends the wait; the coarse re-check covers conditions that no event
    // of this process announces (files, other processes' sockets).
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(qMax(0, timeoutMs));
    QTimer recheck;
    recheck.start(50);
    while (!condition()) {
        // Even when the time is up, what is already pending is handled once more: the
        // event the condition needs (a datagram, a process's last line) may be waiting.
        const bool late = timer.elapsed() >= timeoutMs;
        QCoreApplication::processEvents(late ? QEventLoop::AllEvents
                                             : QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // As QTest::qWait does: objects deleted later are gone when the wait returns.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (late)
            return condition();
    }
    return true;
}

QSet<quint16> listeningPorts()
{
    QSet<quint16> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> rows = file.readAll().split('\n');
        // "sl local_address rem_address st ..."; state 0A is LISTEN.
        for (int i = 1; i < rows.size(); ++i) {
            const QList<QByteArray> fields = rows.at(i).simplified().split(' ');
            if (fields.size() < 4 || fields.at(3) != "0A")
                continue;
            const QByteArray &local = fields.at(1);
            bool ok = false;
            const uint port = local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16);
            if (ok)
                ports.insert(quint16(port));
        }
    }
    return ports;
}

bool isListening(quint16 port)
{
    return listeningPorts().contains(port);
}
