#include "zizu_ulvo_sender.h"

#include <QDebug>

ZIZU_ULVO_Sender::ZIZU_ULVO_Sender(QObject *parent)
    : QObject(parent)
{
    tcp_connector.enable_log_to_file(settings.is_log_errors_to_file());
}

ZIZU_ULVO_Sender::~ZIZU_ULVO_Sender()
{
    stop();
}

bool ZIZU_ULVO_Sender::start()
{
    const bool autolink = settings.is_autolink();
    qDebug() << "Load white list meters...";
    if (autolink) {
        // Automatic linking needs the white-list service and one shared network
        // session, neither of which this build has: the service cannot run.
        return false;
    }

    meter_ports = settings.get_meter_connections();
    create_tcp_servers();
    return true;
}

void ZIZU_ULVO_Sender::stop()
{
    tcp_connector.close_all_connections();
    meter_ports.clear();
}

void ZIZU_ULVO_Sender::create_tcp_servers()
{
    qDebug() << "Begin creating tcp servers...";
    for (auto it = meter_ports.cbegin(); it != meter_ports.cend(); ++it)
        tcp_connector.create_new_connection(it.value());
    qDebug() << "Create tcp servers for server's white list. count=" << meter_ports.size();
}

const SettingsController &ZIZU_ULVO_Sender::get_settings() const
{
    return settings;
}
