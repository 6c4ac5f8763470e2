/*
 * Hands the static field-value functions of QAmqpTable and its stream operators over to the
 * QAmqpWire codec, so tables are encoded in one place. Reading a malformed table through
 * operator>> leaves it empty and the stream marked corrupt.
 */
#include "qamqptable.h"

#include "qamqpwire_p.h"

// The encoding itself lives in the codec (qamqpwire.cpp).

QVariant QAmqpTable::readFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type)
{
    return QAmqpWire::readFieldValue(stream, type);
}

void QAmqpTable::writeFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value)
{
    QAmqpWire::writeFieldValue(stream, type, value);
}

void QAmqpTable::writeFieldValue(QDataStream &stream, const QVariant &value)
{
    QAmqpWire::writeFieldValue(stream, value);
}

QDataStream &operator<<(QDataStream &stream, const QAmqpTable &table)
{
    QAmqpWire::writeTable(stream, table);
    return stream;
}

QDataStream &operator>>(QDataStream &stream, QAmqpTable &table)
{
    QAmqpWire::readTable(stream, table);
    return stream;
}
