#ifndef QAMQPQUEUE_H
#define QAMQPQUEUE_H

#include <QQueue>

#include "qamqpchannel.h"
#include "qamqpmessage.h"
#include "qamqptable.h"

class QAmqpClient;
class QAmqpExchange;
class QAmqpQueuePrivate;

// Client-side handle of one AMQP queue. The object is itself the first-in-first-out
// list of the messages received on it: completed messages are appended before
// messageReceived() and taken from the front by the user.
//
// A message body of more than 64 MiB is not taken: the delivery is rejected without
// requeueing (dropped when it needs no acknowledgement), its body read and thrown away,
// and a warning says so. Content that breaks the protocol (a body before its header,
// more body than announced, a method in the middle of a content) closes the connection
// with unexpected-frame (505).
//
// When the broker closes the channel, it is reopened and the consumer that was running
// is started again (with the same tag and options), unless the broker refused that very
// consumer or the queue itself; cancelled() tells when a consumer is gone for good, also
// when the broker cancels it (its queue was deleted).
class QAmqpQueue : public QAmqpChannel, public QQueue<QAmqpMessage>
{
    Q_OBJECT
    Q_PROPERTY(int options READ options CONSTANT)
    Q_PROPERTY(QString consumerTag READ consumerTag WRITE setConsumerTag)

public:
    // Bits of queue.declare's flag octet.
    enum QueueOption {
        NoOptions = 0x0,
        Passive = 0x01,
        Durable = 0x02,
        Exclusive = 0x04,
        AutoDelete = 0x08,
        NoWait = 0x10
    };
    Q_ENUM(QueueOption)
    Q_DECLARE_FLAGS(QueueOptions, QueueOption)
    Q_FLAG(QueueOptions)

    // Bits of basic.consume's flag octet.
    enum ConsumeOption {
        coNoLocal = 0x01,
        coNoAck = 0x02,
        coExclusive = 0x04,
        coNoWait = 0x08
    };
    Q_ENUM(ConsumeOption)

    // Bits of queue.delete's flag octet.
    enum RemoveOption {
        roForce = 0x0,
        roIfUnused = 0x01,
        roIfEmpty = 0x02,
        roNoWait = 0x04
    };
    Q_ENUM(RemoveOption)

    ~QAmqpQueue() override;

    int options() const;
    int messageCount() const;
    int consumerCount() const;

    QString consumerTag() const;
    void setConsumerTag(const QString &consumerTag);

    bool isConsuming() const;
    bool isDeclared() const;

Q_SIGNALS:
    void declared();
    void bound();
    void unbound();
    void removed();
    void purged(int messageCount);
    void messageReceived();
    void empty();
    void consuming(const QString &consumerTag);
    void cancelled(const QString &consumerTag);

public Q_SLOTS:
    void declare(int options = Durable | AutoDelete, const QAmqpTable &arguments = QAmqpTable());
    void bind(const QString &exchangeName, const QString &key);
    void bind(QAmqpExchange *exchange, const QString &key);
    void unbind(const QString &exchangeName, const QString &key);
    void unbind(QAmqpExchange *exchange, const QString &key);
    void purge();
    void remove(int options = roIfUnused | roIfEmpty | roNoWait);

    bool consume(int options = 0);
    void get(bool noAck = true);
    bool cancel(bool noWait = false);

    void ack(const QAmqpMessage &message);
    void ack(qlonglong deliveryTag, bool multiple);
    void reject(const QAmqpMessage &message, bool requeue);
    void reject(qlonglong deliveryTag, bool requeue);

protected:
    void channelOpened() override;
    void channelClosed() override;

private:
    explicit QAmqpQueue(int channelNumber = -1, QAmqpClient *parent = nullptr);

    Q_DISABLE_COPY(QAmqpQueue)
    Q_DECLARE_PRIVATE(QAmqpQueue)
    friend class QAmqpClient;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QAmqpQueue::QueueOptions)

#endif // QAMQPQUEUE_H
