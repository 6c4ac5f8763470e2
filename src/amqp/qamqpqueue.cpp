/*
 * Runs one AMQP queue over its channel. Outgoing queue and basic methods are built with
 * QAmqpMethodWriter, and incoming method, header and body frames arrive through the handler calls
 * the connection dispatches by channel number. A small state machine in assembly turns deliveries
 * into messages: deliver or get-ok starts a message, the content header fixes its size and
 * properties, body frames fill it, and completeMessage enqueues it. Frames out of that order close
 * the connection. Answered tags are tracked in answeredThrough and answeredAhead, acks made within
 * a read pass are merged into one multiple ack, and consumer and declare state is reset or
 * restored on each reopening, counted by openCount.
 */
#include "qamqpqueue.h"
#include "qamqpqueue_p.h"

#include <QDataStream>
#include <QPointer>
#include <QtEndian>

#include "qamqpclient.h"
#include "qamqpclient_p.h"
#include "qamqpexchange.h"
#include "qamqpmessage_p.h"
#include "qamqpmethodwriter_p.h"
#include "qamqpwire_p.h"

QAmqpQueuePrivate::QAmqpQueuePrivate(QAmqpQueue *q)
    : QAmqpChannelPrivate(q)
{
}

QAmqpQueuePrivate::~QAmqpQueuePrivate()
{
    // client() may already be gone during teardown. Only with a live client are there
    // registrations to undo and a batch to send.
    if (QAmqpClientPrivate *client = this->client()) {
        // What was handled is acknowledged even when the queue goes mid-pass.
        flushAcks();
        // Taken off the list of queues with a waiting batch, so no later flush goes through a
        // deleted queue.
        client->batchedAckQueues.removeAll(this);
        // find is used rather than operator[] so teardown does not create an empty list entry for
        // the channel.
        auto contentHandlers = client->contentHandlerByChannel.find(channelNumber);
        if (contentHandlers != client->contentHandlerByChannel.end())
            contentHandlers->removeAll(this);
        auto bodyHandlers = client->bodyHandlersByChannel.find(channelNumber);
        if (bodyHandlers != client->bodyHandlersByChannel.end())
            bodyHandlers->removeAll(this);
    }
}

void QAmqpQueuePrivate::registerHandlers(QAmqpClientPrivate *client)
{
    QAmqpChannelPrivate::registerHandlers(client);
    // Adds header and body handling to the base class's method handling. The destructor removes
    // exactly these two entries.
    client->contentHandlerByChannel[channelNumber].append(this);
    client->bodyHandlersByChannel[channelNumber].append(this);
}

bool QAmqpQueuePrivate::_q_method(const QAmqpMethodFrame &frame)
{
    // After our channel.close the broker may still be sending deliveries; they are
    // discarded (by the channel), their content with them.
    if (closing && frame.channel() == channelNumber && assembly != Assembly::Failed)
        resetAssembly();
    // While a content is outstanding, this channel's methods are screened before any handler sees
    // them. In the Failed state they are all swallowed, because the connection is already closing.
    if (frame.channel() == channelNumber && assembly != Assembly::Idle) {
        if (assembly == Assembly::Failed)
            return true;
        // Only a channel close may cut a content short.
        const bool channelClose = frame.methodClass() == QAmqpFrame::Channel
            && (frame.id() == miClose || frame.id() == miCloseOk);
        if (!channelClose) {
            contentError("method frame inside a content");
            return true;
        }
        // A close or close-ok ends the content. The partial message is dropped and the frame goes
        // on to the channel's own handling.
        resetAssembly();
    }

    // The base channel gets the first chance; only the frames it declines are treated here as
    // queue or basic methods.
    if (QAmqpChannelPrivate::_q_method(frame))
        return true;

    if (frame.methodClass() == QAmqpFrame::Queue) {
        switch (frame.id()) {
        case miDeclareOk: declareOk(frame); break;
        case miBindOk: bindOk(frame); break;
        case miPurgeOk: purgeOk(frame); break;
        case miDeleteOk: deleteOk(frame); break;
        case miUnbindOk: unbindOk(frame); break;
        default: break;
        }
        // Returns true for unlisted ids as well, so an unknown queue method is taken and ignored
        // rather than passed to another handler.
        return true;
    }

    if (frame.methodClass() == QAmqpFrame::Basic) {
        switch (frame.id()) {
        case bmConsumeOk: consumeOk(frame); break;
        case bmCancel: brokerCancel(frame); break;
        case bmCancelOk: cancelOk(frame); break;
        case bmDeliver: deliver(frame); break;
        case bmGetOk: getOk(frame); break;
        case bmGetEmpty: {
            Q_Q(QAmqpQueue);
            Q_EMIT q->empty();
            break;
        }
        default: break;
        }
        return true;
    }

    // False lets the caller offer the frame to other handlers.
    return false;
}

// Clears all per-channel progress. A later declare or consume starts from nothing, and any
// half-built message, batch and answer record is dropped.
void QAmqpQueuePrivate::resetInternalState()
{
    QAmqpChannelPrivate::resetInternalState();
    declarePending = false;
    declareDone = false;
    consumerActive = false;
    consumeRequested = false;
    restoreConsumer = false;
    consumeRestoring = false;
    resetAssembly();
    resetAnswers();
}

