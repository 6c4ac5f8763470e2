/*
 * Runs one listening TCP server for a meter port with at most one client; a new connection
 * replaces the old client. Downlinks go through sendDataToClient, which in phobos mode strips a
 * leading marker, refuses data without one, and aborts a client whose unsent backlog would exceed
 * the limit. Uplinks flow from readyRead through read_chunks. There they are paced by a byte
 * budget that refills at read_rate_bytes_per_s up to read_burst_bytes. They are cut into chunks of
 * at most max_dl_bytes, given the marker and emitted as dataToULVO_Ready. A client is always let
 * go through release_client, which cuts its signals and defers its deletion.
 */
#include "tcp_server_controller.h"

#include "tcp_logging.h"
#include "zizu_time.h"

#include <QDebug>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace {

// Phobos meters frame every message with this byte on the network side.
constexpr char phobos_marker = char(0xD3);

// The log file is relative to the working directory and is written only after
// enable_log_to_file(true).
const char error_log_file_name[] = "zizu_sender_errors.log";

} // namespace

TCP_Server_Controller::TCP_Server_Controller(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<TCP_Work_State>("TCP_Work_State");
    qRegisterMetaType<uint16_t>("uint16_t");
    // The budget starts full with the default limits; set_client_limits resets it.
    read_budget = limits.read_burst_bytes;
    budget_clock.start();
    read_resume_timer.setSingleShot(true);
    // When the budget has refilled, the timer re-enters the paced read.
    connect(&read_resume_timer, &QTimer::timeout, this, &TCP_Server_Controller::readClientData);
}

TCP_Server_Controller::~TCP_Server_Controller()
{
    stop_server();
    tcp_server.reset();
}

void TCP_Server_Controller::start_server(uint16_t port)
{
    // A restart first releases the previous server and its client.
    stop_server();
    listen_port = port;
    tcp_server = std::make_unique<QTcpServer>();
    connect(tcp_server.get(), &QTcpServer::newConnection,
            this, &TCP_Server_Controller::newConnection);

    // The server listens on all interfaces.
    if (tcp_server->listen(QHostAddress::Any, port)) {
        emit server_state_changed(Listening);
        return;
    }

    qCDebug(lcTcp) << "Server error."
                   << "Can't start server:" << tcp_server->errorString()
                   << "Error code:" << tcp_server->serverError() << "port number:" << port;
    // The closed QTcpServer is kept, so listen_again can retry the same port later.
    tcp_server->close();
    log_to_file(QByteArray(),
                QStringLiteral("TCP. Can't start server. Error:") + tcp_server->errorString()
                    + QStringLiteral("port number:") + QString::number(port),
                false);
    // The failure is reported last, after the log lines.
    emit error_start_server(port);
}

bool TCP_Server_Controller::listen_again()
{
    // Only a server that failed to listen is retried; a stopped one stays stopped.
    if (!tcp_server)
        return false;
    // A server that already listens counts as success and emits nothing again.
    if (tcp_server->isListening())
        return true;
    // On another failure the server is closed and kept for the next try.
    if (!tcp_server->listen(QHostAddress::Any, listen_port)) {
        tcp_server->close();
        return false;
    }
    emit server_state_changed(Listening);
    return true;
}

bool TCP_Server_Controller::is_listening() const
{
    return tcp_server && tcp_server->isListening();
}

QString TCP_Server_Controller::listen_error() const
{
    return tcp_server ? tcp_server->errorString() : QString();
}

void TCP_Server_Controller::stop_server()
{
    // The server object is dropped and Stopped is emitted only when it was listening.
    if (tcp_server && tcp_server->isListening()) {
        qCDebug(lcTcp) << "Stop server. Port num:" << get_port_number();
        tcp_server->close();
        tcp_server.reset();
        emit server_state_changed(Stopped);
    }
    // The client is released with a graceful close.
    if (tcp_client)
        release_client(Release::Close);
}

void TCP_Server_Controller::set_phobos_work(bool enable)
{
    is_phobos_work = enable;
}

void TCP_Server_Controller::enable_log_to_file(bool enable)
{
    is_log_to_file = enable;
}

