#include "settings_controller.h"

#include "core_logging.h"
#include "zizu_files.h"
#include "zizu_meter_ports.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSslCertificate>
#include <QUrl>
#include <QVariant>

namespace {

using ZizuFiles::manual_ports_group;
using ZizuFiles::settings_group;

// The keys of [zizu_ulvo_settings]; any other key is most likely a typo.
const char *const known_keys[] = {
    "connection_path",
    "api_key",
    "autolink",
    "autolink_period",
    "log_errors",
    "verify_certificates",
    "ca_file",
    "metrics_port",
    "failover_connection_paths",
};

// A QTimer takes milliseconds in an int.
constexpr qint64 max_autolink_period = 2147483;

// Lists written with commas ("1,2") come back from QSettings as string lists.
QString text_of(const QVariant &value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// For lines: a URL's user and password never reach the log.
QString without_credentials(const QString &url)
{
    QString shown = url;
    shown.replace(QRegularExpression(QStringLiteral("//[^/]*@")), QStringLiteral("//***@"));
    return shown;
}

} // namespace

SettingsController::SettingsController(QObject *parent)
    : QObject(parent), settings_file_name(QString::fromLatin1(ZizuFiles::settings_file))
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

bool SettingsController::is_verify_certificates() const
{
    return verify_certificates;
}

QString SettingsController::get_ca_file() const
{
    return ca_file;
}

QString SettingsController::file_path() const
{
    return QDir::current().absoluteFilePath(settings_file_name);
}

QStringList SettingsController::missing_network_keys() const
{
    QStringList missing;
    if (connection_path.isEmpty())
        missing << QStringLiteral("connection_path");
    if (api_key.isEmpty())
        missing << QStringLiteral("api_key");
    return missing;
}

QStringList SettingsController::start_problems() const
{
    QStringList problems;
    if (!connection_path.isEmpty()) {
        const QUrl url(connection_path, QUrl::StrictMode);
        const QString scheme = url.scheme();
        if (!url.isValid() || (scheme != QLatin1String("amqp") && scheme != QLatin1String("amqps"))
            || url.host().isEmpty()) {
            problems << QStringLiteral("connection_path \"%1\" in %2 is no AMQP URL "
                                       "(amqp://user:password@host:port/vhost or amqps://...)")
                            .arg(without_credentials(connection_path), file_path());
        }
    }
    if (verify_certificates && !ca_file.isEmpty()
        && QSslCertificate::fromPath(ca_file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString).isEmpty()) {
        problems << QStringLiteral("ca_file \"%1\" in %2 holds no readable PEM certificate")
                        .arg(ca_file, file_path());
    }
    return problems;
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
    ini.setValue(QStringLiteral("autolink_period"), default_autolink_period);
    ini.setValue(QStringLiteral("log_errors"), false);
    ini.endGroup();
    ini.beginGroup(QLatin1String(manual_ports_group));
    ini.endGroup();
}

void SettingsController::load_settings()
{
    QSettings ini(settings_file_name, QSettings::IniFormat);
    warn_unknown_keys(ini);
    ini.beginGroup(QLatin1String(settings_group));
    connection_path = ini.value(QStringLiteral("connection_path")).toString();
    api_key = ini.value(QStringLiteral("api_key")).toString();
    autolink = ini.value(QStringLiteral("autolink")).toBool();
    autolink_period = read_autolink_period(ini);
    log_errors = ini.value(QStringLiteral("log_errors"), false).toBool();
    verify_certificates = ini.value(QStringLiteral("verify_certificates"), false).toBool();
    ca_file = ini.value(QStringLiteral("ca_file")).toString();
    metrics_port = read_metrics_port(ini);
    failover_addresses = read_failover_addresses(ini);
    ini.endGroup();
    manual_meter_connections_autolink = ZizuMeterPorts::read(ini, QLatin1String(manual_ports_group), settings_file_name);

    QSettings cache(QLatin1String(ZizuFiles::meter_cache_file), QSettings::IniFormat);
    meter_connections = ZizuMeterPorts::read(cache, QLatin1String(ZizuFiles::meter_cache_group),
                                             QLatin1String(ZizuFiles::meter_cache_file));
}

int SettingsController::read_autolink_period(QSettings &ini) const
{
    const QString key = QStringLiteral("autolink_period");
    if (!ini.contains(key))
        return default_autolink_period;
    const QString text = text_of(ini.value(key)).trimmed();
    bool ok = false;
    const qint64 period = text.toLongLong(&ok, 10);
    if (ok && period > 0 && period <= max_autolink_period)
        return int(period);
    // Taken as 0 it would reload the white list without pause.
    qCWarning(lcCore).noquote() << QStringLiteral("Settings: autolink_period \"%1\" in %2 is not a number of "
                                                  "seconds in 1..%3; using %4")
                                       .arg(text, settings_file_name)
                                       .arg(max_autolink_period)
                                       .arg(default_autolink_period);
    return default_autolink_period;
}

uint16_t SettingsController::read_metrics_port(QSettings &ini) const
{
    // Optional and never written into a new file: absent (or 0) keeps the endpoint off.
    const QString key = QStringLiteral("metrics_port");
    if (!ini.contains(key))
        return 0;
    const QString text = text_of(ini.value(key)).trimmed();
    bool ok = false;
    const uint port = text.toUInt(&ok, 10);
    if (ok && port <= 65535)
        return uint16_t(port);
    qCWarning(lcCore).noquote() << QStringLiteral("Settings: metrics_port \"%1\" in %2 is not a port number "
                                                  "in 1..65535; the metrics endpoint stays off")
                                       .arg(text, settings_file_name);
    return 0;
}

QStringList SettingsController::read_failover_addresses(QSettings &ini) const
{
    // Optional and never written into a new file: absent keeps the one broker address.
    const QString key = QStringLiteral("failover_connection_paths");
    if (!ini.contains(key))
        return {};
    const QUrl main_url(connection_path, QUrl::StrictMode);
    const QString main_address = QStringLiteral("%1:%2").arg(main_url.host(QUrl::FullyEncoded)).arg(main_url.port(main_url.scheme() == QLatin1String("amqps") ? 5671 : 5672));
    QStringList addresses;
    QStringList unusable;
    const QStringList entries = text_of(ini.value(key)).split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const QUrl url(entry, QUrl::StrictMode);
        const QString scheme = url.scheme();
        // One login for the whole cluster, and never a plain connection in place of TLS.
        const bool usable = url.isValid() && !url.host().isEmpty()
            && (scheme == QLatin1String("amqp") || scheme == QLatin1String("amqps"))
            && scheme == main_url.scheme()
            && (url.userName().isEmpty() || url.userName() == main_url.userName());
        if (!usable) {
            unusable << QStringLiteral("\"%1\"").arg(without_credentials(entry));
            continue;
        }
        const QString host = url.host(QUrl::FullyEncoded);
        const int port = url.port(scheme == QLatin1String("amqps") ? 5671 : 5672);
        const QString address = QStringLiteral("%1:%2")
                                    .arg(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                                         : host)
                                    .arg(port);
        if (!addresses.contains(address) && address != main_address)
            addresses << address;
    }
    if (!unusable.isEmpty()) {
        qCWarning(lcCore).noquote() << QStringLiteral("Settings: failover_connection_paths in %1: %2 %3 no AMQP URL of "
                                                      "connection_path's broker cluster (same scheme and user, e.g. "
                                                      "amqp://host:port); skipped")
                                           .arg(settings_file_name, unusable.join(QStringLiteral(", ")),
                                                unusable.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    }
    return addresses;
}

void SettingsController::warn_unknown_keys(QSettings &ini) const
{
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        if (group != QLatin1String(settings_group) && group != QLatin1String(manual_ports_group))
            qCWarning(lcCore).noquote() << QStringLiteral("Settings: unknown group [%1] in %2; ignored")
                                               .arg(group, settings_file_name);
    }
    const QStringList loose = ini.childKeys();
    for (const QString &key : loose)
        qCWarning(lcCore).noquote() << QStringLiteral("Settings: key \"%1\" outside [%2] in %3; ignored")
                                           .arg(key, QLatin1String(settings_group), settings_file_name);

    ini.beginGroup(QLatin1String(settings_group));
    const QStringList keys = ini.childKeys();
    for (const QString &key : keys) {
        bool known = false;
        for (const char *name : known_keys)
            known = known || key == QLatin1String(name);
        if (!known)
            qCWarning(lcCore).noquote() << QStringLiteral("Settings: unknown key \"%1\" in [%2] of %3; ignored")
                                               .arg(key, QLatin1String(settings_group), settings_file_name);
    }
    ini.endGroup();
}
