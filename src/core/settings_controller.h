#ifndef SETTINGS_CONTROLLER_H
#define SETTINGS_CONTROLLER_H

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

class QSettings;

// The service's configuration: "zizu_ulvo_sender.ini" (created with defaults on first
// start) and the meter/port pairs of the white-list cache "loaded_meters.ini". Both are
// read once, here; edits take effect at the next start. Values that cannot be used are
// named in a warning line each and replaced by their default or skipped.
class SettingsController : public QObject
{
    Q_OBJECT

public:
    static constexpr int default_autolink_period = 600;

    explicit SettingsController(QObject *parent = nullptr);

    QString get_connection_path() const;
    QString get_api_key() const;
    bool is_autolink() const;
    int get_autolink_period() const;
    bool is_log_errors_to_file() const;
    QMap<QString, uint16_t> get_manual_meter_connections_autolink() const;
    QMap<QString, uint16_t> get_meter_connections() const;
    // Optional keys, never written into a new file: TLS certificate checks for an
    // amqps connection_path (off: peers often use self-signed certificates) and an
    // extra CA certificate file (PEM) to check against.
    bool is_verify_certificates() const;
    QString get_ca_file() const;
    // Optional key "metrics_port": the metrics endpoint's port on 127.0.0.1; 0 is off.
    uint16_t get_metrics_port() const { return metrics_port; }
    // Optional key "failover_connection_paths": further nodes of the network API's
    // broker cluster, AMQP URLs separated by commas. Only their host and port are used;
    // user, password, virtual host and TLS are those of connection_path. Returned as
    // "host:port", in the order written; entries that cannot be used are skipped.
    QStringList get_failover_addresses() const { return failover_addresses; }

    // Problems that keep the service from starting, one line each naming the key.
    // Empty connection_path or api_key are not among them: the start reports those.
    QStringList start_problems() const;
    // The network keys that are empty, as written in the file.
    QStringList missing_network_keys() const;
    // The settings file's absolute path, for lines.
    QString file_path() const;

private:
    void create_ini_file();
    void load_settings();
    void warn_unknown_keys(QSettings &ini) const;
    int read_autolink_period(QSettings &ini) const;
    uint16_t read_metrics_port(QSettings &ini) const;
    QStringList read_failover_addresses(QSettings &ini) const;

    const QString settings_file_name;
    QMap<QString, uint16_t> meter_connections;
    QMap<QString, uint16_t> manual_meter_connections_autolink;
    QString connection_path;
    QString api_key;
    bool autolink = false;
    int autolink_period = default_autolink_period;
    bool log_errors = false;
    bool verify_certificates = false;
    QString ca_file;
    uint16_t metrics_port = 0;
    QStringList failover_addresses;
};

#endif // SETTINGS_CONTROLLER_H
