#ifndef RABBIT_API_MAN_H
#define RABBIT_API_MAN_H

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

#include "qamqpclient.h"

class QAmqpExchange;
class QAmqpQueue;

// Where the daemon's management endpoint lives in production: the local broker, user
// "hostware", virtual host "/api" (set after connecting, so it replaces the "/" of the URL).
namespace ManagementDefaults {
inline constexpr char connection_url[] = "amqp://hostware:mzq417pwrtvk82935hxcyyhbxar@localhost//";
inline constexpr char exchange_name[] = "velka.api";
inline constexpr char virtual_host[] = "/api";
inline constexpr char listen_queue_name[] = "zizu_sender_listen";
inline constexpr char listen_routing_key[] = "zizu_sender_rooting_key";
inline constexpr char answer_content_type[] = "text/plain";
} // namespace ManagementDefaults

// Answers management requests ("version", "zizu_meters") that other programs publish to the
// exchange with the routing key "zizu_sender_rooting_key". Each request names the routing
// key for its answer in "sender". The connection reconnects by itself; every reconnection
// declares, binds and consumes the listening queue again.
class rabbit_api_man : public QObject
{
    Q_OBJECT
public:
    rabbit_api_man(const QString &connection_url, const QString &exchange_name,
                   const QString &virtual_host, QObject *parent = nullptr);
    ~rabbit_api_man() override;

    bool isConnected() const;
    // Ends the connection with connection.close and no reconnection.
    void close() { client.disconnectFromHost(); }
    bool isClosed() const { return client.socketState() == QAbstractSocket::UnconnectedState; }
    void publish_string(const QByteArray &data, const QString &routing_key);

signals:
    void connected();
    void disconnected();
    void queueDeclared();

public slots:
    void amqp_connected();
    void amqp_disconnected();
    void amqp_declared();
    void messageReceived();
    void sslErrors(QList<QSslError> errors);

private:
    void start_consuming();
    QJsonObject handle_request(const QJsonObject &request);

    QString connection_url;
    QString exchange_name;
    QString virtual_host;
    QAmqpClient client;
    bool is_connected = false;
    QAmqpExchange *exchange = nullptr;
    QAmqpQueue *queue = nullptr;
};

#endif // RABBIT_API_MAN_H
