#include "qamqpchannel.h"
#include "qamqpchannel_p.h"

#include <QDataStream>
#include <QTimer>

#include "qamqpclient.h"
#include "qamqpclient_p.h"
#include "qamqpmethodwriter_p.h"

quint16 QAmqpChannelPrivate::nextChannelNumber = 0;

namespace {

// A channel the broker closes again within this time of its reopening counts as one
// fault: the next reopen waits longer, up to the maximum delay.
const int steadyOpenMsecs = 5000;
const int firstRetryDelayMsecs = 250;
const int maxReopenDelayMsecs = 5000;
// Repeated closes of one channel are reported at most this often.
const int closeReportIntervalMsecs = 60000;

} // namespace

QAmqpChannelPrivate::QAmqpChannelPrivate(QAmqpChannel *q)
    : q_ptr(q)
{
}

QAmqpChannelPrivate::~QAmqpChannelPrivate()
{
    if (QAmqpClientPrivate *client = this->client()) {
        auto it = client->methodHandlersByChannel.find(channelNumber);
        if (it != client->methodHandlersByChannel.end())
            it->removeAll(this);
    }
}

QAmqpClientPrivate *QAmqpChannelPrivate::client() const
{
    return connection ? connection->d_func() : nullptr;
}

void QAmqpChannelPrivate::init(int channel, QAmqpClient *connection)
{
    this->connection = connection;
    // Any negative number asks for the next free channel, not only -1.
    if (channel < 0) {
        // The counter is shared by all connections and restarts at 0 whenever one of
        // them drops, while the objects of this connection keep their numbers. A
        // number still held here must not be handed out twice: a second channel.open
        // on an open channel makes the broker close the whole connection.
        const QAmqpClientPrivate *client = this->client();
        auto inUse = [client](quint16 number) {
            return number == 0
                || (client && !client->methodHandlersByChannel.value(number).isEmpty());
        };
        for (int tries = 0; tries < 0x10000; ++tries) {
            if (!inUse(++nextChannelNumber))
                break;
        }
        channelNumber = nextChannelNumber;
        shouldOpen = true;
    } else if (channel > nextChannelNumber) {
        channelNumber = quint16(channel);
        nextChannelNumber = channelNumber;
        shouldOpen = true;
    } else {
        // Somebody else was given this channel first and opens it; every handler of a
        // channel sees its open-ok, so this object becomes open along with it.
        channelNumber = quint16(channel);
        shouldOpen = false;
    }
    ownsChannel = shouldOpen;
}

void QAmqpChannelPrivate::registerHandlers(QAmqpClientPrivate *client)
{
    client->methodHandlersByChannel[channelNumber].append(this);
}

void QAmqpChannelPrivate::attach(const QString &requestedName)
{
    Q_Q(QAmqpChannel);
    QAmqpClientPrivate *client = this->client();
    if (!client)
        return;
    registerHandlers(client);
    QObject::connect(connection.data(), &QAmqpClient::connected, q, &QAmqpChannel::_q_open);
    QObject::connect(connection.data(), &QAmqpClient::disconnected, q, &QAmqpChannel::_q_disconnected);
    open();
    if (!requestedName.isEmpty())
        q->setName(requestedName);
}

void QAmqpChannelPrivate::open()
{
    if (!shouldOpen || channelOpen || opening)
        return;
    if (!connection || !connection->isConnected())
        return; // _q_open() runs again on connected()

    qAmqpDebug("<- channel#open( channel=%d, name=%s )", channelNumber, qPrintable(name));
    // channel.open (20/10): reserved-1, an empty short string
    QAmqpMethodWriter method(QAmqpFrame::Channel, miOpen);
    method.shortString(QString());
    opening = sendMethod(method);
    if (!opening)
        return;
    const bool restoring = restoreOnOpen;
    restoreOnOpen = false;
    afterOpenSent(restoring);
}

bool QAmqpChannelPrivate::canSend() const
{
    return (channelOpen || opening) && !closing && connection && connection->isConnected();
}

