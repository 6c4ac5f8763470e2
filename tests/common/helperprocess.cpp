/*
 * Runs one child program with its standard output and error sent to two files, and turns those
 * files into line lists on demand. start() resets both Log records and deletes the old files, so
 * each run reads its files from offset zero. Every query (lines, lineCount, countLines,
 * waitForLine, tail) first calls refresh(), which reads only the bytes appended since the last
 * call and extends the merged list behind AnyChannel. stop() runs before each start and in the
 * destructor, so a running program is terminated before a restart and on destruction.
 */
#include "helperprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

HelperProcess::HelperProcess(const QString &name, const QString &logDir)
    : name(name)
{
    output.path = QDir(logDir).filePath(name + QStringLiteral(".out"));
    error.path = QDir(logDir).filePath(name + QStringLiteral(".err"));
}

HelperProcess::~HelperProcess()
{
    stop(2000);
}

bool HelperProcess::start(const QString &program, const QStringList &arguments,
                          const QString &workingDirectory, QProcessEnvironment environment)
{
    stop(2000);
    // Only the path survives: offset, unfinished bytes and lines start over, matching the files
    // removed below.
    output = Log{output.path, 0, {}, {}};
    error = Log{error.path, 0, {}, {}};
    merged.clear();
    // The old files go away so that lines of a previous run are never read as this run's.
    QFile::remove(output.path);
    QFile::remove(error.path);

    // An empty environment means the caller gave none, and the system one is used with every debug
    // category on; a non-empty one is used as given, without QT_LOGGING_RULES added.
    if (environment.isEmpty()) {
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    }
    process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process->setWorkingDirectory(workingDirectory);
    process->setStandardOutputFile(output.path);
    process->setStandardErrorFile(error.path);
    process->start(program, arguments);
    // True only once the program has started within 10 s; a failed start leaves its reason in
    // errorString().
    return process->waitForStarted(10000);
}

bool HelperProcess::isRunning() const
{
    return process && process->state() != QProcess::NotRunning;
}

bool HelperProcess::hasEnded() const
{
    // Both this and isRunning() are false before the first start(), so "not running" and "ended"
    // stay distinct.
    return process && process->state() == QProcess::NotRunning;
}

qint64 HelperProcess::processId() const
{
    return process ? process->processId() : 0;
}

QString HelperProcess::errorString() const
{
    return process ? process->errorString() : QString();
}

bool HelperProcess::waitForExit(int timeoutMs)
{
    // A program never started counts as already ended.
    if (!process)
        return true;
    if (process->state() == QProcess::NotRunning)
        return true;
    QElapsedTimer timer;
    timer.start();
    // Waits in 50 ms slices, so the deadline is kept to within about 50 ms.
    while (process->state() != QProcess::NotRunning && timer.elapsed() < timeoutMs)
        process->waitForFinished(50);
    return process->state() == QProcess::NotRunning;
}

int HelperProcess::exitCode() const
{
    return process ? process->exitCode() : -1;
}

QProcess::ExitStatus HelperProcess::exitStatus() const
{
    return process ? process->exitStatus() : QProcess::CrashExit;
}

void HelperProcess::stop(int graceMs)
{
    if (!isRunning())
        return;
    process->terminate();
    // terminate() asks the program to quit; only if it still runs after graceMs is it killed, with
    // 5 s more for it to end.
    if (!process->waitForFinished(graceMs)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

void HelperProcess::writeLine(const QByteArray &line)
{
    if (isRunning()) {
        // The newline ends the command line; nothing is sent when the program is not running.
        process->write(line + '\n');
        process->waitForBytesWritten(1000);
    }
}

void HelperProcess::closeInput()
{
    if (isRunning())
        process->closeWriteChannel();
}

void HelperProcess::readNew(Log &log)
{
    QFile file(log.path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // offset counts the bytes already consumed from this file, so only what was appended since is
    // read.
    if (!file.seek(log.offset))
        return;
    const QByteArray fresh = file.readAll();
    log.offset += fresh.size();
    log.partial += fresh;
    int end;
    // Example: partial "ab" plus fresh "c\nd" gives the line "abc" and leaves "d" waiting for its
    // newline; bytes are decoded as UTF-8 only per whole line.
    while ((end = log.partial.indexOf('\n')) >= 0) {
        log.lines.append(QString::fromUtf8(log.partial.left(end)));
        log.partial.remove(0, end + 1);
    }
}

void HelperProcess::refresh()
{
    const int outputBefore = output.lines.size();
    const int errorBefore = error.lines.size();
    readNew(output);
    readNew(error);
    // New output lines go in before new error lines of the same refresh, so merged keeps read
    // order per call, not the exact interleaving of the two streams.
    merged += output.lines.mid(outputBefore);
    merged += error.lines.mid(errorBefore);
}

QStringList HelperProcess::lines(Channel channel)
{
    refresh();
    switch (channel) {
    case Output:
        return output.lines;
    case Error:
        return error.lines;
    case AnyChannel:
        break;
    }
    return merged;
}

int HelperProcess::lineCount(Channel channel)
{
    return lines(channel).size();
}

int HelperProcess::countLines(const QString &text, Channel channel, int from)
{
    const QStringList all = lines(channel);
    int found = 0;
    // Lines before `from` are skipped; a `from` past the end finds nothing.
    for (int i = from; i < all.size(); ++i)
        found += all.at(i).contains(text) ? 1 : 0;
    return found;
}

QString HelperProcess::waitForLine(const QString &text, int timeoutMs, Channel channel, int from)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Whether it ended is read before the files, so nothing printed last is missed.
        const bool ended = !isRunning();
        const QStringList all = lines(channel);
        for (int i = from; i < all.size(); ++i) {
            if (all.at(i).contains(text))
                return all.at(i);
        }
        // A program that had ended gets one last read and then a null result instead of waiting
        // out the time-out.
        if (ended || timer.elapsed() > timeoutMs)
            return QString();
        // qWait runs the event loop between polls.
        QTest::qWait(10);
    }
}

QString HelperProcess::tail(int count)
{
    const QStringList all = lines(AnyChannel);
    return QStringLiteral("--- last lines of %1 ---\n").arg(name)
        + all.mid(qMax(0, all.size() - count)).join(QLatin1Char('\n'));
}
