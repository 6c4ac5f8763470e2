// Builds values, field tables and frames from arbitrary bytes, encodes them with the
// library's encoders and decodes the result: what comes back must equal what went in
// (after the type mapping of the wire, e.g. a double that fits a float comes back as a
// float). A mismatch aborts, so the fuzzer keeps it as a crash.
#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QVariant>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qamqpframe_p.h"
#include "qamqptable.h"

namespace {

// Reads typed values off the fuzzer's bytes; zeros once they are used up.
class Input
{
public:
    // Keeps only the pointer to the fuzzer's bytes, not a copy, so the buffer must outlive the
    // Input; reading starts at offset 0.
    Input(const uint8_t *data, size_t size)
        : m_data(data), m_size(size) { }

    // Reads `bytes` octets big-endian into one value and pads with zero octets once the data runs
    // out: with 0x12 0x34 left, bits(2) gives 0x1234; with only 0x12 left it gives 0x1200.
    quint64 bits(int bytes)
    {
        quint64 value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | (m_pos < m_size ? m_data[m_pos++] : 0);
        return value;
    }
    quint8 octet() { return quint8(bits(1)); }
    // Picks a value in [0, limit) from two octets modulo limit, e.g. octets 0x00 0x0A with limit 7
    // give 10 % 7 = 3; a limit of zero or less gives 0 and reads nothing.
    int below(int limit) { return limit > 0 ? int(bits(2) % quint64(limit)) : 0; }
    // Once true, every read yields zero, which is what ends the driver loop in
    // LLVMFuzzerTestOneInput.
    bool empty() const { return m_pos >= m_size; }

    QByteArray bytes(int maxLength)
    {
        QByteArray result;
        // below(maxLength + 1) makes the length range 0 to maxLength inclusive.
        const int length = below(maxLength + 1);
        for (int i = 0; i < length; ++i)
            result.append(char(octet()));
        return result;
    }

