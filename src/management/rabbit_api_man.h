#ifndef RABBIT_API_MAN_H
#define RABBIT_API_MAN_H

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

#include <functional>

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

// Management requests are a few hundred bytes; anything far larger is refused unread.
namespace ManagementLimits {
inline constexpr int max_request_bytes = 64 * 1024;
inline constexpr int max_msg_type_length = 64;
inline constexpr int max_cmd_id_length = 256;
inline constexpr int max_reply_key_length = 128;
// Lines that show a request or an answer show at most this many characters of it.
inline constexpr int max_logged_characters = 1024;
} // namespace ManagementLimits

// Answers management requests ("version", "zizu_meters", "status") that other programs
// publish to the exchange with the routing key "zizu_sender_rooting_key". Each request names
// the routing key for its answer in "sender". The connection reconnects by itself; every
// reconnection declares, binds and consumes the listening queue again.
//
// The exchange also carries the network API's traffic, so answers go only to reply keys
// (see is_reply_routing_key()); a request naming any other key is refused unanswered.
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

    // A reply key is two or more dot-separated words of ASCII letters, digits, '_' and '-',
    // at most 128 characters in all, e.g. "zizu_manage.<uuid>". Never a reply key: the
    // network API's request namespace "cmd.*" (such as "cmd.in.hostware"), a key whose last
    // word is a number (the API's modem traffic "<prefix>.ul_app.<modem>", which uplink
    // queues take with "#.<modem>"), a single word (such as the endpoint's own
    // "zizu_sender_rooting_key"), wildcards and empty words.
    static bool is_reply_routing_key(const QString &key);

    // The "status" command answers what this returns; without it "status" is unknown.
    void set_status_source(std::function<QJsonObject()> source);

    // Whether the listening queue is consumed right now, and the broker it is on.
    bool is_consuming() const;
    QString broker_address() const;

    // Refused requests are logged at most once per interval (10 s), with a count of the
    // ones not shown; 0 logs every one.
    void set_refusal_log_interval(int msecs);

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
    QString oversized_field(const QJsonObject &request) const;
    void log_refusal(const QString &reason);

    QString connection_url;
    QString exchange_name;
    QString virtual_host;
    QAmqpClient client;
    bool is_connected = false;
    QAmqpExchange *exchange = nullptr;
    QAmqpQueue *queue = nullptr;
    std::function<QJsonObject()> status_source;

    int refusal_log_interval = 10000;
    QElapsedTimer last_refusal_line;
    int refusals_not_shown = 0;
};

#endif // RABBIT_API_MAN_H
