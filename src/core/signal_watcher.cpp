/*
 * Routes termination and reload signals through a self-pipe. The constructor opens a non-blocking
 * pipe, points a process-wide write descriptor at its write end, and installs one handler for the
 * three watched signals. The handler writes each signal number as one byte. A read notifier on the
 * event loop then calls read_pipe, which drains the pipe and emits reload_requested for SIGHUP and
 * termination_requested for the rest. The destructor restores the default dispositions before it
 * closes the pipe.
 */
#include "signal_watcher.h"

#include "core_logging.h"

#include <QByteArray>
#include <QDebug>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Process-wide because a signal handler gets no object. It is -1 until a watcher opens its pipe,
// and again after that watcher is destroyed.
int signal_write_fd = -1;
const int watched_signals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void forward_signal(int signal_number)
{
    // write can change errno, and the interrupted code may be about to read it.
    const int saved_errno = errno;
    // The watched signal numbers fit in one byte; read_pipe converts back through unsigned char so
    // no number turns negative.
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe already holds a pending wake-up; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(signal_write_fd, &byte, 1);
    errno = saved_errno;
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
    // Both ends are non-blocking: the handler must never block on a full pipe, and read_pipe reads
    // until the pipe is empty. On failure no handler is installed and the signals keep their
    // current dispositions.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcCore) << "Can't watch termination signals:" << std::strerror(errno);
        return;
    }
    signal_write_fd = pipe_fds[1];
    notifier = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalWatcher::read_pipe);

    struct sigaction action
    {
    };
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    // Lets system calls interrupted by the handler resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal_number : watched_signals)
        ::sigaction(signal_number, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    // A constructor whose pipe failed installed nothing, so there is nothing to undo.
    if (pipe_fds[0] < 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number : watched_signals)
        ::sigaction(signal_number, &action, nullptr);
    signal_write_fd = -1;
    delete notifier;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

const char *SignalWatcher::signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        // Any other number gets the generic word.
        return "signal";
    }
}

void SignalWatcher::read_pipe()
{
    // Drained before anything is emitted: a receiver may run a nested event loop, in
    // which this notifier fires again for the signals that follow.
    QByteArray received;
    char buffer[16];
    ssize_t count;
    // Stops when read returns 0 or -1; with O_NONBLOCK an empty pipe gives -1 with EAGAIN.
    while ((count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        received.append(buffer, int(count));

    // A receiver may delete the watcher; the guard then turns null and the loop stops before
    // touching members.
    const QPointer<SignalWatcher> self(this);
    for (const char byte : qAsConst(received)) {
        const int signal_number = static_cast<unsigned char>(byte);
        if (signal_number == SIGHUP)
            emit reload_requested();
        else
            emit termination_requested(signal_number);
        if (!self)
            return;
    }
}