    // Valid Unicode text of at most maxChars code points (no lone surrogates).
    QString text(int maxChars)
    {
        QString result;
        const int length = below(maxChars + 1);
        for (int i = 0; i < length; ++i) {
            uint codePoint = 0;
            // The first octet picks the range the code point comes from, the following octets give
            // the value.
            switch (octet() % 4) {
            case 0: codePoint = 0x20 + octet() % 0x5F; break; // printable ASCII
            case 1: codePoint = octet(); break;               // Latin-1, controls
            case 2: codePoint = uint(bits(2)); break;         // BMP
            // Lands in the supplementary planes 0x10000 to 0x10FFFF: bits(3) = 0x100005 gives
            // 0x100005 % 0x100000 = 5, so code point 0x10005.
            default: codePoint = 0x10000 + uint(bits(3)) % 0x100000; break;
            }
            // Surrogate values from the BMP case become U+FFFD, so the string is valid UTF-16 and
            // its UTF-8 form decodes back to the same text.
            if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
                codePoint = 0xFFFD;
            result.append(QString::fromUcs4(&codePoint, 1));
        }
        return result;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Writes both values through QDebug into one line on stderr, then aborts so the fuzzer records the
// input as a crash.
[[noreturn]] void mismatch(const char *what, const QVariant &sent, const QVariant &received)
{
    QString text;
    QDebug(&text) << what << "sent" << sent << "received" << received;
    std::fprintf(stderr, "round trip mismatch: %s\n", qPrintable(text));
    std::abort();
}

// Callers with nothing to show leave sent and received as invalid variants.
void check(bool ok, const char *what, const QVariant &sent = QVariant(),
           const QVariant &received = QVariant())
{
    if (!ok)
        mismatch(what, sent, received);
}

QVariant value(Input &in, int depth);

QAmqpTable table(Input &in, int depth)
{
    QAmqpTable result;
    // At depth 0 or below, below(1) is always 0, so no entries are made and the recursion through
    // value() stops; a repeated key replaces the earlier entry, so the table may hold fewer than
    // `entries`.
    const int entries = in.below(depth > 0 ? 6 : 1);
    for (int i = 0; i < entries; ++i) {
        // Keys are short strings: at most 255 UTF-8 bytes, which 40 code points never pass.
        result.insert(in.text(40), value(in, depth - 1));
    }
    return result;
}

QVariant value(Input &in, int depth)
{
    // Fourteen cases; 13 falls to the default and gives an invalid variant, the void field value.
    switch (in.octet() % 14) {
    case 0: return bool(in.octet() & 1);
    // The casts sign-extend: octet 0xFF becomes -1, not 255.
    case 1: return int(qint8(in.octet()));
    case 2: return int(qint16(in.bits(2)));
    case 3: return int(qint32(in.bits(4)));
    case 4: return uint(in.bits(4));
    case 5: return qlonglong(in.bits(8));
    case 6: {
        double d = 0;
        const quint64 raw = in.bits(8);
        std::memcpy(&d, &raw, sizeof(d));
        // Raw bits that form NaN or infinity are replaced by a finite value derived from the same
        // bits, so compare can match the result bit for bit.
        if (!qIsFinite(d))
            d = double(qint64(raw)) / 3.0;
        return d;
    }
    case 7: return in.text(60);
    case 8: return in.bytes(300);
    // Seconds stay within the unsigned 32-bit range and are given in UTC.
    case 9: return QDateTime::fromSecsSinceEpoch(qint64(quint32(in.bits(4))), Qt::UTC);
    case 10: {
        QAMQP::Decimal decimal;
        decimal.scale = qint8(in.octet());
        decimal.value = quint32(in.bits(4));
        return QVariant::fromValue(decimal);
    }
    case 11: {
        QVariantList list;
        const int count = in.below(depth > 0 ? 6 : 1);
        for (int i = 0; i < count; ++i)
            list.append(value(in, depth - 1));
        return list;
    }
    case 12: return QVariant::fromValue(table(in, depth));
    default: return QVariant();
    }
}

qint64 integer(const QVariant &v)
{
    // A UInt goes through toUInt so values above INT_MAX keep their magnitude: 0xFFFFFFFF compares
    // as 4294967295, whatever integer type the other side has.
    return v.userType() == QMetaType::UInt ? qint64(v.toUInt()) : v.toLongLong();
}

bool isInteger(const QVariant &v)
{
    const int type = v.userType();
    // Any of the three integer types counts, since the wire may hand an integer back in a
    // different width than it was sent.
    return type == QMetaType::Int || type == QMetaType::UInt || type == QMetaType::LongLong;
}

// Whether `received` is what the wire should make of `sent`.
void compare(const QVariant &sent, const QVariant &received)
{
    const int type = sent.userType();
    if (!sent.isValid()) {
        check(!received.isValid(), "void", sent, received);
    } else if (type == QMetaType::Bool) {
        check(received.userType() == QMetaType::Bool && received.toBool() == sent.toBool(), "bool", sent, received);
    } else if (isInteger(sent)) {
        check(isInteger(received) && integer(received) == integer(sent), "integer", sent, received);
    } else if (type == QMetaType::Double) {
        const double d = sent.toDouble();
        // Values beyond float range must come back as the same double; all others must come back
        // as a float whose raw bits equal float(d), e.g. 1.5 becomes float 1.5. memcmp compares
        // raw bits, so 0.0 and -0.0 count as different.
        if (qAbs(d) > double(FLT_MAX)) {
            check(received.userType() == QMetaType::Double
                      && std::memcmp(&d, received.constData(), sizeof(d)) == 0,
                  "double", sent, received);
        } else {
            const float f = float(d);
            check(received.userType() == QMetaType::Float
                      && std::memcmp(&f, received.constData(), sizeof(f)) == 0,
                  "float", sent, received);
        }
    } else if (type == QMetaType::QString) {
        check(received.userType() == QMetaType::QString && received.toString() == sent.toString(), "string", sent, received);
    } else if (type == QMetaType::QByteArray) {
        check(received.userType() == QMetaType::QByteArray && received.toByteArray() == sent.toByteArray(), "bytes", sent, received);
    } else if (type == QMetaType::QDateTime) {
        // Timestamps are compared to the second only.
        check(received.userType() == QMetaType::QDateTime
                  && received.toDateTime().toSecsSinceEpoch() == sent.toDateTime().toSecsSinceEpoch(),
              "timestamp", sent, received);
    } else if (type == qMetaTypeId<QAMQP::Decimal>()) {
        check(received.userType() == type && received.value<QAMQP::Decimal>() == sent.value<QAMQP::Decimal>(),
              "decimal", sent, received);
    } else if (type == QMetaType::QVariantList) {
        const QVariantList a = sent.toList();
        const QVariantList b = received.toList();
        // check aborts when the sizes differ, so the loop below only runs with b.at(i) in range.
        check(received.userType() == QMetaType::QVariantList && a.size() == b.size(), "array size", sent, received);
        for (int i = 0; i < a.size(); ++i)
            compare(a.at(i), b.at(i));
    } else {
        // Every other type reaches this branch as a table; the received side must be a
        // QVariantHash with the same size and keys.
        const QVariantHash a = sent.value<QAmqpTable>();
        const QVariantHash b = received.toHash();
        check(received.userType() == QMetaType::QVariantHash && a.size() == b.size(), "table size", sent, received);
        for (auto it = a.cbegin(); it != a.cend(); ++it) {
            // On a missing key, reports that key together with all keys that came back.
            check(b.contains(it.key()), "table key", it.key(), QVariant(b.keys()));
            compare(it.value(), b.value(it.key()));
        }
    }
}

void roundTripTable(Input &in)
{
    // Depth 4 allows tables nested up to four levels, arrays included.
    const QAmqpTable sent = table(in, 4);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << sent;
    }
    QDataStream back(bytes);
    QAmqpTable received;
    back >> received;
    // The stream must be Ok and fully read, so the decoder consumed exactly the bytes the encoder
    // wrote.
    check(back.status() == QDataStream::Ok && back.atEnd(), "table stream");
    // The decoded table is wrapped as a plain QVariantHash, the type compare's table branch
    // expects on the received side.
    compare(QVariant::fromValue(sent), QVariant(QVariantHash(received)));
}

// A single field of a method argument list.
void roundTripField(Input &in)
{
    QAmqpMetaType::ValueType type = QAmqpMetaType::Boolean;
    QVariant sent;
    switch (in.octet() % 9) {
    case 0:
        type = QAmqpMetaType::Boolean;
        sent = bool(in.octet() & 1);
        break;
    case 1:
        type = QAmqpMetaType::ShortUint;
        sent = uint(in.bits(2));
        break;
    case 2:
        type = QAmqpMetaType::LongUint;
        sent = uint(in.bits(4));
        break;
    case 3:
        type = QAmqpMetaType::LongLongUint;
        sent = qulonglong(in.bits(8));
        break;
    case 4:
        type = QAmqpMetaType::ShortShortUint;
        // ShortShortUint values are sent as an int from 0 to 255.
        sent = int(in.octet());
        break;
    case 5:
        type = QAmqpMetaType::ShortString;
        sent = in.text(60);
        break;
    case 6:
        type = QAmqpMetaType::LongString;
        sent = in.text(300);
        break;
    case 7:
        type = QAmqpMetaType::Timestamp;
        sent = QDateTime::fromSecsSinceEpoch(qint64(quint32(in.bits(4))));
        break;
    default:
        type = QAmqpMetaType::Table;
        sent = QVariant::fromValue(table(in, 3));
        break;
    }
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        QAmqpFrame::writeAmqpField(out, type, sent);
    }
    QDataStream back(bytes);
    const QVariant received = QAmqpFrame::readAmqpField(back, type);
    check(back.status() == QDataStream::Ok && back.atEnd(), "field stream", sent, received);
    // Unsigned fields are checked by value only, not by the variant type the reader returns.
    if (type == QAmqpMetaType::LongLongUint)
        check(received.toULongLong() == sent.toULongLong(), "longlong", sent, received);
    else if (type == QAmqpMetaType::ShortUint || type == QAmqpMetaType::LongUint || type == QAmqpMetaType::ShortShortUint)
        check(received.toUInt() == sent.toUInt(), "unsigned", sent, received);
    else
        compare(sent, received);
}

QByteArray encode(const QAmqpFrame &frame)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << frame;
    return bytes;
}

