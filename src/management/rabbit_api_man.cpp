#include "rabbit_api_man.h"

#include "command_handlers.h"
#include "management_logging.h"

#include "qamqpexchange.h"
#include "qamqpmessage.h"
#include "qamqpqueue.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <exception>
#include <memory>

namespace {

// Queue options: auto-delete only, so the queue goes away with the endpoint's consumer.
const int listen_queue_options = QAmqpQueue::AutoDelete;

std::shared_ptr<ICommandHandler> choose_handler(const QString &name,
                                                const std::function<QJsonObject()> &status_source)
{
    if (name == QLatin1String(VerCommandHandler::command_name))
        return std::make_shared<VerCommandHandler>();
    if (name == QLatin1String(ZIZU_MetersCommandHandler::command_name))
        return std::make_shared<ZIZU_MetersCommandHandler>();
    if (status_source && name == QLatin1String(StatusCommandHandler::command_name))
        return std::make_shared<StatusCommandHandler>(status_source);
    return CommandHandlersFactory().create(name);
}

// At most `limit` characters of a text that goes into a line, saying how long it was.
QString bounded(const QString &text, int limit = ManagementLimits::max_logged_characters)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit) + QStringLiteral("... [%1 characters in all]").arg(text.size());
}

// A text as Qt's debug stream shows a string: quoted, with control characters escaped.
QString quoted(const QString &text)
{
    QString out;
    QDebug(&out).nospace() << text;
    return out;
}

bool is_reply_key_word(QStringView word)
{
    if (word.isEmpty())
        return false;
    for (const QChar c : word) {
        const ushort u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
            || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!allowed)
            return false;
    }
    return true;
}

bool is_number(QStringView word)
{
    for (const QChar c : word) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !word.isEmpty();
}

} // namespace

rabbit_api_man::rabbit_api_man(const QString &connection_url, const QString &exchange_name,
                               const QString &virtual_host, QObject *parent)
    : QObject(parent),
      connection_url(connection_url),
      exchange_name(exchange_name),
      virtual_host(virtual_host),
      client(this)
{
    connect(&client, &QAmqpClient::connected, this, &rabbit_api_man::amqp_connected,
            Qt::DirectConnection);
    connect(&client, &QAmqpClient::disconnected, this, &rabbit_api_man::amqp_disconnected,
            Qt::DirectConnection);
    connect(&client, &QAmqpClient::sslErrors, this, &rabbit_api_man::sslErrors,
            Qt::DirectConnection);
    // The broker runs on this machine, often with a self-signed certificate: TLS errors
    // must never keep the endpoint from connecting.
    connect(&client, &QAmqpClient::sslErrors, &client, &QAmqpClient::ignoreSslErrors,
            Qt::DirectConnection);

    client.connectToHost(connection_url);
    client.setAutoReconnect(true, 0);
    // Takes effect at the handshake, which runs later on the event loop.
    client.setVirtualHost(virtual_host);
}

rabbit_api_man::~rabbit_api_man() = default;

bool rabbit_api_man::isConnected() const
{
    return is_connected;
}

bool rabbit_api_man::is_reply_routing_key(const QString &key)
{
    if (key.size() > ManagementLimits::max_reply_key_length)
        return false;
    const QVector<QStringRef> words = key.splitRef(QLatin1Char('.'));
    if (words.size() < 2)
        return false;
    for (const QStringRef &word : words) {
        if (!is_reply_key_word(word))
            return false;
    }
    return words.first().compare(QLatin1String("cmd"), Qt::CaseInsensitive) != 0
        && !is_number(words.last());
}

void rabbit_api_man::set_status_source(std::function<QJsonObject()> source)
{
    status_source = std::move(source);
}

bool rabbit_api_man::is_consuming() const
{
    return is_connected && queue && queue->isConsuming();
}

QString rabbit_api_man::broker_address() const
{
    return client.host() + QLatin1Char(':') + QString::number(client.port());
}

void rabbit_api_man::set_refusal_log_interval(int msecs)
{
    refusal_log_interval = msecs;
    last_refusal_line.invalidate();
}

void rabbit_api_man::amqp_connected()
{
    is_connected = true;
    emit connected();

    // After a reconnection the client hands out the same exchange and queue objects again;
    // drop the connections made last time so every notification is handled once. Only our
    // own connections go: the client's registry watches the objects too.
    if (exchange)
        disconnect(exchange, nullptr, this, nullptr);
    // The exchange is never declared here: it is provisioned on the broker.
    exchange = client.createExchange(exchange_name, -1);

    if (queue)
        disconnect(queue, nullptr, this, nullptr);
    queue = client.createQueue(QString::fromLatin1(ManagementDefaults::listen_queue_name), -1);
    connect(queue, &QAmqpQueue::declared, this, &rabbit_api_man::amqp_declared,
            Qt::DirectConnection);
    queue->declare(listen_queue_options, QAmqpTable());

    qCDebug(lcManagement) << "rabbit_api_man connected";
}

void rabbit_api_man::amqp_declared()
{
    disconnect(queue, &QAmqpQueue::bound, this, nullptr);
    queue->bind(exchange_name, QString::fromLatin1(ManagementDefaults::listen_routing_key));
    connect(queue, &QAmqpQueue::bound, this, &rabbit_api_man::start_consuming,
            Qt::DirectConnection);
}