void QAmqpQueuePrivate::brokerClosed(int classId, int methodId)
{
    Q_Q(QAmqpQueue);
    // Runs after the base class. The partial content is dropped, since the broker will not finish
    // a delivery on a closed channel.
    QAmqpChannelPrivate::brokerClosed(classId, methodId);
    resetAssembly();

    // The broker cancels every consumer of a closed channel. One that was running is set
    // up again on the new channel, unless it is what the broker refused, or the queue
    // itself was (a missing queue would refuse it again, reopen after reopen).
    const bool hadConsumer = consumerActive || consumeRestoring;
    // Example: a close blaming basic.consume (60/20) leaves restoreConsumer false, so the consumer
    // is reported lost. A close blaming an exchange method (class 40) keeps the consumer for
    // restoring.
    const bool consumeRefused = classId == QAmqpFrame::Basic && methodId == bmConsume;
    const bool queueRefused = classId == QAmqpFrame::Queue;
    consumerActive = false;
    consumeRequested = false;
    consumeRestoring = false;
    restoreConsumer = hadConsumer && !consumeRefused && !queueRefused;
    // Only a refused queue.declare undoes declareDone; a refused bind or purge leaves the queue
    // counted as declared.
    if (classId == QAmqpFrame::Queue && methodId == miDeclare)
        declareDone = false;

    // cancelled is emitted here only for a consumer that will not be set up again; one marked for
    // restore stays silent.
    if (hadConsumer && !restoreConsumer) {
        qCWarning(qamqpChannel, "AMQP queue %s: consumer %s lost with its channel", qPrintable(name),
                  qPrintable(consumerTag));
        Q_EMIT q->cancelled(consumerTag);
    }
}

void QAmqpQueuePrivate::beforeOpened()
{
    // Incremented before the base class runs, so messages delivered on the new channel already
    // carry the new value.
    ++openCount;
    // Tags start anew on the new channel; the broker has put back what was not acked.
    resetAnswers();
    QAmqpChannelPrivate::beforeOpened();
}

void QAmqpQueuePrivate::restoreAfterOpened()
{
    // Acts at most once per reopening: the flag is cleared before sending, so a failed send is not
    // retried here.
    if (!restoreConsumer)
        return;
    restoreConsumer = false;
    // sendConsume reuses the saved options and the kept consumerTag, so the broker is asked for
    // the same tag again. consumeRestoring marks a consume in flight for a consumer that ran
    // before.
    consumeRestoring = sendConsume(consumeOptions);
}

void QAmqpQueuePrivate::resetAssembly()
{
    // Back to the state where only a deliver or get-ok may start a content; the message built so
    // far is dropped too.
    assembly = Assembly::Idle;
    discarding = false;
    bodyRemaining = 0;
    currentMessage = QAmqpMessage();
}

void QAmqpQueuePrivate::contentError(const char *what)
{
    resetAssembly();
    // resetAssembly sets Idle, so Failed must be set after it. Failed makes every later content
    // frame of this channel be ignored until the state is reset.
    assembly = Assembly::Failed;
    qCWarning(qamqpChannel, "AMQP channel %d (%s): %s; closing the connection", channelNumber, qPrintable(name), what);
    QAmqpClientPrivate *client = this->client();
    // If the connection is already closing, the error is only logged and no second close is
    // started.
    if (!client || client->closing)
        return;
    // As for a fault of the frames themselves: the connection closes (and is made again).
    client->lossReason = QStringLiteral("connection closed after a protocol error of the broker (%1 \"%2\")")
                             .arg(int(QAMQP::UnexpectedFrameError))
                             .arg(QLatin1String(what));
    client->startClose(QAMQP::UnexpectedFrameError, QStringLiteral("UNEXPECTED_FRAME - ") + QLatin1String(what));
}

void QAmqpQueuePrivate::refuseOversized(quint64 bodySize)
{
    Q_Q(QAmqpQueue);
    const qlonglong deliveryTag = currentMessage.deliveryTag();
    // At most one warning per 60000 ms; oversized messages in between are counted and reported
    // with the next warning. Example: three arrive within the minute, then one after it, and that
    // warning says 3 more.
    if (!oversizeReportTimer.isValid() || oversizeReportTimer.elapsed() >= 60000) {
        const char *done = currentNoAck ? "dropped" : "rejected";
        if (unreportedOversized > 0)
            qCWarning(qamqpChannel, "AMQP queue %s: a message of %llu bytes is above the limit of %lld bytes; %s (%d more since the last report)",
                      qPrintable(name), bodySize, maxBodySize, done, unreportedOversized);
        else
            qCWarning(qamqpChannel, "AMQP queue %s: a message of %llu bytes is above the limit of %lld bytes; %s",
                      qPrintable(name), bodySize, maxBodySize, done);
        oversizeReportTimer.start();
        unreportedOversized = 0;
    } else {
        ++unreportedOversized;
    }
    // The message is dropped, but discarding keeps the assembly running, so the body frames are
    // still accepted and counted off without being stored.
    currentMessage = QAmqpMessage();
    discarding = true;
    // With no-ack there is nothing to answer. Otherwise the message is rejected without requeue,
    // so the broker does not offer it again.
    if (!currentNoAck)
        q->reject(deliveryTag, false);
}

