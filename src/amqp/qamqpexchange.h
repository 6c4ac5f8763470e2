#ifndef QAMQPEXCHANGE_H
#define QAMQPEXCHANGE_H

#include "qamqpchannel.h"
#include "qamqpmessage.h"
#include "qamqptable.h"

class QAmqpClient;
class QAmqpExchangePrivate;

// Client-side handle of one AMQP exchange: declare, delete, publish, publisher confirms.
// Made by QAmqpClient::createExchange, which hands out one object per name.
class QAmqpExchange : public QAmqpChannel
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type CONSTANT)
    Q_PROPERTY(ExchangeOptions options READ options CONSTANT)

public:
    enum ExchangeType {
        DirectExchange,
        FanoutExchange,
        TopicExchange,
        HeadersExchange
    };
    Q_ENUM(ExchangeType)

    // Bits of exchange.declare's flag octet.
    enum ExchangeOption {
        NoOptions = 0x0,
        Passive = 0x01,
        Durable = 0x02,
        AutoDelete = 0x04,
        Internal = 0x08,
        NoWait = 0x10
    };
    Q_DECLARE_FLAGS(ExchangeOptions, ExchangeOption)
    Q_FLAG(ExchangeOptions)

    // Bits of basic.publish's flag octet.
    enum PublishOption {
        poNoOptions = 0x0,
        poMandatory = 0x01,
        poImmediate = 0x02
    };

    // Bits of exchange.delete's flag octet.
    enum RemoveOption {
        roForce = 0x0,
        roIfUnused = 0x01,
        roNoWait = 0x04
    };

    ~QAmqpExchange() override;

    QString type() const;
    ExchangeOptions options() const;
    bool isDeclared() const;

    void enableConfirms(bool noWait = false);
    bool waitForConfirms(int msecs = 30000);
    // The number the broker gives the message published last on this channel, for
    // matching confirmed() and rejected(); 0 while confirm mode is off. Numbers start
    // at 1 again on every new channel.
    qlonglong lastDeliveryTag() const;

Q_SIGNALS:
    void declared();
    void removed();
    void confirmsEnabled();
    void allMessagesDelivered();
    // basic.ack and basic.nack of confirm mode: the message numbered deliveryTag, or
    // with multiple every unconfirmed one up to it (all of them for tag 0).
    void confirmed(qlonglong deliveryTag, bool multiple);
    void rejected(qlonglong deliveryTag, bool multiple);

public Q_SLOTS:
    void declare(ExchangeType type = DirectExchange,
                 ExchangeOptions options = NoOptions,
                 const QAmqpTable &args = QAmqpTable());
    void declare(const QString &type,
                 ExchangeOptions options = NoOptions,
                 const QAmqpTable &args = QAmqpTable());
    void remove(int options = roIfUnused | roNoWait);

    // True when the message was handed to the connection; false, with nothing sent,
    // while the channel is not open (for example closed by the broker and not yet
    // reopened) or when the connection refuses the bytes.
    bool publish(const QString &message, const QString &routingKey,
                 const QAmqpMessage::PropertyHash &properties = QAmqpMessage::PropertyHash(),
                 int publishOptions = poNoOptions);
    bool publish(const QByteArray &message, const QString &routingKey,
                 const QString &mimeType,
                 const QAmqpMessage::PropertyHash &properties = QAmqpMessage::PropertyHash(),
                 int publishOptions = poNoOptions);
    bool publish(const QByteArray &message, const QString &routingKey,
                 const QString &mimeType, const QAmqpTable &headers,
                 const QAmqpMessage::PropertyHash &properties = QAmqpMessage::PropertyHash(),
                 int publishOptions = poNoOptions);

protected:
    void channelOpened() override;
    void channelClosed() override;

private:
    explicit QAmqpExchange(int channelNumber = -1, QAmqpClient *parent = nullptr);

    Q_DISABLE_COPY(QAmqpExchange)
    Q_DECLARE_PRIVATE(QAmqpExchange)
    friend class QAmqpClient;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QAmqpExchange::ExchangeOptions)

#endif // QAMQPEXCHANGE_H
