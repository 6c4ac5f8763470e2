#include "device_service.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

constexpr int max_request_head = 64 * 1024;
const QByteArray device_list_path = "/telecom/api/device";

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool status_has_body(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

// One identifier per line. Plain decimal numbers go out as JSON numbers (as long as a
// double holds them exactly); anything else, or a line in double quotes, as a string.
QJsonValue id_value(const QByteArray &line)
{
    const QString text = QString::fromUtf8(line);
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        return text.mid(1, text.size() - 2);
    bool is_number = false;
    const qulonglong number = text.toULongLong(&is_number);
    const bool plain_digits = !text.isEmpty() && (text == QLatin1String("0") || !text.startsWith(QLatin1Char('0')))
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    if (is_number && plain_digits && number <= (qulonglong(1) << 53))
        return double(number);
    return text;
}

} // namespace

DeviceService::DeviceService(const QString &ids, const QString &control,
                             const DeviceServiceBehaviour &behaviour, QObject *parent)
    : QObject(parent), ids_file(ids), control_file(control), defaults(behaviour)
{
    connect(&tcp_server, &QTcpServer::newConnection, this, &DeviceService::accept_connections);
}

bool DeviceService::listen(const QHostAddress &address, quint16 port)
{
    return tcp_server.listen(address, port);
}

void DeviceService::accept_connections()
{
    while (QTcpSocket *socket = tcp_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_request(socket); });
    }
}

void DeviceService::read_request(QTcpSocket *socket)
{
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > max_request_head)
            answer(socket, QByteArray(), QByteArray());
        else
            socket->setProperty("head", head);
        return;
    }
    const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
    socket->setProperty("head", QVariant());
    if (request_line.size() != 3 || !request_line.at(2).startsWith("HTTP/1.")) {
        answer(socket, QByteArray(), QByteArray());
        return;
    }
    answer(socket, request_line.at(0), request_line.at(1));
}

void DeviceService::answer(QTcpSocket *socket, const QByteArray &method, const QByteArray &target)
{
    socket->setProperty("answered", true);
    const DeviceServiceBehaviour behaviour = current_behaviour();

    int status = behaviour.status;
    QByteArray body;
    if (method.isEmpty()) {
        status = 400;
    } else if (QUrl(QString::fromLatin1(target)).path().toLatin1() != device_list_path) {
        status = 404;
    } else if (method != "GET") {
        status = 405;
    } else if (behaviour.raw_body_set) {
        body = behaviour.raw_body;
    } else {
        body = device_list_body(&status);
        if (status == 200)
            status = behaviour.status;
    }
    if (!status_has_body(status))
        body.clear();

    if (status_has_body(status) && behaviour.pad_bytes > 0 && body.endsWith('}')) {
        body.chop(1);
        body += ",\"padding\":\"" + QByteArray(behaviour.pad_bytes, 'a') + "\"}";
    }

    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status)
        + "\r\nConnection: close\r\n";
    if (status_has_body(status)) {
        response += "Content-Type: application/json\r\n";
        if (!behaviour.no_length)
            response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    response += "\r\n" + body;

    const QPointer<QTcpSocket> guarded(socket);
    auto send = [guarded, response] {
        if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
            return;
        guarded->write(response);
        guarded->disconnectFromHost();
    };
    if (behaviour.delay_ms > 0)
        QTimer::singleShot(behaviour.delay_ms, socket, send);
    else
        send();
}

// Re-read on every request, so a test or an operator can switch behaviour while the
// stand-in runs. Lines are key=value: status, delay-ms, body, pad-bytes, no-length; a
// missing key keeps the command-line value.
DeviceServiceBehaviour DeviceService::current_behaviour() const
{
    DeviceServiceBehaviour behaviour = defaults;
    if (control_file.isEmpty())
        return behaviour;
    QFile file(control_file);
    if (!file.open(QIODevice::ReadOnly))
        return behaviour;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1);
        if (key == "status") {
            behaviour.status = value.trimmed().toInt();
        } else if (key == "delay-ms") {
            behaviour.delay_ms = value.trimmed().toInt();
        } else if (key == "body") {
            behaviour.raw_body_set = true;
            behaviour.raw_body = value;
        } else if (key == "pad-bytes") {
            behaviour.pad_bytes = value.trimmed().toLongLong();
        } else if (key == "no-length") {
            behaviour.no_length = value.trimmed().toInt() != 0;
        }
    }
    return behaviour;
}

QByteArray DeviceService::device_list_body(int *status) const
{
    QFile file(ids_file);
    if (!file.open(QIODevice::ReadOnly)) {
        *status = 500;
        return QJsonDocument(QJsonObject{{QStringLiteral("error"), file.errorString()}})
            .toJson(QJsonDocument::Compact);
    }
    QJsonArray x_ids;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QByteArray id = line.trimmed();
        if (!id.isEmpty())
            x_ids.append(id_value(id));
    }
    *status = 200;
    return QJsonDocument(QJsonObject{{QStringLiteral("x_ids"), x_ids}})
        .toJson(QJsonDocument::Compact);
}
