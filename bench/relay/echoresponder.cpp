/*
 * Stands in for the network API on a thread of its own. start() launches run(), which opens a
 * ReferenceClient, readies the request queue and then reports success or an error through the
 * shared mutex and readyChanged. After that, run() loops on requests until stop() sets stopping.
 * Queue names created on request go into the shared set and wake waitForQueue(). stop() is needed
 * before destruction, and the destructor calls it.
 */
#include "echoresponder.h"

#include "referenceclient.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

namespace {

// Requests arrive on this exchange under request_key, and every answer is published back to it.
const QByteArray api_exchange = "velka.api";
const QByteArray request_queue = "bench_relay.requests";
const QByteArray request_key = "cmd.in.hostware";

} // namespace

// Only stores the settings; nothing connects before start().
EchoResponder::EchoResponder(int port, const QString &vhost)
    : port(port), vhost(vhost)
{
}

EchoResponder::~EchoResponder()
{
    // Joining here keeps run() from touching members after they are gone.
    stop();
}

bool EchoResponder::start()
{
    // The thread starts before the lock is taken. run() holds the mutex only to set ready or
    // error, so the predicate below cannot miss that change.
    thread = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false on a failure or after 30 s. After a timeout the thread keeps running until
    // stop().
    readyChanged.wait_for(lock, std::chrono::seconds(30), [this] { return ready || !error.isEmpty(); });
    return ready;
}

void EchoResponder::stop()
{
    // run() checks this between polls of at most 200 ms, so the join below waits about that long.
    stopping = true;
    if (thread.joinable())
        thread.join();
}

QString EchoResponder::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

bool EchoResponder::waitForQueue(const QByteArray &name, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Names take the full form "guest.<prefix>.<name>" that run() inserts. The predicate is
    // checked first, so a queue created earlier returns at once.
    return queueCreated.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return queues.count(name) > 0; });
}

void EchoResponder::run()
{
    ReferenceClient client;
    // Records the reason together with the client's own error and wakes start(). Returning it ends
    // run(), so the thread stops serving.
    auto fail = [&](const QString &why) {
        std::lock_guard<std::mutex> lock(mutex);
        error = why + QStringLiteral(": ") + client.lastError();
        readyChanged.notify_all();
    };
    if (!client.open(QStringLiteral("127.0.0.1"), port, vhost))
        return fail(QStringLiteral("no connection to ") + vhost);
    // Purging drops requests already waiting in the queue, so only requests sent after start() are
    // answered.
    if (!client.declareQueue(request_queue) || !client.purgeQueue(request_queue)
        || !client.bindQueue(request_queue, api_exchange, request_key) || !client.consume(request_queue))
        return fail(QStringLiteral("request queue"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        readyChanged.notify_all();
    }

    qint64 iterator = 0;
    while (!stopping) {
        ReferenceClient::Delivery request;
        bool timedOut = false;
        // The timeout only bounds how late stop() is noticed.
        if (!client.next(&request, 200, &timedOut)) {
            if (timedOut)
                continue;
            return fail(QStringLiteral("reading requests"));
        }
        // Acked before parsing, so a request that is not valid JSON is consumed and ignored
        // instead of being delivered again.
        client.ack(request.tag);
        const QJsonObject object = QJsonDocument::fromJson(request.body).object();
        const QString type = object.value(QLatin1String("msg_type")).toString();
        const QString apiKey = object.value(QLatin1String("api_key")).toString();
        // The text before the first comma, for example "abc,def" gives "abc". A key without a
        // comma is used whole.
        const QByteArray prefix = apiKey.section(QLatin1Char(','), 0, 0).toUtf8();
        if (type == QLatin1String("create_queue")) {
            // For example prefix "abc" and name "up" give "guest.abc.up".
            const QByteArray name = "guest." + prefix + '.'
                + object.value(QLatin1String("name")).toString().toUtf8();
            ReferenceClient::Arguments arguments;
            const int maxLength = object.value(QLatin1String("max_length")).toInt();
            const int expires = object.value(QLatin1String("expires")).toInt();
            // Zero or missing values add no argument. expires is taken in seconds, so 60 becomes
            // 60000 ms.
            if (maxLength > 0)
                arguments.emplace_back("x-max-length", maxLength);
            if (expires > 0)
                arguments.emplace_back("x-expires", expires * 1000);
            if (!client.declareQueue(name, true, arguments)
                || !client.bindQueue(name, api_exchange,
                                     object.value(QLatin1String("bind")).toString().toUtf8()))
                return fail(QStringLiteral("creating ") + QString::fromUtf8(name));
            std::lock_guard<std::mutex> lock(mutex);
            queues.insert(name);
            queueCreated.notify_all();
            continue;
        }
        if (type != QLatin1String("dl"))
            continue;

        // The API reads modem ids as signed 32-bit numbers; what it sends names them unsigned.
        qint64 modem = object.value(QLatin1String("modem_id")).toVariant().toLongLong();
        // For example -1 becomes 4294967295.
        if (modem < 0)
            modem += qint64(1) << 32;
        const QByteArray modemText = QByteArray::number(modem);
        const QJsonValue tag = object.value(QLatin1String("status_id"));
        auto publish = [&](const char *msgType, QJsonObject body) {
            body.insert(QStringLiteral("msg_type"), QLatin1String(msgType));
            body.insert(QStringLiteral("modem_id"), modem);
            // Routing key such as "abc.dl_success.4294967295".
            return client.publish(api_exchange, prefix + '.' + msgType + '.' + modemText,
                                  QJsonDocument(body).toJson(QJsonDocument::Compact),
                                  "application/json");
        };
        QJsonObject report;
        report.insert(QStringLiteral("status_id"), tag);
        report.insert(QStringLiteral("dl_phy"), QStringLiteral("bench"));
        QJsonObject success = report;
        success.insert(QStringLiteral("bs_id"), 1);
        success.insert(QStringLiteral("snr"), 20);
        QJsonObject uplink;
        uplink.insert(QStringLiteral("payload"), object.value(QLatin1String("payload")).toString().toLower());
        uplink.insert(QStringLiteral("station_id"), 1);
        uplink.insert(QStringLiteral("snr"), 20);
        // Starts at 1 and counts each answered downlink over the thread's lifetime.
        uplink.insert(QStringLiteral("iterator"), ++iterator);
        // The rest of what a real uplink carries, so the daemon parses as much as usual.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        uplink.insert(QStringLiteral("time_detected"), now);
        uplink.insert(QStringLiteral("time_saved"), now);
        uplink.insert(QStringLiteral("phy"), QStringLiteral("bench"));
        uplink.insert(QStringLiteral("dl_phy"), QStringLiteral("bench"));
        uplink.insert(QStringLiteral("hw_type"), QStringLiteral("bench"));
        uplink.insert(QStringLiteral("protocol"), QStringLiteral("bench"));
        uplink.insert(QStringLiteral("last_dl_bs"), 1);
        uplink.insert(QStringLiteral("last_success_dl_ts"), now);
        // Published in this order. The first failure stops the chain and ends the thread.
        if (!publish("dl_queued", report) || !publish("dl_inprocess", report)
            || !publish("dl_success", success) || !publish("ul_app", uplink))
            return fail(QStringLiteral("answering a downlink"));
    }
}
