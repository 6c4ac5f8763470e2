#ifndef QAMQPCHANNEL_P_H
#define QAMQPCHANNEL_P_H

#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include "qamqpframe_p.h"
#include "qamqpglobal.h"
#include "qamqptable.h"

class QAmqpChannel;
class QAmqpClient;
class QAmqpClientPrivate;
class QAmqpMethodWriter;

class QAmqpChannelPrivate : public QAmqpMethodFrameHandler
{
public:
    // channel class (20)
    enum ChannelMethod {
        miOpen = 10,
        miOpenOk = 11,
        miFlow = 20,
        miFlowOk = 21,
        miClose = 40,
        miCloseOk = 41
    };

    // basic class (60)
    enum BasicMethod {
        bmQos = 10,
        bmQosOk = 11,
        bmConsume = 20,
        bmConsumeOk = 21,
        bmCancel = 30,
        bmCancelOk = 31,
        bmPublish = 40,
        bmReturn = 50,
        bmDeliver = 60,
        bmGet = 70,
        bmGetOk = 71,
        bmGetEmpty = 72,
        bmAck = 80,
        bmReject = 90,
        bmNack = 120
    };

    explicit QAmqpChannelPrivate(QAmqpChannel *q);
    bool _q_method(const QAmqpMethodFrame &frame) override;
    virtual ~QAmqpChannelPrivate();
    virtual void resetInternalState();
    virtual void _q_disconnected();
    // The broker closed the channel because of the method classId/methodId: state that
    // cannot survive the close is dropped here, before closed() is emitted.
    virtual void brokerClosed(int classId, int methodId);
    // Right behind channel.open (the broker takes a channel's frames in order): sends
    // what was asked for while the channel was closed and, when it is reopened after a
    // close by the broker, sets its state up again (qos, confirm mode).
    virtual void afterOpenSent(bool restoring);
    // On open-ok, before opened() is emitted.
    virtual void beforeOpened();
    // After channelOpened() (which sends a pending declare): a queue's consumer.
    virtual void restoreAfterOpened();
    void scheduleReopen();

    void init(int channel, QAmqpClient *connection);
    // Registers the object with its connection, opens the channel, then names it.
    void attach(const QString &requestedName);
    // The connection's private object, or null once the connection is gone.
    QAmqpClientPrivate *client() const;

    void open();
    void flow(bool active);
    // False when the frame was dropped: no connection, or a method other than
    // channel.open/close/close-ok for a channel that is not open (the broker answers
    // anything else on a closed channel with a connection error).
    bool sendFrame(const QAmqpFrame &frame);
    // The method on this channel, through sendFrame().
    bool sendMethod(const QAmqpMethodWriter &method);
    // Open or opening, no close under way, and the connection up: frames may go out.
    bool canSend() const;
    void sendQos();
    void close(int code, const QString &text, int classId, int methodId);
    void notifyClosed();

    void openOk(const QAmqpMethodFrame &frame);
    void flow(const QAmqpMethodFrame &frame);
    void flowOk(const QAmqpMethodFrame &frame);
    void close(const QAmqpMethodFrame &frame);
    void closeOk(const QAmqpMethodFrame &frame);
    void qosOk(const QAmqpMethodFrame &frame);

    QPointer<QAmqpClient> connection;
    QString name;
    quint16 channelNumber = 0;
    static quint16 nextChannelNumber;
    bool channelOpen = false;
    bool shouldOpen = true;
    // Given its channel number first, so the one that opens the channel (see init).
    bool ownsChannel = true;
    qint32 prefetchSize = 0;
    qint32 requestedPrefetchSize = 0;
    qint16 prefetchCount = 0;
    qint16 requestedPrefetchCount = 0;
    QAMQP::Error error = QAMQP::NoError;
    QString errorString;

    // channel.open sent, open-ok not yet received: a second open would be a protocol error.
    bool opening = false;
    // channel.close sent by us, close-ok not yet received.
    bool closing = false;
    // basic.qos asked for; sent again when a channel closed by the broker is reopened.
    bool qosWanted = false;
    bool qosPending = false;

    // Reopening after a close by the broker. The state of the channel (qos, confirm
    // mode, consumer) is set up again once the new channel is open. A channel that the
    // broker closes again soon after each reopen is reopened with a growing delay.
    bool restoreOnOpen = false;
    int reopenDelay = 0;
    QElapsedTimer openedTimer;
    // Operator lines of the last close; repeats within a minute are only counted.
    QElapsedTimer closeReportTimer;
    int unreportedCloses = 0;
    bool reportReopen = false;
    int lastCloseCode = 0;
    QString lastCloseText;

    QAmqpChannel *const q_ptr;
    Q_DECLARE_PUBLIC(QAmqpChannel)

    QAmqpTable declareArguments;

protected:
    // Adds this object to the connection's handler lists of its channel number; a queue
    // also takes the content frames of its channel.
    virtual void registerHandlers(QAmqpClientPrivate *client);
};

#endif // QAMQPCHANNEL_P_H
