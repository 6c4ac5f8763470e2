#include "qulvo.h"

#include "network_logging.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QUuid>

#include <algorithm>

#include "qamqpexchange.h"
#include "qamqpmessage.h"
#include "qamqpqueue.h"
#include "qamqptable.h"
#include "ratelimitedlog.h"
#include "traffic_counters.h"

namespace {

// Seconds between heartbeats; two silent intervals mean the broker is gone. The 360 s
// default can be shortened through ZIZU_AMQP_HEARTBEAT (1..3600) to find a half-open
// connection sooner.
qint16 sessionHeartbeat()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("ZIZU_AMQP_HEARTBEAT", &ok);
    return ok && seconds > 0 && seconds <= 3600 ? qint16(seconds) : qint16(360);
}

const QString default_routing_key = QStringLiteral("cmd.in.hostware");
const QString api_exchange = QStringLiteral("velka.api");
const QString api_virtual_host = QStringLiteral("/api");

// The last message that was not dropped as a duplicate, shared by every session
// of the process: the API may deliver one uplink to the process twice under two
// routing keys, possibly through two sessions.
QAmqpMessage &lastMessage()
{
    static QAmqpMessage message;
    return message;
}

bool verify_peer = false;

QStringList &failoverAddresses()
{
    static QStringList addresses;
    return addresses;
}

// Whether a confirm or nack for `delivery_tag` (with `multiple`, also every earlier tag;
// tag 0 with `multiple`: all of them) covers a request published with `tag`.
bool confirmCovers(qlonglong tag, qlonglong delivery_tag, bool multiple)
{
    return tag > 0 && (multiple ? (delivery_tag == 0 || tag <= delivery_tag) : tag == delivery_tag);
}

void registerULReceived()
{
    qRegisterMetaType<ULReceived>("ULReceived");
}

QDateTime dateTimeFromSeconds(const QJsonValue &value)
{
    return QDateTime::fromSecsSinceEpoch(qint64(uint(value.toInt())));
}

QString twelveRandomHexDigits()
{
    return QUuid::createUuid().toString(QUuid::Id128).right(12);
}

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(registerULReceived)

QUlvo::QUlvo(QString connection_path, QString api_key, QObject *parent, bool bind_any_api_key,
             bool is_secondary)
    : QObject(parent),
      connection_path(std::move(connection_path)),
      api_key(std::move(api_key)),
      bind_any_api_key(bind_any_api_key),
      is_secondary(is_secondary)
{
    registerULReceived();
    // The write timeout is process-wide: it also bounds the management connection.
    client.setWriteTimeout(50);
    client.setHeartbeatDelay(sessionHeartbeat());

    dl_check_timer.setInterval(60000);
    QObject::connect(&dl_check_timer, &QTimer::timeout, this, &QUlvo::check_all_dls);
    dl_check_timer.start();
    sweep_slice_timer.setSingleShot(true);
    sweep_slice_timer.setInterval(0);
    QObject::connect(&sweep_slice_timer, &QTimer::timeout, this, &QUlvo::continue_sweep);

    disconnect_timer.setSingleShot(true);
    disconnect_timer.setInterval(5000);
    QObject::connect(&disconnect_timer, &QTimer::timeout, this,
                     &QUlvo::disconnect_takes_a_long_time);

    queue_retry_timer.setSingleShot(true);
    QObject::connect(&queue_retry_timer, &QTimer::timeout, this, &QUlvo::recover_ul_queue);
    queue_open_timer.setSingleShot(true);
    QObject::connect(&queue_open_timer, &QTimer::timeout, this, &QUlvo::open_renewed_ul_queue);
    // Without consumer cancel notifications a deleted queue goes quiet without a word;
    // a passive declaration now and then finds that out.
    queue_check_timer.setInterval(30000);
    QObject::connect(&queue_check_timer, &QTimer::timeout, this, &QUlvo::check_ul_queue);

    // A rejection is not retried at once: a broker that refuses (a full queue that
    // rejects publishes, say) would be asked again and again without a pause.
    resend_timer.setSingleShot(true);
    resend_timer.setInterval(1000);
    QObject::connect(&resend_timer, &QTimer::timeout, this, &QUlvo::resend_unconfirmed);

    dropped_uplinks_log = new RateLimitedLog(QStringLiteral("QUlvo. %1 more uplinks dropped, lines held back"), 5,
                                             this);
    downlink_faults_log = new RateLimitedLog(
        QStringLiteral("QUlvo. %1 more downlinks failed or timed out, lines held back"), 5, this);
}

