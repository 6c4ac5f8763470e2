#ifndef WHITE_LIST_METER_CONTROLLER_H
#define WHITE_LIST_METER_CONTROLLER_H

#include <QMap>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QTimer>
#include <QUrl>

#include <cstdint>

class QNetworkReply;

// Origin of a white-list change set handed to the orchestrator. Only changes that come
// from the device service make the receiver rewrite the cache file.
enum WhiteMeterListTypeChanges {
    FromServer = 0
};
Q_DECLARE_METATYPE(WhiteMeterListTypeChanges)

// Fetches the meter list (the white list) from the local device-management service,
// gives every meter its TCP port and keeps the result in "loaded_meters.ini".
// The end of each load is signalled from the event loop; callers wait in a nested loop.
class WhiteListMeterController : public QObject
{
    Q_OBJECT
public:
    static const char white_list_url[];
    static const char cache_file_name[];
    static const char cache_group_name[];
    static constexpr int default_timeout_ms = 60000;

    explicit WhiteListMeterController(QObject *parent = nullptr);
    ~WhiteListMeterController() override;

    void set_api_key(QStringView key);
    void set_manual_loaded_white_list_meters(const QMap<QString, uint16_t> &meters);
    void load_white_list_meters();
    QMap<QString, uint16_t> get_white_list_meters() const;
    void save_to_file(const QMap<QString, uint16_t> &meters);
    void save_to_file();

    // False after a load that did not produce a white list (network error, time-out,
    // a status other than 200, a body without an "x_ids" array). An empty map alone
    // cannot tell an empty list from an outage.
    bool is_last_load_successful() const;

    // The device service address; tests point it at a stand-in.
    void set_white_list_url(const QUrl &url);
    QUrl get_white_list_url() const;
    void set_timeout_ms(int timeout_ms);
    int get_timeout_ms() const;

signals:
    void white_list_loaded();
    void timeout_wait_white_list();

public slots:
    void timer_timeout();
    void load_finished(QNetworkReply *finished_reply);

private:
    bool read_ids(QNetworkReply *finished_reply);
    void set_ports();

    QStringList ids;
    QMap<QString, uint16_t> white_list_meters;
    QMap<QString, uint16_t> manual_loaded_white_list_meters;
    QNetworkAccessManager network_manager;
    QPointer<QNetworkReply> reply;
    QTimer wait_timer;
    QString api_key;

    QUrl url;
    int timeout_ms = default_timeout_ms;
    bool last_load_successful = false;
};

#endif // WHITE_LIST_METER_CONTROLLER_H
