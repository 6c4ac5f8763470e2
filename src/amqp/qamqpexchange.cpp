#include "qamqpexchange.h"
#include "qamqpexchange_p.h"

#include <QDataStream>
#include <QPointer>
#include <QtEndian>

#include <algorithm>
#include <limits>

#include "qamqpclient.h"
#include "qamqpclient_p.h"
#include "qamqpmethodwriter_p.h"
#include "zizu_signal_wait.h"

QString QAmqpExchangePrivate::typeToString(QAmqpExchange::ExchangeType type)
{
    switch (type) {
    case QAmqpExchange::DirectExchange: return QStringLiteral("direct");
    case QAmqpExchange::FanoutExchange: return QStringLiteral("fanout");
    case QAmqpExchange::TopicExchange: return QStringLiteral("topic");
    case QAmqpExchange::HeadersExchange: return QStringLiteral("headers");
    }
    return QStringLiteral("direct");
}

QAmqpExchangePrivate::QAmqpExchangePrivate(QAmqpExchange *q)
    : QAmqpChannelPrivate(q)
{
}

void QAmqpExchangePrivate::declare()
{
    if (!channelOpen) {
        declarePending = true;
        return;
    }

    if (name.isEmpty()) {
        qAmqpDebug() << "void QAmqpExchangePrivate::declare()"
                     << "attempting to declare an unnamed exchange, aborting...";
        return;
    }

    // exchange.declare (40/10): reserved-1, exchange, type, flags, arguments
    QAmqpMethodWriter method(QAmqpFrame::Exchange, miDeclare);
    method.shortUint(0).shortString(name).shortString(type).octet(quint8(options)).table(declareArguments);

    qAmqpDebug("<- exchange#declare( name=%s, type=%s, passive=%d, durable=%d, no-wait=%d )",
               qPrintable(name), qPrintable(type),
               options.testFlag(QAmqpExchange::Passive),
               options.testFlag(QAmqpExchange::Durable),
               options.testFlag(QAmqpExchange::NoWait));
    sendMethod(method);
    declarePending = false;
}

bool QAmqpExchangePrivate::_q_method(const QAmqpMethodFrame &frame)
{
    if (QAmqpChannelPrivate::_q_method(frame))
        return true;

    switch (frame.methodClass()) {
    case QAmqpFrame::Basic:
        switch (frame.id()) {
        case bmReturn:
            basicReturn(frame);
            break;
        case bmAck:
        case bmNack:
            handleAckOrNack(frame);
            break;
        default:
            break;
        }
        return true;
    case QAmqpFrame::Confirm:
        if (frame.id() == cmConfirmOk) {
            Q_Q(QAmqpExchange);
            Q_EMIT q->confirmsEnabled();
            return true;
        }
        return false;
    case QAmqpFrame::Exchange:
        switch (frame.id()) {
        case miDeclareOk:
            declareOk(frame);
            break;
        case miDeleteOk:
            deleteOk(frame);
            break;
        default:
            break;
        }
        return true;
    default:
        return false;
    }
}

// exchange.declare-ok (40/11)
void QAmqpExchangePrivate::declareOk(const QAmqpMethodFrame &)
{
    Q_Q(QAmqpExchange);
    qAmqpDebug("-> exchange[ %s ]#declareOk()", qPrintable(name));
    declareDone = true;
    Q_EMIT q->declared();
}

// exchange.delete-ok (40/21)
void QAmqpExchangePrivate::deleteOk(const QAmqpMethodFrame &)
{
    Q_Q(QAmqpExchange);
    qAmqpDebug("-> exchange#deleteOk[ %s ]()", qPrintable(name));
    declareDone = false;
    Q_EMIT q->removed();
}