void QAmqpQueuePrivate::declare()
{
    // queue.declare (50/10): reserved-1, queue, flags, arguments
    QAmqpMethodWriter method(QAmqpFrame::Queue, miDeclare);
    // options is cast to one octet, so only its low eight bits reach the broker as flag bits.
    method.shortUint(0).shortString(name).octet(quint8(options)).table(declareArguments);

    qAmqpDebug("<- queue#declare( queue=%s, passive=%d, durable=%d, exclusive=%d, auto-delete=%d, no-wait=%d )",
               qPrintable(name), options & QAmqpQueue::Passive, options & QAmqpQueue::Durable,
               options & QAmqpQueue::Exclusive, options & QAmqpQueue::AutoDelete,
               options & QAmqpQueue::NoWait);
    sendMethod(method);
    // Cleared after sending, so a later channelOpened does not declare again.
    declarePending = false;
}

void QAmqpQueuePrivate::sendBind(const QString &exchangeName, const QString &key)
{
    // queue.bind (50/20): reserved-1, queue, exchange, routing-key, no-wait, arguments
    QAmqpMethodWriter method(QAmqpFrame::Queue, miBind);
    // no-wait is always 0, so every bind gets a bind-ok from the broker and the bound signal
    // follows.
    method.shortUint(0).shortString(name).shortString(exchangeName).shortString(key).octet(0).table(QAmqpTable());
    qAmqpDebug("<- queue#bind( queue=%s, exchange=%s, routing-key=%s, no-wait=%d )",
               qPrintable(name), qPrintable(exchangeName), qPrintable(key), 0);
    sendMethod(method);
}

// queue.declare-ok (50/11)
void QAmqpQueuePrivate::declareOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpQueue);
    // Set before the arguments are read, so a declare-ok whose arguments are cut short still marks
    // the queue declared.
    declareDone = true;

    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    // The broker's name replaces ours through setName. For a server-named queue declared with an
    // empty name, this is where the real name arrives.
    q->setName(QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString());
    stream >> messageCount >> consumerCount;

    qAmqpDebug("-> queue#declareOk( queue-name=%s, message-count=%d, consumer-count=%d )",
               qPrintable(name), messageCount, consumerCount);
    Q_EMIT q->declared();
}

// queue.purge-ok (50/31)
void QAmqpQueuePrivate::purgeOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpQueue);
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    // The purge reply gives how many messages were removed, and that count overwrites
    // messageCount.
    stream >> messageCount;

    qAmqpDebug("-> queue#purgeOk( queue-name=%s, message-count=%d )", qPrintable(name), messageCount);
    Q_EMIT q->purged(messageCount);
}

// queue.delete-ok (50/41)
void QAmqpQueuePrivate::deleteOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpQueue);
    // A deleted queue is no longer declared, so remove() refuses until a new declare-ok arrives.
    declareDone = false;

    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    stream >> messageCount;

    qAmqpDebug("-> queue#deleteOk( queue-name=%s, message-count=%d )", qPrintable(name), messageCount);
    Q_EMIT q->removed();
}

// queue.bind-ok (50/21)
void QAmqpQueuePrivate::bindOk(const QAmqpMethodFrame &)
{
    Q_Q(QAmqpQueue);
    qAmqpDebug("-> queue[ %s ]#bindOk()", qPrintable(name));
    Q_EMIT q->bound();
}

// queue.unbind-ok (50/51)
void QAmqpQueuePrivate::unbindOk(const QAmqpMethodFrame &)
{
    Q_Q(QAmqpQueue);
    qAmqpDebug("-> queue[ %s ]#unbindOk()", qPrintable(name));
    Q_EMIT q->unbound();
}

// basic.consume-ok (60/21)
void QAmqpQueuePrivate::consumeOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpQueue);
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    // The broker's tag is kept whatever tag was asked for; cancel, cancel-ok and deliver all
    // compare against it.
    consumerTag = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    consumerActive = true;
    // The request and any restore are settled by this reply.
    consumeRequested = false;
    consumeRestoring = false;

    qAmqpDebug("-> queue[ %s ]#consumeOk( consumer-tag=%s )", qPrintable(name), qPrintable(consumerTag));
    Q_EMIT q->consuming(consumerTag);
}

// basic.cancel-ok (60/31)
void QAmqpQueuePrivate::cancelOk(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpQueue);
    qAmqpDebug() << "void QAmqpQueuePrivate::cancelOk(const QAmqpMethodFrame&)";

    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    const QString tag = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    // A cancel-ok for another tag, such as an earlier consumer's, is ignored and leaves the
    // current consumer running.
    if (tag != consumerTag) {
        qAmqpDebug() << "void QAmqpQueuePrivate::cancelOk(const QAmqpMethodFrame&)"
                     << "invalid consumer tag: " << tag;
        return;
    }

    qAmqpDebug("-> queue[ %s ]#cancelOk( consumer-tag=%s )", qPrintable(name), qPrintable(consumerTag));
    consumerTag.clear();
    consumerActive = false;
    consumeRequested = false;
    Q_EMIT q->cancelled(tag);
}

// basic.cancel (60/30) from the broker: the queue was deleted, for example.
void QAmqpQueuePrivate::brokerCancel(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpQueue);
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    const QString tag = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    const bool noWait = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::Boolean).toBool();
    qAmqpDebug("-> basic#cancel( consumer-tag=%s, no-wait=%d )", qPrintable(tag), noWait);

    // Whether to answer depends only on no-wait, not on whether the tag is ours.
    if (!noWait) {
        // basic.cancel-ok (60/31): consumer-tag
        QAmqpMethodWriter method(QAmqpFrame::Basic, bmCancelOk);
        method.shortString(tag);
        sendMethod(method);
    }

    // A tag that is not the current consumer, or a consumer neither running nor requested, changes
    // nothing and emits nothing.
    if (tag != consumerTag || !(consumerActive || consumeRequested))
        return;
    qCWarning(qamqpChannel, "AMQP queue %s: consumer %s cancelled by the broker", qPrintable(name), qPrintable(tag));
    consumerTag.clear();
    consumerActive = false;
    consumeRequested = false;
    consumeRestoring = false;
    Q_EMIT q->cancelled(tag);
}

