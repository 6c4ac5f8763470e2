#ifndef HELPERPROCESS_H
#define HELPERPROCESS_H

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

// Runs one program of the system (the daemon, a stand-in) for a test or a benchmark.
// Its standard output and error go to files, so a chatty program never blocks on a full
// pipe while the caller is busy elsewhere; the lines are read back from the files on
// demand. Standard input stays a pipe for programs that take commands.
class HelperProcess
{
public:
    enum Channel { Output,
                   Error,
                   AnyChannel };

    // Log files are "<logDir>/<name>.out" and "<logDir>/<name>.err".
    HelperProcess(const QString &name, const QString &logDir);
    ~HelperProcess();

    // Debug output of the program is switched on (QT_LOGGING_RULES) unless `environment`
    // says otherwise.
    bool start(const QString &program, const QStringList &arguments,
               const QString &workingDirectory = QString(),
               QProcessEnvironment environment = QProcessEnvironment());
    bool isRunning() const;
    // Started, and ended since (by itself or stopped).
    bool hasEnded() const;
    qint64 processId() const;
    QString errorString() const;

    // Waits for the program to end by itself; false on time-out.
    bool waitForExit(int timeoutMs);
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    // Terminates the program (killing it if it does not end within `graceMs`).
    void stop(int graceMs = 5000);

    void writeLine(const QByteArray &line);
    void closeInput();

    QStringList lines(Channel channel = AnyChannel);
    // Number of lines seen so far; pass it as `from` to wait only for newer lines.
    int lineCount(Channel channel = AnyChannel);
    // Waits until a line (index >= from) contains `text`; returns it, or a null string
    // after the time-out or when the program ended without printing it.
    QString waitForLine(const QString &text, int timeoutMs = 30000,
                        Channel channel = AnyChannel, int from = 0);
    int countLines(const QString &text, Channel channel = AnyChannel, int from = 0);
    // The last lines of both channels, for failure messages.
    QString tail(int count = 40);

private:
    struct Log
    {
        QString path;
        qint64 offset = 0;
        QByteArray partial;
        QStringList lines;
    };
    void refresh();
    static void readNew(Log &log);

    QString name;
    std::unique_ptr<QProcess> process;
    Log output;
    Log error;
    // Both channels in the order read; the "any" view.
    QStringList merged;
};

#endif // HELPERPROCESS_H
