#include "management_request.h"

#include "rabbit_api_man.h"
#include "status_table.h"

#include "qamqpexchange.h"
#include "qamqpmessage.h"
#include "qamqpqueue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>

namespace {

// Temporary reply queue: only this process may use it and the broker drops it afterwards.
const int reply_queue_options = QAmqpQueue::Exclusive | QAmqpQueue::AutoDelete;
const int consume_no_ack = QAmqpQueue::coNoAck;
// Mandatory: the broker returns the request when no queue is bound for it, which tells
// at once that no management endpoint is listening.
const int publish_mandatory = QAmqpExchange::poMandatory;

void write_out(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

} // namespace

ManagementRequest::ManagementRequest(const ManagementRequestOptions &options, QObject *parent)
    : QObject(parent),
      options(options),
      reply_key(QStringLiteral("zizu_manage.")
                + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      cmd_id(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      client(this)
{
    timeout_timer.setSingleShot(true);
    connect(&timeout_timer, &QTimer::timeout, this, &ManagementRequest::timed_out);

    connect(&client, &QAmqpClient::connected, this, &ManagementRequest::client_connected);
    connect(&client, &QAmqpClient::disconnected, this, &ManagementRequest::client_disconnected);
    connect(&client, qOverload<QAbstractSocket::SocketError>(&QAmqpClient::socketError), this,
            &ManagementRequest::socket_error);
    connect(&client, qOverload<QAMQP::Error>(&QAmqpClient::error), this,
            &ManagementRequest::connection_error);
    connect(&client, &QAmqpClient::sslErrors, &client, &QAmqpClient::ignoreSslErrors);
}

void ManagementRequest::start()
{
    timeout_timer.start(options.timeout_ms);
    client.connectToHost(options.url);
    client.setVirtualHost(options.virtual_host);
}

void ManagementRequest::client_connected()
{
    was_connected = true;
    exchange = client.createExchange(options.exchange_name, -1);
    connect(exchange, qOverload<QAMQP::Error>(&QAmqpChannel::error), this,
            [this] { channel_error(exchange); });
    connect(exchange, &QAmqpChannel::opened, this, &ManagementRequest::send_when_ready);

    reply_queue = client.createQueue(-1);
    connect(reply_queue, qOverload<QAMQP::Error>(&QAmqpChannel::error), this,
            [this] { channel_error(reply_queue); });
    connect(reply_queue, &QAmqpQueue::declared, this, &ManagementRequest::reply_queue_declared);
    connect(reply_queue, &QAmqpQueue::bound, this,
            [this] { reply_queue->consume(consume_no_ack); });
    connect(reply_queue, &QAmqpQueue::consuming, this, &ManagementRequest::reply_queue_consuming);
    connect(reply_queue, &QAmqpQueue::messageReceived, this, &ManagementRequest::answer_received);
    reply_queue->declare(reply_queue_options, QAmqpTable());
}

void ManagementRequest::reply_queue_declared()
{
    reply_queue->bind(options.exchange_name, reply_key);
}

void ManagementRequest::reply_queue_consuming()
{
    consuming = true;
    send_when_ready();
}

void ManagementRequest::send_when_ready()
{
    if (sent || !consuming || !exchange || !exchange->isOpen())
        return;
    sent = true;
    const QJsonObject request{{QStringLiteral("msg_type"), options.command},
                              {QStringLiteral("sender"), reply_key},
                              {QStringLiteral("cmd_id"), cmd_id}};
    exchange->publish(QJsonDocument(request).toJson(QJsonDocument::Compact),
                      QString::fromLatin1(ManagementDefaults::listen_routing_key),
                      QStringLiteral("text/plain"), QAmqpMessage::PropertyHash(),
                      publish_mandatory);
}

void ManagementRequest::answer_received()
{
    if (finishing || reply_queue->isEmpty())
        return;
    const QAmqpMessage message = reply_queue->dequeue();
    QJsonParseError parse_error;
    const QJsonDocument answer = QJsonDocument::fromJson(message.payload(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !answer.isObject()) {
        write_out(stdout, message.payload() + '\n');
        fail(QStringLiteral("the answer is not a JSON object: %1").arg(parse_error.errorString()));
        return;
    }
    const bool is_error = answer.object().value(QLatin1String("msg_type")).toString()
        == QLatin1String("error");
    if (options.command == QLatin1String("status") && !options.json && !is_error)
        write_out(stdout, status_table(answer.object().value(QLatin1String("data")).toObject()).toUtf8());
    else
        write_out(stdout, answer.toJson(QJsonDocument::Indented));
    finish(is_error ? ExitErrorAnswer : ExitAnswered);
}

void ManagementRequest::channel_error(QAmqpChannel *channel)
{
    if (channel == exchange && exchange->error() == QAMQP::NoRouteError) {
        fail(QStringLiteral("nobody listens for management requests on exchange \"%1\" "
                            "(virtual host \"%2\" at %3): is zizu_ulvo_sender running?")
                 .arg(options.exchange_name, options.virtual_host, broker_text()));
        return;
    }
    fail(QStringLiteral("the broker refused the request on \"%1\": %2")
             .arg(channel->name(), channel->errorString()));
}

void ManagementRequest::socket_error()
{
    fail(QStringLiteral("cannot reach the broker at %1: %2")
             .arg(broker_text(), client.errorString()));
}

void ManagementRequest::connection_error()
{
    fail(QStringLiteral("the broker at %1 closed the connection: %2")
             .arg(broker_text(), client.errorString()));
}

void ManagementRequest::client_disconnected()
{
    // The broker drops a connection with bad credentials without saying why.
    if (!was_connected) {
        fail(QStringLiteral("the broker at %1 closed the connection before it was open: "
                            "wrong user name or password?")
                 .arg(broker_text()));
        return;
    }
    fail(QStringLiteral("the connection to the broker at %1 was lost").arg(broker_text()));
}

void ManagementRequest::timed_out()
{
    const QString seconds = QString::number(options.timeout_ms / 1000.0);
    if (!client.isConnected()) {
        fail(QStringLiteral("no connection to the broker at %1 within %2 s")
                 .arg(broker_text(), seconds));
        return;
    }
    fail(QStringLiteral("no answer to \"%1\" within %2 s: is zizu_ulvo_sender running and "
                        "connected to the broker at %3 (virtual host \"%4\")?")
             .arg(options.command, seconds, broker_text(), options.virtual_host));
}

void ManagementRequest::fail(const QString &message)
{
    if (finishing)
        return;
    write_out(stderr, "zizu_manage: " + message.toUtf8() + '\n');
    finish(ExitNoAnswer);
}

void ManagementRequest::finish(int exit_code)
{
    if (finishing)
        return;
    finishing = true;
    timeout_timer.stop();
    this->exit_code = exit_code;
    if (!client.isConnected()) {
        report_finished();
        return;
    }
    // Close politely so the broker does not log an aborted connection, but never hang on it.
    connect(&client, &QAmqpClient::disconnected, this, &ManagementRequest::report_finished);
    QTimer::singleShot(1000, this, &ManagementRequest::report_finished);
    client.disconnectFromHost();
}

void ManagementRequest::report_finished()
{
    if (reported)
        return;
    reported = true;
    emit finished(exit_code);
}

QString ManagementRequest::broker_text() const
{
    return client.host() + QLatin1Char(':') + QString::number(client.port());
}
