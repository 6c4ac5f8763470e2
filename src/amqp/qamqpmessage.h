#ifndef QAMQPMESSAGE_H
#define QAMQPMESSAGE_H

#include <QHash>
#include <QMetaType>
#include <QVariant>

#include "qamqpglobal.h"

class QAmqpMessage
{
public:
    // Content-header properties of basic messages; each value is the property's flag
    // bit, and the order here is their order on the wire.
    enum Property {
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
        ClusterId = 0x0004
    };
    typedef QHash<Property, QVariant> PropertyHash;
};

Q_DECLARE_METATYPE(QAmqpMessage::PropertyHash)

#endif // QAMQPMESSAGE_H