bool QAmqpChannelPrivate::sendFrame(const QAmqpFrame &frame)
{
    QAmqpClientPrivate *client = this->client();
    if (!client) {
        qAmqpDebug() << "void QAmqpChannelPrivate::sendFrame(const QAmqpFrame&)"
                     << "invalid client";
        return false;
    }
    if (frame.type() == QAmqpFrame::Method) {
        const auto &method = static_cast<const QAmqpMethodFrame &>(frame);
        const bool channelControl = method.methodClass() == QAmqpFrame::Channel
            && (method.id() == miOpen || method.id() == miClose || method.id() == miCloseOk);
        if (!channelControl && !((channelOpen || opening) && !closing)) {
            qAmqpDebug() << "void QAmqpChannelPrivate::sendFrame(const QAmqpFrame&)"
                         << "channel is not open:" << channelNumber;
            return false;
        }
    }
    if (!connection->isConnected())
        return false;
    client->sendFrame(frame);
    return true;
}

bool QAmqpChannelPrivate::sendMethod(const QAmqpMethodWriter &method)
{
    return sendFrame(method.frame(channelNumber));
}

void QAmqpChannelPrivate::flow(bool active)
{
    // channel.flow (20/20): active
    QAmqpMethodWriter method(QAmqpFrame::Channel, miFlow);
    method.octet(active ? 1 : 0);
    sendMethod(method);
}

void QAmqpChannelPrivate::close(int code, const QString &text, int classId, int methodId)
{
    qAmqpDebug("<- channel#close( channel=%d, name=%s, reply-code=%d, text=%s class-id=%d, method-id:%d, )",
               channelNumber, qPrintable(name), code, qPrintable(text), classId, methodId);

    // channel.close (20/40): reply-code, reply-text, class-id, method-id
    QAmqpMethodWriter method(QAmqpFrame::Channel, miClose);
    method.shortUint(quint16(code ? code : 200))
        .shortString(text.isEmpty() ? QStringLiteral("OK") : text)
        .shortUint(quint16(classId))
        .shortUint(quint16(methodId));
    if (sendMethod(method))
        closing = true;
}

void QAmqpChannelPrivate::notifyClosed()
{
    Q_Q(QAmqpChannel);
    // Closed before anybody hears of it: nothing may be sent on the channel from a slot
    // connected to closed().
    channelOpen = false;
    opening = false;
    closing = false;
    QPointer<QAmqpChannel> guard(q);
    Q_EMIT q->closed();
    if (!guard)
        return;
    q->channelClosed();
}

bool QAmqpChannelPrivate::_q_method(const QAmqpMethodFrame &frame)
{
    if (frame.channel() != channelNumber)
        return true;
    // Between our channel.close and its close-ok everything else is discarded.
    if (closing && !(frame.methodClass() == QAmqpFrame::Channel && (frame.id() == miClose || frame.id() == miCloseOk)))
        return true;

    if (frame.methodClass() == QAmqpFrame::Basic) {
        if (frame.id() == bmQosOk) {
            qosOk(frame);
            return true;
        }
        return false;
    }

    if (frame.methodClass() != QAmqpFrame::Channel)
        return false;

    switch (frame.id()) {
    case miOpenOk:
        openOk(frame);
        break;
    case miFlow:
        flow(frame);
        break;
    case miFlowOk:
        flowOk(frame);
        break;
    case miClose:
        close(frame);
        break;
    case miCloseOk:
        closeOk(frame);
        break;
    default:
        break;
    }
    return true;
}

// channel.open-ok (20/11)
void QAmqpChannelPrivate::openOk(const QAmqpMethodFrame &)
{
    Q_Q(QAmqpChannel);
    qAmqpDebug("-> channel#openOk( channel=%d, name=%s )", channelNumber, qPrintable(name));
    channelOpen = true;
    opening = false;
    closing = false;
    openedTimer.start();
    if (reportReopen) {
        reportReopen = false;
        qCInfo(qamqpChannel, "AMQP channel %d (%s) reopened", channelNumber, qPrintable(name));
    }

    beforeOpened();
    QPointer<QAmqpChannel> guard(q);
    Q_EMIT q->opened();
    if (!guard)
        return;
    q->channelOpened();
    if (guard && channelOpen)
        restoreAfterOpened();
}

// channel.flow (20/20) from the broker: reported only.
void QAmqpChannelPrivate::flow(const QAmqpMethodFrame &)
{
    qAmqpDebug("-> channel#flow( channel=%d, name=%s )", channelNumber, qPrintable(name));
}

