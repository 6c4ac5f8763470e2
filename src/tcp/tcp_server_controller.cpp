#include "tcp_server_controller.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>

namespace {

// Phobos meters frame every message with this byte on the network side.
constexpr char phobos_marker = char(0xD3);

const char error_log_file_name[] = "zizu_sender_errors.log";

QString now_with_millis()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
}

QString now_in_seconds()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

} // namespace

TCP_Server_Controller::TCP_Server_Controller(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<TCP_Work_State>("TCP_Work_State");
    qRegisterMetaType<uint16_t>("uint16_t");
}

TCP_Server_Controller::~TCP_Server_Controller()
{
    stop_server();
    tcp_server.reset();
}

void TCP_Server_Controller::start_server(uint16_t port)
{
    stop_server();
    tcp_server = std::make_unique<QTcpServer>();
    connect(tcp_server.get(), &QTcpServer::newConnection,
            this, &TCP_Server_Controller::newConnection);

    if (tcp_server->listen(QHostAddress::Any, port)) {
        emit server_state_changed(Listening);
        return;
    }

    qDebug() << "Server error." << "Can't start server:" << tcp_server->errorString()
             << "Error code:" << tcp_server->serverError() << "port number:" << port;
    tcp_server->close();
    log_to_file(QByteArray(),
                QStringLiteral("TCP. Can't start server. Error:") + tcp_server->errorString()
                    + QStringLiteral("port number:") + QString::number(port),
                false);
    emit error_start_server(port);
}

void TCP_Server_Controller::stop_server()
{
    if (tcp_server && tcp_server->isListening()) {
        qDebug() << "Stop server. Port num:" << get_port_number();
        tcp_server->close();
        tcp_server.reset();
        emit server_state_changed(Stopped);
    }
    if (tcp_client)
        release_client(true);
}

void TCP_Server_Controller::set_phobos_work(bool enable)
{
    is_phobos_work = enable;
}

void TCP_Server_Controller::enable_log_to_file(bool enable)
{
    is_log_to_file = enable;
}

uint16_t TCP_Server_Controller::get_port_number() const
{
    return tcp_client ? tcp_client->localPort() : 0;
}

QHostAddress TCP_Server_Controller::get_peer_address() const
{
    return tcp_client ? tcp_client->peerAddress() : QHostAddress();
}

bool TCP_Server_Controller::is_client_connected() const
{
    return tcp_client != nullptr;
}

bool TCP_Server_Controller::is_listening() const
{
    return tcp_server && tcp_server->isListening();
}

void TCP_Server_Controller::log_to_file(const QByteArray &data, const QString &message, bool as_hex)
{
    qDebug() << now_in_seconds() << message << ":" << (as_hex ? data.toHex() : data);
    if (!is_log_to_file)
        return;

    QFile file(QString::fromLatin1(error_log_file_name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QTextStream out(&file);
    out << now_in_seconds() << ": " << message << " |" << data.toHex() << "\n";
}

void TCP_Server_Controller::sendDataToClient(const QByteArray &data)
{
    if (!tcp_client) {
        qDebug() << "Can't send data:" << data.toHex() << "No connected client";
        return;
    }
    qDebug() << now_with_millis() << "for port" << tcp_client->localPort()
             << "data from rabbit:" << data.toHex();

    if (!is_phobos_work) {
        qDebug() << "is_phobos_work=" << is_phobos_work << "Send to client as is";
        tcp_client->write(data);
        return;
    }
    if (data.startsWith(phobos_marker)) {
        tcp_client->write(data.mid(1));
        return;
    }
    qDebug() << "is_phobos_work=" << is_phobos_work << "and no 0xD3. Data not sent.";
}

void TCP_Server_Controller::newConnection()
{
    if (!tcp_server)
        return;
    const bool replaced = tcp_client != nullptr;
    if (replaced) {
        tcp_client->disconnect();
        tcp_client->deleteLater();
        tcp_client = nullptr;
    }

    QTcpSocket *client = tcp_server->nextPendingConnection();
    if (!client)
        return;
    // Accepted sockets are children of the server; the client must outlive a stopped
    // server until its own deferred deletion, so this controller becomes its parent.
    client->setParent(this);
    tcp_client = client;
    connect(client, &QTcpSocket::disconnected, this, &TCP_Server_Controller::client_disconnected);
    connect(client, &QTcpSocket::readyRead, this, &TCP_Server_Controller::readClientData);
    connect(client, &QAbstractSocket::errorOccurred, this, &TCP_Server_Controller::socket_error_occured);

    if (replaced) {
        log_to_file(QByteArray(),
                    QStringLiteral("TCP. Client already exists for port number ")
                        + QString::number(tcp_server->serverPort()) + QStringLiteral(" New address: ")
                        + client->localAddress().toString(),
                    false);
    }
    emit server_state_changed(ClientConnected);
}

void TCP_Server_Controller::readClientData()
{
    if (!tcp_client || tcp_client->bytesAvailable() <= 0)
        return;
    QByteArray data = tcp_client->readAll();
    if (is_phobos_work && !data.startsWith(phobos_marker))
        data.prepend(phobos_marker);
    emit dataToULVO_Ready(data);
}

void TCP_Server_Controller::client_disconnected()
{
    if (!tcp_client)
        return;
    qDebug() << now_with_millis() << "client with port" << tcp_client->localPort()
             << "Address:" << tcp_client->peerAddress().toString() << "disconnected";
    release_client(false);
    emit server_state_changed(Listening);
}

void TCP_Server_Controller::socket_error_occured(QAbstractSocket::SocketError socketError)
{
    if (socketError == QAbstractSocket::RemoteHostClosedError || !tcp_client)
        return;
    log_to_file(QByteArray(),
                QStringLiteral("TCP. Socket error. Port: ") + QString::number(tcp_client->localPort())
                    + QStringLiteral(" Address: ") + tcp_client->peerAddress().toString()
                    + QStringLiteral(" Error: ") + tcp_client->errorString(),
                false);
}

void TCP_Server_Controller::release_client(bool close_first)
{
    QTcpSocket *client = tcp_client;
    tcp_client = nullptr;
    client->disconnect();
    if (close_first)
        client->close();
    // Never deleted directly: this may run inside one of the socket's own signals.
    client->deleteLater();
}