void QAmqpQueuePrivate::startMessage(QDataStream &stream)
{
    // The stream must be positioned at the delivery tag. For deliver the caller has already read
    // the consumer tag; get-ok starts with the tag.
    const qlonglong deliveryTag = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::LongLongUint).toLongLong();
    const bool redelivered = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::Boolean).toBool();
    const QString exchangeName = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    const QString routingKey = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    startMessage(deliveryTag, redelivered, exchangeName, routingKey);
}

void QAmqpQueuePrivate::startMessage(qlonglong deliveryTag, bool redelivered,
                                     const QString &exchangeName, const QString &routingKey)
{
    QAmqpMessage message;
    message.d->deliveryTag = deliveryTag;
    message.d->redelivered = redelivered;
    message.d->exchangeName = exchangeName;
    message.d->routingKey = routingKey;
    // A short string read from a frame is set even when empty (the default exchange).
    if (message.d->exchangeName.isNull())
        message.d->exchangeName = QLatin1String("");
    if (message.d->routingKey.isNull())
        message.d->routingKey = QLatin1String("");
    // Stamped with the current opening, so ack and reject can tell it from a message of an earlier
    // channel.
    message.d->channelOpening = openCount;
    currentMessage = message;
    // From here the next content frame of the channel must be a header.
    assembly = Assembly::AwaitingHeader;
    discarding = false;
    bodyRemaining = 0;
}

namespace {

// The arguments of a well-formed basic.deliver, read straight from its bytes (one per
// message consumed, so no stream is built for them). False when a length runs past the
// end: the caller then reads them the general way, which handles every malformation.
struct DeliverArguments
{
    QString consumerTag;
    qlonglong deliveryTag = 0;
    bool redelivered = false;
    QString exchangeName;
    QString routingKey;
};

bool readShortString(const char *&at, const char *end, QString *text)
{
    // When the length runs past end, at has already moved past the length octet. The callers then
    // drop this pointer and fall back to the stream. Example: bytes 03 'a' 'b' with end after 'b'
    // fail, because 2 < 3.
    if (at >= end)
        return false;
    const int length = quint8(*at++);
    if (end - at < length)
        return false;
    *text = QAmqpWire::shortStringText(at, length);
    at += length;
    return true;
}

bool readDeliverArguments(const QByteArray &data, DeliverArguments *arguments)
{
    const char *at = data.constData();
    const char *const end = at + data.size();
    // Nine bytes are needed after the consumer tag: the 8-byte delivery tag and the redelivered
    // octet.
    if (!readShortString(at, end, &arguments->consumerTag) || end - at < 9)
        return false;
    arguments->deliveryTag = qlonglong(qFromBigEndian<quint64>(at));
    at += 8;
    // Any non-zero octet reads as redelivered.
    arguments->redelivered = *at++ != 0;
    // Bytes left after the routing key are not checked.
    return readShortString(at, end, &arguments->exchangeName)
        && readShortString(at, end, &arguments->routingKey);
}

} // namespace

// basic.deliver (60/60)
void QAmqpQueuePrivate::deliver(const QAmqpMethodFrame &frame)
{
    qAmqpDebug() << "void QAmqpQueuePrivate::deliver(const QAmqpMethodFrame&)";

    // On a foreign tag the lambda sets the assembly itself. The content still follows and must be
    // counted off, so the state is AwaitingHeader with discarding set; Idle would make the coming
    // header a protocol error.
    auto ours = [this](const QString &tag) {
        if (tag == consumerTag)
            return true;
        qAmqpDebug() << "void QAmqpQueuePrivate::deliver(const QAmqpMethodFrame&)"
                     << "invalid consumer tag: " << tag;
        // Its content still follows and is taken, but not delivered.
        currentMessage = QAmqpMessage();
        assembly = Assembly::AwaitingHeader;
        discarding = true;
        bodyRemaining = 0;
        return false;
    };

    const QByteArray data = frame.arguments();
    DeliverArguments arguments;
    // The fast reader and the stream fallback end in the same startMessage call; the fallback also
    // handles what the fast reader refuses.
    if (readDeliverArguments(data, &arguments)) {
        if (!ours(arguments.consumerTag))
            return;
        startMessage(arguments.deliveryTag, arguments.redelivered, arguments.exchangeName,
                     arguments.routingKey);
    } else {
        // A QDataStream built on a const QByteArray only reads from it.
        QDataStream stream(data);
        if (!ours(QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString()))
            return;
        startMessage(stream);
    }
    // Set only for a delivery that is kept. It later decides whether an oversized message is
    // rejected or only dropped.
    currentNoAck = consumeOptions & QAmqpQueue::coNoAck;
}

// basic.get-ok (60/71); the message count that follows is not needed.
void QAmqpQueuePrivate::getOk(const QAmqpMethodFrame &frame)
{
    qAmqpDebug("-> queue[ %s ]#getOk()", qPrintable(name));
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    startMessage(stream);
    // get keeps its own no-ack choice, saved when the request was sent, because a get and the
    // consumer can differ.
    currentNoAck = getNoAck;
}

