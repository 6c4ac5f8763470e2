/*
 * Keeps the network controllers, either one per meter in a map keyed by meter number or one single
 * controller for all modems, and routes meter data both ways through them. send_data_to_meter
 * picks the controller for outgoing bytes. Each controller's uplink, connect and disconnect
 * signals are wired to the same slots, which use sender() to learn which controller spoke and tag
 * the data with its meter number. The queue wait and connect timeout are copied into a controller
 * only when it is created, so the setters must be called before the create methods.
 */
#include "rabbit_connector.h"

#include "network_logging.h"

#include <QDebug>
#include <QMetaType>

RabbitConnector::RabbitConnector(QObject *parent)
    : QObject(parent)
{
    // The uplink signal reaches the orchestrator through a queued connection.
    qRegisterMetaType<uint32_t>("uint32_t");
}

RabbitConnector::~RabbitConnector()
{
    // Every controller is told to disconnect while it still exists; only then are the single
    // controller and the map entries destroyed.
    close_all_controllers();
    single_controller.reset();
    controllers.clear();
}

void RabbitConnector::wire(QULVO_Controller *controller)
{
    connect(controller, &QULVO_Controller::recieved_data_from_meter, this,
            &RabbitConnector::data_from_rabbit_recieved);
    connect(controller, &QULVO_Controller::connected, this,
            &RabbitConnector::QUlvo_Controller_Connected);
    connect(controller, &QULVO_Controller::disconnected, this,
            &RabbitConnector::QUlvo_Controller_Disconnected);
}

void RabbitConnector::create_new_connection(QStringView connection_path, QStringView api_key,
                                            uint32_t meter)
{
    // A duplicate meter keeps its first controller; the new path and key are ignored.
    if (controllers.count(meter) != 0) {
        qCDebug(lcNetwork) << "Rabbit connection to" << meter << "already exists";
        return;
    }
    auto *controller = new QULVO_Controller;
    // The map owns the controller through its unique_ptr; the raw pointer is used only for the
    // setup below.
    controllers.emplace(meter, std::unique_ptr<QULVO_Controller>(controller));
    wire(controller);
    controller->set_connection_path(connection_path.toString());
    controller->set_api_key(api_key.toString());
    // These values are copied now, so later setter calls do not reach this controller.
    controller->setQueueCreationWait(queue_creation_wait);
    controller->setConnectTimeout(connect_timeout);
    // Blocks for up to about 21 s; the controller stays registered whatever happens.
    if (!controller->connect_to_server(meter))
        qCDebug(lcNetwork) << "Can't connect QUlvo to meter number:" << meter;
}

void RabbitConnector::create_single_connection(QStringView connection_path, QStringView api_key)
{
    qCDebug(lcNetwork) << "Create single rabbit connection...";
    // A second call replaces the previous single controller, and the unique_ptr destroys it.
    single_controller = std::make_unique<QULVO_Controller>();
    QULVO_Controller *controller = single_controller.get();
    wire(controller);
    // Only the single controller gets this setting; per-meter controllers keep their default.
    controller->ignore_check_modem_on_recieve(true);
    controller->set_connection_path(connection_path.toString());
    controller->set_api_key(api_key.toString());
    controller->setQueueCreationWait(queue_creation_wait);
    controller->setConnectTimeout(connect_timeout);
    if (!controller->connect_to_server_with_single_queue())
        qCDebug(lcNetwork) << "Can't connect QUlvo to single queue";
}

// Returns nullptr for an unknown meter. The pointer stays owned by the map and is invalid once
// disconnect_meter erases its entry.
QULVO_Controller *RabbitConnector::controller(uint32_t meter) const
{
    const auto found = controllers.find(meter);
    return found == controllers.end() ? nullptr : found->second.get();
}

void RabbitConnector::send_data_to_meter(uint32_t meter_num, QByteArray data)
{
    // Single mode wins: while a single controller exists, every send goes through it with the
    // meter number, even if per-meter controllers also exist.
    if (single_controller) {
        single_controller->send_data_to_server(data, meter_num);
        return;
    }
    const auto found = controllers.find(meter_num);
    if (found == controllers.end()) {
        qCDebug(lcNetwork) << "RabbitConnector. Not single QUlvo. Can't find QUlvo for meter" << meter_num;
        return;
    }
    // A per-meter controller sends to its own meter.
    found->second->send_data_to_server(data);
}

// If this is called directly rather than through a signal, sender() is null, qobject_cast gives
// null, and nothing is emitted.
void RabbitConnector::data_from_rabbit_recieved(QByteArray data)
{
    // In single-queue mode the controller has just taken the uplink's modem as its number.
    if (auto *controller = qobject_cast<QULVO_Controller *>(sender()))
        emit recieved_data_from_rabbit(controller->get_meter_number(), data);
}

void RabbitConnector::QUlvo_Controller_Connected()
{
    if (auto *controller = qobject_cast<QULVO_Controller *>(sender()))
        qCDebug(lcNetwork) << "QUlvo connected to meter number:" << controller->get_meter_number();
    else
        qCDebug(lcNetwork) << "QUlvo connected to nullptr!!!";
}

void RabbitConnector::QUlvo_Controller_Disconnected()
{
    if (auto *controller = qobject_cast<QULVO_Controller *>(sender()))
        qCDebug(lcNetwork) << "QUlvo disconnected from meter number:" << controller->get_meter_number();
    else
        qCDebug(lcNetwork) << "QUlvo connected from nullptr!!!";
}

void RabbitConnector::close_all_controllers()
{
    // Controllers stay in the map after this; only disconnect_meter or the destructor removes
    // them.
    for (auto &entry : controllers)
        entry.second->disconnect_from_server();
    if (single_controller)
        single_controller->disconnect_from_server();
}

bool RabbitConnector::all_closed() const
{
    // A controller without a session counts as closed, as does a missing single controller.
    for (const auto &entry : controllers) {
        if (entry.second->session() && !entry.second->session()->isClosed())
            return false;
    }
    return !single_controller || !single_controller->session()
        || single_controller->session()->isClosed();
}

// An unknown meter is ignored. The controller is disconnected and then destroyed by erase. The
// single controller is never touched here.
void RabbitConnector::disconnect_meter(uint32_t meter)
{
    const auto found = controllers.find(meter);
    if (found == controllers.end())
        return;
    found->second->disconnect_from_server();
    controllers.erase(found);
}
