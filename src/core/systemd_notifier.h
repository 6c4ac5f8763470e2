#ifndef SYSTEMD_NOTIFIER_H
#define SYSTEMD_NOTIFIER_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

// Tells systemd (Type=notify) how the service is doing: extends the start time-out while
// the start runs, READY=1 once the service is up, STATUS= lines, WATCHDOG=1 from the
// event loop, STOPPING=1. Without NOTIFY_SOCKET (not started by systemd) it does nothing.
class SystemdNotifier : public QObject
{
    Q_OBJECT

public:
    explicit SystemdNotifier(QObject *parent = nullptr);
    ~SystemdNotifier() override;

    bool is_active() const;
    // While the start runs (its nested loops still serve timers), systemd is asked for
    // more time in small steps, so a start that hangs is still caught.
    void starting();
    void ready(const QString &status);
    // Sent only when it differs from the last one.
    void status(const QString &status);
    void stopping();

private:
    void send(const QByteArray &state);
    void extend_start_timeout();

    bool active = false;
    QTimer start_timer;
    QTimer watchdog_timer;
    QString last_status;
};

#endif // SYSTEMD_NOTIFIER_H
