#include "epoll_event_dispatcher.h"

#include "core_logging.h"

#include <QCoreApplication>
#include <QList>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Enough for a burst of a thousand meters to be taken in a few passes; descriptors
// still ready after a pass are reported again (level-triggered).
constexpr int max_events_per_pass = 512;
constexpr qint64 ns_per_ms = 1000000;
constexpr qint64 ns_per_s = 1000000000;
// Qt's own rule: coarse timers this long have whole-second precision.
constexpr int very_coarse_from_ms = 20000;

qint64 now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int ms_until(qint64 deadline, qint64 now)
{
    if (deadline <= now)
        return 0;
    const qint64 ms = (deadline - now + ns_per_ms - 1) / ns_per_ms;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

qint64 round_to_second(qint64 ns)
{
    return (ns + ns_per_s / 2) / ns_per_s * ns_per_s;
}

const char *type_name(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return "Read";
    case QSocketNotifier::Write:
        return "Write";
    case QSocketNotifier::Exception:
        return "Exception";
    }
    return "";
}

// Readiness that activates each notifier type; a hang-up or an error activates them
// all, so that whoever waits on the descriptor learns of it (as with poll()).
const uint32_t activating_events[3] = {
    EPOLLIN | EPOLLHUP | EPOLLERR,
    EPOLLOUT | EPOLLHUP | EPOLLERR,
    EPOLLPRI | EPOLLHUP | EPOLLERR,
};
const uint32_t wanted_events[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

struct TimerEntry
{
    int interval = 0;
    Qt::TimerType type = Qt::CoarseTimer;
    QObject *object = nullptr;
    qint64 deadline = 0;
    // Set while the timer's handler runs, so that a nested loop does not fire it again.
    bool firing = false;

    bool whole_seconds() const
    {
        return type == Qt::VeryCoarseTimer || (type == Qt::CoarseTimer && interval >= very_coarse_from_ms);
    }
    qint64 interval_ns() const
    {
        if (whole_seconds())
            return (qint64(interval) + 500) / 1000 * ns_per_s;
        return qint64(interval) * ns_per_ms;
    }
    qint64 first_deadline(qint64 now) const
    {
        const qint64 at = now + interval_ns();
        return whole_seconds() ? round_to_second(at) : at;
    }
    // Periodic timers keep their rhythm; one that fell behind starts afresh from now
    // rather than firing once per missed interval.
    qint64 next_deadline(qint64 now) const
    {
        const qint64 next = deadline + interval_ns();
        return next < now ? first_deadline(now) : next;
    }
};

struct SocketEntry
{
    QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr};
    uint32_t kernel_events = 0;
    bool in_kernel = false;
    bool dirty = false;

    uint32_t wanted() const
    {
        uint32_t events = 0;
        for (int i = 0; i < 3; ++i)
            events |= notifiers[i] ? wanted_events[i] : 0;
        return events;
    }
    bool empty() const { return !notifiers[0] && !notifiers[1] && !notifiers[2]; }
};

} // namespace

class EpollEventDispatcherPrivate
{
public:
    explicit EpollEventDispatcherPrivate(EpollEventDispatcher *q)
        : q(q)
    {
    }

    void mark_dirty(int fd, SocketEntry &entry);
    void apply_socket_changes();
    void mark_pending(int fd, uint32_t events);
    int activate_socket_notifiers();
    void forget_pending(QSocketNotifier *notifier);
    int activate_timers();
    int wait_timeout() const;
    bool drain_wake_up();
    void remove_timer(std::unordered_map<int, TimerEntry>::iterator timer);

    EpollEventDispatcher *q;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> wake_up_pending{false};
    std::atomic<bool> interrupted{false};

    std::unordered_map<int, SocketEntry> sockets;
    // Descriptors whose wanted events changed; handed to the kernel before the next
    // wait, so a socket that turns its write notifier on and off within one pass (as
    // QAbstractSocket does for each write it flushes) costs no system call.
    std::vector<int> dirty_sockets;
    // Shared by nested loops, as in Qt's own dispatchers: a notifier activated by an
    // inner loop is not activated again by the outer one.
    QList<QSocketNotifier *> pending_notifiers;
    std::unordered_set<QSocketNotifier *> pending_set;

    std::unordered_map<int, TimerEntry> timers;
    std::set<std::pair<qint64, int>> timer_queue;
    std::unordered_map<QObject *, std::vector<int>> timers_by_object;
};

void EpollEventDispatcherPrivate::mark_dirty(int fd, SocketEntry &entry)
{
    if (entry.dirty)
        return;
    entry.dirty = true;
    dirty_sockets.push_back(fd);
}

