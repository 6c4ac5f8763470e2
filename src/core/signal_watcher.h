#ifndef SIGNAL_WATCHER_H
#define SIGNAL_WATCHER_H

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into Qt signals on the event loop. The handlers only
// write the signal number into a pipe (all a handler may safely do); the event loop
// reads it and emits. One watcher per process.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    // Name of a handled signal for lines ("SIGTERM").
    static const char *signal_name(int signal_number);

Q_SIGNALS:
    void termination_requested(int signal_number);
    void reload_requested();

private:
    void read_pipe();

    int pipe_fds[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
};

#endif // SIGNAL_WATCHER_H