QUlvo::~QUlvo()
{
    disconnect_from_host();
    dropUnconfirmed();
    // The connection is a member and dies after this body; nothing it emits while
    // closing may reach the timers and the loop that die before it.
    QObject::disconnect(&client, nullptr, this, nullptr);
    queue_retry_timer.stop();
    queue_open_timer.stop();
    queue_check_timer.stop();
    resend_timer.stop();
    if (lost_queue)
        QObject::disconnect(lost_queue, nullptr, this, nullptr);
    if (ul_queue)
        QObject::disconnect(ul_queue, nullptr, this, nullptr);
    if (exchange)
        QObject::disconnect(exchange, nullptr, this, nullptr);
}

bool QUlvo::connect(bool wait, int timeout_ms)
{
    // Unique, so that calling connect again does not double every handler.
    const auto type = Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection);
    QObject::connect(&client, &QAmqpClient::connected, this, &QUlvo::amqp_connected, type);
    QObject::connect(&client, &QAmqpClient::disconnected, this, &QUlvo::amqp_disconnected, type);
    QObject::connect(&client, &QAmqpClient::sslErrors, this, &QUlvo::sslErrors, type);
    // The API's brokers run with certificates we cannot check; TLS errors never stop us,
    // unless the operator asked for certificate checks.
    if (!verify_peer)
        QObject::connect(&client, &QAmqpClient::sslErrors, &client, &QAmqpClient::ignoreSslErrors,
                         type);

    client.setFailoverAddresses(failoverAddresses());
    client.connectToHost(connection_path);
    client.setAutoReconnect(true, 0);
    // The URI's path is parsed into a virtual host by connectToHost; the API lives on
    // "/api" whatever the settings say, and the handshake reads it only later.
    client.setVirtualHost(api_virtual_host);
    disconnected_manually = false;

    if (!wait)
        return true;
    QElapsedTimer waited;
    waited.start();
    waitFor(&QUlvo::connected, timeout_ms);
    // The first request follows at once, and nothing can be published before the
    // exchange's channel is open: the wait includes its opening.
    const int left = int(timeout_ms - waited.elapsed());
    if (is_connected && exchange && !exchange->isOpen() && left > 0)
        signal_wait.wait(exchange, left, &QAmqpChannel::opened);
    return is_connected;
}

bool QUlvo::waitFor(void (QUlvo::*signal)(), int timeout_ms)
{
    return signal_wait.wait(this, timeout_ms, signal) != zizu::SignalWait::TimedOut;
}

void QUlvo::amqp_connected()
{
    is_connected = true;
    disconnect_timer.stop();
    qCDebug(lcNetwork) << "QUlvo. client amqp connected";

    QPointer<QUlvo> self(this);
    emit connected();
    if (!self)
        return;

    if (exchange)
        QObject::disconnect(exchange, nullptr, this, nullptr);
    // Not declared here: the exchange belongs to the API and must exist already.
    exchange = client.createExchange(api_exchange, -1);
    watchExchange();

    if (ul_queue) {
        // Reconnected after the queue had been opened: check that the API's queue is
        // still there and consume it again once it is; a refusal starts the recovery.
        QObject::disconnect(ul_queue, nullptr, this, nullptr);
        ul_queue = client.createQueue(ul_queue_name, -1);
        QObject::connect(ul_queue, &QAmqpQueue::declared, this, &QUlvo::amqp_declared);
        watchQueue(ul_queue);
        ul_queue->declare(QAmqpQueue::Passive, QAmqpTable());
    } else if (queue_source != QueueSource::None) {
        // A queue was lost, or asked for while the broker was away: go on at once.
        queue_retry_timer.stop();
        queue_open_timer.stop();
        recover_ul_queue();
    }
}

void QUlvo::amqp_disconnected()
{
    qCDebug(lcNetwork) << "QUlvo. client amqp disconnected";
    // No confirm can come any more for what went out on the lost connection.
    requests_unconfirmed();
    // The connection reconnects by itself; short losses stay invisible.
    disconnect_timer.start();
}

void QUlvo::disconnect_takes_a_long_time()
{
    qCDebug(lcNetwork) << "QUlvo. disconnected after client amqp disconnect";
    const bool was_connected = is_connected;
    is_connected = false;
    // One loss is reported once, even if the connection drops again before it is back.
    if (was_connected)
        emit disconnected();
}

QString QUlvo::createULqueue(QString modem_filter, int max_length, int expires)
{
    if (!client.isConnected() || !exchange)
        return QString();

    const QString name = twelveRandomHexDigits();
    QJsonObject request;
    request.insert(QStringLiteral("msg_type"), QStringLiteral("create_queue"));
    request.insert(QStringLiteral("bind"), modem_filter.isEmpty() ? QStringLiteral("#") : QStringLiteral("#.") + modem_filter);
    request.insert(QStringLiteral("api_key"), api_key);
    request.insert(QStringLiteral("max_length"), max_length);
    request.insert(QStringLiteral("expires"), expires);
    request.insert(QStringLiteral("name"), name);

    // Right after the connection comes up, the exchange's channel may still be opening,
    // and nothing can be published before it is open: the request waits for it.
    const QString body = compactJson(request);
    QObject::disconnect(pending_queue_request);
    if (exchange->isOpen()) {
        publishQueueRequest(body);
    } else {
        pending_queue_request = QObject::connect(exchange, &QAmqpChannel::opened, this, [this, body] {
            QObject::disconnect(pending_queue_request);
            publishQueueRequest(body);
        });
    }

    queue_source = QueueSource::Api;
    queue_modem_filter = modem_filter;
    queue_max_length = max_length;
    queue_expires = expires;

    return QStringLiteral("guest.") + api_key.section(QLatin1Char(','), 0, 0)
        + QLatin1Char('.') + name;
}

