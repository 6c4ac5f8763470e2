#ifndef ZIZU_METER_PORTS_H
#define ZIZU_METER_PORTS_H

#include <QMap>
#include <QString>

#include <cstdint>

class QSettings;

// Meter groups of the INI files (the manual ports of the settings, the meter cache):
// every key is a meter number, its value the meter's port.
namespace ZizuMeterPorts {

enum class Check {
    // A line whose meter is not a number or whose port is not a port is skipped with a
    // warning line naming the group and the file.
    SkipInvalid,
    // Every line as the file holds it; a port that is no number reads as 0, a larger
    // one is cut to 16 bits (what a report of the file's contents shows).
    None,
};

QMap<QString, uint16_t> read(QSettings &ini, const QString &group, const QString &file,
                             Check check = Check::SkipInvalid);

} // namespace ZizuMeterPorts

#endif // ZIZU_METER_PORTS_H
