// The AMQP value codec: every value of a method argument, a message property, a field
// table or a field array is encoded and decoded here, and nowhere else.
#include "qamqpwire_p.h"

#include <QDateTime>
#include <QIODevice>
#include <cfloat>
#include <cstring>
#include <limits>

namespace {

// The heads of the trace lines: each names the public operation that reports, whichever
// of its callers reached the codec.
const char readAmqpFieldHead[] = "static QVariant QAmqpFrame::readAmqpField(QDataStream&, QAmqpMetaType::ValueType)";
const char writeAmqpFieldHead[] = "static void QAmqpFrame::writeAmqpField(QDataStream&, QAmqpMetaType::ValueType, const QVariant&)";
const char readFieldValueHead[] = "static QVariant QAmqpTable::readFieldValue(QDataStream&, QAmqpMetaType::ValueType)";
const char writeTypedFieldValueHead[] = "static void QAmqpTable::writeFieldValue(QDataStream&, QAmqpMetaType::ValueType, const QVariant&)";
const char writeFieldValueHead[] = "static void QAmqpTable::writeFieldValue(QDataStream&, const QVariant&)";

// Depth of the table and array being decoded on this thread.
thread_local int nestingDepth = 0;

// Counts one level of table or array decoding for as long as it lives; nested values are parsed
// inside the enclosing readTable or readArray call, so the counter equals the current nesting
// level on this thread.
class NestingGuard
{
public:
    NestingGuard() { ++nestingDepth; }
    ~NestingGuard() { --nestingDepth; }
    // True from the level past maxNestingDepth on: with 32, the 33rd nested table or array fails.
    bool tooDeep() const { return nestingDepth > QAmqpWire::maxNestingDepth; }
};

// The type a value is written with inside tables and arrays; Invalid when it has none.
QAmqpMetaType::ValueType fieldTypeFor(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Void:
        return QAmqpMetaType::Void;
    case QMetaType::Bool:
        return QAmqpMetaType::Boolean;
    // The smallest signed type that holds the value: 100 gives 'b', 200 gives 's', 40000 gives
    // 'I'.
    case QMetaType::Int: {
        const int v = value.toInt();
        if (v >= std::numeric_limits<qint8>::min() && v <= std::numeric_limits<qint8>::max())
            return QAmqpMetaType::ShortShortInt;
        if (v >= std::numeric_limits<qint16>::min() && v <= std::numeric_limits<qint16>::max())
            return QAmqpMetaType::ShortInt;
        return QAmqpMetaType::LongInt;
    }
    // Unsigned values are held to the signed ranges so they read back as the same number: 127
    // gives 'b', 128 gives 's', 3000000000 gives 'l'.
    case QMetaType::UInt: {
        const uint v = value.toUInt();
        if (v <= 127)
            return QAmqpMetaType::ShortShortInt;
        if (v <= 32767)
            return QAmqpMetaType::ShortInt;
        // "I" is signed: larger values take the 64-bit type so they read back unchanged.
        return v <= uint(std::numeric_limits<qint32>::max()) ? QAmqpMetaType::LongInt
                                                             : QAmqpMetaType::LongLongInt;
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QAmqpMetaType::LongLongInt;
    // A double whose magnitude fits a float is written as 'f': 1.5 gives Float, 1e300 gives
    // Double.
    case QMetaType::Double:
        return qAbs(value.toDouble()) > double(FLT_MAX) ? QAmqpMetaType::Double
                                                        : QAmqpMetaType::Float;
    case QMetaType::UShort:
        // "s" is signed: values above its range take "I".
        return value.toUInt() <= 32767 ? QAmqpMetaType::ShortInt : QAmqpMetaType::LongInt;
    case QMetaType::QVariantList:
        return QAmqpMetaType::Array;
    case QMetaType::QString:
        return QAmqpMetaType::LongString;
    case QMetaType::QByteArray:
        return QAmqpMetaType::ByteArray;
    case QMetaType::QDateTime:
        return QAmqpMetaType::Timestamp;
    case QMetaType::QVariantHash:
        return QAmqpMetaType::Table;
    default:
        // QAmqpTable is a metatype of its own, so the QVariantHash case above does not catch it.
        if (value.userType() == qMetaTypeId<QAMQP::Decimal>())
            return QAmqpMetaType::Decimal;
        if (value.userType() == qMetaTypeId<QAmqpTable>())
            return QAmqpMetaType::Table;
        return QAmqpMetaType::Invalid;
    }
}

// Type octet and value pairs until the bytes of the array are used up.
bool parseArrayEntries(QDataStream &stream, QVariantList *array)
{
    // This stream covers only the bytes of this array, so its end is the array's end; a failed
    // element stops the parse and leaves the outer stream where readNested put it.
    while (!stream.atEnd()) {
        qint8 octet = 0;
        stream >> octet;
        const QVariant value = QAmqpWire::readFieldValue(stream, valueTypeForOctet(octet));
        // A short read inside an element sets the status, so a truncated element ends the array as
        // malformed instead of appending a partial value.
        if (stream.status() != QDataStream::Ok)
            return false;
        array->append(value);
    }
    return true;
}

// Key, type octet and value until the bytes of the table are used up.
bool parseTableEntries(QDataStream &stream, QVariantHash *table)
{
    while (!stream.atEnd()) {
        // Keys are short strings, decoded through the per-thread cache of recent names.
        const QString key = QAmqpWire::readField(stream, QAmqpMetaType::ShortString).toString();
        qint8 octet = 0;
        stream >> octet;
        const QVariant value = QAmqpWire::readFieldValue(stream, valueTypeForOctet(octet));
        if (stream.status() != QDataStream::Ok)
            return false;
        // A repeated key keeps the value read last.
        table->insert(key, value);
    }
    return true;
}

// The length-prefixed bytes of a table or array, and the nesting check before parsing them.
bool readNested(QDataStream &stream, QByteArray *bytes, bool *empty)
{
    // Consumes the 32-bit length and the whole body before any nesting check, so the caller's
    // stream is past the table or array whether or not it is rejected afterwards.
    quint32 length = 0;
    stream >> length;
    if (stream.status() != QDataStream::Ok)
        return false;
    *empty = length == 0 || length == 0xFFFFFFFF;
    // An empty body reads nothing further.
    if (*empty)
        return true;
    // A length beyond the remaining bytes fails here without allocating.
    return QAmqpWire::readBytes(stream, length, bytes);
}

// Encodes the entries into a buffer of their own so that their total size is known before the
// length prefix is written.
QByteArray encodeTable(const QAmqpTable &table)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Entries follow QHash iteration order, so the same table need not give the same bytes on
    // every run.
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QAmqpMetaType::ValueType type = fieldTypeFor(it.value());
        if (type == QAmqpMetaType::Invalid) {
            // A key without a type octet and a value would put the whole table out of step.
            qAmqpDebug() << writeFieldValueHead << "unhandled type: " << it.value().userType();
            continue;
        }
        // The key goes as a short string: a key over 255 UTF-8 bytes is cut at a character
        // boundary.
        QAmqpWire::writeFieldValue(out, QAmqpMetaType::ShortString, it.key());
        out << valueTypeToOctet(type);
        QAmqpWire::writeFieldValue(out, type, it.value());
    }
    return bytes;
}

