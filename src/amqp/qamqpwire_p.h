#ifndef QAMQPWIRE_P_H
#define QAMQPWIRE_P_H

#include <QByteArray>
#include <QDataStream>
#include <QVariant>

#include "qamqpglobal.h"
#include "qamqptable.h"

// The codec of AMQP values, and the one place that knows their bytes. The static
// functions of QAmqpFrame and QAmqpTable and the table stream operators hand over to it.
// Every length read from the wire is checked against the bytes that remain before
// anything is allocated for it.
namespace QAmqpWire {

// Tables and arrays nested deeper than this read as invalid values.
const int maxNestingDepth = 32;

// A value of a method argument or a message property, in the types of the method grammar
// (booleans, unsigned integers, short and long strings, timestamps, tables).
QVariant readField(QDataStream &stream, QAmqpMetaType::ValueType type);
void writeField(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value);

// A value inside a field table or array: any type the octet table knows.
QVariant readFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type);
void writeFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value);
// The type octet chosen from the value's own type, then the value.
void writeFieldValue(QDataStream &stream, const QVariant &value);

// A whole table: 32-bit length and entries. Reading a malformed one leaves the table
// empty and the stream marked corrupt.
void writeTable(QDataStream &stream, const QAmqpTable &table);
void readTable(QDataStream &stream, QAmqpTable &table);

// Reads `length` raw bytes; a length beyond the remaining bytes marks the stream
// corrupt, allocates nothing and returns false.
bool readBytes(QDataStream &stream, quint32 length, QByteArray *bytes);

// A field table (32-bit length and entries) or field array. False when malformed or
// nested too deep; the stream itself stays in step unless its own bytes ran short.
bool readTable(QDataStream &stream, QVariantHash *table);
bool readArray(QDataStream &stream, QVariantList *array);

// The text of a short string's bytes, as QString::fromUtf8 gives it. A consumer decodes
// the same few names with every message (exchange, routing key, content type), so the
// texts decoded last are kept per thread and handed out again, shared.
QString shortStringText(const char *utf8, int length);

// The longest prefix of at most `limit` bytes that does not cut a UTF-8 sequence.
QByteArray truncatedUtf8(const QByteArray &utf8, int limit);

// A table value held either as QAmqpTable or as a plain variant hash.
QAmqpTable toTable(const QVariant &value);

} // namespace QAmqpWire

#endif // QAMQPWIRE_P_H
