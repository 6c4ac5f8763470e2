#ifndef STATUS_TABLE_H
#define STATUS_TABLE_H

#include <QJsonObject>
#include <QString>

// The "status" answer's data as text for a terminal: a few summary lines, the AMQP
// connections and one row per meter with its counters.
QString status_table(const QJsonObject &status);

#endif // STATUS_TABLE_H