// The size as 32 bits and then the bytes raw, with no further framing.
void writeLengthAndBytes(QDataStream &stream, const QByteArray &bytes)
{
    stream << quint32(bytes.size());
    stream.writeRawData(bytes.constData(), bytes.size());
}

} // namespace

namespace QAmqpWire {

// A stream that has already failed stays failed and gives no bytes.
bool readBytes(QDataStream &stream, quint32 length, QByteArray *bytes)
{
    if (stream.status() != QDataStream::Ok)
        return false;
    QIODevice *device = stream.device();
    // Checking against bytesAvailable before resizing keeps a garbled length, say 4000000000 with
    // ten bytes left, from allocating anything; the stream is then marked ReadCorruptData.
    if (!device || qint64(length) > device->bytesAvailable()) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    bytes->resize(int(length));
    // A device that delivers fewer bytes than it reported ends as ReadPastEnd with the output
    // emptied.
    if (length && stream.readRawData(bytes->data(), int(length)) != int(length)) {
        stream.setStatus(QDataStream::ReadPastEnd);
        bytes->clear();
        return false;
    }
    return true;
}

// Reads length and body, counts one nesting level, then parses the body from a stream of its own.
bool readTable(QDataStream &stream, QVariantHash *table)
{
    QByteArray bytes;
    bool empty = false;
    if (!readNested(stream, &bytes, &empty))
        return false;
    // The guard lives until parsing returns, so every table or array parsed inside counts one
    // level deeper.
    NestingGuard guard;
    if (guard.tooDeep()) {
        qAmqpDebug() << "bool QAmqpWire::readTable(QDataStream&, QVariantHash*)"
                     << "table nested too deep: " << nestingDepth;
        return false;
    }
    // An empty table still counts against the depth limit before it is accepted.
    if (empty)
        return true;
    // Parsing from a separate stream confines a malformed entry to the body already consumed.
    QDataStream entries(bytes);
    return parseTableEntries(entries, table);
}

// Same steps as readTable, for a field array whose body is a run of type octet and value pairs
// without keys.
bool readArray(QDataStream &stream, QVariantList *array)
{
    QByteArray bytes;
    bool empty = false;
    if (!readNested(stream, &bytes, &empty))
        return false;
    NestingGuard guard;
    if (guard.tooDeep()) {
        qAmqpDebug() << "bool QAmqpWire::readArray(QDataStream&, QVariantList*)"
                     << "array nested too deep: " << nestingDepth;
        return false;
    }
    if (empty)
        return true;
    QDataStream entries(bytes);
    return parseArrayEntries(entries, array);
}

// Looks the bytes up among the last eight short strings decoded on this thread and returns the
// shared text on a match; otherwise decodes them and stores the pair in the next slot.
QString shortStringText(const char *utf8, int length)
{
    struct Decoded
    {
        QByteArray bytes;
        QString text;
    };
    // Unused slots have null text, which the lookup skips, so they never match.
    static thread_local Decoded recent[8];
    static thread_local int next = 0;
    for (const Decoded &decoded : recent) {
        if (decoded.bytes.size() == length && !decoded.text.isNull()
            && std::memcmp(decoded.bytes.constData(), utf8, size_t(length)) == 0)
            return decoded.text;
    }
    // Slots are reused round robin: the ninth distinct name replaces the first, however often that
    // one is used.
    Decoded &slot = recent[next];
    next = (next + 1) % 8;
    slot.bytes = QByteArray(utf8, length);
    slot.text = QString::fromUtf8(utf8, length);
    return slot.text;
}

// Input that already fits is returned unchanged.
QByteArray truncatedUtf8(const QByteArray &utf8, int limit)
{
    if (utf8.size() <= limit)
        return utf8;
    // Byte limit is the first byte left out; if it continues a character, the cut moves back to
    // that character's lead byte. Example: limit 255 and a two-byte character at 254 and 255 give
    // 254 bytes.
    int end = limit;
    // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (uchar(utf8.at(end)) & 0xC0) == 0x80)
        --end;
    return utf8.left(end);
}

// Either stored form of a table value gives a QAmqpTable; anything else goes through
// QVariant::toHash.
QAmqpTable toTable(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QAmqpTable>())
        return value.value<QAmqpTable>();
    return QAmqpTable(value.toHash());
}

