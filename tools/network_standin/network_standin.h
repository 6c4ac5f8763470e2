#ifndef NETWORK_STANDIN_H
#define NETWORK_STANDIN_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "qamqpclient.h"
#include "qamqptable.h"

class QAmqpExchange;
class QAmqpQueue;

// Plays the radio network's server API on a real broker: creates uplink queues on
// request, answers downlinks with reports and an echo uplink, and can misbehave in
// the ways the daemon has to survive.
class NetworkStandIn : public QObject
{
    Q_OBJECT
public:
    enum class Fault { None,
                       DlFault,
                       Error,
                       Silent,
                       Duplicate,
                       NotJson };
    // What a full uplink queue does with one more message: drop its oldest one, as a
    // plain RabbitMQ length limit does, or refuse the new one and offer it again later.
    enum class Overflow { DropHead,
                          Retry };

    struct Options
    {
        QString url;
        QString requestQueue = QStringLiteral("network_standin.requests");
        QString requestBinding = QStringLiteral("cmd.in.hostware");
        QString apiKey = QStringLiteral("standin");
        int echoDelayMs = 100;
        // Expiry of the uplink queues created from now on, in place of the request's
        // "expires" (0: the request's).
        int expiresMs = 0;
        int reconnectMs = 1000;
        // A clustered API: further broker nodes ("host:port") to reconnect to, and uplink
        // and request queues as quorum queues, which outlive the loss of a node.
        QStringList failoverNodes;
        bool quorumQueues = false;
        Fault fault = Fault::None;
        Overflow overflow = Overflow::DropHead;
        QList<quint32> uplinkModems;
        double uplinkRate = 1;
        int uplinkSize = 16;
        bool quiet = false;
    };

    explicit NetworkStandIn(const Options &options, QObject *parent = nullptr);

    void start();
    // One command line as typed on standard input; returns false for an unknown one.
    bool runCommand(const QString &line);

    static bool parseFault(const QString &text, Fault *fault);
    static bool parseOverflow(const QString &text, Overflow *overflow);
    // The routing key of everything published about a modem: uplinks, reports, errors.
    // An uplink queue's binding selects modems within this scheme only, so the API's
    // own requests never reach it.
    static QString modemRoutingKey(const QString &keyPrefix, const QString &type, qint64 modem);
    // The broker binding of a "create_queue" request's "bind" ("#", "#.<modem>").
    static QString modemBinding(const QString &selection);
    static bool parseModems(const QString &text, QList<quint32> *modems);

private:
    void onConnected();
    void onRequestsDeclared();
    void onRequest();
    void handleRequest(const QString &routingKey, const QByteArray &body);
    void createQueue(const QJsonObject &request);
    QAmqpTable lengthLimitArguments(int maxLength) const;
    void declareOverflowQueue();
    void onOverflow();
    void answerDownlink(const QJsonObject &request);
    void sendUplink(const QString &keyPrefix, qint64 modem, const QByteArray &payload,
                    bool twice);
    void sendSpontaneousUplinks();
    void setUplinks(const QList<quint32> &modems, double rate, int size);
    void publish(const QString &keyPrefix, const QString &type, qint64 modem,
                 const QByteArray &body);
    void publishJson(const QString &keyPrefix, qint64 modem, const QJsonObject &object);
    void print(const QString &line) const;

    Options options;
    QAmqpClient client;
    QAmqpExchange *exchange = nullptr;
    QAmqpQueue *requests = nullptr;
    // Messages refused by a full uplink queue come back here and are offered again.
    QAmqpQueue *overflow = nullptr;
    QAmqpExchange *directExchange = nullptr;
    QAmqpQueue *droppedQueue = nullptr;
    bool purged = false;
    // Messages full uplink queues dropped in drop-head mode.
    qint64 dropped = 0;
    int iterator = 0;
    QTimer uplinkTimer;
    QTimer watchdog;
};

#endif // NETWORK_STANDIN_H
