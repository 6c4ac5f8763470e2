/*
 * Counts lines in fixed one-second windows: allow() lets the first `limit` calls of a window
 * through and counts the rest. A single-shot timer set to the end of the window then lets flush()
 * log one summary with that count. The destructor flushes whatever is left.
 */
#include "ratelimitedlog.h"

#include "network_logging.h"

#include <QDebug>

namespace {
constexpr int window_ms = 1000;
}

RateLimitedLog::RateLimitedLog(const QString &summary, int lines_per_second, QObject *parent)
    : QObject(parent), summary(summary), limit(lines_per_second)
{
    flush_timer.setSingleShot(true);
    connect(&flush_timer, &QTimer::timeout, this, &RateLimitedLog::flush);
}

RateLimitedLog::~RateLimitedLog()
{
    flush();
}

bool RateLimitedLog::allow()
{
    if (!window.isValid() || window.elapsed() >= window_ms) {
        window.restart();
        shown = 0;
    }
    if (shown < limit) {
        ++shown;
        return true;
    }
    ++held_back;
    if (!flush_timer.isActive())
        flush_timer.start(int(qMax<qint64>(1, window_ms - window.elapsed())));
    return false;
}

void RateLimitedLog::flush()
{
    flush_timer.stop();
    if (held_back == 0)
        return;
    qCWarning(lcNetwork).noquote() << summary.arg(held_back);
    held_back = 0;
}