// Reads one value in the types of the method grammar; a failed read returns an invalid QVariant,
// and the stream status tells the caller why.
QVariant readField(QDataStream &stream, QAmqpMetaType::ValueType type)
{
    switch (type) {
    case QAmqpMetaType::Boolean: {
        quint8 octet = 0;
        stream >> octet;
        return QVariant::fromValue<bool>(octet != 0);
    }
    case QAmqpMetaType::ShortUint: {
        quint16 value = 0;
        stream >> value;
        // Both 16- and 32-bit unsigned values come back as uint.
        return QVariant::fromValue<uint>(value);
    }
    case QAmqpMetaType::LongUint: {
        quint32 value = 0;
        stream >> value;
        return QVariant::fromValue<uint>(value);
    }
    case QAmqpMetaType::LongLongUint: {
        qulonglong value = 0;
        stream >> value;
        return QVariant::fromValue<qulonglong>(value);
    }
    // The length octet limits a short string to 255 bytes.
    case QAmqpMetaType::ShortString: {
        quint8 length = 0;
        stream >> length;
        QByteArray bytes;
        if (!readBytes(stream, length, &bytes))
            return QVariant();
        // With its length: the QByteArray overload would stop at the first NUL byte.
        return shortStringText(bytes.constData(), bytes.size());
    }
    case QAmqpMetaType::LongString: {
        quint32 length = 0;
        stream >> length;
        QByteArray bytes;
        if (!readBytes(stream, length, &bytes))
            return QVariant();
        // With its length: the QByteArray overload would stop at the first NUL byte.
        return QString::fromUtf8(bytes.constData(), bytes.size());
    }
    case QAmqpMetaType::ShortShortUint: {
        quint8 value = 0;
        stream >> value;
        // The octet comes back as int, not uint like the wider unsigned types.
        return QVariant::fromValue<int>(value);
    }
    case QAmqpMetaType::Timestamp: {
        quint64 value = 0;
        stream >> value;
        return QDateTime::fromSecsSinceEpoch(qint64(quint32(value)));
    }
    case QAmqpMetaType::Table: {
        QVariantHash table;
        // A malformed or too deep table yields an invalid value rather than a partial hash.
        if (!readTable(stream, &table))
            return QVariant();
        return table;
    }
    case QAmqpMetaType::Void:
        return QVariant();
    default:
        qAmqpDebug() << readAmqpFieldHead << "unsupported value type: " << int(type);
        return QVariant();
    }
}

