#include "open_file_limit.h"

#include "core_logging.h"

#include <QDebug>
#include <QFile>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace {

// An unlimited hard limit cannot be taken literally: the kernel caps descriptors at
// fs.nr_open.
rlim_t kernel_descriptor_cap(rlim_t fallback)
{
    QFile nr_open(QStringLiteral("/proc/sys/fs/nr_open"));
    if (!nr_open.open(QIODevice::ReadOnly))
        return fallback;
    bool ok = false;
    const qulonglong cap = nr_open.readAll().trimmed().toULongLong(&ok);
    return ok ? rlim_t(cap) : fallback;
}

} // namespace

bool raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qCDebug(lcCore) << "Can't read the open file limit:" << std::strerror(errno);
        return false;
    }
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY)
        target = kernel_descriptor_cap(limit.rlim_cur);
    if (limit.rlim_cur >= target)
        return true;

    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qCDebug(lcCore) << "Can't raise the open file limit to" << qulonglong(target) << ":"
                        << std::strerror(errno);
        return false;
    }
    return true;
}
