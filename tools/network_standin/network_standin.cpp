#include "network_standin.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include <cmath>
#include <cstdio>

#include "qamqpexchange.h"
#include "qamqpmessage.h"
#include "qamqpqueue.h"
#include "qamqptable.h"

namespace {

const QString api_exchange = QStringLiteral("velka.api");
// First word of every routing key of modem traffic.
const QString modem_word = QStringLiteral("modem");
// How long a message refused by a full uplink queue waits before it is offered again.
constexpr int overflow_retry_ms = 20;
constexpr int overflow_retry_max_ms = 500;

// Radio figures of the simulated network; any plausible values do.
constexpr int base_station = 7;
constexpr int radio_snr = 12;
constexpr int radio_noise = -101;
const QString ul_phy = QStringLiteral("standin-ul");
const QString dl_phy = QStringLiteral("standin-dl");

QString keyPrefixOf(const QString &api_key)
{
    const QString first = api_key.section(QLatin1Char(','), 0, 0);
    return first.isEmpty() ? QStringLiteral("standin") : first;
}

// Modem ids are unsigned 32-bit; requests write them as signed 32-bit numbers, so a
// negative one is its unsigned twin. Everything we publish names the unsigned form.
qint64 modemOf(const QJsonObject &object)
{
    const double number = object.value(QLatin1String("modem_id")).toDouble();
    if (!std::isfinite(number))
        return 0;
    if (number < 0 && number >= -2147483648.0)
        return qint64(quint32(qint32(number)));
    return qint64(number);
}

} // namespace

NetworkStandIn::NetworkStandIn(const Options &options, QObject *parent)
    : QObject(parent), options(options)
{
    connect(&uplinkTimer, &QTimer::timeout, this, &NetworkStandIn::sendSpontaneousUplinks);
    // A broker restart usually comes back through the connection's own reconnect; a
    // clean close by the broker does not, so look in now and then.
    watchdog.setInterval(5000);
    connect(&watchdog, &QTimer::timeout, this, [this] {
        if (client.socketState() == QAbstractSocket::UnconnectedState)
            client.connectToHost(QString());
    });
}

void NetworkStandIn::start()
{
    connect(&client, &QAmqpClient::connected, this, &NetworkStandIn::onConnected);
    connect(&client, &QAmqpClient::disconnected, this,
            [this] { print(QStringLiteral("connection lost")); });
    connect(&client, &QAmqpClient::sslErrors, &client, &QAmqpClient::ignoreSslErrors);
    client.setFailoverAddresses(options.failoverNodes);
    client.connectToHost(options.url);
    client.setAutoReconnect(true, options.reconnectMs);
    client.setVirtualHost(QStringLiteral("/api"));
    watchdog.start();
    setUplinks(options.uplinkModems, options.uplinkRate, options.uplinkSize);
}

void NetworkStandIn::onConnected()
{
    print(QStringLiteral("connected"));
    if (!exchange)
        exchange = client.createExchange(api_exchange, -1);
    if (!requests) {
        requests = client.createQueue(options.requestQueue, -1);
        connect(requests, &QAmqpQueue::declared, this, &NetworkStandIn::onRequestsDeclared);
        connect(requests, &QAmqpQueue::messageReceived, this, &NetworkStandIn::onRequest);
        connect(requests, &QAmqpQueue::consuming, this,
                [this](const QString &) { print(QStringLiteral("ready")); });
    }
    // Not durable, but kept across our own reconnections and dropped a minute after
    // the last stand-in went away, so stale requests do not pile up.
    QAmqpTable arguments;
    arguments.insert(QStringLiteral("x-expires"), 60000);
    if (options.quorumQueues) {
        // Requests sent while we move to another node wait for us there.
        arguments.insert(QStringLiteral("x-queue-type"), QStringLiteral("quorum"));
        requests->declare(QAmqpQueue::Durable, arguments);
    } else {
        requests->declare(QAmqpQueue::NoOptions, arguments);
    }
    requests->bind(api_exchange, options.requestBinding);
    declareOverflowQueue();
}

