#ifndef TRACERECORDER_H
#define TRACERECORDER_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every message of Qt's message output while it lives (and still passes them on),
// so that diagnostic lines can be checked as behaviour. One recorder at a time.
class TraceRecorder
{
public:
    TraceRecorder();
    ~TraceRecorder();

    QStringList lines() const;
    // Some line holds the text somewhere.
    bool contains(const QString &text) const;
    int count(const QString &text) const;
    // Some line is exactly the text, or begins with the prefix.
    bool hasLine(const QString &line) const;
    bool hasLineStarting(const QString &prefix) const;
    void clear();

private:
    Q_DISABLE_COPY(TraceRecorder)
    QtMessageHandler m_previous;
};

#endif // TRACERECORDER_H
