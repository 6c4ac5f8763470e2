#ifndef QAMQPWIRE_P_H
#define QAMQPWIRE_P_H

#include <QByteArray>
#include <QDataStream>
#include <QVariant>

#include "qamqptable.h"

// Bounds-checked pieces of the decoders. Every length read from the wire is checked
// against the bytes that remain before anything is allocated for it.
namespace QAmqpWire {

// Tables and arrays nested deeper than this read as invalid values.
const int maxNestingDepth = 32;

// Reads `length` raw bytes; a length beyond the remaining bytes marks the stream
// corrupt, allocates nothing and returns false.
bool readBytes(QDataStream &stream, quint32 length, QByteArray *bytes);

// A field table (32-bit length and entries) or field array. False when malformed or
// nested too deep; the stream itself stays in step unless its own bytes ran short.
bool readTable(QDataStream &stream, QVariantHash *table);
bool readArray(QDataStream &stream, QVariantList *array);

// The longest prefix of at most `limit` bytes that does not cut a UTF-8 sequence.
QByteArray truncatedUtf8(const QByteArray &utf8, int limit);

// A table value held either as QAmqpTable or as a plain variant hash.
QAmqpTable toTable(const QVariant &value);

} // namespace QAmqpWire

#endif // QAMQPWIRE_P_H
