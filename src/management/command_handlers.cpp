#include "command_handlers.h"

#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QSettings>

namespace {

// Same version and build stamp as the start-up banner.
const char application_version[] = "1.2.6";
const char build_date[] = "12.10.2023";
const char build_time[] = "15:36";

// The white-list cache file and its group, as the white-list loader writes them.
const char loaded_meters_file[] = "loaded_meters.ini";
const char loaded_meters_group[] = "loaded_zizu_meter_connections";

QMap<QString, uint16_t> read_loaded_meters()
{
    QMap<QString, uint16_t> meters;
    QSettings cache(QString::fromLatin1(loaded_meters_file), QSettings::IniFormat);
    cache.beginGroup(QLatin1String(loaded_meters_group));
    const QStringList keys = cache.childKeys();
    for (const QString &meter : keys)
        meters.insert(meter, uint16_t(cache.value(meter).toUInt()));
    return meters;
}

} // namespace

QJsonDocument VerCommandHandler::exec(const QJsonObject &)
{
    const QString text = QLatin1String(application_version) + QLatin1String(" Build date: ")
        + QLatin1String(build_date) + QLatin1Char(' ') + QLatin1String(build_time);
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), text}});
}

QJsonDocument ZIZU_MetersCommandHandler::exec(const QJsonObject &)
{
    QJsonArray loaded;
    if (QFile::exists(QString::fromLatin1(loaded_meters_file))) {
        const QMap<QString, uint16_t> meters = read_loaded_meters();
        for (auto it = meters.cbegin(); it != meters.cend(); ++it) {
            loaded.append(QJsonObject{{QStringLiteral("modem_id"), it.key()},
                                      {QStringLiteral("port"), int(it.value())}});
        }
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("loaded_meters"), loaded}});
}

QJsonDocument StatusCommandHandler::exec(const QJsonObject &)
{
    return QJsonDocument(source ? source() : QJsonObject());
}
