#include "processfigures.h"

#include <QFile>
#include <QList>

#include <unistd.h>

namespace {

QByteArray procFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

namespace ProcessFigures {

double residentMib(qint64 pid)
{
    const QList<QByteArray> rows = procFile(pid, "status").split('\n');
    for (const QByteArray &row : rows) {
        if (row.startsWith("VmRSS:"))
            return row.mid(6).simplified().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

double cpuSeconds(qint64 pid)
{
    const QByteArray stat = procFile(pid, "stat");
    if (stat.isEmpty())
        return 0;
    // The fields after the command name, which may hold spaces, start after ')'; utime
    // and stime are the 14th and 15th fields.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace ProcessFigures
