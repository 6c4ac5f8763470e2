/*
 * Turns AMQP frames into bytes and back. Writing emits the type, channel, payload size, payload
 * and end octet, then may block until the socket has written them. Reading checks the type and
 * size, copies the payload into a per-thread buffer and lets the subclass decode only those bytes.
 * decodeWellFormed is a second reading path: it takes one complete frame already in memory, checks
 * its header and end octet, and calls decodePayload. The subclasses are the method frame (ids plus
 * raw arguments), the content header (flagged properties), the body (raw bytes) and the heartbeat
 * (empty).
 */
#include "qamqpframe_p.h"

#include <QBuffer>
#include <QDateTime>
#include <QIODevice>
#include <QReadLocker>
#include <QWriteLocker>
#include <QtEndian>

#include <limits>

#include "qamqpwire_p.h"

QReadWriteLock QAmqpFrame::lock;
// Milliseconds that operator<< waits after each frame. It is shared by all frames in all threads,
// so the lock guards every read and write of it.
int QAmqpFrame::timeout = 1000;

QAmqpFrame::QAmqpFrame(FrameType type)
    : m_type(quint8(type))
{
}

QAmqpFrame::~QAmqpFrame() = default;

qint32 QAmqpFrame::size() const
{
    // A frame kind that does not override this announces an empty payload.
    return 0;
}

int QAmqpFrame::writeTimeout()
{
    QReadLocker locker(&lock);
    return timeout;
}

void QAmqpFrame::setWriteTimeout(int msecs)
{
    QWriteLocker locker(&lock);
    timeout = msecs;
}

QDataStream &operator<<(QDataStream &stream, const QAmqpFrame &frame)
{
    // The header is the type octet, a 2-byte channel and a 4-byte size. A method frame with 5
    // argument bytes announces size 9 and takes 7 + 9 + 1 = 17 bytes.
    stream << frame.m_type << frame.m_channel;
    // For the content header size() is what encodes the payload, so it runs first.
    stream << frame.size();
    frame.writePayload(stream);
    stream << QAmqpFrame::FRAME_END;

    // Below -1 the wait is off; -1 waits without limit.
    const int waitMsecs = QAmqpFrame::writeTimeout();
    // A stream over a QByteArray has a QBuffer device, whose waitForBytesWritten returns at once.
    // Only socket-backed streams actually block here.
    if (waitMsecs >= -1 && stream.device())
        stream.device()->waitForBytesWritten(waitMsecs);
    return stream;
}

namespace {

// The decoder of frame payloads, one per thread: a QBuffer built and torn down for every
// frame cost more than decoding the frame itself. Payload decoding never starts another
// frame's, so one reader per thread is enough.
struct PayloadReader
{
    PayloadReader()
    {
        device.setBuffer(&bytes);
        // Unbuffered, so that after seek(0) the stream reads straight from the bytes that
        // readBytes has just replaced.
        device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        stream.setDevice(&device);
    }

    // Kept for the next frame, unless a large one left it big.
    void release()
    {
        // A thread that once decoded a 1 MB body frame frees that memory here instead of holding
        // its peak size.
        if (bytes.capacity() > 64 * 1024)
            bytes = QByteArray();
    }

    QByteArray bytes;
    QBuffer device;
    QDataStream stream;
};

} // namespace

QDataStream &operator>>(QDataStream &stream, QAmqpFrame &frame)
{
    quint8 type = 0;
    // The frame-end octet is never read here. The stream is left on it, and the caller must
    // consume it.
    stream >> type >> frame.m_channel >> frame.m_size;
    if (stream.status() != QDataStream::Ok)
        return stream;
    // A type that differs from the frame object's own kind, or a size with its top bit set, marks
    // the stream corrupt.
    if (type != frame.m_type || frame.m_size < 0) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return stream;
    }

    // The payload is decoded from its own bytes, so a malformed payload can neither read
    // the frame-end octet nor the next frame.
    static thread_local PayloadReader reader;
    // If the payload bytes cannot be read, nothing is decoded and readPayload is not called.
    if (!QAmqpWire::readBytes(stream, quint32(frame.m_size), &reader.bytes))
        return stream;
    reader.device.seek(0);
    reader.stream.resetStatus();
    frame.readPayload(reader.stream);
    // Errors from the inner payload stream are copied onto the outer stream, so the caller sees
    // that the frame failed.
    if (reader.stream.status() != QDataStream::Ok)
        stream.setStatus(reader.stream.status());
    reader.release();
    return stream;
}

