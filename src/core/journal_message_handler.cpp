/*
 * Prefixes each Qt message line with a syslog priority in angle brackets, but only when standard
 * error is still the stream systemd connected. stderr_is_journal decides this by comparing
 * JOURNAL_STREAM with fstat of standard error, and only then is journal_handler installed.
 */
#include "journal_message_handler.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int syslog_priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 7;
    case QtInfoMsg:
        return 6;
    case QtWarningMsg:
        return 4;
    case QtCriticalMsg:
    case QtFatalMsg:
        return 3;
    }
    // Any other message type falls back to 6, the info level.
    return 6;
}

void journal_handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    // Flushed after every line, so each message reaches the journal at once.
    std::fprintf(stderr, "<%d>%s\n", syslog_priority(type), line.constData());
    std::fflush(stderr);
}

// JOURNAL_STREAM is "device:inode" of the stream systemd connected; it may be inherited
// by a program whose standard error was redirected elsewhere since.
bool stderr_is_journal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const int colon = stream.indexOf(':');
    // A missing colon, or one at position 0 with an empty device part, rules the journal out.
    if (colon <= 0)
        return false;
    bool device_ok = false;
    bool inode_ok = false;
    const qulonglong device = stream.left(colon).toULongLong(&device_ok);
    const qulonglong inode = stream.mid(colon + 1).toULongLong(&inode_ok);
    struct stat status
    {
    };
    // If either number fails to parse or standard error cannot be examined, the journal is not
    // assumed.
    if (!device_ok || !inode_ok || ::fstat(STDERR_FILENO, &status) != 0)
        return false;
    return qulonglong(status.st_dev) == device && qulonglong(status.st_ino) == inode;
}

} // namespace

bool install_journal_message_handler()
{
    if (!stderr_is_journal())
        return false;
    qInstallMessageHandler(journal_handler);
    return true;
}
