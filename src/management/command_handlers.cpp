/*
 * Implements the three management commands. version builds its answer from compile-time stamps,
 * and zizu_meters reads the meter cache file with no checks. status returns whatever the supplied
 * source builds, or an empty object when there is none.
 */
#include "command_handlers.h"

#include "zizu_files.h"
#include "zizu_meter_ports.h"
#include "zizu_version.h"

#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QSettings>

namespace {

QMap<QString, uint16_t> read_loaded_meters()
{
    // The report shows the file as it is, lines the service would skip included.
    QSettings cache(QString::fromLatin1(ZizuFiles::meter_cache_file), QSettings::IniFormat);
    return ZizuMeterPorts::read(cache, QLatin1String(ZizuFiles::meter_cache_group),
                                QString::fromLatin1(ZizuFiles::meter_cache_file),
                                ZizuMeterPorts::Check::None);
}

} // namespace

QJsonDocument VerCommandHandler::exec(const QJsonObject &)
{
    // Same version and build stamp as the start-up banner.
    const QString text = QLatin1String(ZizuVersion::application_version) + QLatin1String(" Build date: ")
        + QLatin1String(ZizuVersion::build_date) + QLatin1Char(' ') + QLatin1String(ZizuVersion::build_time);
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), text}});
}

QJsonDocument ZIZU_MetersCommandHandler::exec(const QJsonObject &)
{
    QJsonArray loaded;
    // Without the file the answer still holds loaded_meters, as an empty array.
    if (QFile::exists(QString::fromLatin1(ZizuFiles::meter_cache_file))) {
        const QMap<QString, uint16_t> meters = read_loaded_meters();
        for (auto it = meters.cbegin(); it != meters.cend(); ++it) {
            // The key is the file's text as written, not a canonical meter number.
            loaded.append(QJsonObject{{QStringLiteral("modem_id"), it.key()},
                                      {QStringLiteral("port"), int(it.value())}});
        }
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("loaded_meters"), loaded}});
}

QJsonDocument StatusCommandHandler::exec(const QJsonObject &)
{
    // An empty std::function (no source given) yields an empty object instead of throwing
    // bad_function_call.
    return QJsonDocument(source ? source() : QJsonObject());
}
