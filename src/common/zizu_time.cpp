#include "zizu_time.h"

#include <QDateTime>

#include <limits>

namespace {

// Asking for local time makes the C library check the time-zone file on every call,
// several times per relayed message; the UTC offset is looked up once per minute instead
// (offsets change on whole minutes only). The result is local time dressed as UTC, good
// for formats that print no zone.
QDateTime localNow()
{
    thread_local qint64 offset_minute = std::numeric_limits<qint64>::min();
    thread_local qint64 offset_ms = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 minute = now / 60000;
    if (minute != offset_minute) {
        offset_ms = qint64(QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc()) * 1000;
        offset_minute = minute;
    }
    return QDateTime::fromMSecsSinceEpoch(now + offset_ms, Qt::UTC);
}

} // namespace

namespace ZizuTime {

QString nowWithMillis()
{
    return localNow().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
}

QString nowInSeconds()
{
    return localNow().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

QString nowForErrorLine()
{
    return localNow().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz"));
}

} // namespace ZizuTime
