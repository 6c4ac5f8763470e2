#ifndef QAMQPQUEUE_P_H
#define QAMQPQUEUE_P_H

#include <QList>
#include <QPair>
#include <QStringList>

#include "qamqpchannel_p.h"
#include "qamqpmessage.h"
#include "qamqpqueue.h"

class QAmqpQueuePrivate : public QAmqpChannelPrivate,
                          public QAmqpContentFrameHandler,
                          public QAmqpContentBodyFrameHandler
{
public:
    // queue class (50)
    enum QueueMethod {
        miDeclare = 10,
        miDeclareOk = 11,
        miBind = 20,
        miBindOk = 21,
        miPurge = 30,
        miPurgeOk = 31,
        miDelete = 40,
        miDeleteOk = 41,
        miUnbind = 50,
        miUnbindOk = 51
    };

    explicit QAmqpQueuePrivate(QAmqpQueue *q);
    ~QAmqpQueuePrivate() override;

    bool _q_method(const QAmqpMethodFrame &frame) override;
    void resetInternalState() override;
    void _q_content(const QAmqpContentFrame &frame) override;
    void _q_body(const QAmqpContentBodyFrame &frame) override;

    void declare();
    void sendBind(const QString &exchangeName, const QString &key);

    void declareOk(const QAmqpMethodFrame &frame);
    void purgeOk(const QAmqpMethodFrame &frame);
    void deleteOk(const QAmqpMethodFrame &frame);
    void bindOk(const QAmqpMethodFrame &frame);
    void unbindOk(const QAmqpMethodFrame &frame);
    void consumeOk(const QAmqpMethodFrame &frame);
    void cancelOk(const QAmqpMethodFrame &frame);
    void deliver(const QAmqpMethodFrame &frame);
    void getOk(const QAmqpMethodFrame &frame);

    // Starts a new current message from the delivery fields of basic.deliver or
    // basic.get-ok, which share their layout from the delivery tag on.
    void startMessage(QDataStream &stream);
    // Appends the completed current message to the list and makes it no longer current.
    void completeMessage();

    int options = 0;
    bool declarePending = false;
    bool declareDone = false;
    QList<QPair<QString, QString>> pendingBindings;
    QString consumerTag;
    QAmqpMessage currentMessage;
    bool consumerActive = false;
    bool consumeRequested = false;
    qint32 messageCount = 0;
    qint32 consumerCount = 0;

    Q_DECLARE_PUBLIC(QAmqpQueue)

protected:
    void registerHandlers(QAmqpClientPrivate *client) override;
};

#endif // QAMQPQUEUE_P_H
