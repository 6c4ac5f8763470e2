#ifndef SETTINGS_CONTROLLER_H
#define SETTINGS_CONTROLLER_H

#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>

// The service's configuration: "zizu_ulvo_sender.ini" (created with defaults on first
// start) and the meter/port pairs of the white-list cache "loaded_meters.ini". Both are
// read once, here; edits take effect at the next start.
class SettingsController : public QObject
{
    Q_OBJECT

public:
    explicit SettingsController(QObject *parent = nullptr);

    QString get_connection_path() const;
    QString get_api_key() const;
    bool is_autolink() const;
    int get_autolink_period() const;
    bool is_log_errors_to_file() const;
    QMap<QString, uint16_t> get_manual_meter_connections_autolink() const;
    QMap<QString, uint16_t> get_meter_connections() const;
    // Optional key "metrics_port": the metrics endpoint's port on 127.0.0.1; 0 is off.
    uint16_t get_metrics_port() const { return metrics_port; }

private:
    void create_ini_file();
    void load_settings();

    const QString settings_file_name;
    QMap<QString, uint16_t> meter_connections;
    QMap<QString, uint16_t> manual_meter_connections_autolink;
    QString connection_path;
    QString api_key;
    bool autolink = false;
    int autolink_period = 600;
    bool log_errors = false;
    uint16_t metrics_port = 0;
};

#endif // SETTINGS_CONTROLLER_H
