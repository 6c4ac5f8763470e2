/*
 * Reads one INI group of meter-to-port lines into a map sorted by meter text. Each line is either
 * checked, and skipped with a warning when bad, or taken as stored. The call enters the group and
 * leaves it again before returning.
 */
#include "zizu_meter_ports.h"

#include "zizu_logging.h"

#include <QDebug>
#include <QSettings>
#include <QStringList>

namespace {

// Lists written with commas ("1,2") come back from QSettings as string lists.
QString textOf(const QVariant &value)
{
    // A value written with a comma is joined back, so the check sees, and the warning shows, the
    // text as written.
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

} // namespace

namespace ZizuMeterPorts {

QMap<QString, uint16_t> read(QSettings &ini, const QString &group, const QString &file, Check check)
{
    QMap<QString, uint16_t> ports;
    ini.beginGroup(group);
    const QStringList meters = ini.childKeys();
    for (const QString &meter : meters) {
        // Unchecked lines take the raw value cut to 16 bits.
        if (check == Check::None) {
            ports.insert(meter, uint16_t(ini.value(meter).toUInt()));
            continue;
        }
        const QString port_text = textOf(ini.value(meter)).trimmed();
        bool meter_ok = false;
        // Only validity is used here; the key keeps its text, so "007" stays "007" in the map.
        meter.toUInt(&meter_ok, 10);
        bool port_ok = false;
        const uint port = port_text.toUInt(&port_ok, 10);
        if (!meter_ok) {
            qCWarning(lcCommon).noquote() << QStringLiteral("Settings: meter \"%1\" in [%2] of %3 is not a meter "
                                                            "number (0..4294967295); line skipped")
                                                 .arg(meter, group, file);
            continue;
        }
        // The port text is trimmed first: " 8080 " passes, while "0" and "70000" are skipped.
        if (!port_ok || port < 1 || port > 65535) {
            qCWarning(lcCommon).noquote() << QStringLiteral("Settings: port \"%1\" of meter \"%2\" in [%3] of %4 "
                                                            "is not in 1..65535; line skipped")
                                                 .arg(port_text, meter, group, file);
            continue;
        }
        ports.insert(meter, uint16_t(port));
    }
    ini.endGroup();
    return ports;
}

} // namespace ZizuMeterPorts