bool QUlvo::connectULqueue(QString queue_name, bool wait, int timeout_ms)
{
    if (!is_connected)
        return false;

    ul_queue_name = queue_name;
    if (ul_queue)
        QObject::disconnect(ul_queue, nullptr, this, nullptr);
    ul_queue = client.createQueue(ul_queue_name, -1);
    QObject::connect(ul_queue, &QAmqpQueue::declared, this, &QUlvo::amqp_declared);
    watchQueue(ul_queue);
    // Passive: the API created the queue; we only check that it is there.
    ul_queue->declare(QAmqpQueue::Passive, QAmqpTable());

    if (!wait)
        return true;
    waitFor(&QUlvo::queueDeclared, timeout_ms);
    return queue_declared;
}

bool QUlvo::connectULqueueDirect(QString modem, int timeout_ms, int max_length, int expires_s)
{
    const QString binding_key = bind_any_api_key ? QStringLiteral("#.") + modem
                                                 : api_key + QStringLiteral(".*.") + modem;
    return declareDirectQueue(binding_key, timeout_ms, max_length, expires_s);
}

bool QUlvo::connectULqueueDirectBind(QString binding_key, int timeout_ms, int max_length,
                                     int expires_s)
{
    return declareDirectQueue(binding_key, timeout_ms, max_length, expires_s);
}

bool QUlvo::declareDirectQueue(const QString &binding_key, int timeout_ms, int max_length,
                               int expires_s)
{
    if (!client.isConnected())
        return false;

    queue_source = QueueSource::Direct;
    queue_binding_key = binding_key;
    queue_max_length = max_length;
    queue_expires = expires_s;
    ul_queue_name = QStringLiteral("guest.") + api_key + twelveRandomHexDigits();
    if (ul_queue)
        QObject::disconnect(ul_queue, nullptr, this, nullptr);
    ul_queue = client.createQueue(ul_queue_name, -1);

    QAmqpTable arguments;
    arguments.insert(QStringLiteral("x-max-length"), max_length);
    arguments.insert(QStringLiteral("x-expires"), expires_s * 1000);
    QPointer<QAmqpQueue> queue(ul_queue);
    ul_queue->declare(QAmqpQueue::Durable, arguments);
    zizu::waitForSignal(ul_queue, &QAmqpQueue::declared, timeout_ms);
    if (!queue)
        return false;

    QObject::connect(ul_queue, &QAmqpQueue::bound, this, &QUlvo::amqp_declared,
                     Qt::UniqueConnection);
    watchQueue(ul_queue);
    ul_queue->bind(api_exchange, binding_key);
    zizu::waitForSignal(this, &QUlvo::queueDeclared, timeout_ms);
    return queue_declared;
}

void QUlvo::amqp_declared()
{
    if (!ul_queue)
        return;
    // The answer to a periodic check of a queue we consume already.
    if (ul_queue->isConsuming())
        return;
    queue_declared = true;
    queue_attempts = 0;
    if (queue_recovering) {
        queue_recovering = false;
        qCInfo(lcNetwork) << "QUlvo. consuming uplink queue" << ul_queue_name << "again";
    }
    if (queue_check_timer.interval() > 0)
        queue_check_timer.start();
    QPointer<QUlvo> self(this);
    emit queueDeclared();
    if (!self)
        return;

    ul_queue->qos(10, 0);
    // Without no-ack: every message is acknowledged once it has been handled.
    ul_queue->consume(QAmqpQueue::coNoLocal);
    QObject::connect(ul_queue, &QAmqpQueue::messageReceived, this, &QUlvo::messageReceived,
                     Qt::UniqueConnection);
}

void QUlvo::publishQueueRequest(const QString &body)
{
    exchange->enableConfirms(true);
    exchange->publish(body, default_routing_key);
    // The per-meter bring-up sleeps next, serving nothing: the request goes out first.
    client.flush();
}

void QUlvo::requestULqueueOnConnect(QString modem_filter, int max_length, int expires)
{
    queue_source = QueueSource::Api;
    queue_modem_filter = modem_filter;
    queue_max_length = max_length;
    queue_expires = expires;
    queue_reopen_same = false;
    queue_recovering = true;
    if (client.isConnected() && !ul_queue && !queue_retry_timer.isActive()
        && !queue_open_timer.isActive())
        recover_ul_queue();
}