// basic.return (60/50); the returned content that follows is not taken here.
void QAmqpExchangePrivate::basicReturn(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpExchange);
    QByteArray data = frame.arguments();
    QDataStream stream(&data, QIODevice::ReadOnly);
    const int replyCode = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortUint).toInt();
    const QString replyText = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    const QString exchangeName = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();
    const QString routingKey = QAmqpFrame::readAmqpField(stream, QAmqpMetaType::ShortString).toString();

    if (replyCode != 0) {
        error = QAMQP::Error(replyCode);
        errorString = replyText;
        QPointer<QAmqpExchange> guard(q);
        Q_EMIT q->error(error);
        if (!guard)
            return;
    }

    qAmqpDebug("-> basic#return( reply-code=%d, reply-text=%s, exchange=%s, routing-key=%s )",
               replyCode, qPrintable(replyText), qPrintable(exchangeName), qPrintable(routingKey));
}

bool QAmqpUnconfirmedTags::confirm(qlonglong tag, bool multiple)
{
    const auto begin = tags.begin() + head;
    const auto found = std::lower_bound(begin, tags.end(), tag);
    if (found == tags.end() || *found != tag)
        return false;
    const int index = int(found - tags.begin());
    if (multiple || index == head) {
        head = index + 1;
        // Passed-over tags are dropped once they are most of the vector.
        if (head == tags.size()) {
            clear();
        } else if (head >= 1024 && head * 2 >= tags.size()) {
            tags.remove(0, head);
            head = 0;
        }
    } else {
        tags.remove(index);
    }
    return true;
}

// basic.ack (60/80) and basic.nack (60/120) of publisher confirms
void QAmqpExchangePrivate::handleAckOrNack(const QAmqpMethodFrame &frame)
{
    Q_Q(QAmqpExchange);
    // delivery-tag, then the multiple bit (and requeue for a nack), read in place: one
    // of these comes for every confirmed publish.
    const QByteArray data = frame.arguments();
    if (data.size() < 9)
        return;
    const qlonglong deliveryTag = qlonglong(qFromBigEndian<quint64>(data.constData()));
    const bool multiple = (data.at(8) & 1) != 0;

    QPointer<QAmqpExchange> guard(q);
    if (frame.id() == bmNack) {
        qAmqpDebug() << "nacked(" << deliveryTag << "), multiple=" << multiple;
        // What to do with a rejected message is the publisher's business; it stays
        // among the unconfirmed ones here, so waitForConfirms() does not report success.
        Q_EMIT q->rejected(deliveryTag, multiple);
        return;
    }

    Q_EMIT q->confirmed(deliveryTag, multiple);
    if (!guard)
        return;

    if (deliveryTag == 0) {
        unconfirmedDeliveryTags.clear();
        Q_EMIT q->allMessagesDelivered();
        return;
    }

    if (!unconfirmedDeliveryTags.confirm(deliveryTag, multiple))
        return;
    if (unconfirmedDeliveryTags.isEmpty())
        Q_EMIT q->allMessagesDelivered();
}

void QAmqpExchangePrivate::resetInternalState()
{
    QAmqpChannelPrivate::resetInternalState();
    nextDeliveryTag = 0;
    confirmSelectPending = false;
    declarePending = false;
    declareDone = false;
}

void QAmqpExchangePrivate::brokerClosed(int classId, int methodId)
{
    QAmqpChannelPrivate::brokerClosed(classId, methodId);
    // What was not confirmed on the closed channel never will be; the new channel
    // numbers its publishes from 1 again.
    unconfirmedDeliveryTags.clear();
    if (classId == QAmqpFrame::Confirm && methodId == cmConfirm) {
        nextDeliveryTag = 0;
        confirmSelectPending = false;
    } else if (nextDeliveryTag > 0) {
        nextDeliveryTag = 1;
    }
    if (classId == QAmqpFrame::Exchange && methodId == miDeclare)
        declarePending = false;
}

void QAmqpExchangePrivate::afterOpenSent(bool restoring)
{
    QAmqpChannelPrivate::afterOpenSent(restoring);
    // Before any publish on the new channel, so that the broker numbers them as we do.
    if (confirmSelectPending || (restoring && nextDeliveryTag > 0))
        sendConfirmSelect();
}

