#ifndef PROCESSFIGURES_H
#define PROCESSFIGURES_H

#include <QtGlobal>

// What the benchmarks read about the daemon they run, from /proc; 0 when the process is
// gone.
namespace ProcessFigures {

// Resident memory in MiB (VmRSS of /proc/<pid>/status).
double residentMib(qint64 pid);
// User plus system CPU seconds used so far (/proc/<pid>/stat).
double cpuSeconds(qint64 pid);

} // namespace ProcessFigures

#endif // PROCESSFIGURES_H
