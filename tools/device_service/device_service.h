#ifndef DEVICE_SERVICE_H
#define DEVICE_SERVICE_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// How the stand-in answers; the control file, when given, overrides these per request.
struct DeviceServiceBehaviour
{
    int status = 200;
    int delay_ms = 0;
    bool raw_body_set = false;
    QByteArray raw_body;
    // A "padding" string of this many bytes beside "x_ids", for oversized replies.
    qint64 pad_bytes = 0;
    // Answer without Content-Length; the closed connection ends the body.
    bool no_length = false;
};

// A minimal HTTP/1.1 server for the device list resource. Each connection carries one
// request and is closed after the answer.
class DeviceService : public QObject
{
    Q_OBJECT
public:
    DeviceService(const QString &ids_file, const QString &control_file,
                  const DeviceServiceBehaviour &defaults, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    QTcpServer *server() { return &tcp_server; }

private:
    void accept_connections();
    void read_request(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QByteArray &method, const QByteArray &target);
    DeviceServiceBehaviour current_behaviour() const;
    QByteArray device_list_body(int *status) const;

    QTcpServer tcp_server;
    QString ids_file;
    QString control_file;
    DeviceServiceBehaviour defaults;
};

#endif // DEVICE_SERVICE_H
