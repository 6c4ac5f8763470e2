#ifndef ZIZU_TIME_H
#define ZIZU_TIME_H

#include <QString>

// The local wall-clock stamps that lead the daemon's lines. Operators grep and parse
// them, so each format is fixed.
namespace ZizuTime {

// "13.12.2026 03:29:01.123": per-message and session lines.
QString nowWithMillis();
// "13.12.2026 03:29:01": the lines of relayed bytes and the error log file.
QString nowInSeconds();
// "2026-12-13 03:29:01,123": the network API's error lines on standard output.
QString nowForErrorLine();

} // namespace ZizuTime

#endif // ZIZU_TIME_H