void QAmqpExchangePrivate::sendConfirmSelect()
{
    confirmSelectPending = false;
    // confirm.select (85/10): nowait
    QAmqpMethodWriter method(QAmqpFrame::Confirm, cmConfirm);
    method.octet(confirmNoWait ? 1 : 0);
    sendMethod(method);
}

void QAmqpExchangePrivate::_q_disconnected()
{
    QAmqpChannelPrivate::_q_disconnected();
    qAmqpDebug() << "exchange disconnected: " << name;
    declarePending = false;
    declareDone = false;
    unconfirmedDeliveryTags.clear();
}

QAmqpExchange::QAmqpExchange(int channelNumber, QAmqpClient *parent)
    : QAmqpChannel(new QAmqpExchangePrivate(this), parent)
{
    qRegisterMetaType<QAmqpTable>("QAmqpTable");
    qRegisterMetaType<QAmqpMessage::PropertyHash>("QAmqpMessage::PropertyHash");
    Q_D(QAmqpExchange);
    d->init(channelNumber, parent);
}

QAmqpExchange::~QAmqpExchange() = default;

void QAmqpExchange::channelOpened()
{
    Q_D(QAmqpExchange);
    if (d->declarePending)
        d->declare();
}

void QAmqpExchange::channelClosed()
{
}

QString QAmqpExchange::type() const
{
    Q_D(const QAmqpExchange);
    return d->type;
}

QAmqpExchange::ExchangeOptions QAmqpExchange::options() const
{
    Q_D(const QAmqpExchange);
    return d->options;
}

bool QAmqpExchange::isDeclared() const
{
    Q_D(const QAmqpExchange);
    return d->declareDone;
}

void QAmqpExchange::declare(ExchangeType type, ExchangeOptions options, const QAmqpTable &args)
{
    declare(QAmqpExchangePrivate::typeToString(type), options, args);
}

void QAmqpExchange::declare(const QString &type, ExchangeOptions options, const QAmqpTable &args)
{
    Q_D(QAmqpExchange);
    d->type = type;
    d->options = options;
    d->declareArguments = args;
    d->declare();
}

void QAmqpExchange::remove(int options)
{
    Q_D(QAmqpExchange);
    // exchange.delete (40/20): reserved-1, exchange, flags
    QAmqpMethodWriter method(QAmqpFrame::Exchange, QAmqpExchangePrivate::miDelete);
    method.shortUint(0).shortString(d->name).octet(quint8(options));
    qAmqpDebug("<- exchange#delete( exchange=%s, if-unused=%d, no-wait=%d )",
               qPrintable(d->name), options & roIfUnused, options & roNoWait);
    d->sendMethod(method);
}