void NetworkStandIn::declareOverflowQueue()
{
    if (!directExchange)
        directExchange = client.createExchange(QString(), -1);
    if (!overflow) {
        overflow = client.createQueue(options.requestQueue + QStringLiteral(".overflow"), -1);
        connect(overflow, &QAmqpQueue::declared, this,
                [this] { overflow->consume(QAmqpQueue::coNoAck); });
        connect(overflow, &QAmqpQueue::messageReceived, this, &NetworkStandIn::onOverflow);
    }
    QAmqpTable arguments;
    arguments.insert(QStringLiteral("x-expires"), 60000);
    overflow->declare(QAmqpQueue::NoOptions, arguments);

    // In drop-head mode a full queue drops its oldest message; the copy lands here,
    // only to be counted.
    if (!droppedQueue) {
        droppedQueue = client.createQueue(options.requestQueue + QStringLiteral(".dropped"), -1);
        connect(droppedQueue, &QAmqpQueue::declared, this,
                [this] { droppedQueue->consume(QAmqpQueue::coNoAck); });
        connect(droppedQueue, &QAmqpQueue::messageReceived, this, [this] {
            while (droppedQueue && !droppedQueue->isEmpty()) {
                droppedQueue->dequeue();
                ++dropped;
            }
        });
    }
    droppedQueue->declare(QAmqpQueue::NoOptions, arguments);
}

// In retry mode a full uplink queue refuses new messages and dead-letters them to the
// overflow queue; each goes back to the queue that refused it (named in its "x-death"
// header) a moment later, again and again until there is room or the queue is gone.
void NetworkStandIn::onOverflow()
{
    while (overflow && !overflow->isEmpty()) {
        const QAmqpMessage message = overflow->dequeue();
        const QVariantList deaths = message.header(QStringLiteral("x-death")).toList();
        if (deaths.isEmpty())
            continue;
        const QVariant &first = deaths.constFirst();
        const QVariantHash death = first.userType() == qMetaTypeId<QAmqpTable>()
            ? QVariantHash(first.value<QAmqpTable>())
            : first.toHash();
        const QString queue = death.value(QStringLiteral("queue")).toString();
        if (queue.isEmpty())
            continue;
        // The more often a message was refused, the longer it waits, so that a queue
        // whose consumer lags is not flooded with attempts that the broker must refuse.
        const qint64 refusals = qMax<qint64>(1, death.value(QStringLiteral("count")).toLongLong());
        const int delay = int(qMin<qint64>(overflow_retry_ms * refusals, overflow_retry_max_ms));
        const QByteArray body = message.payload();
        QTimer::singleShot(delay, this, [this, queue, body] {
            if (directExchange && client.isConnected())
                directExchange->publish(body, queue, QStringLiteral("application/json"));
        });
    }
}

void NetworkStandIn::onRequestsDeclared()
{
    if (!purged) {
        // Requests left by an earlier run are not ours to answer.
        requests->purge();
        purged = true;
    }
    // Acknowledged once answered, as a real API's consumer does: requests a lost node had
    // handed over but that were not answered come again from the queue after reconnecting.
    requests->qos(500);
    requests->consume();
}

void NetworkStandIn::onRequest()
{
    qlonglong answered = 0;
    while (requests && !requests->isEmpty()) {
        const QAmqpMessage message = requests->dequeue();
        handleRequest(message.routingKey(), message.payload());
        answered = message.deliveryTag();
    }
    if (requests && answered > 0)
        requests->ack(answered, true);
}

void NetworkStandIn::handleRequest(const QString &routingKey, const QByteArray &body)
{
    if (!options.quiet)
        print(QStringLiteral("request ") + routingKey + QLatin1Char(' ') + QString::fromUtf8(body));
    const QJsonObject request = QJsonDocument::fromJson(body).object();
    const QString type = request.value(QLatin1String("msg_type")).toString();
    if (type == QLatin1String("create_queue"))
        createQueue(request);
    else if (type == QLatin1String("dl"))
        answerDownlink(request);
}