// channel.flow-ok (20/21)
void QAmqpChannelPrivate::flowOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpChannel);
    qAmqpDebug("-> channel#flowOk( channel=%d, name=%s )", channelNumber, qPrintable(name));

    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    const bool active = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::Boolean).toBool();
    if (active)
        Q_EMIT q->resumed();
    else
        Q_EMIT q->paused();
}

// channel.close (20/40) from the broker
void QAmqpChannelPrivate::close(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpChannel);
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    const int code = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortUint).toInt();
    const QString text = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    const int classId = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortUint).toInt();
    const int methodId = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortUint).toInt();

    // The channel is gone on the broker from here on, whatever the slots below do.
    channelOpen = false;
    opening = false;
    closing = false;

    QPointer<QAmqpChannel> guard(q);
    if (code != 0) {
        error = QAMQP::Error(code);
        errorString = text;
        Q_EMIT q->error(error);
        if (!guard)
            return;
    }

    qAmqpDebug("-> channel#close( channel=%d, name=%s, reply-code=%d, reply-text=%s, class-id=%d, method-id=%d, )",
               channelNumber, qPrintable(name), code, qPrintable(text), classId, methodId);

    // Every object on a shared channel sees the close; one close-ok is all the broker
    // may get, and one channel.open afterwards.
    if (ownsChannel) {
        // channel.close-ok (20/41)
        sendMethod(QAmqpMethodWriter(QAmqpFrame::Channel, miCloseOk));
    }

    const bool steady = !openedTimer.isValid() || openedTimer.elapsed() >= steadyOpenMsecs;
    if (steady)
        reopenDelay = 0;
    openedTimer.invalidate();
    if (ownsChannel) {
        const bool sameAsLast = code == lastCloseCode && text == lastCloseText;
        if (!sameAsLast || !closeReportTimer.isValid()
            || closeReportTimer.elapsed() >= closeReportIntervalMsecs) {
            if (unreportedCloses > 0)
                qCWarning(qamqpChannel, "AMQP channel %d (%s) closed by the broker: %d %s; reopening (%d more closes since the last report)",
                          channelNumber, qPrintable(name), code, qPrintable(text), unreportedCloses);
            else
                qCWarning(qamqpChannel, "AMQP channel %d (%s) closed by the broker: %d %s; reopening",
                          channelNumber, qPrintable(name), code, qPrintable(text));
            closeReportTimer.start();
            unreportedCloses = 0;
            lastCloseCode = code;
            lastCloseText = text;
            reportReopen = true;
        } else {
            ++unreportedCloses;
        }
    }

    // May emit (a queue's lost consumer), to a receiver that deletes us.
    brokerClosed(classId, methodId);
    if (!guard)
        return;
    notifyClosed();
    if (guard && ownsChannel)
        scheduleReopen();
}

void QAmqpChannelPrivate::scheduleReopen()
{
    Q_Q(QAmqpChannel);
    shouldOpen = true;
    restoreOnOpen = true;
    const int delay = reopenDelay;
    reopenDelay = qBound(firstRetryDelayMsecs, reopenDelay * 2, maxReopenDelayMsecs);
    if (delay == 0) {
        open();
        return;
    }
    // open() checks again: the connection may have been lost and regained meanwhile.
    QTimer::singleShot(delay, q, [this] { open(); });
}

void QAmqpChannelPrivate::brokerClosed(int classId, int methodId)
{
    // basic.qos (60/10) refused: asking again would only be refused again.
    if (classId == QAmqpFrame::Basic && methodId == bmQos) {
        qosWanted = false;
        qosPending = false;
    }
}

void QAmqpChannelPrivate::afterOpenSent(bool restoring)
{
    if (qosPending || (restoring && qosWanted))
        sendQos();
}

void QAmqpChannelPrivate::beforeOpened()
{
}

void QAmqpChannelPrivate::restoreAfterOpened()
{
}

// channel.close-ok (20/41)
void QAmqpChannelPrivate::closeOk(const QAmqpMethodFrame &)
{
    qAmqpDebug("-> channel#closeOk( channel=%d, name=%s )", channelNumber, qPrintable(name));
    notifyClosed();
}

