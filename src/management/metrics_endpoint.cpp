/*
 * Serves the status snapshot as Prometheus text over HTTP/1 on the loopback address.
 * accept_connections gives each socket a read cap, a deadline timer and its handlers. read_request
 * peeks until a whole request head is buffered, checks the request line and calls answer. answer
 * writes one response with Connection: close and marks the socket answered through a dynamic
 * property. prometheus_text turns the JSON from status_source into metric families, each collected
 * by Family as its HELP and TYPE lines followed by its samples.
 */
#include "metrics_endpoint.h"

#include "management_logging.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonValue>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>

#include <utility>
#include <vector>

namespace {

// Set by answer(). From then on, incoming data is discarded and the deadline aborts the socket
// instead of answering again.
const char answered_property[] = "metrics_answered";

// Only the statuses this endpoint sends have phrases; any other status reads Error.
QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 400: return QByteArrayLiteral("Bad Request");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 408: return QByteArrayLiteral("Request Timeout");
    case 431: return QByteArrayLiteral("Request Header Fields Too Large");
    default: return QByteArrayLiteral("Error");
    }
}

// A label value as the text format wants it: backslash, double quote and line feed escaped.
QByteArray label_value(const QString &text)
{
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    // Works on UTF-8 bytes: the three escaped characters are ASCII and never occur inside a
    // multi-byte sequence. Example: a"b becomes a\"b.
    for (const char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray sample_value(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? QByteArrayLiteral("1") : QByteArrayLiteral("0");
    // Counters and sizes are whole numbers; the JSON keeps them as doubles.
    return QByteArray::number(qint64(value.toDouble()));
}

// One metric family: its comment lines, then one sample per label set.
class Family
{
public:
    // The two comment lines are written once here and add() appends samples after them, so a
    // family with no samples still prints its HELP and TYPE.
    Family(const QByteArray &name, const char *type, const char *help)
        : name(name)
    {
        text = QByteArrayLiteral("# HELP ") + name + ' ' + help + '\n' + "# TYPE " + name + ' '
            + type + '\n';
    }
    // Labels are written in the given order, and an empty list gives a bare name. Example: meter
    // 42, port 5000 and value 1 in the listening family give
    // zizu_meter_listening{meter="42",port="5000"} 1.
    void add(const QVector<QPair<const char *, QString>> &labels, const QByteArray &value)
    {
        text += name;
        if (!labels.isEmpty()) {
            text += '{';
            for (int i = 0; i < labels.size(); ++i) {
                if (i > 0)
                    text += ',';
                text += QByteArray(labels.at(i).first) + "=\"" + label_value(labels.at(i).second)
                    + '"';
            }
            text += '}';
        }
        text += ' ' + value + '\n';
    }

    QByteArray name;
    QByteArray text;
};

struct MeterCounter
{
    const char *key;
    const char *help;
};

// The order here is the order of the counter families in the output. Each key is both part of the
// metric name and the field read from each meter object.
const MeterCounter meter_counters[] = {
    {"messages_from_meter", "Messages read from the meter's TCP client."},
    {"bytes_from_meter", "Bytes read from the meter's TCP client."},
    {"downlinks_sent", "Downlinks handed to the network API."},
    {"downlinks_unsent", "Meter messages that could not be sent: the network session was down."},
    {"downlinks_delivered", "Downlinks the network API reported delivered."},
    {"downlinks_failed", "Downlinks the network API reported failed."},
    {"downlinks_timed_out", "Downlinks the network API never finished reporting."},
    {"uplinks_relayed", "Uplinks written to the meter's TCP client."},
    {"uplinks_dropped", "Uplinks dropped because the meter's port had no client."},
};

} // namespace

// The server has no parent and the unique_ptr owns it; the sockets it accepts are its children.
MetricsEndpoint::MetricsEndpoint(std::function<QJsonObject()> status_source, QObject *parent)
    : QObject(parent),
      status_source(std::move(status_source)),
      server(std::make_unique<QTcpServer>())
{
    connect(server.get(), &QTcpServer::newConnection, this, &MetricsEndpoint::accept_connections);
}

MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::listen(quint16 port)
{
    if (!server->listen(QHostAddress::LocalHost, port)) {
        qCWarning(lcManagement).noquote() << QStringLiteral("Metrics endpoint cannot listen on 127.0.0.1:%1: %2")
                                                 .arg(port)
                                                 .arg(server->errorString());
        return false;
    }
    qCInfo(lcManagement).noquote() << QStringLiteral("Metrics endpoint listening on http://127.0.0.1:%1/metrics")
                                          .arg(server->serverPort());
    return true;
}

quint16 MetricsEndpoint::port() const
{
    return server->serverPort();
}

// Read when a connection is accepted, so it applies to connections accepted afterwards.
void MetricsEndpoint::set_request_timeout(int msecs)
{
    request_timeout_ms = msecs;
}

// Read when an answer is written, so it applies to any socket answered afterwards.
void MetricsEndpoint::set_answer_timeout(int msecs)
{
    answer_timeout_ms = msecs;
}

int MetricsEndpoint::connection_count() const
{
    // Accepted sockets stay children of the server until they are deleted.
    return server->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly).size();
}