void QUlvo::setQueueRetryDelays(int first_msecs, int max_msecs)
{
    queue_retry_first = qMax(1, first_msecs);
    queue_retry_max = qMax(queue_retry_first, max_msecs);
}

void QUlvo::setQueueCheckInterval(int msecs)
{
    queue_check_timer.setInterval(msecs);
    if (msecs <= 0)
        queue_check_timer.stop();
    else if (isConsuming())
        queue_check_timer.start();
}

bool QUlvo::isConsuming() const
{
    return ul_queue && ul_queue->isConsuming();
}

void QUlvo::watchQueue(QAmqpQueue *queue)
{
    QObject::connect(queue, QOverload<QAMQP::Error>::of(&QAmqpChannel::error), this,
                     &QUlvo::uplink_queue_error,
                     Qt::UniqueConnection);
    QObject::connect(queue, &QAmqpQueue::cancelled, this, &QUlvo::uplink_consumer_cancelled,
                     Qt::UniqueConnection);
}

void QUlvo::uplink_queue_error(QAMQP::Error error)
{
    if (sender() != ul_queue)
        return;
    // The broker closed the queue's channel: 404 means the queue is gone (deleted, or
    // expired while we were away); anything else leaves it standing, to be reopened.
    if (error == QAMQP::NotFoundError)
        queueLost(QStringLiteral("not found on the broker"), true, false);
    else
        queueLost(QStringLiteral("channel closed by the broker, code %1: %2")
                      .arg(int(error))
                      .arg(ul_queue->errorString()),
                  false, false);
}

void QUlvo::uplink_consumer_cancelled(const QString &consumer_tag)
{
    Q_UNUSED(consumer_tag)
    if (sender() != ul_queue)
        return;
    // We never cancel our consumer: the broker did, because the queue went away.
    queueLost(QStringLiteral("consumer cancelled by the broker"), true, true);
}

void QUlvo::queueLost(const QString &reason, bool queue_gone, bool close_channel)
{
    QAmqpQueue *queue = ul_queue;
    if (!queue)
        return;
    ul_queue = nullptr;
    queue_check_timer.stop();
    QObject::disconnect(queue, nullptr, this, nullptr);
    // A channel the broker closes itself must not be closed again from our side.
    if (close_channel && queue->isOpen())
        queue->close();
    // Replaced, not reused. It may be emitting now, so it goes later; the recovery
    // deletes it at once if it is still there, to free its name for a reopening.
    queue->deleteLater();
    lost_queue = queue;

    queue_reopen_same = !queue_gone;
    if (!queue_recovering) {
        queue_recovering = true;
        if (queue_gone)
            qCWarning(lcNetwork).noquote().nospace()
                << "QUlvo. uplink queue \"" << ul_queue_name << "\" lost (" << reason
                << "); requesting a new one";
        else
            qCWarning(lcNetwork).noquote().nospace()
                << "QUlvo. uplink queue \"" << ul_queue_name << "\" lost (" << reason
                << "); opening it again";
    } else {
        qCWarning(lcNetwork).noquote().nospace()
            << "QUlvo. uplink queue \"" << ul_queue_name << "\" not usable (" << reason
            << "); trying again";
    }
    scheduleQueueRecovery();
}

void QUlvo::scheduleQueueRecovery()
{
    // The first attempt goes at once; each failed one doubles the pause, up to a cap,
    // so an absent API is asked a few times a minute at most.
    int delay = 0;
    if (queue_attempts > 0) {
        delay = queue_retry_first;
        for (int i = 1; i < queue_attempts && delay < queue_retry_max; ++i)
            delay *= 2;
        delay = qMin(delay, queue_retry_max);
    }
    ++queue_attempts;
    queue_open_timer.stop();
    queue_retry_timer.start(delay);
}

void QUlvo::recover_ul_queue()
{
    if (lost_queue)
        delete lost_queue.data();
    if (!client.isConnected() || !exchange)
        return; // amqp_connected comes back here
    queue_recovering = true;

    if (queue_reopen_same && !ul_queue_name.isEmpty()) {
        queue_reopen_same = false;
        qCInfo(lcNetwork).noquote().nospace() << "QUlvo. opening uplink queue \"" << ul_queue_name
                                              << "\" again";
        connectULqueue(ul_queue_name, false, 0);
        return;
    }
    if (queue_source == QueueSource::Direct)
        declareDirectQueueAsync();
    else if (queue_source == QueueSource::Api)
        renewULqueue();
}

void QUlvo::renewULqueue()
{
    const QString name = createULqueue(queue_modem_filter, queue_max_length, queue_expires);
    if (name.isEmpty())
        return;
    ul_queue_name = name;
    qCInfo(lcNetwork).noquote().nospace() << "QUlvo. new uplink queue requested: \"" << name << "\"";
    // The API creates it on its own time and never answers; open it a moment later.
    queue_open_timer.start(queue_creation_wait);
}

