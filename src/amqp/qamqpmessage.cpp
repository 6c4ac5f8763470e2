/*
 * Gives the message type value semantics over implicitly shared private data. Accessors read the
 * shared QAmqpMessagePrivate, and setters write through QSharedDataPointer, which detaches first,
 * so copies already handed out keep their values. The queue classes fill the private fields
 * directly while frames arrive, then pass the finished message on. Equality and hashing are built
 * on the same delivery fields.
 */
#include "qamqpmessage.h"
#include "qamqpmessage_p.h"

#include <QHash>

// Each default-constructed message gets its own private block, so d is never null and every
// accessor can dereference it.
QAmqpMessage::QAmqpMessage()
    : d(new QAmqpMessagePrivate)
{
}

QAmqpMessage::QAmqpMessage(const QAmqpMessage &other) = default;

QAmqpMessage &QAmqpMessage::operator=(const QAmqpMessage &other) = default;

QAmqpMessage::~QAmqpMessage() = default;

bool QAmqpMessage::operator==(const QAmqpMessage &message) const
{
    // Two handles on one shared block are equal without any field being compared; plain copies of
    // one delivery take this path.
    if (message.d == d)
        return true;

    return message.d->deliveryTag == d->deliveryTag
        && message.d->redelivered == d->redelivered
        && message.d->exchangeName == d->exchangeName
        && message.d->routingKey == d->routingKey
        && message.d->payload == d->payload
        && message.d->properties == d->properties
        && message.d->headers == d->headers
        && message.d->bodyRemaining == d->bodyRemaining;
}

// An empty exchange name read from a frame still counts as set: messages routed
// through the default exchange are valid.
bool QAmqpMessage::isValid() const
{
    // A default-constructed message fails all three tests. One started by the queue passes the two
    // name tests, because startMessage replaces null names with empty ones.
    return d->deliveryTag != 0 && !d->exchangeName.isNull() && !d->routingKey.isNull();
}

bool QAmqpMessage::isRedelivered() const
{
    return d->redelivered;
}

qlonglong QAmqpMessage::deliveryTag() const
{
    return d->deliveryTag;
}

QString QAmqpMessage::exchangeName() const
{
    return d->exchangeName;
}

QString QAmqpMessage::routingKey() const
{
    return d->routingKey;
}

QByteArray QAmqpMessage::payload() const
{
    return d->payload;
}

bool QAmqpMessage::hasProperty(Property property) const
{
    return d->properties.contains(property);
}

void QAmqpMessage::setProperty(Property property, const QVariant &value)
{
    // Writing through d detaches first, so other copies of the message keep their old properties.
    d->properties.insert(property, value);
}

QVariant QAmqpMessage::property(Property property, const QVariant &defaultValue) const
{
    return d->properties.value(property, defaultValue);
}

bool QAmqpMessage::hasHeader(const QString &header) const
{
    return d->headers.contains(header);
}

void QAmqpMessage::setHeader(const QString &header, const QVariant &value)
{
    d->headers.insert(header, value);
}

QVariant QAmqpMessage::header(const QString &header, const QVariant &defaultValue) const
{
    return d->headers.value(header, defaultValue);
}

QAmqpTable QAmqpMessage::headers() const
{
    return d->headers;
}

uint qHash(const QAmqpMessage &message, uint seed)
{
    Q_UNUSED(seed);
    // Hashes only fields that equality also compares, so equal messages always hash equally.
    // Properties, headers and the remaining byte count are left out, which makes the hash coarser
    // without breaking that rule.
    return qHash(message.deliveryTag(), 0)
        ^ qHash(message.isRedelivered(), 0)
        ^ qHash(message.exchangeName(), 0)
        ^ qHash(message.routingKey(), 0)
        ^ qHash(message.payload(), 0);
}