// content header (frame type 2)
void QAmqpQueuePrivate::_q_content(const QAmqpContentFrame &frame)
{
    // Frames for another channel are ignored. While closing, content is ignored too rather than
    // treated as a protocol error.
    if (frame.channel() != channelNumber || closing)
        return;

    switch (assembly) {
    case Assembly::Failed:
        return;
    case Assembly::Idle:
        contentError("content header without a delivery");
        return;
    case Assembly::AwaitingBody:
        contentError("content header inside a content");
        return;
    case Assembly::AwaitingHeader:
        break;
    }
    if (frame.methodClass() != QAmqpFrame::Basic) {
        contentError("content header of a class other than basic");
        return;
    }

    // The size is the peer's word only: checked, never used to reserve memory.
    const quint64 bodySize = quint64(frame.bodySize());
    // Example: a header announcing 0 bytes goes straight to Idle and the message is completed
    // below. One announcing 5000 waits in AwaitingBody until bodyRemaining reaches 0.
    bodyRemaining = bodySize;
    assembly = bodySize > 0 ? Assembly::AwaitingBody : Assembly::Idle;
    // A discarded delivery still moves through the states so its body frames are accepted; with no
    // body, it is finished right here.
    if (discarding) {
        qAmqpDebug() << "received content-header without delivered message";
        if (assembly == Assembly::Idle)
            resetAssembly();
        return;
    }
    // An oversized message stays in AwaitingBody, and refuseOversized sets discarding, so its body
    // is counted off and never stored.
    if (bodySize > quint64(maxBodySize)) {
        refuseOversized(bodySize);
        return;
    }

    // QSharedDataPointer::data() detaches first if another copy shares the block, so these writes
    // reach only the current message.
    QAmqpMessagePrivate *message = currentMessage.d.data();
    // The frame's own table is shared as it is when every value in it was read whole,
    // which is the rule; otherwise the valid ones are taken one by one.
    const QAmqpMessage::PropertyHash properties = frame.properties();
    bool allValid = true;
    // Stops at the first invalid value, leaving allValid false.
    for (auto it = properties.cbegin(); it != properties.cend() && allValid; ++it)
        allValid = it.value().isValid();
    if (allValid) {
        message->properties = properties;
        const auto headers = properties.constFind(QAmqpMessage::Headers);
        if (headers != properties.cend())
            message->headers = headers.value().toHash();
        if (bodySize == 0)
            completeMessage();
        return;
    }
    // Walks each property flag from ContentType down to ClusterId by halving (0x8000, 0x4000, ...
    // 0x0004, fourteen steps) and skips values that did not decode.
    for (int bit = 0x8000; bit >= 0x0004; bit >>= 1) {
        const auto property = QAmqpMessage::Property(bit);
        const QVariant value = frame.property(property);
        if (!value.isValid())
            continue;
        message->properties.insert(property, value);
        if (property == QAmqpMessage::Headers)
            message->headers = value.toHash();
    }

    // A header announcing an empty body completes the message here, since no body frame will come.
    if (bodySize == 0)
        completeMessage();
}

// content body (frame type 3)
void QAmqpQueuePrivate::_q_body(const QAmqpContentBodyFrame &frame)
{
    if (frame.channel() != channelNumber || closing)
        return;

    switch (assembly) {
    case Assembly::Failed:
        return;
    case Assembly::Idle:
    case Assembly::AwaitingHeader:
        contentError("content body before its header");
        return;
    case Assembly::AwaitingBody:
        break;
    }

    const QByteArray body = frame.body();
    // Checked before subtracting so bodyRemaining never wraps. Example: with 100 remaining, a
    // 120-byte frame is a protocol error and a 60-byte one leaves 40.
    if (quint64(body.size()) > bodyRemaining) {
        contentError("content body longer than its header announced");
        return;
    }
    bodyRemaining -= quint64(body.size());
    // Discarded bodies are counted but not kept; the last one returns the assembly to Idle.
    if (discarding) {
        qAmqpDebug() << "received content-body without delivered message";
        if (bodyRemaining == 0)
            resetAssembly();
        return;
    }

    // Body frames are appended in the order they arrive.
    currentMessage.d->payload.append(body);
    if (bodyRemaining == 0)
        completeMessage();
}

void QAmqpQueuePrivate::completeMessage()
{
    Q_Q(QAmqpQueue);
    // The message is enqueued before the reset so the complete message is handed on. The signal
    // comes last, so a slot finds the message queued and the channel ready for the next delivery.
    q->enqueue(currentMessage);
    // The completed message stops being current; the channel expects no content now.
    resetAssembly();
    Q_EMIT q->messageReceived();
}

QAmqpQueue::QAmqpQueue(int channelNumber, QAmqpClient *parent)
    : QAmqpChannel(new QAmqpQueuePrivate(this), parent)
{
    // Registered so messages and tables can travel in QVariants and queued signals.
    qRegisterMetaType<QAmqpTable>("QAmqpTable");
    qRegisterMetaType<QAmqpMessage>("QAmqpMessage");
    Q_D(QAmqpQueue);
    d->init(channelNumber, parent);
}

QAmqpQueue::~QAmqpQueue() = default;

