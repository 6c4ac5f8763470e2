#include "tcp_connector.h"

#include <QDebug>

TCP_Connector::TCP_Connector(QObject *parent)
    : QObject(parent)
{
    // data_from_tcp is delivered to the orchestrator through a queued connection.
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<TCP_Work_State>("TCP_Work_State");
}

TCP_Connector::~TCP_Connector()
{
    close_all_connections();
    connections.clear();
}

void TCP_Connector::create_new_connection(uint16_t port)
{
    if (connections.count(port)) {
        qDebug() << "TCP connection to" << port << "already exists";
        return;
    }
    auto controller = std::make_unique<TCP_Server_Controller>();
    TCP_Server_Controller *server = controller.get();
    connections.emplace(port, std::move(controller));

    server->set_phobos_work(true);
    connect(server, &TCP_Server_Controller::server_state_changed,
            this, &TCP_Connector::set_tcp_client_state);
    connect(server, &TCP_Server_Controller::dataToULVO_Ready,
            this, &TCP_Connector::recieved_data_from_tcp_client);
    server->enable_log_to_file(is_log_to_file);
    // A port that cannot be listened on stays registered; sends to it find no client.
    server->start_server(port);
}

void TCP_Connector::close_all_connections()
{
    for (auto &entry : connections)
        entry.second->stop_server();
}

void TCP_Connector::enable_log_to_file(bool enable)
{
    is_log_to_file = enable;
    qDebug() << "enable_log_to_file:" << enable;
    for (auto &entry : connections)
        entry.second->enable_log_to_file(enable);
}

void TCP_Connector::send_data_to_tcp_client(uint16_t port_num, const QByteArray &data)
{
    const auto it = connections.find(port_num);
    if (it == connections.end()) {
        qDebug() << "No client with port number" << port_num;
        return;
    }
    if (!it->second->is_client_connected()) {
        qDebug() << "Client with port" << port_num << "doesn't connected";
        return;
    }
    it->second->sendDataToClient(data);
}

void TCP_Connector::close_connection(uint16_t port_num)
{
    const auto it = connections.find(port_num);
    if (it == connections.end())
        return;
    TCP_Server_Controller *server = it->second.get();
    QObject::disconnect(server, nullptr, nullptr, nullptr);
    server->stop_server();
    connections.erase(it);
}

void TCP_Connector::recieved_data_from_tcp_client(const QByteArray &data)
{
    const auto *server = dynamic_cast<TCP_Server_Controller *>(sender());
    if (!server)
        return;
    emit data_from_tcp(server->get_port_number(), data);
}

int TCP_Connector::connected_client_count() const
{
    int count = 0;
    for (const auto &entry : connections)
        count += entry.second->is_client_connected() ? 1 : 0;
    return count;
}

void TCP_Connector::set_tcp_client_state(TCP_Work_State state)
{
    const auto *server = dynamic_cast<TCP_Server_Controller *>(sender());
    if (!server) {
        qDebug() << "set_tcp_client_state(). casting to nullptr";
        return;
    }
    if (state == ClientConnected) {
        qDebug() << QStringLiteral("TCP Client with port number ")
                        + QString::number(server->get_port_number()) + QStringLiteral(" address ")
                        + server->get_peer_address().toString() + QStringLiteral(" connected");
    }
}
