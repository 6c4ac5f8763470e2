#ifndef MANAGEMENT_REQUEST_H
#define MANAGEMENT_REQUEST_H

#include <QObject>
#include <QString>
#include <QTimer>

#include "qamqpclient.h"

class QAmqpChannel;
class QAmqpExchange;
class QAmqpQueue;

// Exit codes of zizu_manage.
enum ManageExitCode {
    ExitAnswered = 0,    // the endpoint answered with "msg_type" "response"
    ExitErrorAnswer = 1, // the endpoint answered with "msg_type" "error"
    ExitUsage = 2,       // bad command line
    ExitNoAnswer = 3,    // no broker, request not routed, or no answer in time
};

struct ManagementRequestOptions
{
    QString url;
    QString virtual_host;
    QString exchange_name;
    QString command;
    int timeout_ms = 5000;
    // "status" prints a table unless JSON is asked for; other answers are always JSON.
    bool json = false;
};

// One management request: connects, binds a temporary exclusive queue to the exchange with
// a routing key of its own, publishes the request with that key as "sender", prints the
// answer as indented JSON and reports the exit code through finished().
class ManagementRequest : public QObject
{
    Q_OBJECT
public:
    explicit ManagementRequest(const ManagementRequestOptions &options, QObject *parent = nullptr);

    void start();

signals:
    void finished(int exit_code);

private:
    void client_connected();
    void client_disconnected();
    void socket_error();
    void connection_error();
    void channel_error(QAmqpChannel *channel);
    void reply_queue_declared();
    void reply_queue_consuming();
    void send_when_ready();
    void answer_received();
    void timed_out();
    void fail(const QString &message);
    void finish(int exit_code);
    void report_finished();
    QString broker_text() const;

    ManagementRequestOptions options;
    QString reply_key;
    QString cmd_id;
    QAmqpClient client;
    QAmqpExchange *exchange = nullptr;
    QAmqpQueue *reply_queue = nullptr;
    QTimer timeout_timer;
    bool was_connected = false;
    bool consuming = false;
    bool sent = false;
    bool finishing = false;
    bool reported = false;
    int exit_code = ExitNoAnswer;
};

#endif // MANAGEMENT_REQUEST_H
