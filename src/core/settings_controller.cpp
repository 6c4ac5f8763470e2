#include "settings_controller.h"

#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QVariant>

namespace {

const char cache_file_name[] = "loaded_meters.ini";
const char settings_group[] = "zizu_ulvo_settings";
const char manual_ports_group[] = "manual_ports_meters";
const char cache_group[] = "loaded_zizu_meter_connections";

// Every key of the group is a meter number, its value the port. Nothing is validated:
// a non-number reads as port 0, larger numbers keep their low 16 bits.
QMap<QString, uint16_t> read_meter_ports(QSettings &ini, const QString &group)
{
    QMap<QString, uint16_t> ports;
    ini.beginGroup(group);
    const QStringList meters = ini.childKeys();
    for (const QString &meter : meters)
        ports.insert(meter, uint16_t(ini.value(meter).toUInt()));
    ini.endGroup();
    return ports;
}

} // namespace

SettingsController::SettingsController(QObject *parent)
    : QObject(parent)
    , settings_file_name(QStringLiteral("zizu_ulvo_sender.ini"))
{
    create_ini_file();
    load_settings();
}

QString SettingsController::get_connection_path() const
{
    return connection_path;
}

QString SettingsController::get_api_key() const
{
    return api_key;
}

bool SettingsController::is_autolink() const
{
    return autolink;
}

int SettingsController::get_autolink_period() const
{
    return autolink_period;
}

bool SettingsController::is_log_errors_to_file() const
{
    return log_errors;
}

QMap<QString, uint16_t> SettingsController::get_manual_meter_connections_autolink() const
{
    return manual_meter_connections_autolink;
}

QMap<QString, uint16_t> SettingsController::get_meter_connections() const
{
    return meter_connections;
}

void SettingsController::create_ini_file()
{
    // An existing file is never touched: the operator's values stay as written.
    if (QFile::exists(settings_file_name))
        return;

    QSettings ini(settings_file_name, QSettings::IniFormat);
    ini.beginGroup(QLatin1String(settings_group));
    ini.setValue(QStringLiteral("connection_path"), QString());
    ini.setValue(QStringLiteral("api_key"), QString());
    ini.setValue(QStringLiteral("autolink"), QStringLiteral("true"));
    ini.setValue(QStringLiteral("autolink_period"), 600);
    ini.setValue(QStringLiteral("log_errors"), false);
    ini.endGroup();
    ini.beginGroup(QLatin1String(manual_ports_group));
    ini.endGroup();
}

void SettingsController::load_settings()
{
    QSettings ini(settings_file_name, QSettings::IniFormat);
    ini.beginGroup(QLatin1String(settings_group));
    connection_path = ini.value(QStringLiteral("connection_path")).toString();
    api_key = ini.value(QStringLiteral("api_key")).toString();
    autolink = ini.value(QStringLiteral("autolink")).toBool();
    autolink_period = ini.value(QStringLiteral("autolink_period"), 600).toInt();
    log_errors = ini.value(QStringLiteral("log_errors"), false).toBool();
    // Optional and never written into a new file: absent means no metrics endpoint.
    const QString metrics = ini.value(QStringLiteral("metrics_port")).toString();
    const uint port = metrics.trimmed().toUInt();
    if (port > 0 && port <= 65535)
        metrics_port = uint16_t(port);
    else if (!metrics.isEmpty() && metrics.trimmed() != QLatin1String("0"))
        qWarning() << "Settings: metrics_port" << metrics
                   << "is not a port number (1..65535); the metrics endpoint stays off";
    ini.endGroup();
    manual_meter_connections_autolink = read_meter_ports(ini, QLatin1String(manual_ports_group));

    QSettings cache(QLatin1String(cache_file_name), QSettings::IniFormat);
    meter_connections = read_meter_ports(cache, QLatin1String(cache_group));
}