void QUlvo::open_renewed_ul_queue()
{
    if (ul_queue || !client.isConnected())
        return;
    connectULqueue(ul_queue_name, false, 0);
}

void QUlvo::declareDirectQueueAsync()
{
    ul_queue_name = QStringLiteral("guest.") + api_key + twelveRandomHexDigits();
    qCInfo(lcNetwork).noquote().nospace() << "QUlvo. declaring new uplink queue \"" << ul_queue_name
                                          << "\"";
    ul_queue = client.createQueue(ul_queue_name, -1);
    QAmqpTable arguments;
    arguments.insert(QStringLiteral("x-max-length"), queue_max_length);
    arguments.insert(QStringLiteral("x-expires"), queue_expires * 1000);
    QObject::connect(ul_queue, &QAmqpQueue::bound, this, &QUlvo::amqp_declared,
                     Qt::UniqueConnection);
    watchQueue(ul_queue);
    ul_queue->declare(QAmqpQueue::Durable, arguments);
    ul_queue->bind(api_exchange, queue_binding_key);
}

void QUlvo::check_ul_queue()
{
    if (!isConsuming() || !client.isConnected())
        return;
    ul_queue->declare(QAmqpQueue::Passive, QAmqpTable());
}

void QUlvo::dropUplink(const char *reason, const QJsonObject &object)
{
    if (!dropped_uplinks_log->allow())
        return;
    const QJsonValue value = object.value(QLatin1String("modem_id"));
    QByteArray modem = "missing";
    if (!value.isUndefined()) {
        // The value as it came, in JSON, cut short: it may be anything a peer sends.
        modem = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        modem = modem.mid(1, modem.size() - 2).left(64);
    }
    // The value as JSON text: compact JSON escapes whatever could break the line.
    qCWarning(lcNetwork).noquote().nospace() << "QUlvo. uplink dropped: " << reason << " modem_id: "
                                             << QString::fromUtf8(modem) << " queue: \"" << ul_queue_name
                                             << '"';
}