void TCP_Server_Controller::set_client_limits(const TCP_Client_Limits &client_limits)
{
    limits = client_limits;
    // These floors keep the code working: max_dl_bytes of at least 2 leaves one client byte beside
    // a prepended marker. A rate of at least 1 keeps the resume delay from dividing by zero. Burst
    // and buffer of at least max_dl_bytes let one full chunk fit. Example: {max_dl 0, rate 0,
    // burst 100, buffer 10} becomes {2, 1, 100, 10}.
    limits.max_dl_bytes = std::max(limits.max_dl_bytes, 2);
    limits.read_rate_bytes_per_s = std::max(limits.read_rate_bytes_per_s, 1);
    limits.read_burst_bytes = std::max(limits.read_burst_bytes, limits.max_dl_bytes);
    limits.read_buffer_bytes = std::max(limits.read_buffer_bytes, limits.max_dl_bytes);
    // The budget refills to a full burst and the clock restarts.
    read_budget = limits.read_burst_bytes;
    budget_clock.restart();
    // A connected client gets the new buffer size at once.
    if (tcp_client)
        tcp_client->setReadBufferSize(limits.read_buffer_bytes);
}

uint16_t TCP_Server_Controller::get_port_number() const
{
    // Returns the client's local port, or 0 with no client, even while the server listens.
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

void TCP_Server_Controller::log_to_file(const QByteArray &data, const QString &message, bool as_hex)
{
    // The debug line is always written; as_hex only changes that line, while the file always gets
    // hex.
    qCDebug(lcTcp) << ZizuTime::nowInSeconds() << message << ":" << (as_hex ? data.toHex() : data);
    if (!is_log_to_file)
        return;

    QFile file(QString::fromLatin1(error_log_file_name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QTextStream out(&file);
    out << ZizuTime::nowInSeconds() << ": " << message << " |" << data.toHex() << "\n";
}

void TCP_Server_Controller::sendDataToClient(const QByteArray &data)
{
    if (!tcp_client) {
        qCDebug(lcTcp) << "Can't send data:" << data.toHex() << "No connected client";
        return;
    }
    qCDebug(lcTcp) << ZizuTime::nowWithMillis() << "for port" << tcp_client->localPort()
                   << "data from rabbit:" << data.toHex();

    const char *bytes = data.constData();
    qint64 size = data.size();
    // Example: in phobos mode, D3 01 02 is sent as 01 02 and 01 02 is not sent; outside phobos
    // mode all three bytes go out.
    if (!is_phobos_work) {
        qCDebug(lcTcp) << "is_phobos_work=" << is_phobos_work << "Send to client as is";
    } else if (data.startsWith(phobos_marker)) {
        ++bytes;
        --size;
    } else {
        qCDebug(lcTcp) << "is_phobos_work=" << is_phobos_work << "and no 0xD3. Data not sent.";
        return;
    }

    const qint64 unsent = tcp_client->bytesToWrite();
    // Bytes still queued count too. For example, with a limit of 1000, 900 unsent and 200 new, the
    // client is dropped and the new bytes are lost.
    if (unsent + size > limits.max_unsent_bytes) {
        drop_client_not_reading(unsent);
        return;
    }
    tcp_client->write(bytes, size);
    // Hand the bytes to the kernel now rather than on a later pass of the event loop.
    tcp_client->flush();
}

void TCP_Server_Controller::drop_client_not_reading(qint64 unsent)
{
    qCWarning(lcTcp) << "Meter client on port" << listen_port << "does not read its data:" << unsent
                     << "bytes unsent. Client disconnected";
    // Aborted, not closed: a graceful close would wait for the unread bytes for ever.
    release_client(Release::Abort);
    // The port is reported free for a new client.
    emit server_state_changed(Listening);
}

void TCP_Server_Controller::newConnection()
{
    if (!tcp_server)
        return;
    // The replaced client is not released through release_client: its signals are cut and it is
    // deleted later, without close, abort or a last read.
    const bool replaced = tcp_client != nullptr;
    if (replaced) {
        tcp_client->disconnect();
        tcp_client->deleteLater();
        tcp_client = nullptr;
    }

    QTcpSocket *client = tcp_server->nextPendingConnection();
    // With no pending connection the method returns, and a replaced client is already gone.
    if (!client)
        return;
    // Accepted sockets are children of the server; the client must outlive a stopped
    // server until its own deferred deletion, so this controller becomes its parent.
    client->setParent(this);
    // Qt stops reading from the kernel when this much waits unread, so a client that
    // sends faster than it is served is held back by TCP flow control.
    client->setReadBufferSize(limits.read_buffer_bytes);
    tcp_client = client;
    connect(client, &QTcpSocket::disconnected, this, &TCP_Server_Controller::client_disconnected);
    connect(client, &QTcpSocket::readyRead, this, &TCP_Server_Controller::readClientData);
    connect(client, &QAbstractSocket::errorOccurred, this, &TCP_Server_Controller::socket_error_occured);

    // Only a replacement is logged.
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
    read_chunks(true);
}

// Returns false when a receiver of dataToULVO_Ready destroyed this controller; callers must then
// touch no member.
bool TCP_Server_Controller::read_chunks(bool paced)
{
    const QPointer<TCP_Server_Controller> self(this);
    // At most what Qt buffers per pass, so one busy client cannot hold up the others.
    qint64 read_in_pass = 0;
    while (tcp_client && tcp_client->bytesAvailable() > 0) {
        // Reading stops when this pass reached read_buffer_bytes or the budget is spent. Example
        // at 1000 B/s with a budget of -500.3: missing is 501.3, so the timer waits 502 ms. A pass
        // stopped only by its cap, with budget left, gets a 0 ms timer and resumes on the next
        // loop pass.
        if (paced && (read_in_pass >= limits.read_buffer_bytes || !take_read_budget())) {
            if (!read_resume_timer.isActive()) {
                const double missing = std::max(1.0 - read_budget, 0.0);
                read_resume_timer.start(
                    int(std::ceil(missing * 1000.0 / limits.read_rate_bytes_per_s)));
            }
            return true;
        }
        // Each chunk carries the marker; a chunk whose first byte is not one gets it added,
        // so the room for client bytes depends on that byte.
        qint64 room = limits.max_dl_bytes;
        char first = 0;
        // Example with max_dl_bytes 256: a chunk starting with 01 reads 255 bytes and becomes 256
        // with the marker; a chunk already starting with the marker reads 256.
        if (is_phobos_work && tcp_client->peek(&first, 1) == 1 && first != phobos_marker)
            --room;
        QByteArray data = tcp_client->read(std::min(room, tcp_client->bytesAvailable()));
        // An empty read ends the pass.
        if (data.isEmpty())
            break;
        read_in_pass += data.size();
        // The budget may go negative; that debt is repaid before the next paced read.
        read_budget -= data.size();
        if (is_phobos_work && !data.startsWith(phobos_marker))
            data.prepend(phobos_marker);
        emit dataToULVO_Ready(data);
        if (!self)
            return false;
    }
    return true;
}

bool TCP_Server_Controller::take_read_budget()
{
    // Example: at a rate of 2000 and a burst of 4096, a budget of -100 after 150 ms becomes 200,
    // so reading may go on.
    const qint64 elapsed = budget_clock.restart();
    read_budget = std::min(double(limits.read_burst_bytes),
                           read_budget + double(elapsed) * limits.read_rate_bytes_per_s / 1000.0);
    return read_budget > 0;
}

void TCP_Server_Controller::client_disconnected()
{
    // A client already released has nothing to drain.
    if (!tcp_client)
        return;
    // What the client sent before it left is still handed up, whatever the pace.
    if (!read_chunks(false) || !tcp_client)
        return;
    qCDebug(lcTcp) << ZizuTime::nowWithMillis() << "client with port" << tcp_client->localPort()
                   << "Address:" << tcp_client->peerAddress().toString() << "disconnected";
    // Drop neither closes nor aborts, because the socket has already disconnected.
    release_client(Release::Drop);
    emit server_state_changed(Listening);
}

void TCP_Server_Controller::socket_error_occured(QAbstractSocket::SocketError socketError)
{
    // A peer closing is a normal leave, which client_disconnected handles; it is not logged as an
    // error.
    if (socketError == QAbstractSocket::RemoteHostClosedError || !tcp_client)
        return;
    log_to_file(QByteArray(),
                QStringLiteral("TCP. Socket error. Port: ") + QString::number(tcp_client->localPort())
                    + QStringLiteral(" Address: ") + tcp_client->peerAddress().toString()
                    + QStringLiteral(" Error: ") + tcp_client->errorString(),
                false);
}

void TCP_Server_Controller::release_client(Release how)
{
    QTcpSocket *client = tcp_client;
    // The member is cleared first, so code re-entered during release sees no client.
    tcp_client = nullptr;
    read_resume_timer.stop();
    // Cutting the socket's signals keeps close or abort from re-entering client_disconnected or
    // socket_error_occured.
    client->disconnect();
    if (how == Release::Close)
        client->close();
    else if (how == Release::Abort)
        client->abort();
    // Never deleted directly: this may run inside one of the socket's own signals.
    client->deleteLater();
}
