/*
 * Ties one QUlvo session to one meter's modem number, or to none in single-queue mode, and passes
 * meter bytes both ways: send_data_to_server hands them to the session's send(), and uplinks of
 * the right modem come out through recieved_data_from_meter. The bring-up replaces the session,
 * connects with a wait, asks the API for the uplink queue, sleeps for queue_creation_wait and then
 * opens that queue. Downlinks that are given up are added into dropped_messages and dropped_bytes,
 * both those refused here and those the session reports through requestsDropped. They are reported
 * in one warning when a send next succeeds, when the session is replaced, or when the controller
 * is destroyed.
 */
#include "qulvo_controller.h"

#include "network_logging.h"
#include "zizu_time.h"

#include <QDebug>
#include <QThread>

#include <cstdio>

namespace {

// Values of the uplink queue request and of the queue wait of a bring-up.
constexpr int queue_timeout_ms = 10000;
constexpr int queue_max_length = 1000;
constexpr int queue_expires_s = 60;

} // namespace

QULVO_Controller::QULVO_Controller(QObject *parent)
    : QObject(parent) { }

QULVO_Controller::~QULVO_Controller()
{
    // The session counts what it gives up as it closes; the line comes after.
    qulvo.reset();
    report_dropped_data();
}

void QULVO_Controller::create_qulvo()
{
    // Destroying the old session first lets its requestsDropped counts land in the totals and be
    // reported before the new session starts counting.
    qulvo.reset();
    report_dropped_data();
    qulvo = std::make_unique<QUlvo>(connection_path, api_key, this, false, false);
    // The session's own queue recovery uses the same pause as the bring-up here.
    qulvo->setQueueCreationWait(queue_creation_wait);
    connect(qulvo.get(), &QUlvo::error, this, &QULVO_Controller::error_occured);
    connect(qulvo.get(), &QUlvo::receive, this, &QULVO_Controller::uplink_message_recieved);
    connect(qulvo.get(), &QUlvo::disconnected, this, &QULVO_Controller::qulvo_disconnected);
    connect(qulvo.get(), &QUlvo::connected, this, &QULVO_Controller::connected);
    // The session's drops join the same totals as the sends refused in send_data_to_server, so one
    // warning covers both.
    connect(qulvo.get(), &QUlvo::requestsDropped, this, [this](int messages, qint64 bytes) {
        dropped_messages += messages;
        dropped_bytes += bytes;
    });
    connect(qulvo.get(), &QUlvo::unknownTypeReceived, this,
            &QULVO_Controller::unknownTypeReceivedData);
}

bool QULVO_Controller::connect_to_server(quint32 meter)
{
    create_qulvo();
    meter_number = meter;
    // If the connection does not come up, the queue filter is still the meter in decimal (meter
    // 4711 gives "4711"), handed to the session to use once it gets through.
    if (!qulvo->connect(true, connect_timeout)) {
        qCDebug(lcNetwork) << "bool QULVO_Controller::connect_to_server(quint32)"
                           << "Can't connect to server rabbit";
        // The session keeps trying; it asks for the queue once it gets through.
        qulvo->requestULqueueOnConnect(QString::number(meter), queue_max_length,
                                       queue_expires_s);
        return false;
    }
    const QString name = qulvo->createULqueue(QString::number(meter), queue_max_length,
                                              queue_expires_s);
    // The API creates the queue on its own time and never answers the request.
    QThread::msleep(ulong(queue_creation_wait));
    // This waits up to queue_timeout_ms (10 s) for the queue opened under the name that
    // createULqueue returned.
    const bool ok = qulvo->connectULqueue(name, true, queue_timeout_ms);
    if (!ok)
        qCDebug(lcNetwork) << "bool QULVO_Controller::connect_to_server(quint32)"
                           << "Unable to connect to UL queue:" << name << "for meter number:" << meter;
    return ok;
}