void QUlvo::messageReceived()
{
    QAmqpQueue *queue = ul_queue;
    if (!queue || queue->isEmpty())
        return;
    const QAmqpMessage message = queue->dequeue();

    QAmqpMessage &last = lastMessage();
    if (message.routingKey() != last.routingKey() && message.payload() == last.payload()) {
        queue->ack(message);
        return;
    }
    last = message;

    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(message.payload(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        qCDebug(lcNetwork) << "JSON parse error: " << parse_error.errorString();
        // Left unacknowledged it would hold one of the ten prefetch slots for good,
        // and ten of them would stop every uplink of the session.
        queue->ack(message);
        return;
    }

    const QJsonObject object = document.object();
    const QString type = object.value(QLatin1String("msg_type")).toString();

    QPointer<QUlvo> self(this);
    if (type == QLatin1String("ul_app")) {
        handleUplink(object);
    } else if (type == QLatin1String("dl_queued") || type == QLatin1String("dl_inprocess")
               || type == QLatin1String("dl_success") || type == QLatin1String("dl_fault")) {
        handleReport(object);
    } else if (type == QLatin1String("error")) {
        handleError(object);
    } else {
        emit unknownTypeReceived(object);
    }
    if (!self)
        return;
    queue->ack(message);
}

void QUlvo::handleUplink(const QJsonObject &object)
{
    ULReceived ul;
    if (!readModemId(object.value(QLatin1String("modem_id")), &ul.modem_id)) {
        dropUplink("modem_id is not a modem number", object);
        return;
    }
    const QJsonValue payload = object.value(QLatin1String("payload"));
    if (!payload.isString()) {
        dropUplink("payload is not hexadecimal text", object);
        return;
    }
    // Separators between the digit pairs (spaces, colons) are skipped by fromHex.
    ul.payload = QByteArray::fromHex(payload.toString().toLatin1());
    ul.station_id = object.value(QLatin1String("station_id")).toInt();
    ul.snr = double(object.value(QLatin1String("snr")).toInt());
    ul.iterator = object.value(QLatin1String("iterator")).toInt();
    ul.time_detected = dateTimeFromSeconds(object.value(QLatin1String("time_detected")));
    ul.time_saved = dateTimeFromSeconds(object.value(QLatin1String("time_saved")));
    ul.phy = object.value(QLatin1String("phy")).toString();
    ul.dl_phy = object.value(QLatin1String("dl_phy")).toString();
    ul.hw_type = object.value(QLatin1String("hw_type")).toString();
    ul.protocol = object.value(QLatin1String("protocol")).toString();
    ul.last_dl_bs = object.value(QLatin1String("last_dl_bs")).toInt();
    if (ul.last_dl_bs == 0)
        ul.last_dl_bs = ul.station_id;
    ul.last_success_dl_ts = dateTimeFromSeconds(object.value(QLatin1String("last_success_dl_ts")));
    if (object.contains(QLatin1String("dl_mode")))
        ul.dl_mode = object.value(QLatin1String("dl_mode")).toString();
    emit receive(ul);
}

void QUlvo::handleReport(const QJsonObject &object)
{
    const QString status_id = object.value(QLatin1String("status_id")).toString();
    if (DLSend *dl = dl_map.value(DLSend::keyForTag(status_id))) {
        const DLSend::DLStatus before = dl->status();
        QPointer<DLSend> guard(dl);
        dl->parseStatusUL(object);
        if (guard && dl->status() == DLSend::Failed && before != DLSend::Failed
            && downlink_faults_log->allow())
            qCWarning(lcNetwork) << "QUlvo. downlink failed (dl_fault). meter:" << dl->modem_id()
                                 << "status_id:" << dl->dl_tag() << "bs_id:" << dl->bs_id();
    }

    quint32 modem_id = 0;
    if (is_secondary && object.contains(QLatin1String("instance_id"))
        && readModemId(object.value(QLatin1String("modem_id")), &modem_id)) {
        const int instance = object.value(QLatin1String("instance_id")).toInt();
        if (instance != 0)
            instance_by_modem.insert(modem_id, quint32(instance));
    }
}

void QUlvo::handleError(const QJsonObject &object)
{
    const QString tag = object.value(QLatin1String("tag")).toString();
    DLSend *dl = dl_map.value(DLSend::keyForTag(tag));
    if (dl && dl->hasTag(tag))
        dl->parseError(object);

    const QString text = object.contains(QLatin1String("error"))
        ? object.value(QLatin1String("error")).toString()
        : object.value(QLatin1String("data")).toString();
    emit error(text);
}

QString QUlvo::routingKeyFor(quint32 modem_id) const
{
    if (!is_secondary)
        return default_routing_key;
    const auto instance = instance_by_modem.constFind(modem_id);
    if (instance == instance_by_modem.constEnd())
        return QStringLiteral("cmd.in.hostware_secondary");
    return QStringLiteral("cmd.in.instance.%1").arg(instance.value());
}

DLSend *QUlvo::send(QByteArray payload, quint32 modem_id, DLSend::DLPriority priority)
{
    if (!client.isConnected() || !exchange) {
        TrafficCounters::instance().count_unsent_downlink(modem_id);
        return nullptr;
    }

    // Requests waiting to go out again go first, so that a meter's downlinks keep
    // their order; while they cannot, nothing new goes past them.
    if (!resendWaitingRequests()) {
        TrafficCounters::instance().count_unsent_downlink(modem_id);
        return nullptr;
    }

    auto *dl = new DLSend(payload, modem_id, is_secondary, this);
    dl->setPriority(priority == DLSend::SessionPriority ? dl_priority : priority);

    QJsonObject request;
    request.insert(QStringLiteral("msg_type"), QStringLiteral("dl"));
    request.insert(QStringLiteral("api_key"), api_key);
    // The API reads modem ids as signed 32-bit numbers: 4294967295 goes out as -1.
    request.insert(QStringLiteral("modem_id"), modemIdForApi(modem_id));
    request.insert(QStringLiteral("status_id"), dl->dl_tag());
    request.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex().toUpper()));
    request.insert(QStringLiteral("priority"), int(dl->priority()));

    if (is_secondary)
        dl->updateDLTag(QStringLiteral("secondary") + dl->dl_tag().mid(8));

    // A closed channel, a closing connection, a full outgoing buffer or too much left
    // unconfirmed refuse the request: nothing went out, so nothing is tracked or
    // reported as sent.
    const QByteArray body = compactJson(request).toUtf8();
    if (unconfirmed_bytes + body.size() > unconfirmed_limit
        || !exchange->publish(body, routingKeyFor(modem_id), QStringLiteral("text.plain"))) {
        delete dl;
        TrafficCounters::instance().count_unsent_downlink(modem_id);
        return nullptr;
    }
    // Kept until the broker confirms it: what a dying node took without confirming
    // goes out again after the failover. The same status_id leads the API's reports
    // of either copy to this one record.
    const qlonglong delivery_tag = exchange->lastDeliveryTag();
    if (delivery_tag > 0) {
        UnconfirmedRequest kept;
        kept.delivery_tag = delivery_tag;
        kept.modem_id = modem_id;
        kept.meter_bytes = payload.size();
        kept.status_key = dl->tagKey();
        kept.body = body;
        unconfirmed_bytes += body.size();
        unconfirmed.push_back(std::move(kept));
    }
    dl_map.insert(dl->tagKey(), dl);
    queueForSweep(dueTime(dl), dl->tagKey());
    TrafficCounters::instance().count_downlink(dl);
    return dl;
}