void NetworkStandIn::createQueue(const QJsonObject &request)
{
    const QString name = QStringLiteral("guest.")
        + request.value(QLatin1String("api_key")).toString().section(QLatin1Char(','), 0, 0)
        + QLatin1Char('.') + request.value(QLatin1String("name")).toString();
    const QString bind = request.value(QLatin1String("bind")).toString();
    const int max_length = request.value(QLatin1String("max_length")).toInt();
    const int expires_s = request.value(QLatin1String("expires")).toInt();

    QAmqpTable arguments = lengthLimitArguments(max_length);
    if (options.quorumQueues) // replicated on the cluster's nodes
        arguments.insert(QStringLiteral("x-queue-type"), QStringLiteral("quorum"));
    if (options.expiresMs > 0)
        arguments.insert(QStringLiteral("x-expires"), options.expiresMs);
    else if (expires_s > 0)
        arguments.insert(QStringLiteral("x-expires"), expires_s * 1000);

    // Durable, as a real server's queues survive a broker restart.
    QAmqpQueue *queue = client.createQueue(name, -1);
    connect(queue, &QAmqpQueue::bound, this, [this, name, bind] {
        print(QStringLiteral("queue %1 bound %2").arg(name, bind));
    });
    queue->declare(QAmqpQueue::Durable, arguments);
    queue->bind(api_exchange, modemBinding(bind));
}

QAmqpTable NetworkStandIn::lengthLimitArguments(int maxLength) const
{
    QAmqpTable arguments;
    if (maxLength <= 0)
        return arguments;
    arguments.insert(QStringLiteral("x-max-length"), maxLength);
    const bool retry = options.overflow == Overflow::Retry;
    // Either way what leaves the queue unconsumed reaches one of our queues: refused
    // messages to be offered again, dropped ones to be counted. A quorum queue knows no
    // "reject-publish-dlx" (and "reject-publish" would only tell a publisher waiting for
    // confirms), so in retry mode it drops its oldest message to the overflow queue,
    // which offers it again: bounded, and still nothing is lost.
    const bool refuse = retry && !options.quorumQueues;
    arguments.insert(QStringLiteral("x-overflow"), refuse ? QStringLiteral("reject-publish-dlx") : QStringLiteral("drop-head"));
    arguments.insert(QStringLiteral("x-dead-letter-exchange"), QString());
    arguments.insert(QStringLiteral("x-dead-letter-routing-key"),
                     options.requestQueue
                         + (retry ? QStringLiteral(".overflow") : QStringLiteral(".dropped")));
    return arguments;
}

QString NetworkStandIn::modemRoutingKey(const QString &keyPrefix, const QString &type,
                                        qint64 modem)
{
    // The last word is the modem, so "#" and "#.<modem>" selections work within the scheme.
    return modem_word + QLatin1Char('.') + keyPrefix + QLatin1Char('.') + type
        + QLatin1Char('.') + QString::number(modem);
}

QString NetworkStandIn::modemBinding(const QString &selection)
{
    return modem_word + QLatin1Char('.') + (selection.isEmpty() ? QStringLiteral("#") : selection);
}

void NetworkStandIn::answerDownlink(const QJsonObject &request)
{
    const QString prefix = keyPrefixOf(request.value(QLatin1String("api_key")).toString());
    const qint64 modem = modemOf(request);
    const QString tag = request.value(QLatin1String("status_id")).toString();
    const QByteArray payload = QByteArray::fromHex(request.value(QLatin1String("payload")).toString().toLatin1());

    auto report = [&](const QString &type) {
        QJsonObject object;
        object.insert(QStringLiteral("msg_type"), type);
        object.insert(QStringLiteral("modem_id"), modem);
        object.insert(QStringLiteral("status_id"), tag);
        return object;
    };

    switch (options.fault) {
    case Fault::Silent:
        return;
    case Fault::Error: {
        QJsonObject error;
        error.insert(QStringLiteral("msg_type"), QStringLiteral("error"));
        error.insert(QStringLiteral("modem_id"), modem);
        error.insert(QStringLiteral("tag"), tag);
        error.insert(QStringLiteral("error"),
                     QStringLiteral("downlink %1 refused by the network stand-in").arg(tag));
        publishJson(prefix, modem, error);
        return;
    }
    case Fault::DlFault: {
        QJsonObject queued = report(QStringLiteral("dl_queued"));
        queued.insert(QStringLiteral("dl_phy"), dl_phy);
        publishJson(prefix, modem, queued);
        QJsonObject fault = report(QStringLiteral("dl_fault"));
        fault.insert(QStringLiteral("bs_id"), base_station);
        fault.insert(QStringLiteral("dl_phy"), dl_phy);
        publishJson(prefix, modem, fault);
        return;
    }
    case Fault::NotJson:
        publish(prefix, QStringLiteral("garbage"), modem,
                QByteArrayLiteral("not json: ") + tag.toUtf8());
        break;
    case Fault::None:
    case Fault::Duplicate:
        break;
    }

    QJsonObject queued = report(QStringLiteral("dl_queued"));
    queued.insert(QStringLiteral("dl_phy"), dl_phy);
    publishJson(prefix, modem, queued);
    QJsonObject inprocess = report(QStringLiteral("dl_inprocess"));
    inprocess.insert(QStringLiteral("dl_phy"), dl_phy);
    publishJson(prefix, modem, inprocess);
    QJsonObject success = report(QStringLiteral("dl_success"));
    success.insert(QStringLiteral("bs_id"), base_station);
    success.insert(QStringLiteral("snr"), radio_snr);
    success.insert(QStringLiteral("noise"), radio_noise);
    success.insert(QStringLiteral("phy"), ul_phy);
    publishJson(prefix, modem, success);

    // The simulated meter answers with what it was sent.
    const bool twice = options.fault == Fault::Duplicate;
    QTimer::singleShot(options.echoDelayMs, this, [this, prefix, modem, payload, twice] {
        sendUplink(prefix, modem, payload, twice);
    });
}