void MetricsEndpoint::accept_connections()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // The new socket is already a child and so is counted. With max_connections at 4, four
        // open sockets are kept and a fifth is refused. Deleting it at once, not later, stops it
        // counting immediately.
        if (connection_count() > max_connections) {
            socket->abort();
            delete socket;
            continue;
        }
        // The head must fit; Qt stops reading from the socket beyond this.
        socket->setReadBufferSize(max_request_bytes + 1);
        // Parented to the socket so it dies with it, and answer() finds it again with findChild.
        // Before an answer it sends 408; after one it aborts a reader that has not taken the
        // response.
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [this, socket] {
            if (socket->property(answered_property).toBool())
                socket->abort();
            else
                answer(socket, 408, QByteArrayLiteral("request not complete in time\n"));
        });
        deadline->start(request_timeout_ms);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_request(socket); });
        // However the connection ends (closed by either side, aborted, failed), it is released.
        connect(socket, &QAbstractSocket::stateChanged, socket,
                [socket](QAbstractSocket::SocketState state) {
                    if (state == QAbstractSocket::UnconnectedState)
                        socket->deleteLater();
                });
        // Bytes may already be buffered at accept time, before any readyRead.
        read_request(socket);
    }
}

void MetricsEndpoint::read_request(QTcpSocket *socket)
{
    // One answer per connection: anything more the client sends is discarded.
    if (socket->property(answered_property).toBool()) {
        socket->readAll();
        return;
    }
    // peek leaves the bytes buffered, so each readyRead rescans the head so far; reading one byte
    // past the limit shows whether the limit was exceeded.
    const QByteArray data = socket->peek(max_request_bytes + 1);
    int head_end = data.indexOf("\r\n\r\n");
    // Bare LF line ends are accepted as well as CRLF.
    if (head_end < 0)
        head_end = data.indexOf("\n\n");
    // With no head end yet, it waits for more bytes unless more than max_request_bytes have
    // arrived, which gets 431. A head end found beyond the limit is treated the same way.
    if (head_end < 0 || head_end > max_request_bytes) {
        if (data.size() > max_request_bytes)
            answer(socket, 431, QByteArrayLiteral("request head larger than 8 KiB\n"));
        return;
    }

    // A head end was found, so a line feed exists and line_end is never -1 here.
    int line_end = data.indexOf('\n');
    QByteArray request_line = data.left(line_end);
    if (request_line.endsWith('\r'))
        request_line.chop(1);
    const QList<QByteArray> parts = request_line.split(' ');
    // Example: "GET /metrics?x=1 HTTP/1.1" splits into exactly three parts. A double space adds an
    // empty part and a missing version drops one, and either gets 400.
    if (parts.size() != 3 || parts.at(0).isEmpty() || !parts.at(1).startsWith('/')
        || !parts.at(2).startsWith("HTTP/1.")) {
        answer(socket, 400, QByteArrayLiteral("not an HTTP/1 request\n"));
        return;
    }
    if (parts.at(0) != "GET") {
        answer(socket, 405, QByteArrayLiteral("only GET /metrics is served\n"),
               QByteArrayLiteral("Allow: GET\r\n"));
        return;
    }
    const QByteArray &target = parts.at(1);
    // The query string is ignored: /metrics?anything is served like /metrics.
    const int query = target.indexOf('?');
    const QByteArray path = query < 0 ? target : target.left(query);
    if (path != "/metrics") {
        answer(socket, 404, QByteArrayLiteral("only GET /metrics is served\n"));
        return;
    }
    // The snapshot is built fresh for every request, once its head is complete.
    answer(socket, 200, prometheus_text(status_source ? status_source() : QJsonObject()),
           QByteArrayLiteral("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
}

void MetricsEndpoint::answer(QTcpSocket *socket, int status, const QByteArray &body,
                             const QByteArray &extra_headers)
{
    // Marked before writing so the deadline and any later reads see the connection as answered.
    socket->setProperty(answered_property, true);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status)
        + "\r\n";
    head += extra_headers;
    // A caller's Content-Type replaces the default; the 200 answer passes the Prometheus text
    // type.
    if (!extra_headers.contains("Content-Type"))
        head += "Content-Type: text/plain; charset=utf-8\r\n";
    // Content-Length counts body bytes; each socket serves a single request, hence Connection:
    // close.
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    // The answer may be large: give a reader that does not take it a bounded time.
    if (auto *deadline = socket->findChild<QTimer *>())
        deadline->start(answer_timeout_ms);
    // Drops any request bytes still buffered.
    socket->readAll();
    // disconnectFromHost waits for pending bytes to be written; the change to the unconnected
    // state then deletes the socket.
    socket->disconnectFromHost();
}

QByteArray MetricsEndpoint::prometheus_text(const QJsonObject &status)
{
    // Each family's text holds its comment lines and all its samples, and the families are
    // appended one after another in a fixed order.
    QByteArray text;

    Family info("zizu_info", "gauge", "Version and mode of the running daemon.");
    info.add({{"version", status.value(QLatin1String("version")).toString()},
              {"mode", status.value(QLatin1String("mode")).toString()}},
             "1");
    text += info.text;

    Family uptime("zizu_uptime_seconds", "gauge", "Seconds since the daemon started.");
    uptime.add({}, sample_value(status.value(QLatin1String("uptime_s"))));
    text += uptime.text;

    Family connected("zizu_amqp_connection_up", "gauge",
                     "1 while the AMQP connection is open.");
    Family consumed("zizu_amqp_queue_consumed", "gauge",
                    "1 while the connection's queue (uplinks or management requests) is consumed.");
    const QJsonArray connections = status.value(QLatin1String("amqp_connections")).toArray();
    for (const QJsonValue &value : connections) {
        const QJsonObject connection = value.toObject();
        const QString name = connection.value(QLatin1String("name")).toString();
        const QString meter = connection.value(QLatin1String("meter")).toString();
        // A connection with uplink_queue is a network session; the other kind reports its queue
        // under queue and queue_consumed.
        const bool is_network = connection.contains(QLatin1String("uplink_queue"));
        const QString queue = connection
                                  .value(is_network ? QLatin1String("uplink_queue")
                                                    : QLatin1String("queue"))
                                  .toString();
        const QJsonValue queue_consumed = connection.value(
            is_network ? QLatin1String("uplink_queue_consumed") : QLatin1String("queue_consumed"));
        QVector<QPair<const char *, QString>> labels{{"connection", name}};
        // The meter label appears only for connections that name a meter.
        if (!meter.isEmpty())
            labels.append({"meter", meter});
        connected.add(labels, connection.value(QLatin1String("state")).toString() == QLatin1String("connected") ? "1" : "0");
        // The consumed family carries the connection's labels plus queue; a missing consumed field
        // counts as false and gives 0.
        labels.append({"queue", queue});
        consumed.add(labels, sample_value(queue_consumed.toBool()));
    }
    text += connected.text + consumed.text;

    const QJsonObject white_list = status.value(QLatin1String("white_list")).toObject();
    // A missing or unparsable loaded_at gives an invalid time and the sample 0, as the help text
    // states.
    const QDateTime loaded_at = QDateTime::fromString(
        white_list.value(QLatin1String("loaded_at")).toString(), Qt::ISODateWithMs);
    Family load_time("zizu_white_list_last_load_timestamp_seconds", "gauge",
                     "When the white list was last loaded (0: never).");
    load_time.add({}, QByteArray::number(loaded_at.isValid() ? loaded_at.toSecsSinceEpoch() : 0));
    Family load_ok("zizu_white_list_last_load_success", "gauge",
                   "1 if the last white-list load succeeded.");
    load_ok.add({}, white_list.value(QLatin1String("result")).toString() == QLatin1String("ok") ? "1" : "0");
    Family load_size("zizu_white_list_meters", "gauge", "Meters in the last loaded white list.");
    load_size.add({}, sample_value(white_list.value(QLatin1String("size"))));
    text += load_time.text + load_ok.text + load_size.text;

    const QJsonArray meters = status.value(QLatin1String("meters")).toArray();
    Family listening("zizu_meter_listening", "gauge", "1 while the meter's TCP port listens.");
    Family client("zizu_meter_client_connected", "gauge",
                  "1 while a client is connected to the meter's TCP port.");
    std::vector<Family> counters;
    for (const MeterCounter &counter : meter_counters) {
        // Example: key uplinks_relayed gives zizu_meter_uplinks_relayed_total.
        counters.emplace_back(QByteArray("zizu_meter_") + counter.key + "_total", "counter",
                              counter.help);
    }
    for (const QJsonValue &value : meters) {
        const QJsonObject meter = value.toObject();
        // The port is read as an int and then printed, so a missing port shows as 0.
        const QVector<QPair<const char *, QString>> labels{
            {"meter", meter.value(QLatin1String("meter")).toString()},
            {"port", QString::number(meter.value(QLatin1String("port")).toInt())}};
        listening.add(labels, sample_value(meter.value(QLatin1String("listening"))));
        client.add(labels, sample_value(meter.value(QLatin1String("client_connected"))));
        // counters[i] matches meter_counters[i] because counters was filled from that array in
        // order.
        for (size_t i = 0; i < counters.size(); ++i)
            counters[i].add(labels, sample_value(meter.value(QLatin1String(meter_counters[i].key))));
    }
    text += listening.text + client.text;
    for (const Family &family : counters)
        text += family.text;

    Family unknown("zizu_uplinks_for_unknown_meters_total", "counter",
                   "Uplinks of modems that are not served; they are dropped.");
    // Outside the meter loop: uplinks that matched no served meter carry no meter label.
    unknown.add({}, sample_value(status.value(QLatin1String("uplinks_for_unknown_meters"))));
    text += unknown.text;
    return text;
}
