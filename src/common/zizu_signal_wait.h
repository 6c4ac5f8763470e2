#ifndef ZIZU_SIGNAL_WAIT_H
#define ZIZU_SIGNAL_WAIT_H

#include <QEventLoop>
#include <QObject>

namespace zizu {

// Runs a nested event loop until one of a sender's signals comes, the time is up (a
// negative time waits without limit), cancel() is called or the sender is destroyed.
// The object may be a member that outlives many waits; destroying it during a wait ends
// that wait.
class SignalWait
{
public:
    enum Result { SignalCame,
                  TimedOut,
                  Cancelled,
                  SenderDestroyed };

    SignalWait() = default;
    ~SignalWait();
    SignalWait(const SignalWait &) = delete;
    SignalWait &operator=(const SignalWait &) = delete;

    template<typename Sender, typename... Signals>
    Result wait(const Sender *sender, int timeout_ms, Signals... ending_signals)
    {
        if (!sender)
            return SenderDestroyed;
        Frame frame;
        // The loop is the context: the connections end with this wait.
        (QObject::connect(sender, ending_signals, &frame.loop,
                          [&frame] {
                              frame.came = true;
                              frame.loop.quit();
                          }),
         ...);
        return run(frame, sender, timeout_ms);
    }

    // Ends the running wait (if any) as Cancelled, e.g. when the owner shuts down.
    void cancel();
    bool isWaiting() const { return current != nullptr; }

private:
    struct Frame
    {
        QEventLoop loop;
        bool came = false;
        bool cancelled = false;
        SignalWait *owner = nullptr;
        Frame *outer = nullptr;
    };

    Result run(Frame &frame, const QObject *sender, int timeout_ms);

    Frame *current = nullptr;
};

// True when the signal came within the time.
template<typename Sender, typename Signal>
bool waitForSignal(const Sender *sender, Signal signal, int timeout_ms)
{
    return SignalWait().wait(sender, timeout_ms, signal) == SignalWait::SignalCame;
}

} // namespace zizu

#endif // ZIZU_SIGNAL_WAIT_H
