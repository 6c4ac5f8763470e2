#ifndef FAKEAMQPPEER_H
#define FAKEAMQPPEER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

// One frame as the fake peer received it from the client.
struct FakeAmqpFrame
{
    quint8 type = 0;
    quint16 channel = 0;
    QByteArray payload;

    bool isMethod(quint16 classId, quint16 methodId) const;
    quint16 classId() const;
    quint16 methodId() const;
    QByteArray arguments() const; // method arguments (payload after class and method id)
};
Q_DECLARE_METATYPE(FakeAmqpFrame)

// A scripted AMQP 0-9-1 server on a loopback port chosen by the system, for what a real
// broker will not do: malformed frames, protocol errors, bytes split at will. By default
// it answers the connection handshake (start, tune, open-ok) and connection.close.
// The bytes it sends are built by hand here, independent of the client's encoder.
class FakeAmqpPeer : public QObject
{
    Q_OBJECT
public:
    explicit FakeAmqpPeer(QObject *parent = nullptr);
    ~FakeAmqpPeer() override;

    bool listen();
    quint16 port() const;
    // "amqp://guest:guest@127.0.0.1:<port>/" followed by the (encoded) vhost path.
    QString url(const QString &vhostPath = QString()) const;

    // Handshake script, read at each step.
    QString mechanisms = QStringLiteral("PLAIN AMQPLAIN");
    qint16 tuneChannelMax = 2047;
    qint32 tuneFrameMax = 131072;
    qint16 tuneHeartbeat = 60;
    bool autoHandshake = true;      // start on the protocol header, tune on start-ok, open-ok on open
    bool autoCloseOk = true;        // close-ok on the client's connection.close
    bool autoChannelOpenOk = false; // channel.open-ok on channel.open
    // When not empty, the arguments of connection.start in place of the default ones.
    QByteArray startArguments;

    QTcpSocket *client() const;
    int connectionCount() const;
    QByteArray protocolHeader() const;
    // Frames received on the current connection, in order.
    QList<FakeAmqpFrame> frames() const;
    // How many of those frames are the given method.
    int methodCount(quint16 classId, quint16 methodId) const;

    void send(const QByteArray &bytes);
    void sendFrame(quint8 type, quint16 channel, const QByteArray &payload);
    void sendMethod(quint16 channel, quint16 classId, quint16 methodId,
                    const QByteArray &arguments = QByteArray());
    void closeClient();

    // Waits for a method frame not returned by an earlier call; false on time-out.
    bool waitForMethod(quint16 classId, quint16 methodId, FakeAmqpFrame *frame = nullptr,
                       int timeoutMs = 10000);
    bool waitForConnections(int count, int timeoutMs = 10000);

    // A peer that reads nothing: the client's bytes pile up in the kernel and then in
    // the client. Resuming reads and answers what has come meanwhile.
    void stopReading();
    void resumeReading();

    static QByteArray frameBytes(quint8 type, quint16 channel, const QByteArray &payload);
    static QByteArray methodPayload(quint16 classId, quint16 methodId, const QByteArray &arguments);
    static QByteArray shortString(const QByteArray &text);
    static QByteArray longString(const QByteArray &text);
    static QByteArray uint16(quint16 value);
    static QByteArray uint32(quint32 value);
    static QByteArray uint64(quint64 value);

Q_SIGNALS:
    void clientConnected();
    void frameReceived(const FakeAmqpFrame &frame);
    void handshakeDone();

private:
    void onNewConnection();
    void onReadyRead();
    void answer(const FakeAmqpFrame &frame);

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QByteArray m_buffer;
    QByteArray m_header;
    QList<FakeAmqpFrame> m_frames;
    QSet<int> m_taken;
    int m_connections = 0;
    bool m_paused = false;
};

#endif // FAKEAMQPPEER_H
