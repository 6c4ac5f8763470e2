/*
 * Drives periodic reloads of the meter white list through a shared WhiteListMeterController and
 * turns each successful load into sets of added and removed meters. On each timeout,
 * tmr_request_timeout stops the timer and passes the served meters to the loader. It then waits in
 * a nested event loop until the loader reports a finished load or a timeout, and diffs the result
 * against current_meters through check_changes. The timer restarts only while
 * start_periodic_requests is still in effect, and every emit is followed by a QPointer check
 * because a handler may destroy this object.
 */
#include "periodic_white_list_requester.h"

#include "whitelist_logging.h"
#include "zizu_signal_wait.h"
#include "zizu_time.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

PeriodicWhiteListRequester::PeriodicWhiteListRequester(QObject *parent)
    : QObject(parent), request_timer(new QTimer(this))
{
    // Registering the map and change-type names lets these signal arguments cross queued
    // connections.
    qRegisterMetaType<QMap<QString, uint16_t>>("QMap<QString,uint16_t>");
    qRegisterMetaType<WhiteMeterListTypeChanges>("WhiteMeterListTypeChanges");
    request_timer->setInterval(period_ms);
    connect(request_timer, &QTimer::timeout, this, &PeriodicWhiteListRequester::tmr_request_timeout);
}

PeriodicWhiteListRequester::~PeriodicWhiteListRequester() = default;

void PeriodicWhiteListRequester::set_white_list_meter_controller(
    std::shared_ptr<WhiteListMeterController> controller)
{
    white_list_controller = std::move(controller);
}

QMap<QString, uint16_t> PeriodicWhiteListRequester::get_current_meters() const
{
    return current_meters;
}

int PeriodicWhiteListRequester::get_period_ms() const
{
    return period_ms;
}

bool PeriodicWhiteListRequester::is_timer_active() const
{
    return request_timer->isActive();
}

void PeriodicWhiteListRequester::start_periodic_requests()
{
    requests_wanted = true;
    request_timer->start();
}

void PeriodicWhiteListRequester::stop_periodic_requests()
{
    requests_wanted = false;
    request_timer->stop();
}

void PeriodicWhiteListRequester::init_connections(QMap<QString, uint16_t> conns)
{
    current_meters = conns;
}

void PeriodicWhiteListRequester::set_period_request_white_list_meters(int period_sec)
{
    set_period_request_white_list_meters_ms(period_sec * 1000);
}

void PeriodicWhiteListRequester::set_period_request_white_list_meters_ms(int period)
{
    period_ms = period;
    // Stopping here means a changed period takes effect only at the next start; a running cycle is
    // not rescheduled.
    request_timer->stop();
    request_timer->setInterval(period_ms);
}

void PeriodicWhiteListRequester::tmr_request_timeout()
{
    qCDebug(lcWhitelist) << ZizuTime::nowWithMillis()
                         << "Periodic requester timeout";
    // A local owner keeps the loader alive through the nested loop.
    const std::shared_ptr<WhiteListMeterController> controller = white_list_controller;
    if (!controller)
        return;
    // Stopped before the nested wait, which runs events, so a second timeout cannot start another
    // load into the same controller meanwhile.
    request_timer->stop();

    // The nested loop and the emitted signals can delete this object; self tells whether members
    // may still be touched afterwards.
    const QPointer<PeriodicWhiteListRequester> self(this);
    // Meters served now keep their ports, and new ones are kept off them.
    controller->set_served_meters(current_meters);
    controller->load_white_list_meters();
    // Both signals come from the event loop, never from inside the load call. The loader
    // ends every load with one of them, so the wait needs no time limit of its own.
    zizu::SignalWait().wait(controller.get(), -1, &WhiteListMeterController::white_list_loaded,
                            &WhiteListMeterController::timeout_wait_white_list);
    if (!self)
        return;

    // An outage of the device service is no empty white list: keep serving what we
    // serve and compare the next list that does arrive.
    if (controller->is_last_load_successful()) {
        check_changes(controller->get_white_list_meters(), FromServer);
        if (!self)
            return;
    } else {
        qCDebug(lcWhitelist) << "White list not loaded. Keep current meters. Size:" << current_meters.size();
    }

    // The flag is checked rather than the timer because stop_periodic_requests may run during the
    // wait, and restarting unconditionally would undo that stop.
    if (requests_wanted)
        request_timer->start();
}

void PeriodicWhiteListRequester::check_changes(const QMap<QString, uint16_t> &new_meters,
                                               WhiteMeterListTypeChanges ch)
{
    // Equality compares ports as well as ids, so a meter whose port changed reaches the end with
    // nothing added or removed, and only current_meters is replaced.
    if (new_meters == current_meters) {
        qCDebug(lcWhitelist) << "Same meters. Size:" << new_meters.size();
        return;
    }
    const QPointer<PeriodicWhiteListRequester> self(this);

    // Example: current {"1":50001,"2":50002} and new {"2":50002,"3":50003} give added {"3":50003}
    // here and removed {"1":50001} below.
    const QMap<QString, uint16_t> added = missing_from(new_meters, current_meters);
    qCDebug(lcWhitelist) << "New added meters to white list:";
    for (auto it = added.constBegin(); it != added.constEnd(); ++it)
        qCDebug(lcWhitelist) << "Meter:" << it.key() << "Port:" << it.value();
    qCDebug(lcWhitelist) << "Total new meters in white list:" << added.size();
    if (!added.isEmpty()) {
        emit new_meters_in_white_list(added, ch);
        if (!self)
            return;
    }

    const QMap<QString, uint16_t> removed = missing_from(current_meters, new_meters);
    qCDebug(lcWhitelist) << "Meters for remove from white list:";
    for (auto it = removed.constBegin(); it != removed.constEnd(); ++it)
        qCDebug(lcWhitelist) << "Meter:" << it.key() << "Port:" << it.value();
    qCDebug(lcWhitelist) << "Total meters for remove:" << removed.size();
    if (!removed.isEmpty()) {
        emit need_to_remove_from_white_list(removed, ch);
        if (!self)
            return;
    }

    // Reached only if neither signal handler destroyed this object, so the stored list reflects
    // both reported changes.
    current_meters = new_meters;
}

// Entries of meters whose meter number other does not have.
QMap<QString, uint16_t> PeriodicWhiteListRequester::missing_from(
    const QMap<QString, uint16_t> &meters, const QMap<QString, uint16_t> &other)
{
    QMap<QString, uint16_t> missing;
    for (auto it = meters.constBegin(); it != meters.constEnd(); ++it) {
        if (!other.contains(it.key()))
            missing.insert(missing.constEnd(), it.key(), it.value());
    }
    return missing;
}
