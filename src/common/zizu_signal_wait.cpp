#include "zizu_signal_wait.h"

#include <QPointer>
#include <QTimer>

namespace zizu {

SignalWait::~SignalWait()
{
    for (Frame *frame = current; frame; frame = frame->outer) {
        frame->owner = nullptr;
        frame->cancelled = true;
        frame->loop.quit();
    }
}

void SignalWait::cancel()
{
    if (!current)
        return;
    current->cancelled = true;
    current->loop.quit();
}

SignalWait::Result SignalWait::run(Frame &frame, const QObject *sender, int timeout_ms)
{
    // Anything may run in the nested loop, the deletion of the sender included (a lost
    // connection tears down its channels, a shutdown its sessions). The guard tells the
    // caller, which must then not touch the sender again; a wait for a signal that can no
    // longer come ends at once instead of running to its time-out.
    const QPointer<const QObject> guard(sender);
    if (!guard)
        return SenderDestroyed;
    QObject::connect(sender, &QObject::destroyed, &frame.loop, &QEventLoop::quit);

    // A timer per wait, so that one left over from an earlier, shorter wait cannot end
    // this one early.
    QTimer timer;
    if (timeout_ms >= 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &frame.loop, &QEventLoop::quit);
        timer.start(timeout_ms);
    }

    frame.owner = this;
    frame.outer = current;
    current = &frame;
    frame.loop.exec();
    // The owner itself may have been destroyed during the wait (it then let go of us).
    if (frame.owner)
        frame.owner->current = frame.outer;

    if (!guard)
        return SenderDestroyed;
    if (frame.came)
        return SignalCame;
    return frame.cancelled ? Cancelled : TimedOut;
}

} // namespace zizu