bool QAmqpFrame::decodeWellFormed(const char *frame, qint64 size)
{
    // The checks accept exactly one frame. The payload size sits at offset 3, and the whole length
    // must equal the 7 header bytes, the payload and the end octet: a 12-byte payload needs
    // exactly 20 bytes.
    if (size < HEADER_SIZE + FRAME_END_SIZE || quint8(frame[0]) != m_type)
        return false;
    const quint32 payloadSize = qFromBigEndian<quint32>(frame + 3);
    if (payloadSize > quint32(std::numeric_limits<qint32>::max())
        || qint64(payloadSize) + HEADER_SIZE + FRAME_END_SIZE != size
        || quint8(frame[size - 1]) != FRAME_END)
        return false;
    // m_size and m_channel are set only after the payload decodes, so a false result leaves them
    // unchanged.
    if (!decodePayload(frame + HEADER_SIZE, payloadSize))
        return false;
    m_size = qint32(payloadSize);
    m_channel = qFromBigEndian<quint16>(frame + 1);
    return true;
}

bool QAmqpFrame::decodePayload(const char *, quint32)
{
    // Frame kinds without their own decoder always fail this path.
    return false;
}

QVariant QAmqpFrame::readAmqpField(QDataStream &stream, QAmqpMetaType::ValueType type)
{
    return QAmqpWire::readField(stream, type);
}

void QAmqpFrame::writeAmqpField(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value)
{
    QAmqpWire::writeField(stream, type, value);
}

// method frame: class id, method id, arguments

QAmqpMethodFrame::QAmqpMethodFrame()
    : QAmqpFrame(Method)
{
}

QAmqpMethodFrame::QAmqpMethodFrame(MethodClass methodClass, qint16 id)
    : QAmqpFrame(Method), m_methodClass(quint16(methodClass)), m_id(id)
{
}

qint32 QAmqpMethodFrame::size() const
{
    // 4 is the class id and the method id, 2 bytes each.
    return qint32(m_arguments.size()) + 4;
}

void QAmqpMethodFrame::writePayload(QDataStream &stream) const
{
    stream << m_methodClass << m_id;
    stream.writeRawData(m_arguments.constData(), m_arguments.size());
}

void QAmqpMethodFrame::readPayload(QDataStream &stream)
{
    stream >> m_methodClass >> m_id;
    // m_size was set by operator>> before this call. Fewer than 4 bytes cannot hold both ids.
    if (m_size < 4) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    // The arguments stay raw; method handlers such as basicReturn parse their fields from them
    // later.
    QAmqpWire::readBytes(stream, quint32(m_size - 4), &m_arguments);
}

bool QAmqpMethodFrame::decodePayload(const char *payload, quint32 size)
{
    if (size < 4)
        return false;
    m_methodClass = qFromBigEndian<quint16>(payload);
    m_id = qFromBigEndian<qint16>(payload + 2);
    m_arguments = QByteArray(payload + 4, int(size - 4));
    return true;
}

// content header: class id, weight, body size, property flags, property values

namespace {

struct PropertyType
{
    // Pairs a property's flag bit with the wire type of its value.
    QAmqpMessage::Property property;
    QAmqpMetaType::ValueType type;
};

// Wire order of the basic properties, highest flag bit first.
const PropertyType propertyTypes[] = {
    {QAmqpMessage::ContentType, QAmqpMetaType::ShortString},
    {QAmqpMessage::ContentEncoding, QAmqpMetaType::ShortString},
    {QAmqpMessage::Headers, QAmqpMetaType::Table},
    {QAmqpMessage::DeliveryMode, QAmqpMetaType::ShortShortUint},
    {QAmqpMessage::Priority, QAmqpMetaType::ShortShortUint},
    {QAmqpMessage::CorrelationId, QAmqpMetaType::ShortString},
    {QAmqpMessage::ReplyTo, QAmqpMetaType::ShortString},
    {QAmqpMessage::Expiration, QAmqpMetaType::ShortString},
    {QAmqpMessage::MessageId, QAmqpMetaType::ShortString},
    {QAmqpMessage::Timestamp, QAmqpMetaType::Timestamp},
    {QAmqpMessage::Type, QAmqpMetaType::ShortString},
    {QAmqpMessage::UserId, QAmqpMetaType::ShortString},
    {QAmqpMessage::AppId, QAmqpMetaType::ShortString},
    {QAmqpMessage::ClusterId, QAmqpMetaType::ShortString},
};

// Bits 0 and 1 carry no property; bit 0 would announce a second flag word to the peer.
const quint16 knownPropertyBits = 0xFFFC;

} // namespace

QAmqpContentFrame::QAmqpContentFrame()
    : QAmqpFrame(Header)
{
}

QAmqpContentFrame::QAmqpContentFrame(MethodClass methodClass)
    : QAmqpFrame(Header), m_methodClass(quint16(methodClass))
{
}