// Writes one value in the method grammar's types, converting the variant as the type asks.
void writeField(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value)
{
    switch (type) {
    case QAmqpMetaType::Boolean:
        stream << quint8(value.toBool() ? 1 : 0);
        break;
    case QAmqpMetaType::ShortUint:
        stream << quint16(value.toUInt());
        break;
    case QAmqpMetaType::LongUint:
        stream << quint32(value.toUInt());
        break;
    case QAmqpMetaType::LongLongUint:
        stream << quint64(value.toULongLong());
        break;
    case QAmqpMetaType::ShortString: {
        QByteArray bytes = value.toString().toUtf8();
        // More than 255 bytes does not fit the length octet, so the size is logged and the text
        // cut at a character boundary.
        if (bytes.size() > 255) {
            qAmqpDebug() << writeAmqpFieldHead << "invalid shortstr length: " << bytes.size();
            bytes = truncatedUtf8(bytes, 255);
        }
        stream << quint8(bytes.size());
        stream.writeRawData(bytes.constData(), bytes.size());
        break;
    }
    case QAmqpMetaType::LongString: {
        const QByteArray bytes = value.toString().toUtf8();
        stream << quint32(bytes.size());
        stream.writeRawData(bytes.constData(), bytes.size());
        break;
    }
    case QAmqpMetaType::ShortShortUint:
        stream << quint8(value.toUInt());
        break;
    case QAmqpMetaType::Timestamp:
        stream << quint64(quint32(value.toDateTime().toSecsSinceEpoch()));
        break;
    case QAmqpMetaType::Table:
        // Accepts a QAmqpTable or a plain variant hash.
        writeTable(stream, toTable(value));
        break;
    default:
        qAmqpDebug() << writeAmqpFieldHead << "unsupported value type: " << int(type);
        break;
    }
}

