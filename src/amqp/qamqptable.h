/*
 * Declares QAmqpTable, a name-to-QVariant hash that can be built from a plain variant hash, with
 * its stream operators and per-value helpers, all of which use the QAmqpWire codec; the metatype
 * lets a table travel inside a QVariant.
 */
#ifndef QAMQPTABLE_H
#define QAMQPTABLE_H

#include <QDataStream>
#include <QHash>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include "qamqpglobal.h"

// An AMQP field table: names to typed values. The type octets are RabbitMQ's.
class QAmqpTable : public QHash<QString, QVariant>
{
public:
    QAmqpTable() = default;
    QAmqpTable(const QHash<QString, QVariant> &other)
        : QHash<QString, QVariant>(other) { }

    static QVariant readFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type);
    static void writeFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value);
    static void writeFieldValue(QDataStream &stream, const QVariant &value);
};

Q_DECLARE_METATYPE(QAmqpTable)

QDataStream &operator<<(QDataStream &stream, const QAmqpTable &table);
QDataStream &operator>>(QDataStream &stream, QAmqpTable &table);

// Maps between type octets and value types; unknown input gives Invalid or 'V' with a debug line.
QAmqpMetaType::ValueType valueTypeForOctet(qint8 octet);
qint8 valueTypeToOctet(QAmqpMetaType::ValueType type);

#endif // QAMQPTABLE_H