bool QULVO_Controller::connect_to_server_with_single_queue()
{
    create_qulvo();
    // With meter_number 0 and ignore_check_modem off, uplink_message_recieved drops every uplink
    // whose modem_id is not 0.
    meter_number = 0;
    if (!qulvo->connect(true, connect_timeout)) {
        qCDebug(lcNetwork) << "bool QULVO_Controller::connect_to_server_with_single_queue()"
                           << "Can't connect to server rabbit";
        qulvo->requestULqueueOnConnect(QString(), queue_max_length, queue_expires_s);
        return false;
    }
    const QString name = qulvo->createULqueue(QString(), queue_max_length, queue_expires_s);
    QThread::msleep(ulong(queue_creation_wait));
    const bool ok = qulvo->connectULqueue(name, true, queue_timeout_ms);
    if (!ok)
        qCDebug(lcNetwork) << "bool QULVO_Controller::connect_to_server_with_single_queue()"
                           << "Unable to connect to UL queue:" << name;
    return ok;
}

void QULVO_Controller::disconnect_from_server()
{
    if (qulvo)
        qulvo->disconnect_from_host();
}

void QULVO_Controller::send_data_to_server(QByteArray data, uint32_t meter_number)
{
    if (!qulvo) {
        qCDebug(lcNetwork) << "QULVO_Controller. Can't send data to rabbit! qulvo == nullptr! Meter num:"
                           << meter_number;
        return;
    }
    // A null record means the session took nothing; the bytes are counted as dropped below.
    const DLSend *record = qulvo->send(data, meter_number, DLSend::SessionPriority);
    if (record) {
        report_dropped_data();
        qCDebug(lcNetwork) << ZizuTime::nowWithMillis() << "QULVO_Controller. Sent to rabbit. meter num:"
                           << meter_number << "data:" << data.toHex();
        return;
    }
    // One line per outage, not one per message: the rest is counted.
    if (dropped_messages == 0)
        qCDebug(lcNetwork) << ZizuTime::nowWithMillis() << "send dl = nullptr! data not sent. data:" << data.toHex();
    ++dropped_messages;
    dropped_bytes += data.size();
}

void QULVO_Controller::report_dropped_data()
{
    // The counts are zeroed only after they are logged, so the first drop of the next outage is
    // logged again.
    if (dropped_messages == 0)
        return;
    qCWarning(lcNetwork) << ZizuTime::nowWithMillis()
                         << "QULVO_Controller. meter data dropped while the network session could not send:"
                         << dropped_messages << "messages," << dropped_bytes << "bytes";
    dropped_messages = 0;
    dropped_bytes = 0;
}

void QULVO_Controller::send_data_to_server(QByteArray data)
{
    // In ignore mode meter_number is the modem of the last uplink, so this replies to whichever
    // modem spoke last.
    if (!qulvo)
        return;
    qCDebug(lcNetwork) << ZizuTime::nowWithMillis() << "QULVO_Controller. Sending to rabbit. meter num:"
                       << meter_number << "data:" << data.toHex();
    send_data_to_server(data, meter_number);
}

void QULVO_Controller::error_occured(QString error)
{
    // API errors go to standard output, not to the debug output, with their own time format.
    const QByteArray line = (ZizuTime::nowForErrorLine()
                             + QStringLiteral(" QULVO_Controller ERROR: ") + error + QLatin1Char('\n'))
                                .toLocal8Bit();
    // A single write followed by a flush puts each error line on stdout at once, even when stdout
    // is buffered.
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void QULVO_Controller::uplink_message_recieved(ULReceived ul)
{
    if (ignore_check_modem) {
        // The sender is adopted as the current meter, which the one-argument send_data_to_server
        // then uses.
        meter_number = ul.modem_id;
    } else if (ul.modem_id != meter_number) {
        // other_modem_log limits how many of these lines are written; the rest are only counted in
        // its held-back message.
        if (other_modem_log.allow())
            qCWarning(lcNetwork) << "QULVO_Controller. uplink of another modem dropped. modem:"
                                 << ul.modem_id << "meter num:" << meter_number;
        return;
    }
    emit recieved_data_from_meter(ul.payload);
}

void QULVO_Controller::qulvo_disconnected()
{
    qCDebug(lcNetwork) << ZizuTime::nowWithMillis() << "Rabbit disconnected!";
    // Nothing to do here: the session reconnects and resumes by itself.
    emit disconnected();
}

// Messages of unknown type are ignored.
void QULVO_Controller::unknownTypeReceivedData(QJsonObject)
{
}