namespace {

void putShortString(char *&out, const QByteArray &utf8)
{
    *out++ = char(quint8(utf8.size()));
    memcpy(out, utf8.constData(), size_t(utf8.size()));
    out += utf8.size();
}

void putFrameHeader(char *&out, QAmqpFrame::FrameType type, int channel, int payloadSize)
{
    *out++ = char(type);
    qToBigEndian<quint16>(quint16(channel), out);
    qToBigEndian<quint32>(quint32(payloadSize), out + 2);
    out += 6;
}

// The frames of a publish without properties of the caller's and without headers (what
// the service sends), written straight into one buffer: the same bytes the frame classes
// produce, without the streams and property tables they need for the general case.
// Empty when a name is too long for a short string; the general encoder then deals with it.
QByteArray encodePlainPublish(int channel, const QString &exchange, const QString &routingKey,
                              int options, const QString &mimeType, const QByteArray &message,
                              qint64 pieceSize)
{
    const QByteArray exchangeUtf8 = exchange.toUtf8();
    const QByteArray keyUtf8 = routingKey.toUtf8();
    const QByteArray mimeUtf8 = mimeType.toUtf8();
    static const QByteArray encoding = QByteArrayLiteral("utf-8");
    if (exchangeUtf8.size() > 255 || keyUtf8.size() > 255 || mimeUtf8.size() > 255)
        return QByteArray();

    const int frameOverhead = int(QAmqpFrame::HEADER_SIZE + QAmqpFrame::FRAME_END_SIZE);
    const int methodSize = 2 + 2 + 2 + 1 + exchangeUtf8.size() + 1 + keyUtf8.size() + 1;
    const int headerSize = 2 + 2 + 8 + 2 + 1 + mimeUtf8.size() + 1 + encoding.size() + 4;
    const qint64 pieces = (message.size() + pieceSize - 1) / pieceSize;
    const qint64 total = frameOverhead * (2 + pieces) + methodSize + headerSize + message.size();
    if (total > std::numeric_limits<int>::max())
        return QByteArray();

    QByteArray encoded(int(total), Qt::Uninitialized);
    char *out = encoded.data();
    // basic.publish (60/40): reserved-1, exchange, routing-key, flags
    putFrameHeader(out, QAmqpFrame::Method, channel, methodSize);
    qToBigEndian<quint16>(quint16(QAmqpFrame::Basic), out);
    qToBigEndian<quint16>(quint16(QAmqpChannelPrivate::bmPublish), out + 2);
    qToBigEndian<quint16>(0, out + 4);
    out += 6;
    putShortString(out, exchangeUtf8);
    putShortString(out, keyUtf8);
    *out++ = char(qint8(options));
    *out++ = char(QAmqpFrame::FRAME_END);
    // content header: class, weight, body size, flags, content-type, content-encoding and
    // an empty headers table
    putFrameHeader(out, QAmqpFrame::Header, channel, headerSize);
    qToBigEndian<quint16>(quint16(QAmqpFrame::Basic), out);
    qToBigEndian<quint16>(0, out + 2);
    qToBigEndian<quint64>(quint64(message.size()), out + 4);
    qToBigEndian<quint16>(quint16(QAmqpMessage::ContentType | QAmqpMessage::ContentEncoding
                                  | QAmqpMessage::Headers),
                          out + 12);
    out += 14;
    putShortString(out, mimeUtf8);
    putShortString(out, encoding);
    qToBigEndian<quint32>(0, out);
    out += 4;
    *out++ = char(QAmqpFrame::FRAME_END);
    for (qint64 offset = 0; offset < message.size(); offset += pieceSize) {
        const int piece = int(qMin<qint64>(pieceSize, message.size() - offset));
        putFrameHeader(out, QAmqpFrame::Body, channel, piece);
        memcpy(out, message.constData() + offset, size_t(piece));
        out += piece;
        *out++ = char(QAmqpFrame::FRAME_END);
    }
    return encoded;
}

// Any publish, through the frame classes.
QByteArray encodePublish(int channel, const QString &exchange, const QByteArray &message,
                         const QString &routingKey, const QString &mimeType,
                         const QAmqpTable &headers, const QAmqpMessage::PropertyHash &properties,
                         int publishOptions, qint64 pieceSize)
{
    // basic.publish (60/40): reserved-1, exchange, routing-key, flags
    QAmqpMethodWriter method(QAmqpFrame::Basic, QAmqpChannelPrivate::bmPublish);
    method.shortUint(0).shortString(exchange).shortString(routingKey).octet(quint8(publishOptions));
    const QAmqpMethodFrame frame = method.frame(quint16(channel));

    QAmqpContentFrame header(QAmqpFrame::Basic);
    header.setChannel(channel);
    header.setProperty(QAmqpMessage::ContentType, mimeType);
    header.setProperty(QAmqpMessage::ContentEncoding, QStringLiteral("utf-8"));
    header.setProperty(QAmqpMessage::Headers, headers);
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        header.setProperty(it.key(), it.value());
    header.setBodySize(message.size());

    // The frames of one message are encoded together and written with one socket write
    // and one write-timeout wait instead of one per frame.
    QByteArray encoded;
    encoded.reserve(int(qMin<qint64>(message.size() + 256 + 8 * (message.size() / pieceSize + 1),
                                     std::numeric_limits<int>::max())));
    {
        QDataStream out(&encoded, QIODevice::WriteOnly);
        out << frame << header;
        for (qint64 offset = 0; offset < message.size(); offset += pieceSize) {
            QAmqpContentBodyFrame body;
            body.setChannel(channel);
            body.setBody(message.mid(int(offset), int(qMin<qint64>(pieceSize, message.size() - offset))));
            out << body;
        }
    }
    return encoded;
}

} // namespace

