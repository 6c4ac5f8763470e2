#ifndef RATELIMITEDLOG_H
#define RATELIMITEDLOG_H

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// Lets through at most a few lines of one kind per second. What it holds back is
// counted and told in one summary line once the burst is over, so a peer that
// sends garbage at full speed cannot flood the log.
class RateLimitedLog : public QObject
{
    Q_OBJECT
public:
    // summary: the held-back line, with %1 for the number of lines not shown.
    explicit RateLimitedLog(const QString &summary, int lines_per_second = 5,
                            QObject *parent = nullptr);
    ~RateLimitedLog() override;

    // True when the caller may print its line now; otherwise the line is counted.
    bool allow();
    // Prints the summary of what was held back, if anything.
    void flush();

private:
    QString summary;
    int limit;
    int shown = 0;
    qint64 held_back = 0;
    QElapsedTimer window;
    QTimer flush_timer;
};

#endif // RATELIMITEDLOG_H
