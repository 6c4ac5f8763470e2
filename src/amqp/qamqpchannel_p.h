#ifndef QAMQPCHANNEL_P_H
#define QAMQPCHANNEL_P_H

#include <QPointer>
#include <QString>

#include "qamqpframe_p.h"
#include "qamqpglobal.h"
#include "qamqptable.h"

class QAmqpChannel;
class QAmqpClient;
class QAmqpClientPrivate;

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

    void init(int channel, QAmqpClient *connection);
    // Registers the object with its connection, opens the channel, then names it.
    void attach(const QString &requestedName);
    // The connection's private object, or null once the connection is gone.
    QAmqpClientPrivate *client() const;

    void open();
    void flow(bool active);
    void sendFrame(const QAmqpFrame &frame);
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

    QAmqpChannel * const q_ptr;
    Q_DECLARE_PUBLIC(QAmqpChannel)

    QAmqpTable declareArguments;

protected:
    // Adds this object to the connection's handler lists of its channel number; a queue
    // also takes the content frames of its channel.
    virtual void registerHandlers(QAmqpClientPrivate *client);
};

#endif // QAMQPCHANNEL_P_H
