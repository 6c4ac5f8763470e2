#ifndef TCP_SERVER_CONTROLLER_H
#define TCP_SERVER_CONTROLLER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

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

// What one meter client may cost. A meter port is open to whatever connects to it, so
// nothing a client sends or fails to read may grow memory without bound.
struct TCP_Client_Limits
{
    // Largest chunk handed up at once, phobos marker included; each chunk becomes one
    // "dl" request. Meter telegrams are tens to a few hundred bytes and the radio network
    // carries small downlinks only, so 1 KiB leaves room without letting one request grow.
    int max_dl_bytes = 1024;
    // Client bytes taken per second, with a burst allowance. Far above what a radio
    // modem can be sent; a client that sends faster is slowed down by TCP flow control
    // (its bytes wait in the kernel), nothing is dropped.
    int read_rate_bytes_per_s = 16 * 1024;
    int read_burst_bytes = 64 * 1024;
    // Bytes Qt buffers from the socket between two reads.
    int read_buffer_bytes = 64 * 1024;
    // Uplink bytes waiting for a client that does not read; past this the client is
    // disconnected (the port keeps listening for the next one).
    qint64 max_unsent_bytes = 1024 * 1024;
};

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
    // Another attempt to listen on the port of the last start_server, without the
    // failure lines of start_server; true when the server listens.
    bool listen_again();
    bool is_listening() const;
    // Why the last attempt to listen failed.
    QString listen_error() const;

    void set_phobos_work(bool enable);
    void enable_log_to_file(bool enable);
    void set_client_limits(const TCP_Client_Limits &limits);

    uint16_t get_port_number() const;
    QHostAddress get_peer_address() const;
    bool is_client_connected() const;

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
    enum class Release { Close,
                         Abort,
                         Drop };
    void release_client(Release how);
    // Hands up the client's buffered bytes in chunks; with `paced` only as far as the
    // read budget allows. False when this controller was destroyed meanwhile.
    bool read_chunks(bool paced);
    bool take_read_budget();
    void drop_client_not_reading(qint64 unsent);

    std::unique_ptr<QTcpServer> tcp_server;
    QTcpSocket *tcp_client = nullptr;
    bool is_phobos_work = false;
    bool is_log_to_file = false;

    uint16_t listen_port = 0;
    TCP_Client_Limits limits;
    // Token bucket of client bytes; refilled from the monotonic clock.
    double read_budget = 0;
    QElapsedTimer budget_clock;
    QTimer read_resume_timer;
};

#endif // TCP_SERVER_CONTROLLER_H
