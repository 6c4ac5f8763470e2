#ifndef QAMQPMESSAGE_P_H
#define QAMQPMESSAGE_P_H

#include <QByteArray>
#include <QSharedData>
#include <QString>

#include "qamqpmessage.h"
#include "qamqptable.h"

class QAmqpMessagePrivate : public QSharedData
{
public:
    qlonglong deliveryTag = 0;
    bool redelivered = false;
    QString exchangeName;
    QString routingKey;
    QByteArray payload;
    QAmqpMessage::PropertyHash properties;
    QAmqpTable headers;
    // Bytes of the body still to come while the message is being assembled.
    qint32 bodyRemaining = 0;
    // Opening of the channel the message was delivered on (see QAmqpQueuePrivate).
    quint32 channelOpening = 0;
};

#endif // QAMQPMESSAGE_P_H
