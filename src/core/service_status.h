#ifndef SERVICE_STATUS_H
#define SERVICE_STATUS_H

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

class ZIZU_ULVO_Sender;
class rabbit_api_man;

// The live state of the service as one JSON object, for the "status" command and the
// metrics endpoint: version, uptime, mode, every AMQP connection, the last white-list load
// and, per served meter, its port, its client and its traffic counters. Only reads the
// service; made before the service starts, so that it sees the first white-list load.
class ServiceStatus : public QObject
{
    Q_OBJECT
public:
    explicit ServiceStatus(const ZIZU_ULVO_Sender &service, QObject *parent = nullptr);
    ~ServiceStatus() override;

    void set_management_endpoint(const rabbit_api_man *endpoint);

    QJsonObject snapshot() const;

private:
    void white_list_loaded();
    void white_list_timed_out();
    void forget_removed_meters();

    const ZIZU_ULVO_Sender &service;
    const rabbit_api_man *management = nullptr;
    QDateTime started;
    QElapsedTimer uptime;

    QDateTime white_list_time;
    QString white_list_result;
    int white_list_size = 0;
};

#endif // SERVICE_STATUS_H