// basic.qos-ok (60/11)
void QAmqpChannelPrivate::qosOk(const QAmqpMethodFrame &)
{
    Q_Q(QAmqpChannel);
    qAmqpDebug("-> basic#qosOk( channel=%d, name=%s )", channelNumber, qPrintable(name));
    prefetchCount = requestedPrefetchCount;
    prefetchSize = requestedPrefetchSize;
    Q_EMIT q->qosDefined();
}

void QAmqpChannelPrivate::resetInternalState()
{
    // After a new connection the users set their channels up again themselves.
    opening = false;
    closing = false;
    restoreOnOpen = false;
    qosWanted = false;
    qosPending = false;
    reopenDelay = 0;
    openedTimer.invalidate();
    if (channelOpen) {
        channelOpen = false;
        // An object sharing another's channel leaves the reopening to that one: two
        // channel.open for one channel make the broker close the connection, again
        // after every reconnection.
        if (ownsChannel)
            shouldOpen = true;
    }
}

void QAmqpChannelPrivate::_q_disconnected()
{
    // Numbers restart with the next connection; existing objects keep theirs.
    nextChannelNumber = 0;
    channelOpen = false;
    opening = false;
    closing = false;
}

QAmqpChannel::QAmqpChannel(QAmqpChannelPrivate *dd, QAmqpClient *client)
    : QObject(client),
      d_ptr(dd)
{
    qRegisterMetaType<QAMQP::Error>("QAMQP::Error");
}

QAmqpChannel::~QAmqpChannel() = default;

void QAmqpChannel::close()
{
    Q_D(QAmqpChannel);
    d->shouldOpen = true;
    if (d->channelOpen)
        d->close(0, QString(), 0, 0);
}

void QAmqpChannel::reopen()
{
    Q_D(QAmqpChannel);
    if (d->channelOpen)
        close();
    d->open();
}

void QAmqpChannel::resume()
{
    Q_D(QAmqpChannel);
    d->flow(true);
}

int QAmqpChannel::channelNumber() const
{
    Q_D(const QAmqpChannel);
    return d->channelNumber;
}

bool QAmqpChannel::isOpen() const
{
    Q_D(const QAmqpChannel);
    return d->channelOpen;
}

QString QAmqpChannel::name() const
{
    Q_D(const QAmqpChannel);
    return d->name;
}

void QAmqpChannel::setName(const QString &name)
{
    Q_D(QAmqpChannel);
    d->name = name;
}

qint32 QAmqpChannel::prefetchSize() const
{
    Q_D(const QAmqpChannel);
    return d->prefetchSize;
}

qint16 QAmqpChannel::prefetchCount() const
{
    Q_D(const QAmqpChannel);
    return d->prefetchCount;
}

QAMQP::Error QAmqpChannel::error() const
{
    Q_D(const QAmqpChannel);
    return d->error;
}

QString QAmqpChannel::errorString() const
{
    Q_D(const QAmqpChannel);
    return d->errorString;
}

void QAmqpChannel::qos(qint16 prefetchCount, qint32 prefetchSize)
{
    Q_D(QAmqpChannel);
    d->requestedPrefetchSize = prefetchSize;
    d->requestedPrefetchCount = prefetchCount;
    d->qosWanted = true;
    // On a channel that is not open (yet) it goes out with the open-ok.
    if (d->canSend())
        d->sendQos();
    else
        d->qosPending = true;
}

void QAmqpChannelPrivate::sendQos()
{
    qosPending = false;
    // basic.qos (60/10): prefetch-size, prefetch-count, global
    QAmqpMethodWriter method(QAmqpFrame::Basic, bmQos);
    method.longUint(quint32(requestedPrefetchSize)).shortUint(quint16(requestedPrefetchCount)).octet(0);

    qAmqpDebug("<- basic#qos( channel=%d, name=%s, prefetch-size=%d, prefetch-count=%d, global=%d )",
               channelNumber, qPrintable(name), requestedPrefetchSize, requestedPrefetchCount, 0);
    sendMethod(method);
}

void QAmqpChannel::reset()
{
    Q_D(QAmqpChannel);
    d->resetInternalState();
}

void QAmqpChannel::_q_open()
{
    Q_D(QAmqpChannel);
    d->open();
}

void QAmqpChannel::_q_disconnected()
{
    Q_D(QAmqpChannel);
    d->_q_disconnected();
}