bool QAmqpExchange::publish(const QString &message, const QString &routingKey,
                            const QAmqpMessage::PropertyHash &properties, int publishOptions)
{
    return publish(message.toUtf8(), routingKey, QStringLiteral("text.plain"), QAmqpTable(),
                   properties, publishOptions);
}

bool QAmqpExchange::publish(const QByteArray &message, const QString &routingKey,
                            const QString &mimeType,
                            const QAmqpMessage::PropertyHash &properties, int publishOptions)
{
    return publish(message, routingKey, mimeType, QAmqpTable(), properties, publishOptions);
}

bool QAmqpExchange::publish(const QByteArray &message, const QString &routingKey,
                            const QString &mimeType, const QAmqpTable &headers,
                            const QAmqpMessage::PropertyHash &properties, int publishOptions)
{
    Q_D(QAmqpExchange);
    // Without the connection there is neither a socket nor a frame size to split by.
    QAmqpClientPrivate *client = d->client();
    if (!client) {
        qAmqpDebug() << "void QAmqpChannelPrivate::sendFrame(const QAmqpFrame&)"
                     << "invalid client";
        return false;
    }
    // A publish on a channel that is closed, or closing, draws a connection error from
    // the broker; the caller counts what was refused.
    if (!d->canSend())
        return false;

    // Body pieces of frame-max minus 7 bytes. A frame-max below the protocol's minimum
    // (4096) or 0 ("no limit") must not shrink the pieces to nothing or below: every
    // piece carries at least that minimum's worth, so the split always advances.
    const qint64 frameMax = d->connection->frameMax();
    const qint64 pieceSize = (frameMax >= 4096 ? frameMax : frameMax == 0 ? 131072
                                                                          : 4096)
        - 7;

    qAmqpDebug("<- basic#publish( exchange=%s, routing-key=%s, mandatory=%d, immediate=%d )",
               qPrintable(d->name), qPrintable(routingKey),
               publishOptions & poMandatory, publishOptions & poImmediate);

    QByteArray encoded;
    if (properties.isEmpty() && headers.isEmpty())
        encoded = encodePlainPublish(d->channelNumber, d->name, routingKey, publishOptions,
                                     mimeType, message, pieceSize);
    if (encoded.isEmpty())
        encoded = encodePublish(d->channelNumber, d->name, message, routingKey, mimeType, headers,
                                properties, publishOptions, pieceSize);
    // The connection refuses (and writes nothing) while it is not open or its buffer is full.
    if (!client->sendFrames(encoded))
        return false;

    // Numbered only once handed over: the broker counts the publishes it receives.
    if (d->nextDeliveryTag > 0) {
        d->unconfirmedDeliveryTags.append(d->nextDeliveryTag);
        d->nextDeliveryTag++;
    }
    return true;
}

void QAmqpExchange::enableConfirms(bool noWait)
{
    Q_D(QAmqpExchange);
    d->confirmNoWait = noWait;
    // On a channel that is not open it goes out with the open-ok, before any publish.
    if (d->canSend())
        d->sendConfirmSelect();
    else
        d->confirmSelectPending = true;

    if (d->nextDeliveryTag == 0)
        d->nextDeliveryTag = 1;
}

qlonglong QAmqpExchange::lastDeliveryTag() const
{
    Q_D(const QAmqpExchange);
    return d->nextDeliveryTag > 0 ? d->nextDeliveryTag - 1 : 0;
}

bool QAmqpExchange::waitForConfirms(int msecs)
{
    const zizu::SignalWait::Result result = zizu::SignalWait().wait(this, msecs, &QAmqpExchange::allMessagesDelivered);
    if (result == zizu::SignalWait::SenderDestroyed)
        return false;

    Q_D(QAmqpExchange);
    return d->unconfirmedDeliveryTags.isEmpty();
}
