/*
 * Wraps rabbitmq-c's blocking C API in a class that owns one connection with channel 1: open
 * connects, logs in as guest and opens the channel, and close tears everything down and resets the
 * counters. The synchronous calls (declare, bind, purge, qos, consume and the rest) send the
 * library's request and then check its last reply through rpcOk. publish counts sequence numbers,
 * and readOne, the single frame reader behind waitForConfirms and next, advances the confirmed
 * count from basic.ack and queues deliveries in pending. consumeMessage bypasses readOne and uses
 * the library's own consume path instead.
 */
#include "referenceclient.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <sys/time.h>

#include <cstring>

namespace {

// The header keeps the handle as void*; this casts it back to the library's type.
amqp_connection_state_t conn(void *state)
{
    return static_cast<amqp_connection_state_t>(state);
}

// Points at the array's bytes without copying, so the result is only valid while data lives
// unchanged; the cast exists because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t bytes(const QByteArray &data)
{
    amqp_bytes_t result;
    result.len = size_t(data.size());
    result.bytes = const_cast<char *>(data.constData());
    return result;
}

// Copies, so the result outlives the library buffer it came from.
QByteArray toByteArray(amqp_bytes_t data)
{
    return QByteArray(static_cast<const char *>(data.bytes), int(data.len));
}

// Splits milliseconds into seconds and microseconds, e.g. 1500 gives 1 s and 500000 us.
timeval toTimeval(int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Every call of this client uses this one channel.
constexpr amqp_channel_t channel = 1;

} // namespace

ReferenceClient::ReferenceClient() = default;

ReferenceClient::~ReferenceClient()
{
    close();
}

// Closes any earlier connection first, so reopening starts with empty counters. On a socket or
// login failure the handle is destroyed and nulled, which makes a later close a no-op. The login
// asks for no channel limit, 128 KiB frames and no heartbeat.
bool ReferenceClient::open(const QString &host, int port, const QString &vhost)
{
    close();
    amqp_connection_state_t c = amqp_new_connection();
    state = c;
    amqp_socket_t *socket = amqp_tcp_socket_new(c);
    if (!socket || amqp_socket_open(socket, host.toLatin1().constData(), port) != AMQP_STATUS_OK) {
        error = QStringLiteral("cannot open a socket to %1:%2").arg(host).arg(port);
        amqp_destroy_connection(c);
        state = nullptr;
        return false;
    }
    const amqp_rpc_reply_t login = amqp_login(c, vhost.toUtf8().constData(), 0, 131072, 0,
                                              AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
        error = QStringLiteral("login to %1 refused").arg(vhost);
        amqp_destroy_connection(c);
        state = nullptr;
        return false;
    }
    // The channel.open result is not taken from this call; rpcOk reads the library's last RPC
    // reply instead.
    amqp_channel_open(c, channel);
    return rpcOk("channel.open");
}

// Does nothing when not open. Dropping pending deliveries and both counters keeps confirms of an
// old connection from counting against a new one.
void ReferenceClient::close()
{
    if (!state)
        return;
    amqp_connection_state_t c = conn(state);
    amqp_channel_close(c, channel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
    state = nullptr;
    pending.clear();
    publishSequence = 0;
    confirmedUpTo = 0;
}

// Reads the reply of the most recent synchronous call; on failure the numeric reply type goes into
// error.
bool ReferenceClient::rpcOk(const char *what)
{
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn(state));
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    error = QStringLiteral("%1 failed (reply type %2)").arg(QLatin1String(what)).arg(reply.reply_type);
    return false;
}

// Every argument becomes a 32-bit integer entry. The table points into entries, which lives until
// the declare returns. No arguments give a null table with zero entries. The queue is neither
// passive, exclusive nor auto-deleted.
bool ReferenceClient::declareQueue(const QByteArray &name, bool durable, const Arguments &arguments)
{
    std::vector<amqp_table_entry_t> entries(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
        entries[i].key = bytes(arguments[i].first);
        entries[i].value.kind = AMQP_FIELD_KIND_I32;
        entries[i].value.value.i32 = arguments[i].second;
    }
    amqp_table_t table;
    table.num_entries = int(entries.size());
    table.entries = entries.empty() ? nullptr : entries.data();
    amqp_queue_declare(conn(state), channel, bytes(name), 0, durable, 0, 0, table);
    return rpcOk("queue.declare");
}

bool ReferenceClient::bindQueue(const QByteArray &queue, const QByteArray &exchange,
                                const QByteArray &key)
{
    amqp_queue_bind(conn(state), channel, bytes(queue), bytes(exchange), bytes(key),
                    amqp_empty_table);
    return rpcOk("queue.bind");
}

bool ReferenceClient::purgeQueue(const QByteArray &name)
{
    amqp_queue_purge(conn(state), channel, bytes(name));
    return rpcOk("queue.purge");
}

// Both conditions are off, so the queue goes even with consumers or messages left.
bool ReferenceClient::deleteQueue(const QByteArray &name)
{
    amqp_queue_delete(conn(state), channel, bytes(name), 0, 0);
    return rpcOk("queue.delete");
}

// Declared durable, not passive, auto-deleted or internal.
bool ReferenceClient::declareTopicExchange(const QByteArray &name)
{
    amqp_exchange_declare(conn(state), channel, bytes(name), amqp_cstring_bytes("topic"), 0, 1, 0,
                          0, amqp_empty_table);
    return rpcOk("exchange.declare");
}

bool ReferenceClient::enableConfirms()
{
    amqp_confirm_select(conn(state), channel);
    return rpcOk("confirm.select");
}

// No byte limit and not global; only the message count limits what the broker sends ahead.
bool ReferenceClient::qos(int prefetch)
{
    amqp_basic_qos(conn(state), channel, 0, uint16_t(prefetch), 0);
    return rpcOk("basic.qos");
}

// An empty tag lets the broker name the consumer; with no_ack off, every delivery must be
// acknowledged.
bool ReferenceClient::consume(const QByteArray &queue)
{
    amqp_basic_consume(conn(state), channel, bytes(queue), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    return rpcOk("basic.consume");
}

// Properties are sent only when a content type is given. Only a successful publish is counted:
// with confirms on, the n-th publish is the one the broker confirms with tag n.
bool ReferenceClient::publish(const QByteArray &exchange, const QByteArray &key,
                              const QByteArray &body, const char *contentType)
{
    amqp_basic_properties_t properties;
    std::memset(&properties, 0, sizeof properties);
    if (contentType) {
        properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
        properties.content_type = amqp_cstring_bytes(contentType);
    }
    const int status = amqp_basic_publish(conn(state), channel, bytes(exchange), bytes(key), 0, 0,
                                          contentType ? &properties : nullptr, bytes(body));
    if (status != AMQP_STATUS_OK) {
        error = QStringLiteral("basic.publish failed: %1").arg(QLatin1String(amqp_error_string2(status)));
        return false;
    }
    ++publishSequence;
    return true;
}

// Reads one frame (and the content that follows a delivery). Confirms are counted,
// deliveries queued for next().
bool ReferenceClient::readOne(int timeoutMs, bool *timedOut)
{
    amqp_connection_state_t c = conn(state);
    amqp_frame_t frame;
    // Built for every call, but passed only for a non-negative timeout; a null timeout blocks
    // until a frame comes.
    timeval tv = toTimeval(timeoutMs);
    const int status = amqp_simple_wait_frame_noblock(c, &frame, timeoutMs < 0 ? nullptr : &tv);
    *timedOut = status == AMQP_STATUS_TIMEOUT;
    if (status != AMQP_STATUS_OK) {
        if (!*timedOut)
            error = QStringLiteral("read failed: %1").arg(QLatin1String(amqp_error_string2(status)));
        return false;
    }
    // Frames other than method frames are ignored here.
    if (frame.frame_type != AMQP_FRAME_METHOD)
        return true;
    switch (frame.payload.method.id) {
    case AMQP_BASIC_ACK_METHOD: {
        const auto *ack = static_cast<const amqp_basic_ack_t *>(frame.payload.method.decoded);
        // The broker confirms in order on one queue: an ack covers everything up to its tag.
        if (ack->delivery_tag > confirmedUpTo)
            confirmedUpTo = ack->delivery_tag;
        return true;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
        const auto *deliver = static_cast<const amqp_basic_deliver_t *>(frame.payload.method.decoded);
        Delivery delivery;
        delivery.tag = deliver->delivery_tag;
        delivery.routingKey = toByteArray(deliver->routing_key);
        delivery.exchange = toByteArray(deliver->exchange);
        amqp_message_t message;
        // The content is read at once, so the next frame readOne sees is again a method frame.
        const amqp_rpc_reply_t reply = amqp_read_message(c, frame.channel, &message, 0);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            error = QStringLiteral("reading a delivery's content failed");
            return false;
        }
        delivery.body = toByteArray(message.body);
        // The body is copied before the library frees the message.
        amqp_destroy_message(&message);
        pending.push_back(std::move(delivery));
        return true;
    }
    // A nack fails the read. It is not a timeout, so waitForConfirms then returns false.
    case AMQP_BASIC_NACK_METHOD:
        error = QStringLiteral("the broker refused a publish");
        return false;
    case AMQP_CHANNEL_CLOSE_METHOD:
    case AMQP_CONNECTION_CLOSE_METHOD:
        error = QStringLiteral("the broker closed the channel");
        return false;
    default:
        return true;
    }
}

// Each frame read gets the whole timeout, so the total wait can be longer. With a zero timeout, an
// empty socket ends the loop with true even if confirms are still missing. For example, with 1000
// published, 500 confirmed and nothing waiting, the result is true and confirmed() stays 500. Only
// an error gives false.
bool ReferenceClient::waitForConfirms(int timeoutMs)
{
    bool timedOut = false;
    while (confirmedUpTo < publishSequence) {
        if (!readOne(timeoutMs, &timedOut))
            return timedOut && timeoutMs == 0;
    }
    return true;
}

// Hands out deliveries in arrival order and reads frames only while none are queued. After a
// delivery leaves the queue, the library may free its frame buffers.
bool ReferenceClient::next(Delivery *delivery, int timeoutMs, bool *timedOut)
{
    bool late = false;
    while (pending.empty()) {
        if (!readOne(timeoutMs, &late)) {
            if (timedOut)
                *timedOut = late;
            return false;
        }
    }
    *delivery = std::move(pending.front());
    pending.erase(pending.begin());
    amqp_maybe_release_buffers(conn(state));
    return true;
}

// Frees the previous message's buffers before the library reads the next. Neither pending nor the
// confirm counters are touched, and only the tag is kept. A timeout is reported like any other
// failure.
bool ReferenceClient::consumeMessage(quint64 *tag, int timeoutMs)
{
    amqp_connection_state_t c = conn(state);
    amqp_maybe_release_buffers(c);
    amqp_envelope_t envelope;
    timeval tv = toTimeval(timeoutMs);
    const amqp_rpc_reply_t reply = amqp_consume_message(c, &envelope, &tv, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        error = QStringLiteral("consume failed (reply type %1)").arg(reply.reply_type);
        return false;
    }
    *tag = envelope.delivery_tag;
    amqp_destroy_envelope(&envelope);
    return true;
}

// Acknowledges this tag alone, without the multiple flag. True means the frame was sent; the
// broker answers no ack.
bool ReferenceClient::ack(quint64 tag)
{
    return amqp_basic_ack(conn(state), channel, tag, 0) == AMQP_STATUS_OK;
}
