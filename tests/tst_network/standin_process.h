#ifndef STANDIN_PROCESS_H
#define STANDIN_PROCESS_H

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

// Runs zizu_network_standin against the test broker, collects its output lines
// and sends it run-time commands.
class StandInProcess : public QObject
{
    Q_OBJECT
public:
    explicit StandInProcess(QObject *parent = nullptr);
    ~StandInProcess() override;

    // Starts the stand-in and waits until it consumes its requests.
    bool start(const QStringList &extraArguments = {}, int timeoutMs = 30000);
    void stop();

    // Sends one command line and waits for its "ok" answer.
    bool command(const QString &line, int timeoutMs = 10000);

    // Waits for a line starting with prefix among the lines from index `from` on;
    // returns its index or -1.
    int waitForLine(const QString &prefix, int from = 0, int timeoutMs = 20000);
    int countLines(const QString &prefix, int from = 0) const;
    QStringList lines() const { return output; }
    int lineCount() const { return output.size(); }

    // Requests seen by the stand-in, as "<routing key> <body>".
    QStringList requests(int from = 0) const;

signals:
    void lineReceived();

private:
    void readOutput();

    QProcess process;
    QByteArray pending;
    QStringList output;
};

// Captures what the process writes to its standard output while it lives.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    QString text();

private:
    void restore();
    int savedFd = -1;
    QString path;
    bool restored = false;
};

// Stands between the sessions and the broker, so that a test can take the broker away
// and bring it back: while it does not forward, connections are accepted and held
// unanswered, as by a broker that is not up yet.
class BrokerRelay : public QObject
{
    Q_OBJECT
public:
    BrokerRelay();
    ~BrokerRelay() override;

    bool listen();
    QString url() const;
    void setForwarding(bool on);
    // Every connection through the relay breaks at once.
    void cut();

private:
    struct Link
    {
        QTcpSocket *client;
        QTcpSocket *broker;
        QByteArray pending;
    };
    void forward(Link *link);
    void drop(Link *link);

    QTcpServer server;
    QList<Link *> links;
    bool forwarding = false;
};

QString uniqueApiKey(const QString &prefix);

#endif // STANDIN_PROCESS_H