void NetworkStandIn::sendUplink(const QString &keyPrefix, qint64 modem, const QByteArray &payload,
                                bool twice)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonObject uplink;
    uplink.insert(QStringLiteral("msg_type"), QStringLiteral("ul_app"));
    uplink.insert(QStringLiteral("modem_id"), modem);
    uplink.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex()));
    uplink.insert(QStringLiteral("station_id"), base_station);
    uplink.insert(QStringLiteral("snr"), radio_snr);
    uplink.insert(QStringLiteral("iterator"), ++iterator);
    uplink.insert(QStringLiteral("time_detected"), now);
    uplink.insert(QStringLiteral("time_saved"), now);
    uplink.insert(QStringLiteral("phy"), ul_phy);
    uplink.insert(QStringLiteral("dl_phy"), dl_phy);
    uplink.insert(QStringLiteral("hw_type"), QStringLiteral("standin"));
    uplink.insert(QStringLiteral("protocol"), QStringLiteral("standin"));
    uplink.insert(QStringLiteral("last_dl_bs"), base_station);
    uplink.insert(QStringLiteral("last_success_dl_ts"), now);
    uplink.insert(QStringLiteral("dl_mode"), QStringLiteral("standin"));
    const QByteArray body = QJsonDocument(uplink).toJson(QJsonDocument::Compact);
    publish(keyPrefix, QStringLiteral("ul_app"), modem, body);
    // The copy travels under another key, as when two of the API's routes match a queue.
    if (twice)
        publish(keyPrefix, QStringLiteral("ul_app.copy"), modem, body);
}

void NetworkStandIn::sendSpontaneousUplinks()
{
    for (quint32 modem : qAsConst(options.uplinkModems)) {
        QByteArray payload(options.uplinkSize, '\0');
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char((iterator + i) & 0xff);
        sendUplink(options.apiKey, modem, payload, false);
    }
}

void NetworkStandIn::setUplinks(const QList<quint32> &modems, double rate, int size)
{
    options.uplinkModems = modems;
    options.uplinkRate = rate;
    options.uplinkSize = qMax(0, size);
    uplinkTimer.stop();
    if (modems.isEmpty() || rate <= 0)
        return;
    uplinkTimer.setInterval(qMax(1, int(std::lround(1000.0 / rate))));
    uplinkTimer.start();
}

void NetworkStandIn::publish(const QString &keyPrefix, const QString &type, qint64 modem,
                             const QByteArray &body)
{
    if (!exchange || !client.isConnected())
        return;
    exchange->publish(body, modemRoutingKey(keyPrefix, type, modem),
                      QStringLiteral("application/json"));
}