void EpollEventDispatcherPrivate::apply_socket_changes()
{
    for (int fd : dirty_sockets) {
        const auto found = sockets.find(fd);
        if (found == sockets.end())
            continue;
        SocketEntry &entry = found->second;
        entry.dirty = false;
        const uint32_t wanted = entry.wanted();
        if (entry.in_kernel && wanted == entry.kernel_events)
            continue;
        epoll_event event{};
        event.events = wanted;
        event.data.fd = fd;
        // A descriptor closed and reopened under the same number, or one the kernel
        // dropped when it was closed, is set up afresh.
        int result = epoll_ctl(epoll_fd, entry.in_kernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
        if (result < 0 && errno == ENOENT)
            result = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
        else if (result < 0 && errno == EEXIST)
            result = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
        if (result < 0) {
            const int error = errno;
            qCWarning(lcCore, "EpollEventDispatcher: socket %d cannot be watched: %s", fd, strerror(error));
            entry.in_kernel = false;
            entry.kernel_events = 0;
            continue;
        }
        entry.in_kernel = true;
        entry.kernel_events = wanted;
    }
    dirty_sockets.clear();
}

void EpollEventDispatcherPrivate::mark_pending(int fd, uint32_t events)
{
    const auto found = sockets.find(fd);
    if (found == sockets.end()) {
        // Left in the kernel's set by a descriptor shared with another process.
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    for (int type = 0; type < 3; ++type) {
        QSocketNotifier *notifier = found->second.notifiers[type];
        if (notifier && (events & activating_events[type]) && pending_set.insert(notifier).second)
            pending_notifiers.append(notifier);
    }
}

int EpollEventDispatcherPrivate::activate_socket_notifiers()
{
    int activated = 0;
    QEvent event(QEvent::SockAct);
    while (!pending_notifiers.isEmpty()) {
        QSocketNotifier *notifier = pending_notifiers.takeFirst();
        pending_set.erase(notifier);
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

void EpollEventDispatcherPrivate::forget_pending(QSocketNotifier *notifier)
{
    if (pending_set.erase(notifier))
        pending_notifiers.removeOne(notifier);
}

int EpollEventDispatcherPrivate::activate_timers()
{
    if (timer_queue.empty())
        return 0;
    const qint64 now = now_ns();
    // Only the timers due now: one started or restarted by a handler waits for the
    // next pass, so a zero timer cannot starve the loop.
    std::vector<int> due;
    for (auto it = timer_queue.cbegin(); it != timer_queue.cend() && it->first <= now; ++it)
        due.push_back(it->second);

    int activated = 0;
    for (int id : due) {
        const auto found = timers.find(id);
        if (found == timers.end())
            continue;
        TimerEntry &timer = found->second;
        // Killed and restarted under the same id, or already served by a nested loop.
        if (timer.firing || timer.deadline > now)
            continue;
        timer_queue.erase({timer.deadline, id});
        timer.deadline = timer.next_deadline(now);
        timer_queue.insert({timer.deadline, id});
        timer.firing = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++activated;
        // The handler may have stopped the timer, or started another under this id.
        const auto still = timers.find(id);
        if (still != timers.end())
            still->second.firing = false;
    }
    return activated;
}

int EpollEventDispatcherPrivate::wait_timeout() const
{
    // A timer whose handler runs a nested loop is not waited for by that loop.
    for (const auto &entry : timer_queue) {
        if (!timers.at(entry.second).firing)
            return ms_until(entry.first, now_ns());
    }
    return -1;
}

bool EpollEventDispatcherPrivate::drain_wake_up()
{
    uint64_t count = 0;
    const bool woken = read(wake_fd, &count, sizeof count) == sizeof count;
    // Cleared after the read: a wake-up that lands in between finds the flag still set
    // and writes nothing, and its posted event is sent at the start of the next pass.
    wake_up_pending.store(false);
    return woken;
}

void EpollEventDispatcherPrivate::remove_timer(std::unordered_map<int, TimerEntry>::iterator timer)
{
    timer_queue.erase({timer->second.deadline, timer->first});
    const auto owned = timers_by_object.find(timer->second.object);
    if (owned != timers_by_object.end()) {
        std::vector<int> &ids = owned->second;
        for (auto it = ids.begin(); it != ids.end(); ++it) {
            if (*it == timer->first) {
                ids.erase(it);
                break;
            }
        }
        if (ids.empty())
            timers_by_object.erase(owned);
    }
    timers.erase(timer);
}

EpollEventDispatcher::EpollEventDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent),
      d(std::make_unique<EpollEventDispatcherPrivate>(this))
{
    d->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->epoll_fd < 0 || d->wake_fd < 0) {
        qCWarning(lcCore, "EpollEventDispatcher: no epoll or eventfd descriptor: %s", strerror(errno));
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = d->wake_fd;
    if (epoll_ctl(d->epoll_fd, EPOLL_CTL_ADD, d->wake_fd, &event) < 0) {
        qCWarning(lcCore, "EpollEventDispatcher: cannot watch the wake-up descriptor: %s", strerror(errno));
        close(d->wake_fd);
        d->wake_fd = -1;
    }
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (d->wake_fd >= 0)
        close(d->wake_fd);
    if (d->epoll_fd >= 0)
        close(d->epoll_fd);
}

bool EpollEventDispatcher::isValid() const
{
    return d->epoll_fd >= 0 && d->wake_fd >= 0;
}

bool EpollEventDispatcher::installForMainThread()
{
    if (qgetenv("ZIZU_EVENT_DISPATCHER") == "qt")
        return false;
    auto dispatcher = std::make_unique<EpollEventDispatcher>();
    if (!dispatcher->isValid())
        return false;
    QCoreApplication::setEventDispatcher(dispatcher.release());
    return true;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    d->interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool include_notifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // Every posted event wakes the dispatcher up; a pending wake-up means events were
    // posted while the others were being sent.
    const bool can_wait = (flags & QEventLoop::WaitForMoreEvents) && !d->wake_up_pending.load()
        && !d->interrupted.load();
    if (can_wait)
        emit aboutToBlock();
    if (d->interrupted.load())
        return false;
    const int timeout = can_wait ? d->wait_timeout() : 0;

    int handled = 0;
    if (include_notifiers) {
        d->apply_socket_changes();
        epoll_event events[max_events_per_pass];
        const int ready = epoll_wait(d->epoll_fd, events, max_events_per_pass, timeout);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == d->wake_fd)
                handled += d->drain_wake_up() ? 1 : 0;
            else
                d->mark_pending(events[i].data.fd, events[i].events);
        }
        handled += d->activate_socket_notifiers();
    } else {
        // Sockets stay out of this wait: ready ones would end every wait at once.
        pollfd wake{d->wake_fd, POLLIN, 0};
        if (poll(&wake, 1, timeout) > 0 && (wake.revents & POLLIN))
            handled += d->drain_wake_up() ? 1 : 0;
    }
    handled += d->activate_timers();
    return handled > 0;
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return d->wake_up_pending.load();
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    if (fd < 0) {
        qCWarning(lcCore, "EpollEventDispatcher: invalid socket %d", fd);
        return;
    }
    if (notifier->thread() != thread() || thread() != QThread::currentThread()) {
        qCWarning(lcCore, "EpollEventDispatcher: socket notifiers cannot be enabled from another thread");
        return;
    }
    const QSocketNotifier::Type type = notifier->type();
    SocketEntry &entry = d->sockets[fd];
    if (entry.notifiers[type] && entry.notifiers[type] != notifier)
        qCWarning(lcCore, "EpollEventDispatcher: multiple socket notifiers for socket %d and type %s", fd, type_name(type));
    entry.notifiers[type] = notifier;
    d->mark_dirty(fd, entry);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto found = d->sockets.find(fd);
    if (found == d->sockets.end())
        return;
    SocketEntry &entry = found->second;
    const QSocketNotifier::Type type = notifier->type();
    if (entry.notifiers[type] != notifier)
        return;
    entry.notifiers[type] = nullptr;
    d->forget_pending(notifier);
    if (!entry.empty()) {
        d->mark_dirty(fd, entry);
        return;
    }
    // Taken out at once, while the descriptor is still open: the owner closes it next.
    if (entry.in_kernel)
        epoll_ctl(d->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    d->sockets.erase(found);
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object)
{
    if (timerId < 1 || interval < 0 || !object) {
        qCWarning(lcCore, "EpollEventDispatcher::registerTimer: invalid arguments");
        return;
    }
    if (object->thread() != thread() || thread() != QThread::currentThread()) {
        qCWarning(lcCore, "EpollEventDispatcher::registerTimer: timers cannot be started from another thread");
        return;
    }
    const auto old = d->timers.find(timerId);
    if (old != d->timers.end())
        d->remove_timer(old);
    TimerEntry timer;
    timer.interval = interval;
    timer.type = timerType;
    timer.object = object;
    timer.deadline = timer.first_deadline(now_ns());
    d->timers.emplace(timerId, timer);
    d->timer_queue.insert({timer.deadline, timerId});
    d->timers_by_object[object].push_back(timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto found = d->timers.find(timerId);
    if (found == d->timers.end())
        return false;
    d->remove_timer(found);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const auto owned = d->timers_by_object.find(object);
    if (owned == d->timers_by_object.end())
        return false;
    const std::vector<int> ids = std::move(owned->second);
    d->timers_by_object.erase(owned);
    for (int id : ids) {
        const auto found = d->timers.find(id);
        if (found == d->timers.end())
            continue;
        d->timer_queue.erase({found->second.deadline, id});
        d->timers.erase(found);
    }
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    const auto owned = d->timers_by_object.find(object);
    if (owned == d->timers_by_object.end())
        return list;
    for (int id : owned->second) {
        const TimerEntry &timer = d->timers.at(id);
        list.append(TimerInfo(id, timer.interval, timer.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = d->timers.find(timerId);
    if (found == d->timers.end())
        return -1;
    return ms_until(found->second.deadline, now_ns());
}

void EpollEventDispatcher::wakeUp()
{
    bool expected = false;
    if (!d->wake_up_pending.compare_exchange_strong(expected, true))
        return;
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = write(d->wake_fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

void EpollEventDispatcher::interrupt()
{
    d->interrupted.store(true);
    wakeUp();
}

void EpollEventDispatcher::flush()
{
}
