#include "service_status.h"

#include "command_handlers.h"
#include "rabbit_api_man.h"
#include "traffic_counters.h"
#include "zizu_ulvo_sender.h"

#include "qamqpclient.h"
#include "qamqpqueue.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QUrl>

namespace {

QJsonValue time_value(const QDateTime &time)
{
    if (!time.isValid())
        return QJsonValue::Null;
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonValue number(quint64 value)
{
    return QJsonValue(double(value));
}

QJsonObject network_connection(const QULVO_Controller *controller, const QString &meter)
{
    QJsonObject connection{{QStringLiteral("name"), QStringLiteral("network")}};
    if (!meter.isEmpty())
        connection.insert(QStringLiteral("meter"), meter);
    const QUlvo *session = controller ? controller->session() : nullptr;
    if (!session) {
        connection.insert(QStringLiteral("state"), QStringLiteral("not created"));
        connection.insert(QStringLiteral("uplink_queue"), QString());
        connection.insert(QStringLiteral("uplink_queue_consumed"), false);
        return connection;
    }
    const QAmqpClient &client = session->amqpClient();
    connection.insert(QStringLiteral("broker"),
                      client.host() + QLatin1Char(':') + QString::number(client.port()));
    connection.insert(QStringLiteral("state"), client.isConnected() ? QStringLiteral("connected") : QStringLiteral("disconnected"));
    connection.insert(QStringLiteral("uplink_queue"), session->queueName());
    connection.insert(QStringLiteral("uplink_queue_consumed"),
                      session->uplinkQueue() && session->uplinkQueue()->isConsuming());
    return connection;
}

// Dual-stack servers see IPv4 clients as "::ffff:a.b.c.d"; operators know them as a.b.c.d.
QString address_text(const QHostAddress &address)
{
    bool is_ipv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&is_ipv4);
    return is_ipv4 ? QHostAddress(ipv4).toString() : address.toString();
}

QJsonObject meter_row(const QString &meter, uint16_t port, const TCP_Connector &tcp)
{
    const TCP_Server_Controller *server = tcp.get_server(port);
    const bool client_connected = server && server->is_client_connected();
    const MeterTraffic traffic = TrafficCounters::instance().meter(meter.toUInt());
    return QJsonObject{
        {QStringLiteral("meter"), meter},
        {QStringLiteral("port"), int(port)},
        {QStringLiteral("listening"), server && server->is_listening()},
        {QStringLiteral("client_connected"), client_connected},
        {QStringLiteral("client_address"),
         client_connected ? QJsonValue(address_text(server->get_peer_address())) : QJsonValue::Null},
        {QStringLiteral("messages_from_meter"), number(traffic.messages_from_meter)},
        {QStringLiteral("bytes_from_meter"), number(traffic.bytes_from_meter)},
        {QStringLiteral("downlinks_sent"), number(traffic.downlinks_sent)},
        {QStringLiteral("downlinks_unsent"), number(traffic.downlinks_unsent)},
        {QStringLiteral("downlinks_delivered"), number(traffic.downlinks_delivered)},
        {QStringLiteral("downlinks_failed"), number(traffic.downlinks_failed)},
        {QStringLiteral("downlinks_timed_out"), number(traffic.downlinks_timed_out)},
        {QStringLiteral("uplinks_relayed"), number(traffic.uplinks_relayed)},
        {QStringLiteral("uplinks_dropped"), number(traffic.uplinks_dropped)},
    };
}

} // namespace

ServiceStatus::ServiceStatus(const ZIZU_ULVO_Sender &service, QObject *parent)
    : QObject(parent),
      service(service),
      started(QDateTime::currentDateTime())
{
    uptime.start();
    const WhiteListMeterController *white_list = &service.get_white_list_controller();
    connect(white_list, &WhiteListMeterController::white_list_loaded, this,
            &ServiceStatus::white_list_loaded);
    connect(white_list, &WhiteListMeterController::timeout_wait_white_list, this,
            &ServiceStatus::white_list_timed_out);
    // Queued: the service takes the added and removed meters in while the load is being
    // announced, so the meter map is final only afterwards.
    connect(white_list, &WhiteListMeterController::white_list_loaded, this,
            &ServiceStatus::forget_removed_meters, Qt::QueuedConnection);
}