void QUlvo::setDLSentLimit(int msecs)
{
    dl_sent_limit = msecs;
    sweep_index_stale = true;
}

void QUlvo::setDLInactivityLimit(int msecs)
{
    dl_inactivity_limit = msecs;
    sweep_index_stale = true;
}

// The first moment at which the record counts as silent for too long; both limits are
// strict. Reports only move it later, so a record queued early is at worst looked at early.
qint64 QUlvo::dueTime(const DLSend *dl) const
{
    const int limit = dl->status() == DLSend::Sent ? qMin(dl_sent_limit, dl_inactivity_limit)
                                                   : dl_inactivity_limit;
    return dl->lastActivity() + limit + 1;
}

bool QUlvo::fallenSilent(const DLSend *dl, qint64 now) const
{
    // Unsigned on purpose: a clock stepped back makes every record look ancient.
    const uint idle = uint(now - dl->lastActivity());
    return (dl->status() == DLSend::Sent && idle > uint(dl_sent_limit))
        || idle > uint(dl_inactivity_limit);
}

// Records due at the same moment come in the order of their keys, which for the tags
// that send() makes (all of one UUID variant) is the order of the tags' texts.
bool QUlvo::dueLater(const SweepEntry &a, const SweepEntry &b)
{
    return a.due > b.due || (a.due == b.due && a.key > b.key);
}

void QUlvo::queueForSweep(qint64 due, const QUuid &key)
{
    sweep_index.push_back({due, key});
    std::push_heap(sweep_index.begin(), sweep_index.end(), dueLater);
}

// After the limits changed or the clock stepped back, the moments in the index no
// longer hold: every record is placed anew, the silent ones for this very sweep.
void QUlvo::rebuildSweepIndex(qint64 now)
{
    sweep_index.clear();
    sweep_index.reserve(size_t(dl_map.size()));
    for (auto record = dl_map.cbegin(); record != dl_map.cend(); ++record) {
        const DLSend *dl = record.value();
        const qint64 due = dueTime(dl);
        sweep_index.push_back({fallenSilent(dl, now) ? qMin(due, now) : due, record.key()});
    }
    std::make_heap(sweep_index.begin(), sweep_index.end(), dueLater);
    sweep_index_stale = false;
}

void QUlvo::check_all_dls()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A clock that went back behind the last sweep: see rebuildSweepIndex().
    if (sweep_index_stale || now < sweep_until)
        rebuildSweepIndex(now);
    sweep_until = now;
    // A request the broker has not confirmed has not reached the API yet, whatever
    // its age: its record waits for it.
    sweep_unconfirmed.clear();
    for (const UnconfirmedRequest &request : unconfirmed)
        sweep_unconfirmed.insert(request.status_key);
    continue_sweep();
}

void QUlvo::continue_sweep()
{
    QPointer<QUlvo> self(this);
    QElapsedTimer slice;
    slice.start();
    int looked_at = 0;
    while (!sweep_index.empty() && sweep_index.front().due <= sweep_until) {
        if (++looked_at % 64 == 0 && slice.elapsed() >= sweep_slice_msecs) {
            sweep_slice_timer.start();
            return;
        }
        std::pop_heap(sweep_index.begin(), sweep_index.end(), dueLater);
        const QUuid key = sweep_index.back().key;
        sweep_index.pop_back();
        DLSend *dl = dl_map.value(key);
        if (!dl)
            continue;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Not before the next sweep, even with a clock stepped back meanwhile.
        if (sweep_unconfirmed.contains(key) || !fallenSilent(dl, now)) {
            queueForSweep(qMax(dueTime(dl), sweep_until + 1), key);
            continue;
        }
        const quint32 modem_id = dl->modem_id();
        // Finished records leave the map this way too; only the unanswered ones are news.
        if (!dl->isFinished() && downlink_faults_log->allow())
            qCWarning(lcNetwork) << "QUlvo. downlink timed out. meter:" << modem_id
                                 << "status_id:" << dl->dl_tag() << "last status:" << int(dl->status())
                                 << "silent for" << uint(now - dl->lastActivity()) << "ms";
        dl->markTimedOut();
        if (!self)
            return;
        instance_by_modem.remove(modem_id);
        // A receiver of lost() that cleared the map has deleted the record already.
        if (dl_map.value(key) != dl)
            continue;
        dl_map.remove(key);
        // Nothing reaches a record once it has left the map; kept until the session
        // dies, a long-running session would pile up every downlink it ever sent.
        dl->deleteLater();
    }
    sweep_unconfirmed.clear();
}

