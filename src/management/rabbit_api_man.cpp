#include "rabbit_api_man.h"

#include "command_handlers.h"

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
const int listen_queue_options = 8;

std::shared_ptr<ICommandHandler> choose_handler(const QString &name)
{
    if (name == QLatin1String(VerCommandHandler::command_name))
        return std::make_shared<VerCommandHandler>();
    if (name == QLatin1String(ZIZU_MetersCommandHandler::command_name))
        return std::make_shared<ZIZU_MetersCommandHandler>();
    return CommandHandlersFactory().create(name);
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

    qDebug() << "rabbit_api_man connected";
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
    qDebug() << "rabbit_api_man disconnected";
}

void rabbit_api_man::sslErrors(QList<QSslError> errors)
{
    for (const QSslError &error : qAsConst(errors))
        qDebug() << "SSL Error:" << error.errorString();
}

void rabbit_api_man::messageReceived()
{
    if (!queue || queue->isEmpty())
        return;
    const QAmqpMessage message = queue->dequeue();

    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(message.payload(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        qDebug() << "Json parse error!" << parse_error.errorString();
        // A body that is not JSON can never be handled. Left unacknowledged it would stay
        // on the broker for as long as the connection lives, so refuse it for good.
        queue->reject(message, false);
        return;
    }
    qDebug().noquote() << "rabbit_api_man message recieved. mes:"
                       << QString::fromUtf8(document.toJson(QJsonDocument::Indented));

    const QJsonObject request = document.object();
    if (request.contains(QLatin1String("msg_type"))) {
        const QString sender = request.value(QLatin1String("sender")).toString();
        const QJsonObject answer = handle_request(request);
        if (!sender.isEmpty())
            publish_string(QJsonDocument(answer).toJson(QJsonDocument::Compact), sender);
    }
    queue->ack(message);
}

QJsonObject rabbit_api_man::handle_request(const QJsonObject &request)
{
    const QString msg_type = request.value(QLatin1String("msg_type")).toString();
    QJsonObject answer;
    try {
        std::shared_ptr<ICommandHandler> handler = choose_handler(msg_type);
        answer.insert(QStringLiteral("cmd_id"), request.value(QLatin1String("cmd_id")).toString());
        answer.insert(QStringLiteral("msg_type"), QStringLiteral("response"));
        const QJsonObject params = request.contains(QLatin1String("data"))
            ? request.value(QLatin1String("data")).toObject()
            : request;
        answer.insert(QStringLiteral("data"), handler->exec(params).object());
        qDebug() << "Answer for rabbit request:" << answer;
    } catch (const std::exception &error) {
        qDebug() << "Error on handling command" << msg_type << "Error:" << error.what();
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
                      QAmqpMessage::PropertyHash(), 0);
}
