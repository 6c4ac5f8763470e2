#ifndef ZIZU_FILES_H
#define ZIZU_FILES_H

// The files the daemon keeps in its working folder, and their INI groups. Operators and
// their scripts know these names; they never change.
namespace ZizuFiles {

// The settings, created with defaults on the first start.
inline constexpr char settings_file[] = "zizu_ulvo_sender.ini";
inline constexpr char settings_group[] = "zizu_ulvo_settings";
inline constexpr char manual_ports_group[] = "manual_ports_meters";

// The meter cache: the last white list's meters and their ports.
inline constexpr char meter_cache_file[] = "loaded_meters.ini";
inline constexpr char meter_cache_group[] = "loaded_zizu_meter_connections";

} // namespace ZizuFiles

#endif // ZIZU_FILES_H
