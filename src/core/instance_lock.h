#ifndef INSTANCE_LOCK_H
#define INSTANCE_LOCK_H

#include <QLockFile>
#include <QString>

// One daemon per working directory: two would serve the same files and share the
// management queue. Held through a lock file beside the settings file for as long as
// the object lives; a lock left by a process that died is taken over.
class InstanceLock
{
public:
    enum Result { Acquired,
                  HeldByOther,
                  NotWritable };

    InstanceLock();

    Result acquire();
    // After HeldByOther: the PID of the holder (0 when unknown).
    qint64 holder_pid() const { return holder; }
    // After NotWritable: why the file could not be made.
    QString error_text() const { return error; }
    static QString file_name();

private:
    QLockFile lock;
    qint64 holder = 0;
    QString error;
};

#endif // INSTANCE_LOCK_H