// Reads a value of any table or array type: the types of the method grammar go to readField, and
// the signed, floating, decimal, array and byte types are handled here.
QVariant readFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type)
{
    switch (type) {
    case QAmqpMetaType::Boolean:
    case QAmqpMetaType::ShortUint:
    case QAmqpMetaType::LongUint:
    case QAmqpMetaType::LongLongUint:
    case QAmqpMetaType::ShortString:
    case QAmqpMetaType::LongString:
    case QAmqpMetaType::ShortShortUint:
    case QAmqpMetaType::Timestamp:
    case QAmqpMetaType::Table:
        // Shared types keep a single decoding, so a value reads the same in a method argument and
        // in a table.
        return readField(stream, type);
    case QAmqpMetaType::ShortShortInt: {
        qint8 value = 0;
        stream >> value;
        // Signed integers of 8, 16 and 32 bits all come back as int; 64 bits as qlonglong.
        return QVariant::fromValue<int>(value);
    }
    case QAmqpMetaType::ShortInt: {
        qint16 value = 0;
        stream >> value;
        return QVariant::fromValue<int>(value);
    }
    case QAmqpMetaType::LongInt: {
        qint32 value = 0;
        stream >> value;
        return QVariant::fromValue<int>(value);
    }
    case QAmqpMetaType::LongLongInt: {
        qlonglong value = 0;
        stream >> value;
        return QVariant::fromValue<qlonglong>(value);
    }
    case QAmqpMetaType::Float: {
        // QDataStream's precision setting decides how floats are read, so it is set for this value
        // and restored for the stream's other readers.
        const QDataStream::FloatingPointPrecision previous = stream.floatingPointPrecision();
        stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
        float value = 0;
        stream >> value;
        stream.setFloatingPointPrecision(previous);
        return QVariant::fromValue<float>(value);
    }
    case QAmqpMetaType::Double: {
        const QDataStream::FloatingPointPrecision previous = stream.floatingPointPrecision();
        stream.setFloatingPointPrecision(QDataStream::DoublePrecision);
        double value = 0;
        stream >> value;
        stream.setFloatingPointPrecision(previous);
        return QVariant::fromValue<double>(value);
    }
    case QAmqpMetaType::Decimal: {
        QAMQP::Decimal value;
        // The scale octet comes before the value, the same order writeFieldValue uses.
        stream >> value.scale >> value.value;
        return QVariant::fromValue(value);
    }
    case QAmqpMetaType::Array: {
        QVariantList array;
        // On failure the elements read so far are dropped and the value is invalid.
        if (!readArray(stream, &array))
            return QVariant();
        return array;
    }
    case QAmqpMetaType::ByteArray: {
        quint32 length = 0;
        stream >> length;
        QByteArray bytes;
        if (!readBytes(stream, length, &bytes))
            return QVariant();
        return bytes;
    }
    // Void carries no bytes.
    case QAmqpMetaType::Void:
        return QVariant();
    default:
        qAmqpDebug() << readFieldValueHead << "unhandled type: " << int(type);
        return QVariant();
    }
}

// Writes a value of any table or array type; a caller that needs a type octet has already written
// it.
void writeFieldValue(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value)
{
    switch (type) {
    case QAmqpMetaType::Boolean:
    case QAmqpMetaType::ShortUint:
    case QAmqpMetaType::LongUint:
    case QAmqpMetaType::LongLongUint:
    case QAmqpMetaType::ShortString:
    case QAmqpMetaType::LongString:
    case QAmqpMetaType::ShortShortUint:
    case QAmqpMetaType::Timestamp:
    case QAmqpMetaType::Table:
        writeField(stream, type, value);
        break;
    case QAmqpMetaType::ShortShortInt:
        // Narrowing casts: the caller picks the type, and fieldTypeFor only picks one that the
        // value fits.
        stream << qint8(value.toInt());
        break;
    case QAmqpMetaType::ShortInt:
        stream << qint16(value.toInt());
        break;
    case QAmqpMetaType::LongInt:
        stream << qint32(value.toInt());
        break;
    case QAmqpMetaType::LongLongInt:
        stream << qint64(value.toLongLong());
        break;
    case QAmqpMetaType::Float: {
        // Precision is set for this one value and restored, as in readFieldValue.
        const QDataStream::FloatingPointPrecision previous = stream.floatingPointPrecision();
        stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
        stream << value.toFloat();
        stream.setFloatingPointPrecision(previous);
        break;
    }
    case QAmqpMetaType::Double: {
        const QDataStream::FloatingPointPrecision previous = stream.floatingPointPrecision();
        stream.setFloatingPointPrecision(QDataStream::DoublePrecision);
        stream << value.toDouble();
        stream.setFloatingPointPrecision(previous);
        break;
    }
    case QAmqpMetaType::Decimal: {
        QAMQP::Decimal decimal;
        if (value.userType() == qMetaTypeId<QAMQP::Decimal>())
            decimal = value.value<QAMQP::Decimal>();
        stream << decimal.scale << decimal.value;
        break;
    }
    case QAmqpMetaType::Array: {
        // The elements are encoded into a separate buffer so that the array's length prefix can be
        // written first.
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        const QVariantList list = value.toList();
        // Each element chooses its own type octet; an element with no matching type is logged and
        // left out.
        for (const QVariant &element : list)
            writeFieldValue(out, element);
        writeLengthAndBytes(stream, bytes);
        break;
    }
    case QAmqpMetaType::ByteArray:
        // Raw bytes with a 32-bit length, without text conversion.
        writeLengthAndBytes(stream, value.toByteArray());
        break;
    // Void writes nothing after its octet.
    case QAmqpMetaType::Void:
        break;
    default:
        qAmqpDebug() << writeTypedFieldValueHead << "unhandled type: " << int(type);
        break;
    }
}

