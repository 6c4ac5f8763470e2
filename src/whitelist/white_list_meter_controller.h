#ifndef WHITE_LIST_METER_CONTROLLER_H
#define WHITE_LIST_METER_CONTROLLER_H

#include "zizu_files.h"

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

// Fetches the meter list (the white list) from the local device-management service and
// gives every meter its TCP port; save_to_file keeps a meter map in "loaded_meters.ini".
// The end of each load is signalled from the event loop; callers wait in a nested loop.
class WhiteListMeterController : public QObject
{
    Q_OBJECT
public:
    static const char white_list_url[];
    static constexpr const char *cache_file_name = ZizuFiles::meter_cache_file;
    static constexpr const char *cache_group_name = ZizuFiles::meter_cache_group;
    static constexpr int default_timeout_ms = 60000;
    // Ports given by the rule; a meter that finds none free here is not served.
    static constexpr uint16_t first_meter_port = 50000;
    static constexpr uint16_t last_meter_port = 59999;
    // One port per meter: more meters than the range holds are not served.
    static constexpr int max_meters = last_meter_port - first_meter_port + 1;
    // A list of max_meters ids takes about 130 KB; a reply past this is refused unread.
    static constexpr qint64 default_max_reply_bytes = 4 * 1024 * 1024;

    // A meter number is the decimal text of a number in 0..4294967295 (leading zeros
    // allowed); anything else names no modem.
    static bool to_meter_number(QStringView text, uint32_t *number);

    explicit WhiteListMeterController(QObject *parent = nullptr);
    ~WhiteListMeterController() override;

    void set_api_key(QStringView key);
    void set_manual_loaded_white_list_meters(const QMap<QString, uint16_t> &meters);
    // The meters served now. One that stays in the list keeps its port, and no new meter
    // is given the port of one that stays.
    void set_served_meters(const QMap<QString, uint16_t> &meters);
    void load_white_list_meters();
    QMap<QString, uint16_t> get_white_list_meters() const;
    // False when the file could not be written (a line says why).
    bool save_to_file(const QMap<QString, uint16_t> &meters);
    bool save_to_file();

    // False after a load that did not produce a white list (network error, time-out,
    // a status other than 200, a body without an "x_ids" array). An empty map alone
    // cannot tell an empty list from an outage.
    bool is_last_load_successful() const;

    // The device service address; tests point it at a stand-in.
    void set_white_list_url(const QUrl &url);
    QUrl get_white_list_url() const;
    void set_timeout_ms(int timeout_ms);
    int get_timeout_ms() const;
    void set_max_reply_bytes(qint64 bytes);
    qint64 get_max_reply_bytes() const;

signals:
    void white_list_loaded();
    void timeout_wait_white_list();

public slots:
    void timer_timeout();
    void load_finished(QNetworkReply *finished_reply);

private:
    void read_reply_part(QNetworkReply *part_of);
    void refuse_large_reply(QNetworkReply *large);
    bool read_ids(const QByteArray &body);
    void set_ports();

    QStringList ids;
    QMap<QString, uint16_t> white_list_meters;
    QMap<QString, uint16_t> manual_loaded_white_list_meters;
    QMap<QString, uint16_t> served_meters;
    QNetworkAccessManager network_manager;
    QPointer<QNetworkReply> reply;
    QTimer wait_timer;
    QString api_key;

    QUrl url;
    int timeout_ms = default_timeout_ms;
    bool last_load_successful = false;
    // The reply body as it arrives, and whether it passed max_reply_bytes.
    QByteArray reply_body;
    qint64 max_reply_bytes = default_max_reply_bytes;
    bool reply_too_large = false;
};

#endif // WHITE_LIST_METER_CONTROLLER_H
