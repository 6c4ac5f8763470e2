#ifndef EPOLL_EVENT_DISPATCHER_H
#define EPOLL_EVENT_DISPATCHER_H

#include <QAbstractEventDispatcher>

#include <memory>

class EpollEventDispatcherPrivate;

// An event dispatcher whose cost per pass follows the sockets that are ready, not the
// sockets that exist: descriptors stay registered with one epoll instance, so ten
// thousand idle listening ports cost nothing while the loop waits or wakes.
// Behaves as Qt's own dispatcher for timers, socket notifiers, posted events and
// nested loops; install it with QCoreApplication::setEventDispatcher() before the
// application object is made.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the kernel refused the epoll or eventfd descriptor; such a
    // dispatcher must not be installed.
    bool isValid() const;
    // Installs one for the main thread (before the application object is made) unless
    // ZIZU_EVENT_DISPATCHER=qt asks for Qt's own poll()-based dispatcher, for comparison.
    // True when it was installed.
    static bool installForMainThread();

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    std::unique_ptr<EpollEventDispatcherPrivate> d;
};

#endif // EPOLL_EVENT_DISPATCHER_H