void QAmqpQueue::channelOpened()
{
    Q_D(QAmqpQueue);
    // Requests made while the channel was down are sent now. The declare goes first, so the binds
    // name a queue the broker has just been asked for.
    if (d->declarePending)
        d->declare();

    const QList<QPair<QString, QString>> bindings = d->pendingBindings;
    // Each pending bind is sent once; the list is emptied so a later reopening does not repeat it.
    d->pendingBindings.clear();
    for (const auto &binding : bindings)
        d->sendBind(binding.first, binding.second);
}

void QAmqpQueue::channelClosed()
{
}

int QAmqpQueue::options() const
{
    Q_D(const QAmqpQueue);
    return d->options;
}

int QAmqpQueue::messageCount() const
{
    Q_D(const QAmqpQueue);
    return d->messageCount;
}

int QAmqpQueue::consumerCount() const
{
    Q_D(const QAmqpQueue);
    return d->consumerCount;
}

QString QAmqpQueue::consumerTag() const
{
    Q_D(const QAmqpQueue);
    return d->consumerTag;
}

void QAmqpQueue::setConsumerTag(const QString &consumerTag)
{
    Q_D(QAmqpQueue);
    d->consumerTag = consumerTag;
}

bool QAmqpQueue::isConsuming() const
{
    Q_D(const QAmqpQueue);
    // True only after consume-ok; a consume sent but not yet confirmed reads as not consuming.
    return d->consumerActive;
}

bool QAmqpQueue::isDeclared() const
{
    Q_D(const QAmqpQueue);
    // Set by declare-ok, and cleared by delete-ok, by a refused declare and by reset.
    return d->declareDone;
}

void QAmqpQueue::declare(int options, const QAmqpTable &arguments)
{
    Q_D(QAmqpQueue);
    // Options and arguments are kept even when sending is deferred, so the declare sent on opening
    // uses the latest call's values.
    d->options = options;
    d->declareArguments = arguments;
    if (d->channelOpen)
        d->declare();
    else
        d->declarePending = true;
}

void QAmqpQueue::bind(const QString &exchangeName, const QString &key)
{
    Q_D(QAmqpQueue);
    // While the channel is closed, binds are queued in call order and sent from channelOpened.
    if (!d->channelOpen) {
        d->pendingBindings.append(qMakePair(exchangeName, key));
        return;
    }
    d->sendBind(exchangeName, key);
}

void QAmqpQueue::bind(QAmqpExchange *exchange, const QString &key)
{
    if (!exchange) {
        qAmqpDebug() << "void QAmqpQueue::bind(QAmqpExchange*, const QString&)"
                     << "invalid exchange provided";
        return;
    }
    bind(exchange->name(), key);
}

void QAmqpQueue::unbind(const QString &exchangeName, const QString &key)
{
    Q_D(QAmqpQueue);
    // Unlike bind, unbind is not queued; a call made while the channel is closed is dropped.
    if (!d->channelOpen) {
        qAmqpDebug() << "void QAmqpQueue::unbind(const QString&, const QString&)"
                     << "queue is not open";
        return;
    }

    // queue.unbind (50/50): reserved-1, queue, exchange, routing-key, arguments
    QAmqpMethodWriter method(QAmqpFrame::Queue, QAmqpQueuePrivate::miUnbind);
    method.shortUint(0).shortString(d->name).shortString(exchangeName).shortString(key).table(QAmqpTable());
    qAmqpDebug("<- queue#unbind( queue=%s, exchange=%s, routing-key=%s )",
               qPrintable(d->name), qPrintable(exchangeName), qPrintable(key));
    d->sendMethod(method);
}

void QAmqpQueue::unbind(QAmqpExchange *exchange, const QString &key)
{
    if (!exchange) {
        qAmqpDebug() << "void QAmqpQueue::unbind(QAmqpExchange*, const QString&)"
                     << "invalid exchange provided";
        return;
    }
    unbind(exchange->name(), key);
}

void QAmqpQueue::purge()
{
    Q_D(QAmqpQueue);
    // Does nothing while the channel is closed, and writes no trace line.
    if (!d->channelOpen)
        return;

    // queue.purge (50/30): reserved-1, queue, no-wait
    QAmqpMethodWriter method(QAmqpFrame::Queue, QAmqpQueuePrivate::miPurge);
    method.shortUint(0).shortString(d->name).octet(0);
    qAmqpDebug("<- queue#purge( queue=%s, no-wait=%d )", qPrintable(d->name), 0);
    d->sendMethod(method);
}

void QAmqpQueue::remove(int options)
{
    Q_D(QAmqpQueue);
    // Needs a declare-ok since the last reset or delete, even if the queue exists on the broker.
    // options goes out as one flag octet.
    if (!d->declareDone) {
        qAmqpDebug() << "void QAmqpQueue::remove(int)"
                     << "trying to remove undeclared queue, aborting...";
        return;
    }

    // queue.delete (50/40): reserved-1, queue, flags
    QAmqpMethodWriter method(QAmqpFrame::Queue, QAmqpQueuePrivate::miDelete);
    method.shortUint(0).shortString(d->name).octet(quint8(options));
    qAmqpDebug("<- queue#delete( queue=%s, if-unused=%d, if-empty=%d )",
               qPrintable(d->name), options & roIfUnused, options & roIfEmpty);
    d->sendMethod(method);
}

