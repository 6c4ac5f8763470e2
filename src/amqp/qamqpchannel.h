#ifndef QAMQPCHANNEL_H
#define QAMQPCHANNEL_H

#include <QObject>
#include <QScopedPointer>
#include <QString>

#include "qamqpglobal.h"

class QAmqpClient;
class QAmqpChannelPrivate;

// One AMQP channel of a connection; the base of exchange and queue handles. The
// connection is the QObject parent and owns the channel objects.
//
// A channel closed by the broker (error() with the reply code, then closed()) is opened
// again by itself, with its prefetch (qos), an exchange's confirm mode and a queue's
// consumer; a channel that the broker keeps closing is reopened with a growing delay
// (up to 5 s). Nothing is sent on a channel that is not open.
class QAmqpChannel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int number READ channelNumber CONSTANT)
    Q_PROPERTY(bool open READ isOpen CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName)

public:
    ~QAmqpChannel() override;

    int channelNumber() const;
    bool isOpen() const;

    QString name() const;
    void setName(const QString &name);

    qint32 prefetchSize() const;
    qint16 prefetchCount() const;

    QAMQP::Error error() const;
    QString errorString() const;

    void qos(qint16 prefetchCount, qint32 prefetchSize = 0);
    void reset();

Q_SIGNALS:
    void opened();
    void closed();
    void resumed();
    void paused();
    void error(QAMQP::Error error);
    void qosDefined();

public Q_SLOTS:
    void close();
    void reopen();
    void resume();

protected:
    QAmqpChannel(QAmqpChannelPrivate *dd, QAmqpClient *client);

    virtual void channelOpened() = 0;
    virtual void channelClosed() = 0;

    Q_DISABLE_COPY(QAmqpChannel)
    Q_DECLARE_PRIVATE(QAmqpChannel)
    QScopedPointer<QAmqpChannelPrivate> d_ptr;

protected Q_SLOTS:
    void _q_open();
    void _q_disconnected();

    friend class QAmqpClient;
    friend class QAmqpClientPrivate;
};

#endif // QAMQPCHANNEL_H
