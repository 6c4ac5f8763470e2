#ifndef STANDIN_PROCESS_H
#define STANDIN_PROCESS_H

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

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

QString uniqueApiKey(const QString &prefix);

#endif // STANDIN_PROCESS_H
