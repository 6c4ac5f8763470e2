#include "instance_lock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char lock_file_name[] = "zizu_ulvo_sender.lock";

} // namespace

InstanceLock::InstanceLock()
    : lock(file_name())
{
    // A daemon runs for months: a lock is stale only when its holder is gone, never
    // because it is old.
    lock.setStaleLockTime(0);
}

QString InstanceLock::file_name()
{
    return QDir::current().absoluteFilePath(QLatin1String(lock_file_name));
}

InstanceLock::Result InstanceLock::acquire()
{
    if (lock.tryLock(0))
        return Acquired;
    if (lock.error() == QLockFile::LockFailedError) {
        QString host;
        QString application;
        if (!lock.getLockInfo(&holder, &host, &application))
            holder = 0;
        return HeldByOther;
    }
    // The lock file could not be made: find out why with a plain create.
    const QByteArray path = QFile::encodeName(QDir::currentPath() + QLatin1String("/.zizu_write_check"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.constData());
        error = QStringLiteral("can't create the lock file");
    } else {
        error = QString::fromLocal8Bit(std::strerror(errno));
    }
    return NotWritable;
}