void NetworkStandIn::publishJson(const QString &keyPrefix, qint64 modem,
                                 const QJsonObject &object)
{
    publish(keyPrefix, object.value(QLatin1String("msg_type")).toString(), modem,
            QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool NetworkStandIn::runCommand(const QString &line)
{
    const QString trimmed = line.trimmed();
    const QString command = trimmed.section(QLatin1Char(' '), 0, 0);
    const QString rest = trimmed.section(QLatin1Char(' '), 1).trimmed();
    const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool ok = true;

    if (command.isEmpty()) {
        return true;
    } else if (command == QLatin1String("fault") && args.size() == 1) {
        ok = parseFault(args.at(0), &options.fault);
    } else if (command == QLatin1String("overflow") && args.size() == 1) {
        ok = parseOverflow(args.at(0), &options.overflow);
    } else if (command == QLatin1String("dropped") && args.isEmpty()) {
        print(QStringLiteral("dropped %1").arg(dropped));
    } else if (command == QLatin1String("expires-ms") && args.size() == 1) {
        const int expires = args.at(0).toInt(&ok);
        ok = ok && expires >= 0;
        if (ok)
            options.expiresMs = expires;
    } else if (command == QLatin1String("delay") && args.size() == 1) {
        const int delay = args.at(0).toInt(&ok);
        ok = ok && delay >= 0;
        if (ok)
            options.echoDelayMs = delay;
    } else if (command == QLatin1String("uplinks") && args.size() == 1
               && args.at(0) == QLatin1String("off")) {
        setUplinks({}, 0, options.uplinkSize);
    } else if (command == QLatin1String("uplinks") && (args.size() == 2 || args.size() == 3)) {
        QList<quint32> modems;
        bool rate_ok = false;
        bool size_ok = true;
        const double rate = args.at(1).toDouble(&rate_ok);
        const int size = args.size() == 3 ? args.at(2).toInt(&size_ok) : options.uplinkSize;
        ok = parseModems(args.at(0), &modems) && rate_ok && size_ok;
        if (ok)
            setUplinks(modems, rate, size);
    } else if (command == QLatin1String("uplink") && args.size() == 2) {
        const qint64 modem = args.at(0).toLongLong(&ok);
        if (ok)
            sendUplink(options.apiKey, modem, QByteArray::fromHex(args.at(1).toLatin1()), false);
    } else if (command == QLatin1String("publish") && !args.isEmpty()) {
        const QString &key = args.at(0);
        const QByteArray body = rest.section(QLatin1Char(' '), 1).toUtf8();
        ok = exchange && client.isConnected();
        if (ok)
            exchange->publish(body, key, QStringLiteral("application/json"));
    } else if (command == QLatin1String("quit")) {
        print(QStringLiteral("ok quit"));
        QCoreApplication::quit();
        return true;
    } else {
        ok = false;
    }

    print((ok ? QStringLiteral("ok ") : QStringLiteral("error ")) + trimmed);
    return ok;
}

bool NetworkStandIn::parseFault(const QString &text, Fault *fault)
{
    static const QList<QPair<QString, Fault>> names = {
        {QStringLiteral("none"), Fault::None},
        {QStringLiteral("dl_fault"), Fault::DlFault},
        {QStringLiteral("error"), Fault::Error},
        {QStringLiteral("silent"), Fault::Silent},
        {QStringLiteral("duplicate"), Fault::Duplicate},
        {QStringLiteral("not_json"), Fault::NotJson},
    };
    for (const auto &name : names) {
        if (name.first == text) {
            *fault = name.second;
            return true;
        }
    }
    return false;
}

bool NetworkStandIn::parseOverflow(const QString &text, Overflow *overflow)
{
    if (text == QLatin1String("drop-head"))
        *overflow = Overflow::DropHead;
    else if (text == QLatin1String("retry"))
        *overflow = Overflow::Retry;
    else
        return false;
    return true;
}

bool NetworkStandIn::parseModems(const QString &text, QList<quint32> *modems)
{
    QList<quint32> parsed;
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        bool ok = false;
        const quint32 modem = part.trimmed().toUInt(&ok);
        if (!ok)
            return false;
        parsed.append(modem);
    }
    *modems = parsed;
    return !parsed.isEmpty();
}

void NetworkStandIn::print(const QString &line) const
{
    const QByteArray bytes = (QStringLiteral("network_standin: ") + line + QLatin1Char('\n'))
                                 .toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
