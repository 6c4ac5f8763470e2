/*
 * Declares the message handle that the queue gives to users: delivery fields, properties keyed by
 * content-header flag bits, and headers kept as a table. The Property values double as the
 * presence bits of a content header, so a decoder can test each bit and walk them in wire order.
 */
#ifndef QAMQPMESSAGE_H
#define QAMQPMESSAGE_H

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QVariant>

#include "qamqpglobal.h"
#include "qamqptable.h"

class QAmqpMessagePrivate;

// One received message: delivery fields, properties, headers and payload. Implicitly
// shared; copies are cheap.
class QAmqpMessage
{
public:
    // Content-header properties of basic messages; each value is the property's flag
    // bit, and the order here is their order on the wire.
    enum Property {
        // The highest flag bit is the first property on the wire. QAmqpQueuePrivate::_q_content
        // walks the bits by halving from here down to ClusterId.
        ContentType = 0x8000,
        ContentEncoding = 0x4000,
        Headers = 0x2000,
        DeliveryMode = 0x1000,
        Priority = 0x0800,
        CorrelationId = 0x0400,
        ReplyTo = 0x0200,
        Expiration = 0x0100,
        MessageId = 0x0080,
        Timestamp = 0x0040,
        Type = 0x0020,
        UserId = 0x0010,
        AppId = 0x0008,
        // No property uses a bit below this one, so a loop that stops at 0x0004 covers every
        // member.
        ClusterId = 0x0004
    };
    typedef QHash<Property, QVariant> PropertyHash;

    QAmqpMessage();
    QAmqpMessage(const QAmqpMessage &other);
    QAmqpMessage &operator=(const QAmqpMessage &other);
    ~QAmqpMessage();

    bool operator==(const QAmqpMessage &message) const;
    inline bool operator!=(const QAmqpMessage &message) const { return !(operator==(message)); }

    bool isValid() const;
    bool isRedelivered() const;
    qlonglong deliveryTag() const;
    QString exchangeName() const;
    QString routingKey() const;
    QByteArray payload() const;

    bool hasProperty(Property property) const;
    void setProperty(Property property, const QVariant &value);
    QVariant property(Property property, const QVariant &defaultValue = QVariant()) const;

    bool hasHeader(const QString &header) const;
    void setHeader(const QString &header, const QVariant &value);
    QVariant header(const QString &header, const QVariant &defaultValue = QVariant()) const;
    QAmqpTable headers() const;

private:
    // Copy-on-write: const access shares the block, and non-const access detaches it before a
    // write.
    QSharedDataPointer<QAmqpMessagePrivate> d;
    // The queue classes write the delivery fields straight into d while they assemble a message,
    // which no public setter allows.
    friend class QAmqpQueuePrivate;
    friend class QAmqpQueue;
};

Q_DECLARE_METATYPE(QAmqpMessage)
Q_DECLARE_METATYPE(QAmqpMessage::PropertyHash)
uint qHash(const QAmqpMessage &message, uint seed = 0);

#endif // QAMQPMESSAGE_H
