#ifndef QULVO_CONTROLLER_H
#define QULVO_CONTROLLER_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "qulvo.h"
#include "ratelimitedlog.h"

// Binds one meter (one modem) to one network API session, or, in single-queue
// mode, every modem to one session, and forwards meter bytes both ways.
class QULVO_Controller : public QObject
{
    Q_OBJECT
public:
    explicit QULVO_Controller(QObject *parent = nullptr);
    ~QULVO_Controller() override;

    void create_qulvo();
    bool connect_to_server(quint32 meter);
    bool connect_to_server_with_single_queue();
    void disconnect_from_server();

    void set_connection_path(QString connection_path) { this->connection_path = connection_path; }
    void set_api_key(QString api_key) { this->api_key = api_key; }
    quint32 get_meter_number() const { return meter_number; }
    void ignore_check_modem_on_recieve(bool ignore) { ignore_check_modem = ignore; }

    QUlvo *session() const { return qulvo.get(); }

    // The pause that gives the API time to create the uplink queue before it is
    // opened; a plain sleep that serves no events. Tests shorten it.
    void setQueueCreationWait(int msecs) { queue_creation_wait = msecs; }
    int queueCreationWait() const { return queue_creation_wait; }
    // How long a bring-up waits for the connection; tests shorten it.
    void setConnectTimeout(int msecs) { connect_timeout = msecs; }
    int connectTimeout() const { return connect_timeout; }

signals:
    void recieved_data_from_meter(QByteArray data);
    void disconnected();
    void connected();

public slots:
    void send_data_to_server(QByteArray data, uint32_t meter_number);
    void send_data_to_server(QByteArray data);
    void error_occured(QString error);
    void uplink_message_recieved(ULReceived ul);
    void qulvo_disconnected();
    void unknownTypeReceivedData(QJsonObject);

private:
    bool bring_up(const QString &modem_filter);
    void report_dropped_data();

    std::unique_ptr<QUlvo> qulvo;
    QString connection_path;
    QString api_key;
    quint32 meter_number = 0;
    bool ignore_check_modem = false;
    int queue_creation_wait = 1000;
    int connect_timeout = 10000;
    // Meter data dropped since sending last worked: the first drop is logged, the
    // rest only counted, and the count is told once sending works again.
    qint64 dropped_messages = 0;
    qint64 dropped_bytes = 0;
    RateLimitedLog other_modem_log{QStringLiteral(
        "QULVO_Controller. %1 more uplinks of other modems dropped, lines held back")};
};

#endif // QULVO_CONTROLLER_H