// Picks the type from the value, writes its octet, then the value; a value of no known type writes
// neither, so the surrounding array stays in step.
void writeFieldValue(QDataStream &stream, const QVariant &value)
{
    const QAmqpMetaType::ValueType type = fieldTypeFor(value);
    if (type == QAmqpMetaType::Invalid) {
        qAmqpDebug() << writeFieldValueHead << "unhandled type: " << value.userType();
        return;
    }
    stream << valueTypeToOctet(type);
    writeFieldValue(stream, type, value);
}

// Encodes the whole table first, since its length precedes the entries.
void writeTable(QDataStream &stream, const QAmqpTable &table)
{
    writeLengthAndBytes(stream, encodeTable(table));
}

// The form used by the table stream operator.
void readTable(QDataStream &stream, QAmqpTable &table)
{
    // Cleared first, so a failed read leaves the table empty rather than holding earlier entries.
    table.clear();
    QVariantHash entries;
    // A failure that set no status of its own, such as too deep nesting, is marked ReadCorruptData
    // so the caller can see it.
    if (readTable(stream, &entries))
        table = QAmqpTable(entries);
    else if (stream.status() == QDataStream::Ok)
        stream.setStatus(QDataStream::ReadCorruptData);
}

} // namespace QAmqpWire

// An unknown octet logs and returns Invalid, which readFieldValue turns into an invalid value
// without reading further.
QAmqpMetaType::ValueType valueTypeForOctet(qint8 octet)
{
    switch (octet) {
    case 't': return QAmqpMetaType::Boolean;
    case 'b': return QAmqpMetaType::ShortShortInt;
    case 's': return QAmqpMetaType::ShortInt;
    case 'I': return QAmqpMetaType::LongInt;
    case 'l': return QAmqpMetaType::LongLongInt;
    case 'f': return QAmqpMetaType::Float;
    case 'd': return QAmqpMetaType::Double;
    case 'D': return QAmqpMetaType::Decimal;
    case 'S': return QAmqpMetaType::LongString;
    case 'A': return QAmqpMetaType::Array;
    case 'T': return QAmqpMetaType::Timestamp;
    case 'F': return QAmqpMetaType::Table;
    case 'x': return QAmqpMetaType::ByteArray;
    case 'V': return QAmqpMetaType::Void;
    default:
        qAmqpDebug() << Q_FUNC_INFO << "invalid octet received: " << char(octet);
        return QAmqpMetaType::Invalid;
    }
}

// The inverse of valueTypeForOctet for every type it maps.
qint8 valueTypeToOctet(QAmqpMetaType::ValueType type)
{
    switch (type) {
    case QAmqpMetaType::Boolean: return 't';
    case QAmqpMetaType::ShortShortInt: return 'b';
    case QAmqpMetaType::ShortInt: return 's';
    case QAmqpMetaType::LongInt: return 'I';
    case QAmqpMetaType::LongLongInt: return 'l';
    case QAmqpMetaType::Float: return 'f';
    case QAmqpMetaType::Double: return 'd';
    case QAmqpMetaType::Decimal: return 'D';
    case QAmqpMetaType::LongString: return 'S';
    case QAmqpMetaType::Array: return 'A';
    case QAmqpMetaType::Timestamp: return 'T';
    case QAmqpMetaType::Table: return 'F';
    case QAmqpMetaType::ByteArray: return 'x';
    case QAmqpMetaType::Void: return 'V';
    // A type without an octet is written as 'V' after a debug line.
    default:
        qAmqpDebug() << Q_FUNC_INFO << "invalid type received: " << char(type);
        return 'V';
    }
}
