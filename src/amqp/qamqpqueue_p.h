#ifndef QAMQPQUEUE_P_H
#define QAMQPQUEUE_P_H

#include <QList>
#include <QPair>
#include <QSet>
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

    // Largest message body taken. A delivery announcing more is rejected (unless it
    // needs no acknowledgement) and its body thrown away as it arrives, so neither a
    // broker holding such a message nor a lying header can make the client hold more.
    static constexpr qint64 maxBodySize = 64 * 1024 * 1024;

    // Assembly of a delivered message: method, then its content header, then body
    // frames up to the announced size; nothing else on the channel in between.
    enum class Assembly {
        Idle,           // no content expected
        AwaitingHeader, // basic.deliver or basic.get-ok seen
        AwaitingBody,   // header seen, bodyRemaining bytes to come
        Failed          // the content broke the protocol; the connection is closing
    };

    explicit QAmqpQueuePrivate(QAmqpQueue *q);
    ~QAmqpQueuePrivate() override;

    bool _q_method(const QAmqpMethodFrame &frame) override;
    void resetInternalState() override;
    void brokerClosed(int classId, int methodId) override;
    void beforeOpened() override;
    void restoreAfterOpened() override;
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
    void brokerCancel(const QAmqpMethodFrame &frame);

    bool sendConsume(int options);
    // Content that breaks the protocol closes the connection (unexpected-frame, 505).
    void contentError(const char *what);
    void resetAssembly();
    // Rejects (unless no acknowledgement is due) a delivery too large to take.
    void refuseOversized(quint64 bodySize);

    // Starts a new current message from the delivery fields of basic.deliver or
    // basic.get-ok, which share their layout from the delivery tag on.
    void startMessage(QDataStream &stream);
    void startMessage(qlonglong deliveryTag, bool redelivered, const QString &exchangeName,
                      const QString &routingKey);
    // Appends the completed current message to the list and makes it no longer current.
    void completeMessage();
    // basic.ack or basic.reject for one delivery (or all up to it).
    void sendDeliveryAnswer(int methodId, qlonglong deliveryTag, bool flag);
    // Acknowledges a handled delivery: inside a read pass, the next one in tag order
    // joins the pass's batch; anything else goes out at once, after the batch.
    void ackHandled(qlonglong deliveryTag);
    // Sends the batch as one basic.ack with `multiple`; called at the end of the pass.
    void flushAcks();
    // Notes deliveries as answered, so the batch never reaches over an open one.
    void noteAnswered(qlonglong deliveryTag, bool multiple);
    void resetAnswers();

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

    Assembly assembly = Assembly::Idle;
    // The current delivery's content is consumed but dropped (another consumer tag,
    // or a body above maxBodySize).
    bool discarding = false;
    // The current delivery needs no acknowledgement (no-ack consumer or basic.get).
    bool currentNoAck = false;
    quint64 bodyRemaining = 0;
    int consumeOptions = 0;
    bool getNoAck = true;
    // Consumer to set up again when the channel closed by the broker is reopened.
    bool restoreConsumer = false;
    bool consumeRestoring = false;
    // Counts channel openings; a message remembers the one it came with, so that it is
    // not acknowledged on a later channel whose delivery tags start anew.
    quint32 openCount = 0;
    // Every delivery up to answeredThrough is answered or in the batch; deliveries
    // answered past a gap wait in answeredAhead until the gap closes. batchedAck is
    // the highest tag of the batch (0: none); an ack with `multiple` up to it covers
    // only handled deliveries.
    qlonglong answeredThrough = 0;
    qlonglong batchedAck = 0;
    QSet<qlonglong> answeredAhead;
    // Oversized deliveries are reported at most once a minute.
    QElapsedTimer oversizeReportTimer;
    int unreportedOversized = 0;

    Q_DECLARE_PUBLIC(QAmqpQueue)

protected:
    void registerHandlers(QAmqpClientPrivate *client) override;
};

#endif // QAMQPQUEUE_P_H