bool QAmqpQueue::consume(int options)
{
    Q_D(QAmqpQueue);
    if (!d->channelOpen) {
        qAmqpDebug() << "bool QAmqpQueue::consume(int)"
                     << "queue is not open";
        return false;
    }
    // A second consume is refused whether one is pending or running.
    if (d->consumeRequested) {
        qAmqpDebug() << "bool QAmqpQueue::consume(int)"
                     << "already attempting to consume";
        return false;
    }
    if (d->consumerActive) {
        qAmqpDebug() << "bool QAmqpQueue::consume(int)"
                     << "already consuming with tag: " << d->consumerTag;
        return false;
    }

    // Saved before sending, so a restore after reopening repeats the same flags.
    d->consumeOptions = options;
    if (!d->sendConsume(options))
        return false;
    d->consumeRequested = true;
    return true;
}

bool QAmqpQueuePrivate::sendConsume(int options)
{
    // basic.consume (60/20): reserved-1, queue, consumer-tag, flags, arguments
    QAmqpMethodWriter method(QAmqpFrame::Basic, bmConsume);
    // Sends consumerTag as it stands; when it is empty, the broker chooses a tag and consume-ok
    // returns it.
    method.shortUint(0).shortString(name).shortString(consumerTag).octet(quint8(options)).table(QAmqpTable());

    qAmqpDebug("<- basic#consume( queue=%s, consumer-tag=%s, no-local=%d, no-ack=%d, exclusive=%d, no-wait=%d )",
               qPrintable(name), qPrintable(consumerTag), options & QAmqpQueue::coNoLocal,
               options & QAmqpQueue::coNoAck, options & QAmqpQueue::coExclusive,
               options & QAmqpQueue::coNoWait);
    // The consume counts as requested only once the method was handed to the channel.
    if (!sendMethod(method))
        return false;
    consumeRequested = true;
    return true;
}

void QAmqpQueue::get(bool noAck)
{
    Q_D(QAmqpQueue);
    if (!d->channelOpen) {
        qAmqpDebug() << "void QAmqpQueue::get(bool)"
                     << "channel is not open";
        return;
    }

    // basic.get (60/70): reserved-1, queue, no-ack
    QAmqpMethodWriter method(QAmqpFrame::Basic, QAmqpChannelPrivate::bmGet);
    method.shortUint(0).shortString(d->name).octet(noAck ? 1 : 0);
    qAmqpDebug("<- basic#get( queue=%s, no-ack=%d )", qPrintable(d->name), noAck);
    // Saved before sending; getOk copies it into currentNoAck for the message that follows.
    d->getNoAck = noAck;
    d->sendMethod(method);
}

bool QAmqpQueue::cancel(bool noWait)
{
    Q_D(QAmqpQueue);
    // Only a running consumer with a known tag can be cancelled. The consumer state itself changes
    // only when cancel-ok comes back.
    if (!d->consumerActive) {
        qAmqpDebug() << "bool QAmqpQueue::cancel(bool)"
                     << "not consuming!";
        return false;
    }
    if (d->consumerTag.isEmpty()) {
        qAmqpDebug() << "bool QAmqpQueue::cancel(bool)"
                     << "consuming with an empty consumer tag, failing...";
        return false;
    }

    // basic.cancel (60/30): consumer-tag, no-wait
    QAmqpMethodWriter method(QAmqpFrame::Basic, QAmqpChannelPrivate::bmCancel);
    method.shortString(d->consumerTag).octet(noWait ? 1 : 0);
    qAmqpDebug("<- basic#cancel( consumer-tag=%s, no-wait=%d )", qPrintable(d->consumerTag), noWait);
    d->sendMethod(method);
    return true;
}

void QAmqpQueue::ack(const QAmqpMessage &message)
{
    Q_D(QAmqpQueue);
    // Delivered on a channel since closed: the broker has put it back already, and its
    // tag may name another message on the channel now.
    if (message.d->channelOpening != 0 && message.d->channelOpening != d->openCount) {
        qAmqpDebug() << "void QAmqpQueue::ack(const QAmqpMessage&)"
                     << "message of an earlier channel";
        return;
    }
    if (!d->channelOpen) {
        qAmqpDebug() << "void QAmqpQueue::ack(qlonglong, bool)"
                     << "channel is not open";
        return;
    }
    // Goes through the batching path, unlike ack by tag.
    d->ackHandled(message.deliveryTag());
}

void QAmqpQueue::ack(qlonglong deliveryTag, bool multiple)
{
    Q_D(QAmqpQueue);
    if (!d->channelOpen) {
        qAmqpDebug() << "void QAmqpQueue::ack(qlonglong, bool)"
                     << "channel is not open";
        return;
    }
    qAmqpDebug("<- basic#ack( delivery-tag=%llu, multiple=%d )", qulonglong(deliveryTag), multiple);
    // Asked for by tag: this very frame, after any batch so the broker sees them in order.
    d->flushAcks();
    d->noteAnswered(deliveryTag, multiple);
    // basic.ack (60/80): delivery-tag, multiple
    d->sendDeliveryAnswer(QAmqpChannelPrivate::bmAck, deliveryTag, multiple);
}

void QAmqpQueue::reject(const QAmqpMessage &message, bool requeue)
{
    Q_D(QAmqpQueue);
    // A message with channelOpening 0 was never stamped by startMessage and passes this check.
    if (message.d->channelOpening != 0 && message.d->channelOpening != d->openCount) {
        qAmqpDebug() << "void QAmqpQueue::reject(const QAmqpMessage&, bool)"
                     << "message of an earlier channel";
        return;
    }
    reject(message.deliveryTag(), requeue);
}