template<typename Frame>
void decode(const QByteArray &bytes, Frame *frame)
{
    QDataStream in(bytes);
    in >> *frame;
    quint8 end = 0;
    in >> end;
    // After the frame itself the encoder must have written exactly one FRAME_END octet and nothing
    // more.
    check(in.status() == QDataStream::Ok && in.atEnd() && end == QAmqpFrame::FRAME_END, "frame stream");
}

void roundTripFrames(Input &in)
{
    // One channel number is shared by the method, header and body frames built below.
    const quint16 channel = quint16(in.bits(2));

    // Class ids off the wire are the decoders' business (the other targets); built here,
    // a frame takes one of the classes the enumeration knows.
    static const QAmqpFrame::MethodClass classes[] = {
        QAmqpFrame::Connection, QAmqpFrame::Channel, QAmqpFrame::Exchange,
        QAmqpFrame::Queue, QAmqpFrame::Basic, QAmqpFrame::Confirm};
    QAmqpMethodFrame method(classes[in.octet() % 6], qint16(in.bits(2)));
    method.setChannel(channel);
    method.setArguments(in.bytes(200));
    QAmqpMethodFrame methodBack;
    decode(encode(method), &methodBack);
    check(methodBack.channel() == channel && methodBack.methodClass() == method.methodClass()
              && methodBack.id() == method.id() && methodBack.arguments() == method.arguments(),
          "method frame");

    QAmqpContentFrame header(QAmqpFrame::Basic);
    header.setChannel(channel);
    header.setBodySize(qlonglong(in.bits(8)));
    const quint16 present = quint16(in.bits(2));
    // Walks the flag bits from 0x8000 down to 0x0004, fourteen bits in all; present = 0x9000 sets
    // the properties for 0x8000 and 0x1000, and bits 0x0002 and 0x0001 are never used.
    for (int bit = 0x8000; bit >= 0x0004; bit >>= 1) {
        if (!(present & bit))
            continue;
        // The flag bit itself is used as the property key.
        const auto property = QAmqpMessage::Property(bit);
        switch (property) {
        case QAmqpMessage::Headers:
            header.setProperty(property, QVariant::fromValue(table(in, 2)));
            break;
        case QAmqpMessage::DeliveryMode:
        case QAmqpMessage::Priority:
            header.setProperty(property, int(in.octet()));
            break;
        case QAmqpMessage::Timestamp:
            header.setProperty(property, QDateTime::fromSecsSinceEpoch(qint64(quint32(in.bits(4)))));
            break;
        default:
            header.setProperty(property, in.text(60));
            break;
        }
    }
    QAmqpContentFrame headerBack;
    decode(encode(header), &headerBack);
    check(headerBack.channel() == channel && headerBack.methodClass() == QAmqpFrame::Basic
              && headerBack.bodySize() == header.bodySize()
              && headerBack.properties().size() == header.properties().size(),
          "content header");
    // Each property is checked separately against what the decoded header holds for the same key.
    const QAmqpMessage::PropertyHash properties = header.properties();
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const QVariant received = headerBack.property(it.key());
        // DeliveryMode and Priority are checked by their int value only.
        if (it.key() == QAmqpMessage::DeliveryMode || it.key() == QAmqpMessage::Priority)
            check(received.toInt() == it.value().toInt(), "octet property", it.value(), received);
        else
            compare(it.value(), received);
    }

    QAmqpContentBodyFrame body;
    body.setChannel(channel);
    // Body length is 0 to 1000 octets, read from two octets modulo 1001.
    body.setBody(in.bytes(1000));
    QAmqpContentBodyFrame bodyBack;
    decode(encode(body), &bodyBack);
    check(bodyBack.channel() == channel && bodyBack.body() == body.body(), "body frame");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Runs once before the first input, so the setting holds for every run.
    QAmqpFrame::setWriteTimeout(-2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    // Each round reads at least its selector octet, so the loop always ends; a round that runs
    // past the data works on zeros.
    while (!in.empty()) {
        switch (in.octet() % 3) {
        case 0: roundTripTable(in); break;
        case 1: roundTripField(in); break;
        default: roundTripFrames(in); break;
        }
    }
    return 0;
}
