#ifndef QAMQPFRAME_P_H
#define QAMQPFRAME_P_H

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QReadWriteLock>
#include <QVariant>

#include "qamqpglobal.h"
#include "qamqpmessage.h"
#include "qamqptable.h"

// An AMQP 0-9-1 general frame: type octet, channel, payload size, payload, 0xCE.
// The frame classes are plain values that encode and decode. Their one touch of I/O is
// in operator<<: after a whole frame it waits up to writeTimeout() for the stream's
// device to take the bytes (the connection encodes into a buffer, where that never waits).
class QAmqpFrame
{
public:
    static constexpr qint64 HEADER_SIZE = 7;
    static constexpr qint64 FRAME_END_SIZE = 1;
    static constexpr quint8 FRAME_END = 0xCE;

    enum FrameType {
        Method = 1,
        Header = 2,
        Body = 3,
        Heartbeat = 8
    };

    enum MethodClass {
        Connection = 10,
        Channel = 20,
        Exchange = 40,
        Queue = 50,
        Basic = 60,
        Confirm = 85
    };

    virtual ~QAmqpFrame();

    FrameType type() const { return FrameType(m_type); }
    quint16 channel() const { return m_channel; }
    void setChannel(quint16 channel) { m_channel = channel; }

    // Payload length in bytes when written.
    virtual qint32 size() const;

    // Shared by all connections of the process: how long writing a frame may block.
    static int writeTimeout();
    static void setWriteTimeout(int msecs);

    static QVariant readAmqpField(QDataStream &stream, QAmqpMetaType::ValueType type);
    static void writeAmqpField(QDataStream &stream, QAmqpMetaType::ValueType type, const QVariant &value);

    // Decodes a whole frame held in memory (header, payload and end octet) straight from
    // its bytes, as operator>> would, when it is well formed and of a common shape: the
    // stream reader costs most of a consumer's time per message. False, with the frame
    // untouched, for anything else, which operator>> then decodes or refuses.
    bool decodeWellFormed(const char *frame, qint64 size);

protected:
    explicit QAmqpFrame(FrameType type);
    virtual void writePayload(QDataStream &stream) const = 0;
    virtual void readPayload(QDataStream &stream) = 0;
    // The payload part of decodeWellFormed(); sets nothing unless it returns true.
    virtual bool decodePayload(const char *payload, quint32 size);

    // Payload size as announced by the frame read last.
    qint32 m_size = 0;

private:
    quint8 m_type;
    quint16 m_channel = 0;

    static QReadWriteLock lock;
    static int timeout;

    friend QDataStream &operator<<(QDataStream &stream, const QAmqpFrame &frame);
    friend QDataStream &operator>>(QDataStream &stream, QAmqpFrame &frame);
};

QDataStream &operator<<(QDataStream &stream, const QAmqpFrame &frame);
QDataStream &operator>>(QDataStream &stream, QAmqpFrame &frame);

class QAmqpMethodFrame : public QAmqpFrame
{
public:
    QAmqpMethodFrame();
    QAmqpMethodFrame(MethodClass methodClass, qint16 id);

    MethodClass methodClass() const { return MethodClass(m_methodClass); }
    qint16 id() const { return m_id; }

    QByteArray arguments() const { return m_arguments; }
    void setArguments(const QByteArray &arguments) { m_arguments = arguments; }

    qint32 size() const override;

protected:
    void writePayload(QDataStream &stream) const override;
    void readPayload(QDataStream &stream) override;
    bool decodePayload(const char *payload, quint32 size) override;

private:
    quint16 m_methodClass = 0;
    qint16 m_id = 0;
    QByteArray m_arguments;
};

// The content header of a message: body size and basic properties.
class QAmqpContentFrame : public QAmqpFrame
{
public:
    QAmqpContentFrame();
    explicit QAmqpContentFrame(MethodClass methodClass);

    MethodClass methodClass() const { return MethodClass(m_methodClass); }

    qlonglong bodySize() const { return m_bodySize; }
    void setBodySize(qlonglong size) { m_bodySize = size; }

    QVariant property(QAmqpMessage::Property property) const { return m_properties.value(property); }
    void setProperty(QAmqpMessage::Property property, const QVariant &value) { m_properties.insert(property, value); }
    QAmqpMessage::PropertyHash properties() const { return m_properties; }

    // Encodes the payload into the frame's buffer; writePayload() writes that buffer.
    qint32 size() const override;

protected:
    void writePayload(QDataStream &stream) const override;
    void readPayload(QDataStream &stream) override;
    bool decodePayload(const char *payload, quint32 size) override;

private:
    quint16 m_methodClass = 0;
    qlonglong m_bodySize = 0;
    QAmqpMessage::PropertyHash m_properties;
    mutable QByteArray m_buffer;
};

class QAmqpContentBodyFrame : public QAmqpFrame
{
public:
    QAmqpContentBodyFrame();

    QByteArray body() const { return m_body; }
    void setBody(const QByteArray &body) { m_body = body; }

    qint32 size() const override;

protected:
    void writePayload(QDataStream &stream) const override;
    void readPayload(QDataStream &stream) override;
    bool decodePayload(const char *payload, quint32 size) override;

private:
    QByteArray m_body;
};

class QAmqpHeartbeatFrame : public QAmqpFrame
{
public:
    QAmqpHeartbeatFrame();

protected:
    void writePayload(QDataStream &stream) const override;
    void readPayload(QDataStream &stream) override;
};

// Receivers of the frames of one channel, registered with the connection by channel number.
class QAmqpMethodFrameHandler
{
public:
    virtual ~QAmqpMethodFrameHandler() = default;
    // True when this handler took the frame.
    virtual bool _q_method(const QAmqpMethodFrame &frame) = 0;
};

class QAmqpContentFrameHandler
{
public:
    virtual ~QAmqpContentFrameHandler() = default;
    virtual void _q_content(const QAmqpContentFrame &frame) = 0;
};

class QAmqpContentBodyFrameHandler
{
public:
    virtual ~QAmqpContentBodyFrameHandler() = default;
    virtual void _q_body(const QAmqpContentBodyFrame &frame) = 0;
};

#endif // QAMQPFRAME_P_H
