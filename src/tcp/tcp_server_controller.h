#ifndef TCP_SERVER_CONTROLLER_H
#define TCP_SERVER_CONTROLLER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QTcpServer;
class QTcpSocket;

// State of one meter port. Travels by value through direct connections.
enum TCP_Work_State {
    Stopped = 0,
    Listening = 1,
    ClientConnected = 2
};
Q_DECLARE_METATYPE(TCP_Work_State)

// One meter's TCP port: a listening server holding at most one client. The newest client
// always wins, because metering software reconnects without closing its old session.
class TCP_Server_Controller : public QObject
{
    Q_OBJECT

public:
    explicit TCP_Server_Controller(QObject *parent = nullptr);
    ~TCP_Server_Controller() override;

    void start_server(uint16_t port);
    void stop_server();

    void set_phobos_work(bool enable);
    void enable_log_to_file(bool enable);

    uint16_t get_port_number() const;
    QHostAddress get_peer_address() const;
    bool is_client_connected() const;
    bool is_listening() const;

    void log_to_file(const QByteArray &data, const QString &message, bool as_hex);

public Q_SLOTS:
    void sendDataToClient(const QByteArray &data);
    void newConnection();
    void readClientData();
    void client_disconnected();
    void socket_error_occured(QAbstractSocket::SocketError socketError);

Q_SIGNALS:
    void dataToULVO_Ready(const QByteArray &data);
    void server_state_changed(TCP_Work_State state);
    void error_start_server(uint16_t port_num);

private:
    void release_client(bool close_first);

    std::unique_ptr<QTcpServer> tcp_server;
    QTcpSocket *tcp_client = nullptr;
    bool is_phobos_work = false;
    bool is_log_to_file = false;
};

#endif // TCP_SERVER_CONTROLLER_H