void rabbit_api_man::start_consuming()
{
    // No no-ack flag: every request is acknowledged (or rejected) explicitly.
    queue->consume(0);
    connect(queue, &QAmqpQueue::messageReceived, this, &rabbit_api_man::messageReceived,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
}

void rabbit_api_man::amqp_disconnected()
{
    is_connected = false;
    qCDebug(lcManagement) << "rabbit_api_man disconnected";
}

void rabbit_api_man::sslErrors(QList<QSslError> errors)
{
    for (const QSslError &error : qAsConst(errors))
        qCDebug(lcManagement) << "SSL Error:" << error.errorString();
}

void rabbit_api_man::messageReceived()
{
    if (!queue || queue->isEmpty())
        return;
    const QAmqpMessage message = queue->dequeue();

    const QByteArray &body = message.payload();
    if (body.size() > ManagementLimits::max_request_bytes) {
        log_refusal(QStringLiteral("%1 bytes, more than %2. It starts with %3")
                        .arg(body.size())
                        .arg(ManagementLimits::max_request_bytes)
                        .arg(quoted(QString::fromUtf8(body.left(64)))));
        queue->reject(message, false);
        return;
    }

    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        qCDebug(lcManagement) << "Json parse error!" << parse_error.errorString();
        // A body that is not JSON can never be handled. Left unacknowledged it would stay
        // on the broker for as long as the connection lives, so refuse it for good.
        queue->reject(message, false);
        return;
    }
    qCDebug(lcManagement).noquote() << "rabbit_api_man message recieved. mes:"
                                    << bounded(QString::fromUtf8(document.toJson(QJsonDocument::Indented)));

    const QJsonObject request = document.object();
    if (request.contains(QLatin1String("msg_type"))) {
        const QString sender = request.value(QLatin1String("sender")).toString();
        if (!sender.isEmpty() && !is_reply_routing_key(sender)) {
            // Published there, the answer would reach the network API or a meter's
            // uplink queue: the request is not even run.
            log_refusal(QStringLiteral("its answer routing key %1 is not a reply key")
                            .arg(quoted(bounded(sender, ManagementLimits::max_reply_key_length))));
            queue->reject(message, false);
            return;
        }
        QJsonObject answer;
        const QString oversized = oversized_field(request);
        if (oversized.isEmpty()) {
            answer = handle_request(request);
        } else {
            log_refusal(oversized);
            answer.insert(QStringLiteral("msg_type"), QStringLiteral("error"));
            answer.insert(QStringLiteral("data"), oversized);
        }
        if (!sender.isEmpty())
            publish_string(QJsonDocument(answer).toJson(QJsonDocument::Compact), sender);
    }
    queue->ack(message);
}

// Fields echoed into answers and lines are bounded; a request with a longer one is
// answered with an error, never with the field.
QString rabbit_api_man::oversized_field(const QJsonObject &request) const
{
    const QString msg_type = request.value(QLatin1String("msg_type")).toString();
    if (msg_type.size() > ManagementLimits::max_msg_type_length)
        return QStringLiteral("msg_type is longer than %1 characters")
            .arg(ManagementLimits::max_msg_type_length);
    const QString cmd_id = request.value(QLatin1String("cmd_id")).toString();
    if (cmd_id.size() > ManagementLimits::max_cmd_id_length)
        return QStringLiteral("cmd_id is longer than %1 characters")
            .arg(ManagementLimits::max_cmd_id_length);
    return QString();
}

void rabbit_api_man::log_refusal(const QString &reason)
{
    // Anybody on the broker can send requests: a flood of bad ones must not flood the log.
    if (refusal_log_interval > 0 && last_refusal_line.isValid()
        && !last_refusal_line.hasExpired(refusal_log_interval)) {
        ++refusals_not_shown;
        return;
    }
    last_refusal_line.start();
    QString line = QStringLiteral("Management request refused: ") + reason;
    if (refusals_not_shown > 0)
        line += QStringLiteral(" (%1 more refused since the last such line)").arg(refusals_not_shown);
    refusals_not_shown = 0;
    qCWarning(lcManagement).noquote() << line;
}

QJsonObject rabbit_api_man::handle_request(const QJsonObject &request)
{
    const QString msg_type = request.value(QLatin1String("msg_type")).toString();
    QJsonObject answer;
    try {
        std::shared_ptr<ICommandHandler> handler = choose_handler(msg_type, status_source);
        answer.insert(QStringLiteral("cmd_id"), request.value(QLatin1String("cmd_id")).toString());
        answer.insert(QStringLiteral("msg_type"), QStringLiteral("response"));
        const QJsonObject params = request.contains(QLatin1String("data"))
            ? request.value(QLatin1String("data")).toObject()
            : request;
        answer.insert(QStringLiteral("data"), handler->exec(params).object());
        // A "status" answer holds every meter: the line shows its beginning only.
        QString answer_text;
        QDebug(&answer_text).nospace() << answer;
        qCDebug(lcManagement).noquote() << "Answer for rabbit request:" << bounded(answer_text);
    } catch (const std::exception &error) {
        qCDebug(lcManagement) << "Error on handling command" << msg_type << "Error:" << error.what();
        answer.insert(QStringLiteral("msg_type"), QStringLiteral("error"));
        answer.insert(QStringLiteral("data"), QString::fromUtf8(error.what()));
    }
    return answer;
}

void rabbit_api_man::publish_string(const QByteArray &data, const QString &routing_key)
{
    if (!is_connected || !exchange)
        return;
    // Confirm mode is asked for before every publish (the channel may have been reopened
    // since); confirms are not waited for.
    exchange->enableConfirms(true);
    exchange->publish(data, routing_key,
                      QString::fromLatin1(ManagementDefaults::answer_content_type),
                      QAmqpMessage::PropertyHash(), QAmqpExchange::poNoOptions);
}
