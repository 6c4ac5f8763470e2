#include "standin_process.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUuid>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "brokertest.h"

StandInProcess::StandInProcess(QObject *parent)
    : QObject(parent)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setReadChannel(QProcess::StandardOutput);
    connect(&process, &QProcess::readyReadStandardOutput, this, &StandInProcess::readOutput);
    connect(&process, &QProcess::readyReadStandardError, this,
            [this] { std::fputs(process.readAllStandardError().constData(), stderr); });
}

StandInProcess::~StandInProcess()
{
    stop();
}

bool StandInProcess::start(const QStringList &extraArguments, int timeoutMs)
{
    QStringList arguments = {QStringLiteral("--url"), BrokerTest::url(),
                             QStringLiteral("--quit-on-eof"), QStringLiteral("--echo-delay"),
                             QStringLiteral("20")};
    arguments += extraArguments;
    process.start(QStringLiteral(ZIZU_NETWORK_STANDIN_PATH), arguments);
    if (!process.waitForStarted(10000))
        return false;
    return waitForLine(QStringLiteral("network_standin: ready"), 0, timeoutMs) >= 0;
}

void StandInProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool StandInProcess::command(const QString &line, int timeoutMs)
{
    const int from = output.size();
    process.write((line + QLatin1Char('\n')).toUtf8());
    const int index = waitForLine(QStringLiteral("network_standin: "), from, timeoutMs);
    if (index < 0)
        return false;
    // Other lines may come first; look for our answer.
    const QString expected = QStringLiteral("network_standin: ok ") + line;
    QElapsedTimer timer;
    timer.start();
    while (!output.mid(from).contains(expected)) {
        if (output.mid(from).contains(QStringLiteral("network_standin: error ") + line))
            return false;
        if (timer.elapsed() > timeoutMs)
            return false;
        QSignalSpy spy(this, &StandInProcess::lineReceived);
        spy.wait(int(qMax<qint64>(1, timeoutMs - timer.elapsed())));
    }
    return true;
}

int StandInProcess::waitForLine(const QString &prefix, int from, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        for (int i = from; i < output.size(); ++i) {
            if (output.at(i).startsWith(prefix))
                return i;
        }
        from = output.size();
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || process.state() == QProcess::NotRunning)
            return -1;
        QSignalSpy spy(this, &StandInProcess::lineReceived);
        spy.wait(int(left));
    }
}

int StandInProcess::countLines(const QString &prefix, int from) const
{
    int count = 0;
    for (int i = from; i < output.size(); ++i)
        count += output.at(i).startsWith(prefix) ? 1 : 0;
    return count;
}

QStringList StandInProcess::requests(int from) const
{
    const QString prefix = QStringLiteral("network_standin: request ");
    QStringList found;
    for (int i = from; i < output.size(); ++i) {
        if (output.at(i).startsWith(prefix))
            found.append(output.at(i).mid(prefix.size()));
    }
    return found;
}

void StandInProcess::readOutput()
{
    pending += process.readAllStandardOutput();
    int end;
    bool added = false;
    while ((end = pending.indexOf('\n')) >= 0) {
        output.append(QString::fromUtf8(pending.left(end)));
        pending.remove(0, end + 1);
        added = true;
    }
    if (added)
        emit lineReceived();
}

StdoutCapture::StdoutCapture()
{
    path = QDir::temp().filePath(QStringLiteral("zizu_stdout_%1.txt")
                                     .arg(QUuid::createUuid().toString(QUuid::Id128)));
    std::fflush(stdout);
    savedFd = ::dup(STDOUT_FILENO);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture()
{
    restore();
    QFile::remove(path);
}

void StdoutCapture::restore()
{
    if (restored)
        return;
    std::fflush(stdout);
    ::dup2(savedFd, STDOUT_FILENO);
    ::close(savedFd);
    restored = true;
}

QString StdoutCapture::text()
{
    std::fflush(stdout);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString uniqueApiKey(const QString &prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

BrokerRelay::BrokerRelay()
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            auto *link = new Link{client, nullptr, {}};
            links.append(link);
            connect(client, &QTcpSocket::readyRead, this, [link] {
                const QByteArray bytes = link->client->readAll();
                if (link->broker && link->broker->state() == QAbstractSocket::ConnectedState)
                    link->broker->write(bytes);
                else
                    link->pending += bytes;
            });
            connect(client, &QTcpSocket::disconnected, this, [this, link] { drop(link); });
            if (forwarding)
                forward(link);
        }
    });
}

BrokerRelay::~BrokerRelay()
{
    cut();
}

bool BrokerRelay::listen()
{
    return server.listen(QHostAddress::LocalHost, 0);
}

QString BrokerRelay::url() const
{
    return QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(server.serverPort());
}

void BrokerRelay::setForwarding(bool on)
{
    forwarding = on;
    if (!on)
        return;
    const QList<Link *> held = links;
    for (Link *link : held) {
        if (!link->broker)
            forward(link);
    }
}

void BrokerRelay::cut()
{
    const QList<Link *> all = links;
    for (Link *link : all)
        drop(link);
}

void BrokerRelay::forward(Link *link)
{
    link->broker = new QTcpSocket(this);
    connect(link->broker, &QTcpSocket::connected, this, [link] {
        link->broker->write(link->pending);
        link->pending.clear();
    });
    connect(link->broker, &QTcpSocket::readyRead, this,
            [link] { link->client->write(link->broker->readAll()); });
    connect(link->broker, &QTcpSocket::disconnected, this, [this, link] { drop(link); });
    link->broker->connectToHost(QHostAddress::LocalHost, BrokerTest::port());
}

void BrokerRelay::drop(Link *link)
{
    if (!links.removeOne(link))
        return;
    for (QTcpSocket *socket : {link->client, link->broker}) {
        if (!socket)
            continue;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    delete link;
}
