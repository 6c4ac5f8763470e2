/*
 * Collects every Qt log message into one mutex-guarded list shared by all recorder instances,
 * installing record() as the message handler for the recorder's lifetime and passing each message
 * on to the handler it replaced.
 */
#include "tracerecorder.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex mutex;
QStringList recorded;
QtMessageHandler previousHandler = nullptr;

// Can run on any thread that logs, hence the lock; the previous handler is called outside it, so
// its own output never waits on the list.
void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&mutex);
        recorded.append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

TraceRecorder::TraceRecorder()
{
    clear();
    m_previous = qInstallMessageHandler(record);
    previousHandler = m_previous;
}

TraceRecorder::~TraceRecorder()
{
    // Restores the handler found at construction and stops forwarding.
    qInstallMessageHandler(m_previous);
    previousHandler = nullptr;
}

QStringList TraceRecorder::lines() const
{
    QMutexLocker locker(&mutex);
    return recorded;
}

bool TraceRecorder::contains(const QString &text) const
{
    return count(text) > 0;
}

int TraceRecorder::count(const QString &text) const
{
    QMutexLocker locker(&mutex);
    int found = 0;
    for (const QString &line : qAsConst(recorded))
        found += line.contains(text) ? 1 : 0;
    return found;
}

bool TraceRecorder::hasLine(const QString &line) const
{
    QMutexLocker locker(&mutex);
    return recorded.contains(line);
}

bool TraceRecorder::hasLineStarting(const QString &prefix) const
{
    QMutexLocker locker(&mutex);
    for (const QString &line : qAsConst(recorded)) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

void TraceRecorder::clear()
{
    QMutexLocker locker(&mutex);
    recorded.clear();
}
