/*
 * Reports service state to systemd through sd_notify, and only while NOTIFY_SOCKET is set; built
 * without libsystemd, send does nothing. starting() asks for more start time at once, then again
 * on every start_timer tick until ready() or stopping() stops the timer. When systemd enables the
 * watchdog, the constructor starts a timer that pings it.
 */
#include "systemd_notifier.h"

#include <QtGlobal>

#ifdef ZIZU_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// Each step of the start may take this long before systemd gives up.
constexpr int start_step_ms = 10000;
// Each extension grants three steps: 3 × 10000 ms × 1000 = 30 000 000 µs. A tick comes every 10 s,
// so two missed ticks are still covered.
constexpr qint64 start_step_allowance_us = 3LL * start_step_ms * 1000;

} // namespace

SystemdNotifier::SystemdNotifier(QObject *parent)
    : QObject(parent), active(!qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"))
{
    start_timer.setInterval(start_step_ms);
    connect(&start_timer, &QTimer::timeout, this, &SystemdNotifier::extend_start_timeout);

#ifdef ZIZU_HAVE_LIBSYSTEMD
    // Example: a 20 s period (20 000 000 µs) gives 20 000 000 / 2000 = 10 000 ms between pings;
    // the floor of 1 ms keeps a tiny period from giving a zero interval.
    uint64_t watchdog_us = 0;
    if (active && sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us > 0) {
        // Twice per period, as systemd advises; a ping missed while a bring-up sleeps
        // is made up by the next one.
        watchdog_timer.setInterval(int(qMax<uint64_t>(watchdog_us / 2000, 1)));
        connect(&watchdog_timer, &QTimer::timeout, this, [this] { send("WATCHDOG=1"); });
        watchdog_timer.start();
    }
#endif
}

SystemdNotifier::~SystemdNotifier() = default;

bool SystemdNotifier::is_active() const
{
    return active;
}

void SystemdNotifier::starting()
{
    if (!active)
        return;
    extend_start_timeout();
    start_timer.start();
}

void SystemdNotifier::extend_start_timeout()
{
    send("EXTEND_TIMEOUT_USEC=" + QByteArray::number(start_step_allowance_us));
}

void SystemdNotifier::ready(const QString &status)
{
    // No more extensions once READY=1 goes out; recording the status lets a following status()
    // with the same text be skipped.
    start_timer.stop();
    last_status = status;
    send("READY=1\nSTATUS=" + status.toUtf8());
}

void SystemdNotifier::status(const QString &status)
{
    if (status == last_status)
        return;
    last_status = status;
    send("STATUS=" + status.toUtf8());
}

void SystemdNotifier::stopping()
{
    start_timer.stop();
    watchdog_timer.stop();
    send("STOPPING=1");
}

void SystemdNotifier::send(const QByteArray &state)
{
    // Every message passes through here, so ready(), status() and stopping() also send nothing
    // while inactive.
    if (!active)
        return;
#ifdef ZIZU_HAVE_LIBSYSTEMD
    sd_notify(0, state.constData());
#else
    Q_UNUSED(state)
#endif
}