void QUlvo::watchExchange()
{
    const auto type = Qt::UniqueConnection;
    QObject::connect(exchange, &QAmqpExchange::confirmed, this, &QUlvo::requests_confirmed, type);
    QObject::connect(exchange, &QAmqpExchange::rejected, this, &QUlvo::requests_rejected, type);
    // Closed by the broker: what it had not confirmed on that channel it never will.
    QObject::connect(exchange, &QAmqpChannel::closed, this, &QUlvo::requests_unconfirmed, type);
    QObject::connect(exchange, &QAmqpChannel::opened, this, &QUlvo::resend_unconfirmed, type);
    // Every request is confirmed, on every channel the exchange opens; the mode goes
    // out with channel.open, before any request.
    exchange->enableConfirms(true);
}

void QUlvo::requests_confirmed(qlonglong delivery_tag, bool multiple)
{
    if (sender() != exchange)
        return;
    // Confirms come in publishing order, so the confirmed ones are mostly at the front.
    for (auto it = unconfirmed.begin(); it != unconfirmed.end();) {
        if (!confirmCovers(it->delivery_tag, delivery_tag, multiple)) {
            ++it;
            continue;
        }
        unconfirmed_bytes -= it->body.size();
        it = unconfirmed.erase(it);
        if (!multiple)
            break;
    }
}

void QUlvo::requests_rejected(qlonglong delivery_tag, bool multiple)
{
    if (sender() != exchange)
        return;
    markUnconfirmed(delivery_tag, multiple);
    if (!resend_timer.isActive())
        resend_timer.start();
}

void QUlvo::requests_unconfirmed()
{
    markUnconfirmed(0, true);
}

void QUlvo::markUnconfirmed(qlonglong delivery_tag, bool multiple)
{
    for (UnconfirmedRequest &request : unconfirmed) {
        if (confirmCovers(request.delivery_tag, delivery_tag, multiple))
            request.delivery_tag = 0;
    }
}

void QUlvo::resend_unconfirmed()
{
    resendWaitingRequests();
}

bool QUlvo::resendWaitingRequests()
{
    int resent = 0;
    bool all = true;
    for (auto it = unconfirmed.begin(); it != unconfirmed.end();) {
        if (it->delivery_tag > 0) {
            ++it;
            continue;
        }
        if (!exchange
            || !exchange->publish(it->body, routingKeyFor(it->modem_id),
                                  QStringLiteral("text.plain"))) {
            all = false;
            break;
        }
        ++resent;
        it->delivery_tag = exchange->lastDeliveryTag();
        // Without confirm mode there is nothing to wait for.
        if (it->delivery_tag == 0) {
            unconfirmed_bytes -= it->body.size();
            it = unconfirmed.erase(it);
        } else {
            ++it;
        }
    }
    if (resent > 0)
        qCInfo(lcNetwork).noquote() << QStringLiteral("QUlvo. %1 downlink requests not confirmed by the "
                                                      "broker sent again")
                                           .arg(resent);
    return all;
}

void QUlvo::dropUnconfirmed()
{
    // What went out on the last connection may have arrived; what waits to go out
    // again never will.
    int messages = 0;
    qint64 bytes = 0;
    for (const UnconfirmedRequest &request : unconfirmed) {
        if (request.delivery_tag > 0)
            continue;
        ++messages;
        bytes += request.meter_bytes;
        TrafficCounters::instance().count_unsent_downlink(request.modem_id);
    }
    unconfirmed.clear();
    unconfirmed_bytes = 0;
    if (messages > 0)
        emit requestsDropped(messages, bytes);
}

void QUlvo::disconnectAllDl()
{
    for (DLSend *dl : qAsConst(dl_map))
        dl->disconnect();
}

void QUlvo::clear_dl_map()
{
    const QHash<QUuid, DLSend *> records = dl_map;
    dl_map.clear();
    sweep_index.clear();
    qDeleteAll(records);
}

void QUlvo::disconnect_from_host()
{
    disconnected_manually = true;
    queue_retry_timer.stop();
    queue_open_timer.stop();
    queue_check_timer.stop();
    if (client.isConnected())
        client.disconnectFromHost();
    signal_wait.cancel();
}

void QUlvo::sslErrors(QList<QSslError> errors)
{
    Q_UNUSED(errors)
}

void QUlvo::setPeerVerification(bool verify)
{
    verify_peer = verify;
}

void QUlvo::setFailoverAddresses(const QStringList &addresses)
{
    failoverAddresses() = addresses;
}

QSslConfiguration QUlvo::createSslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(
        QSslCertificate::fromPath(QStringLiteral("files/tls-gen/testca/cacert.pem")));
    const QList<QSslCertificate> local = QSslCertificate::fromPath(QStringLiteral("files/tls-gen/client/cert.pem"));
    if (!local.isEmpty())
        configuration.setLocalCertificate(local.first());
    QFile key_file(QStringLiteral("files/tls-gen/client/key.pem"));
    if (key_file.open(QIODevice::ReadOnly))
        configuration.setPrivateKey(
            QSslKey(&key_file, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray()));
    configuration.setProtocol(QSsl::TlsV1_1);
    return configuration;
}