qint32 QAmqpContentFrame::size() const
{
    // size() builds the entire payload into m_buffer, and writePayload only copies it out. Calling
    // writePayload without size() first writes stale or empty bytes.
    m_buffer.clear();
    QDataStream out(&m_buffer, QIODevice::WriteOnly);
    out << m_methodClass << quint16(0) << qint64(m_bodySize);

    quint16 flags = 0;
    for (auto it = m_properties.cbegin(); it != m_properties.cend(); ++it)
        flags |= quint16(it.key());
    flags &= knownPropertyBits;
    out << flags;

    // Values go out in table order, whatever the hash order, to match the flag bits.
    for (const PropertyType &entry : propertyTypes) {
        if (flags & entry.property)
            QAmqpWire::writeField(out, entry.type, m_properties.value(entry.property));
    }
    return qint32(m_buffer.size());
}

void QAmqpContentFrame::writePayload(QDataStream &stream) const
{
    stream.writeRawData(m_buffer.constData(), m_buffer.size());
}

void QAmqpContentFrame::readPayload(QDataStream &stream)
{
    quint16 weight = 0;
    qint64 bodySize = 0;
    quint16 flags = 0;
    // The weight is read and then dropped.
    stream >> m_methodClass >> weight >> bodySize >> flags;
    m_bodySize = bodySize;
    for (const PropertyType &entry : propertyTypes) {
        // Decoding stops at the first stream error, so a truncated header keeps only the
        // properties decoded before it.
        if (stream.status() != QDataStream::Ok)
            return;
        if (flags & entry.property)
            m_properties.insert(entry.property, QAmqpWire::readField(stream, entry.type));
    }
}

// This path accepts only short strings, single octets, empty tables and timestamps. Any other
// property type makes it return false.
bool QAmqpContentFrame::decodePayload(const char *payload, quint32 size)
{
    // class id, weight, body size, property flags
    if (size < 14)
        return false;
    const char *at = payload + 14;
    const char *const end = payload + size;
    const quint16 flags = qFromBigEndian<quint16>(payload + 12);
    QAmqpMessage::PropertyHash properties;
    for (const PropertyType &entry : propertyTypes) {
        if (!(flags & entry.property))
            continue;
        switch (entry.type) {
        case QAmqpMetaType::ShortString: {
            // With a length byte of 5, at least 6 bytes must remain: the length byte itself plus
            // the string.
            if (at >= end || end - at - 1 < quint8(*at))
                return false;
            const int length = quint8(*at++);
            // With its length: the string may hold NUL bytes.
            properties.insert(entry.property, QAmqpWire::shortStringText(at, length));
            at += length;
            break;
        }
        case QAmqpMetaType::ShortShortUint:
            if (at >= end)
                return false;
            properties.insert(entry.property, QVariant::fromValue<int>(quint8(*at++)));
            break;
        case QAmqpMetaType::Table: {
            // Empty, as in most messages; a table with entries (and whatever it may hold
            // wrong) is for the stream reader.
            if (end - at < 4)
                return false;
            const quint32 length = qFromBigEndian<quint32>(at);
            if (length != 0 && length != 0xFFFFFFFF)
                return false;
            at += 4;
            properties.insert(entry.property, QVariantHash());
            break;
        }
        case QAmqpMetaType::Timestamp:
            if (end - at < 8)
                return false;
            properties.insert(entry.property,
                              QDateTime::fromSecsSinceEpoch(qint64(quint32(qFromBigEndian<quint64>(at)))));
            at += 8;
            break;
        default:
            return false;
        }
    }
    // The header fields are assigned only after every property has decoded, so a false return
    // leaves the frame untouched.
    m_methodClass = qFromBigEndian<quint16>(payload);
    m_bodySize = qFromBigEndian<qint64>(payload + 4);
    m_properties = properties;
    return true;
}

// body frame: raw body bytes

QAmqpContentBodyFrame::QAmqpContentBodyFrame()
    : QAmqpFrame(Body)
{
}

qint32 QAmqpContentBodyFrame::size() const
{
    return qint32(m_body.size());
}

void QAmqpContentBodyFrame::writePayload(QDataStream &stream) const
{
    stream.writeRawData(m_body.constData(), m_body.size());
}

void QAmqpContentBodyFrame::readPayload(QDataStream &stream)
{
    // m_size is the full payload size, so every payload byte becomes body.
    QAmqpWire::readBytes(stream, quint32(m_size), &m_body);
}

bool QAmqpContentBodyFrame::decodePayload(const char *payload, quint32 size)
{
    // Any payload is accepted, including an empty one.
    m_body = QByteArray(payload, int(size));
    return true;
}

// heartbeat: no payload

QAmqpHeartbeatFrame::QAmqpHeartbeatFrame()
    : QAmqpFrame(Heartbeat)
{
}

// A heartbeat has nothing between its header and its end octet.
void QAmqpHeartbeatFrame::writePayload(QDataStream &) const
{
}

void QAmqpHeartbeatFrame::readPayload(QDataStream &)
{
}