ServiceStatus::~ServiceStatus() = default;

void ServiceStatus::set_management_endpoint(const rabbit_api_man *endpoint)
{
    management = endpoint;
    if (endpoint)
        connect(endpoint, &QObject::destroyed, this, [this] { management = nullptr; });
}

void ServiceStatus::white_list_loaded()
{
    const WhiteListMeterController &white_list = service.get_white_list_controller();
    white_list_time = QDateTime::currentDateTime();
    const bool ok = white_list.is_last_load_successful();
    white_list_result = ok ? QStringLiteral("ok") : QStringLiteral("failed");
    white_list_size = ok ? white_list.get_white_list_meters().size() : 0;
}

void ServiceStatus::white_list_timed_out()
{
    white_list_time = QDateTime::currentDateTime();
    white_list_result = QStringLiteral("timed out");
    white_list_size = 0;
}

void ServiceStatus::forget_removed_meters()
{
    QSet<quint32> served;
    const QMap<QString, uint16_t> meters = service.get_meter_ports();
    for (auto it = meters.cbegin(); it != meters.cend(); ++it)
        served.insert(it.key().toUInt());
    TrafficCounters::instance().retain(served);
}

QJsonObject ServiceStatus::snapshot() const
{
    const SettingsController &settings = service.get_settings();
    const RabbitConnector &network = service.get_rabbit_connector();
    const QMap<QString, uint16_t> meters = service.get_meter_ports();

    QJsonArray connections;
    if (network.is_single_qulvo()) {
        connections.append(network_connection(network.singleController(), QString()));
    } else {
        for (auto it = meters.cbegin(); it != meters.cend(); ++it)
            connections.append(network_connection(network.controller(it.key().toUInt()), it.key()));
    }
    if (management) {
        connections.append(QJsonObject{
            {QStringLiteral("name"), QStringLiteral("management")},
            {QStringLiteral("broker"), management->broker_address()},
            {QStringLiteral("state"), management->isConnected() ? QStringLiteral("connected") : QStringLiteral("disconnected")},
            {QStringLiteral("queue"), QString::fromLatin1(ManagementDefaults::listen_queue_name)},
            {QStringLiteral("queue_consumed"), management->is_consuming()},
        });
    }

    QJsonArray meter_rows;
    for (auto it = meters.cbegin(); it != meters.cend(); ++it)
        meter_rows.append(meter_row(it.key(), it.value(), service.get_tcp_connector()));

    const bool automatic = settings.is_autolink();
    QJsonObject white_list{
        {QStringLiteral("loaded_at"), time_value(white_list_time)},
        {QStringLiteral("result"), white_list_result.isEmpty() ? (automatic ? QStringLiteral("not loaded yet") : QStringLiteral("not used")) : white_list_result},
        {QStringLiteral("size"), white_list_size},
    };

    // Whole seconds, as the field's name says.
    const qint64 uptime_s = uptime.elapsed() / 1000;
    return QJsonObject{
        {QStringLiteral("version"), VerCommandHandler().exec(QJsonObject()).object().value(QLatin1String("version"))},
        {QStringLiteral("started_at"), time_value(started)},
        {QStringLiteral("uptime_s"), double(uptime_s)},
        {QStringLiteral("mode"), automatic ? QStringLiteral("automatic") : QStringLiteral("manual")},
        {QStringLiteral("amqp_connections"), connections},
        {QStringLiteral("white_list"), white_list},
        {QStringLiteral("meters"), meter_rows},
        {QStringLiteral("uplinks_for_unknown_meters"),
         number(TrafficCounters::instance().uplinks_for_unknown_meters())},
    };
}
