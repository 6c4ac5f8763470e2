#ifndef REFERENCECLIENT_H
#define REFERENCECLIENT_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

// A blocking AMQP client on rabbitmq-c's public API: the reference point our own client is
// measured against. One connection, one channel; every call blocks until its answer.
// Available only when the benchmarks were built with librabbitmq (ZIZU_HAVE_RABBITMQ_C).
class ReferenceClient
{
public:
    struct Delivery
    {
        quint64 tag = 0;
        QByteArray routingKey;
        QByteArray exchange;
        QByteArray body;
    };
    using Arguments = std::vector<std::pair<QByteArray, int>>;

    ReferenceClient();
    ~ReferenceClient();
    ReferenceClient(const ReferenceClient &) = delete;
    ReferenceClient &operator=(const ReferenceClient &) = delete;

    bool open(const QString &host, int port, const QString &vhost);
    void close();
    QString lastError() const { return error; }

    bool declareQueue(const QByteArray &name, bool durable = false, const Arguments &arguments = {});
    bool bindQueue(const QByteArray &queue, const QByteArray &exchange, const QByteArray &key);
    bool purgeQueue(const QByteArray &name);
    bool deleteQueue(const QByteArray &name);
    bool declareTopicExchange(const QByteArray &name);
    bool enableConfirms();
    bool qos(int prefetch);
    bool consume(const QByteArray &queue);

    // Publishes without waiting; with confirms on, each publish takes the next sequence number.
    bool publish(const QByteArray &exchange, const QByteArray &key, const QByteArray &body,
                 const char *contentType = nullptr);
    // Reads what the broker sent until every publish so far is confirmed. A zero timeout
    // only takes what is already there. Deliveries read meanwhile are kept for next().
    bool waitForConfirms(int timeoutMs);
    quint64 published() const { return publishSequence; }
    quint64 confirmed() const { return confirmedUpTo; }

    // The next delivery of the consumer (blocking up to timeoutMs between frames); confirms
    // read meanwhile are counted. False on an error or when the time is up (*timedOut).
    bool next(Delivery *delivery, int timeoutMs, bool *timedOut = nullptr);
    // The plain consume path of the library (amqp_consume_message), for channels without
    // confirms: what an ordinary rabbitmq-c consumer does.
    bool consumeMessage(quint64 *tag, int timeoutMs);
    bool ack(quint64 tag);

private:
    bool readOne(int timeoutMs, bool *timedOut);
    bool rpcOk(const char *what);

    void *state = nullptr; // amqp_connection_state_t
    QString error;
    quint64 publishSequence = 0;
    quint64 confirmedUpTo = 0;
    std::vector<Delivery> pending;
};

#endif // REFERENCECLIENT_H