void QAmqpQueue::reject(qlonglong deliveryTag, bool requeue)
{
    Q_D(QAmqpQueue);
    if (!d->channelOpen) {
        qAmqpDebug() << "void QAmqpQueue::reject(qlonglong, bool)"
                     << "channel is not open";
        return;
    }
    qAmqpDebug("<- basic#reject( delivery-tag=%llu, requeue=%d )", qulonglong(deliveryTag), requeue);
    // Any waiting batch goes out before the reject, so the broker sees answers in tag order.
    d->flushAcks();
    d->noteAnswered(deliveryTag, false);
    // basic.reject (60/90): delivery-tag, requeue
    d->sendDeliveryAnswer(QAmqpChannelPrivate::bmReject, deliveryTag, requeue);
}

// One answer per message consumed: its frame is written out directly, a fixed 21 bytes,
// rather than built through frame objects and two streams.
void QAmqpQueuePrivate::sendDeliveryAnswer(int methodId, qlonglong deliveryTag, bool flag)
{
    // With no connection, or while closing, the answer is dropped.
    if (closing || !connection || !connection->isConnected())
        return;
    QAmqpClientPrivate *client = this->client();
    if (!client)
        return;
    // Payload: class id 2 bytes, method id 2, delivery tag 8 and one flag octet, 13 in all; with
    // the 7-byte header and the end octet the frame is 21 bytes.
    constexpr int payloadSize = 2 + 2 + 8 + 1;
    QByteArray frame(int(QAmqpFrame::HEADER_SIZE + payloadSize + QAmqpFrame::FRAME_END_SIZE), Qt::Uninitialized);
    uchar *out = reinterpret_cast<uchar *>(frame.data());
    // Header offsets: type at 0, channel at 1, payload size at 3. The payload starts at 7, so the
    // tag lands at 11 and the flag at 19.
    out[0] = QAmqpFrame::Method;
    qToBigEndian<quint16>(quint16(channelNumber), out + 1);
    qToBigEndian<quint32>(quint32(payloadSize), out + 3);
    qToBigEndian<quint16>(quint16(QAmqpFrame::Basic), out + 7);
    qToBigEndian<quint16>(quint16(methodId), out + 9);
    qToBigEndian<quint64>(quint64(deliveryTag), out + 11);
    out[19] = flag ? 1 : 0;
    out[20] = QAmqpFrame::FRAME_END;
    client->sendEncodedFrame(frame);
}

void QAmqpQueuePrivate::ackHandled(qlonglong deliveryTag)
{
    QAmqpClientPrivate *client = this->client();
    // Only inside a read pass is there an end of pass to send the batch at; a delivery
    // handled later, or out of order, is acknowledged on its own.
    if (!client || !client->writesDeferred || deliveryTag != answeredThrough + 1) {
        flushAcks();
        noteAnswered(deliveryTag, false);
        qAmqpDebug("<- basic#ack( delivery-tag=%llu, multiple=0 )", qulonglong(deliveryTag));
        sendDeliveryAnswer(bmAck, deliveryTag, false);
        return;
    }
    // batchedAckQueues lists each queue with a waiting batch once, added when the first tag joins.
    if (batchedAck == 0)
        client->batchedAckQueues.append(this);
    // Only the highest tag is kept: one multiple ack for it answers every earlier tag. Example:
    // with answeredThrough 4 inside a pass, tag 5 joins the batch, while tag 7 flushes the batch
    // and is sent alone.
    batchedAck = deliveryTag;
    noteAnswered(deliveryTag, false);
}

void QAmqpQueuePrivate::flushAcks()
{
    const qlonglong tag = batchedAck;
    if (tag == 0)
        return;
    // The batch is cleared even when the channel is closed, since its tags mean nothing on a new
    // channel.
    batchedAck = 0;
    if (!channelOpen)
        return;
    qAmqpDebug("<- basic#ack( delivery-tag=%llu, multiple=1 )", qulonglong(tag));
    sendDeliveryAnswer(bmAck, tag, true);
}

void QAmqpQueuePrivate::noteAnswered(qlonglong deliveryTag, bool multiple)
{
    // Keeps answeredThrough as the highest tag up to which every tag is answered, and
    // answeredAhead as answered tags beyond a gap; tags at or below the mark change nothing.
    if (deliveryTag <= answeredThrough)
        return;
    if (multiple) {
        answeredThrough = deliveryTag;
        for (auto it = answeredAhead.begin(); it != answeredAhead.end();)
            it = *it <= deliveryTag ? answeredAhead.erase(it) : std::next(it);
    } else if (deliveryTag == answeredThrough + 1) {
        answeredThrough = deliveryTag;
    } else {
        // Example: with answeredThrough at 3, answering 5 stores 5 ahead. Answering 4 then moves
        // the mark to 4, and the loop below takes 5, leaving it at 5.
        answeredAhead.insert(deliveryTag);
        return;
    }
    // Closes the gap as far as the stored tags run in sequence.
    while (!answeredAhead.isEmpty() && answeredAhead.remove(answeredThrough + 1))
        ++answeredThrough;
}

void QAmqpQueuePrivate::resetAnswers()
{
    // Tags start again at 1 on each channel, so the record restarts at 0 with nothing ahead and no
    // batch.
    answeredThrough = 0;
    batchedAck = 0;
    answeredAhead.clear();
}
