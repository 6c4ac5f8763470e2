#ifndef METRICS_ENDPOINT_H
#define METRICS_ENDPOINT_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

// The service's counters in Prometheus' text format, served on 127.0.0.1 only, for
// "GET /metrics" and nothing else. Each connection carries one request: its head may be at
// most 8 KiB and must arrive within the request time-out (5 s), and the answer must be
// taken within a further 30 s; a connection that breaks any of these is cut off. At most
// 16 connections are served at a time; more are closed at once.
class MetricsEndpoint : public QObject
{
    Q_OBJECT
public:
    static constexpr int max_request_bytes = 8 * 1024;
    static constexpr int max_connections = 16;
    static constexpr int default_request_timeout_ms = 5000;
    static constexpr int default_answer_timeout_ms = 30000;

    explicit MetricsEndpoint(std::function<QJsonObject()> status_source, QObject *parent = nullptr);
    ~MetricsEndpoint() override;

    // Listens on 127.0.0.1:port (0 picks a free port); false, with a line, when it cannot.
    bool listen(quint16 port);
    quint16 port() const;
    void set_request_timeout(int msecs);
    void set_answer_timeout(int msecs);
    int connection_count() const;

    // The status object of the "status" command as metrics.
    static QByteArray prometheus_text(const QJsonObject &status);

private:
    void accept_connections();
    void read_request(QTcpSocket *socket);
    void answer(QTcpSocket *socket, int status, const QByteArray &body,
                const QByteArray &extra_headers = QByteArray());

    std::function<QJsonObject()> status_source;
    std::unique_ptr<QTcpServer> server;
    int request_timeout_ms = default_request_timeout_ms;
    int answer_timeout_ms = default_answer_timeout_ms;
};

#endif // METRICS_ENDPOINT_H
