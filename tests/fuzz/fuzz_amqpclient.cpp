// Feeds arbitrary bytes to a whole AMQP client, as a broker would send them after a
// valid handshake: through the client's frame reader (frame-max, frame-end and channel
// checks), its dispatch to the connection, an exchange in confirm mode and a consuming
// queue, every method decoder and the message assembly. The client talks over one end
// of a local socket pair; the harness plays the broker on the other end.
#include <QByteArray>
#include <QCoreApplication>
#include <QtEndian>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qamqpchannel_p.h"
#include "qamqpclient.h"
#include "qamqpclient_p.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"

namespace {

QByteArray uint16(quint16 value)
{
    QByteArray bytes(2, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray uint32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray method(quint16 channel, quint16 classId, quint16 methodId, const QByteArray &arguments)
{
    const QByteArray payload = uint16(classId) + uint16(methodId) + arguments;
    return char(1) + uint16(channel) + uint32(quint32(payload.size())) + payload + char(0xCE);
}

QByteArray shortString(const QByteArray &text)
{
    return char(quint8(text.size())) + text;
}

// The client under test and the broker's end of its socket.
class Harness
{
public:
    Harness()
    {
        QAmqpChannelPrivate::nextChannelNumber = 0;
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        client = new Client;
        exchange = client->createExchange(QStringLiteral("velka.api")); // channel 1
        queue = client->createQueue(QStringLiteral("ul"));              // channel 2
        client->d()->socket->setSocketDescriptor(fds[0]);
    }

    ~Harness()
    {
        delete client;
        drain();
        ::close(fds[1]);
    }

    // Writes bytes as the broker and lets the client read all of them.
    void feed(const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        qint64 left = bytes.size();
        while (left > 0) {
            const ssize_t written = ::write(fds[1], data, size_t(left));
            if (written <= 0) {
                // The socket buffer is full: let the client read before going on.
                if (!run())
                    return;
                continue;
            }
            data += written;
            left -= written;
        }
        run();
    }

    // Handshake and set-up: connected, both channels open, consuming, confirm mode.
    void setUp()
    {
        static const QByteArray handshake =
            // connection.start (10/10): 0-9, no server properties, mechanisms, locales
            method(0, 10, 10, QByteArray("\x00\x09", 2) + uint32(0) + uint32(14) + "AMQPLAIN PLAIN" + uint32(5) + "en_US")
            // connection.tune (10/30): channel-max, frame-max, heartbeat off
            + method(0, 10, 30, uint16(2047) + uint32(131072) + uint16(0))
            // connection.open-ok (10/41)
            + method(0, 10, 41, shortString(QByteArray()))
            // channel.open-ok (20/11) for both channels
            + method(1, 20, 11, uint32(0)) + method(2, 20, 11, uint32(0));
        feed(handshake);
        exchange->enableConfirms(false);
        queue->qos(10, 0);
        queue->consume();
        static const QByteArray answers = method(1, 85, 11, QByteArray()) // confirm.select-ok
            + method(2, 60, 11, QByteArray())                             // basic.qos-ok
            + method(2, 60, 21, shortString("ctag"));                     // basic.consume-ok
        feed(answers);
    }

    // What a user of the library does with whatever came in.
    void use()
    {
        exchange->publish(QByteArray("dl"), QStringLiteral("key"), QStringLiteral("text/plain"));
        while (!queue->isEmpty())
            queue->ack(queue->dequeue());
        queue->consume();
        run();
    }

private:
    class Client : public QAmqpClient
    {
    public:
        QAmqpClientPrivate *d() { return d_func(); }
    };

    // Runs the event loop until the client has read everything; false when it stopped
    // reading (closed its socket, for example).
    bool run()
    {
        for (int round = 0; round < 64; ++round) {
            QCoreApplication::processEvents();
            drain();
            int pending = 0;
            if (::ioctl(fds[0], FIONREAD, &pending) != 0 || pending == 0)
                return client->d()->socket->state() == QAbstractSocket::ConnectedState;
        }
        return false;
    }

    // Throws away what the client wrote, so that its writes never fill the socket.
    void drain()
    {
        char sink[65536];
        while (::read(fds[1], sink, sizeof(sink)) > 0) {
        }
    }

    int fds[2] = {-1, -1};
    Client *client = nullptr;
    QAmqpExchange *exchange = nullptr;
    QAmqpQueue *queue = nullptr;
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_amqpclient";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    // No write waits: the harness reads the client's output only between steps.
    QAmqpFrame::setWriteTimeout(-2);
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness harness;
    harness.setUp();
    harness.feed(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    harness.use();
    return 0;
}
