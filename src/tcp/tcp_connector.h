#ifndef TCP_CONNECTOR_H
#define TCP_CONNECTOR_H

#include "tcp_server_controller.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

// Owns every meter's TCP server, keyed by port, and is the meter side's single entry
// and exit for bytes.
class TCP_Connector : public QObject
{
    Q_OBJECT

public:
    static constexpr int default_listen_retry_ms = 5000;

    explicit TCP_Connector(QObject *parent = nullptr);
    ~TCP_Connector() override;

    void create_new_connection(uint16_t port);
    void close_all_connections();
    void enable_log_to_file(bool enable);
    int connected_client_count() const;
    const TCP_Server_Controller *get_server(uint16_t port) const
    {
        const auto found = connections.find(port);
        return found == connections.end() ? nullptr : found->second.get();
    }

    // A port that failed to listen (taken by another socket) is tried again at this
    // interval until it listens or its server is closed.
    void set_listen_retry_interval(int msecs);
    int listen_retry_interval() const;
    bool is_listening(uint16_t port) const;
    // Handed to every server created afterwards.
    void set_client_limits(const TCP_Client_Limits &limits);

    // Ports of `ports` that the kernel may hand out to outgoing connections (inside
    // `local_port_range`, not in `reserved_ports`; both in the sysctl text form).
    static QList<uint16_t> ports_open_to_ephemeral_use(const QList<uint16_t> &ports,
                                                       const QByteArray &local_port_range,
                                                       const QByteArray &reserved_ports);
    // One warning line, with the command that reserves them, when listening ports may be
    // taken by the kernel's ephemeral ports.
    static void warn_about_unreserved_ports(const QList<uint16_t> &ports);

Q_SIGNALS:
    void data_from_tcp(uint16_t port_num, const QByteArray &data);
    // A server that had failed to listen listens now.
    void server_listening(uint16_t port_num);

public Q_SLOTS:
    void send_data_to_tcp_client(uint16_t port_num, const QByteArray &data);
    void close_connection(uint16_t port_num);
    void recieved_data_from_tcp_client(const QByteArray &data);
    void set_tcp_client_state(TCP_Work_State state);
    // Tries every port that is waiting to listen, now.
    void retry_waiting_servers();

private:
    void report_client_state(const TCP_Server_Controller *server, TCP_Work_State state);
    void listen_failed(uint16_t port, const QString &reason);
    void stop_waiting(uint16_t port);

    std::unordered_map<uint16_t, std::unique_ptr<TCP_Server_Controller>> connections;
    bool is_log_to_file = false;
    TCP_Client_Limits client_limits;

    // Ports whose server failed to listen, with the time of the failure.
    std::map<uint16_t, QElapsedTimer> waiting_ports;
    QTimer listen_retry_timer;
};

#endif // TCP_CONNECTOR_H
