#include "white_list_meter_controller.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTemporaryFile>

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

const char WhiteListMeterController::white_list_url[] =
    "http://127.0.0.1:8002/telecom/api/device?limit=0&list=1";
const char WhiteListMeterController::cache_file_name[] = "loaded_meters.ini";
const char WhiteListMeterController::cache_group_name[] = "loaded_zizu_meter_connections";

namespace {

// Which of the 65536 ports are held, and by how many meters (manual ports may be shared).
// A two-level bit set finds the next free port in a few word operations, so a list
// whose identifiers share their last digits is still assigned in linear time.
class TakenPorts
{
public:
    TakenPorts() : holders(port_count, 0) {}

    void take(uint16_t port)
    {
        if (holders[port]++ == 0)
            set_bit(port);
    }

    void release(uint16_t port)
    {
        if (holders[port] > 0 && --holders[port] == 0)
            clear_bit(port);
    }

    // The first free port at or after start, wrapping at 65535 like 16-bit arithmetic;
    // -1 when every port is held.
    int next_free(uint16_t start) const
    {
        const int found = first_free_from(start);
        if (found >= 0)
            return found;
        const int wrapped = first_free_from(0);
        return wrapped >= 0 && wrapped < start ? wrapped : -1;
    }

private:
    static constexpr int port_count = 65536;
    static constexpr int word_count = port_count / 64;

    void set_bit(uint16_t port)
    {
        uint64_t &word = words[port >> 6];
        word |= uint64_t(1) << (port & 63);
        if (word == ~uint64_t(0))
            full_words[port >> 12] |= uint64_t(1) << ((port >> 6) & 63);
    }

    void clear_bit(uint16_t port)
    {
        words[port >> 6] &= ~(uint64_t(1) << (port & 63));
        full_words[port >> 12] &= ~(uint64_t(1) << ((port >> 6) & 63));
    }

    int first_free_from(int port) const
    {
        int word_index = port >> 6;
        const uint64_t free_bits = ~words[word_index] & (~uint64_t(0) << (port & 63));
        if (free_bits)
            return (word_index << 6) + __builtin_ctzll(free_bits);
        for (++word_index; word_index < word_count;) {
            const uint64_t open = ~full_words[word_index >> 6]
                & (~uint64_t(0) << (word_index & 63));
            if (open) {
                const int open_word = ((word_index >> 6) << 6) + __builtin_ctzll(open);
                return (open_word << 6) + __builtin_ctzll(~words[open_word]);
            }
            word_index = ((word_index >> 6) + 1) << 6;
        }
        return -1;
    }

    std::vector<uint32_t> holders;
    std::array<uint64_t, word_count> words {};
    std::array<uint64_t, word_count / 64> full_words {};
};

// The rule port: 50000 plus the last four characters read as a decimal number
// (0 when they are not one), in 16-bit arithmetic.
uint16_t rule_port(const QString &id)
{
    bool is_number = false;
    const uint digits = id.right(4).toUInt(&is_number);
    return uint16_t(50000 + (is_number ? digits : 0));
}

// A JSON number becomes its decimal text; fractions and huge values keep Qt's shortest form.
QString id_text(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    const double number = value.toDouble();
    if (std::floor(number) == number && std::fabs(number) < 9007199254740992.0)
        return QString::number(qint64(number));
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

} // namespace

WhiteListMeterController::WhiteListMeterController(QObject *parent)
    : QObject(parent), url(QString::fromLatin1(white_list_url))
{
    qRegisterMetaType<QMap<QString, uint16_t>>("QMap<QString,uint16_t>");
    qRegisterMetaType<WhiteMeterListTypeChanges>("WhiteMeterListTypeChanges");
    wait_timer.setSingleShot(true);
    connect(&network_manager, &QNetworkAccessManager::finished,
            this, &WhiteListMeterController::load_finished);
    connect(&wait_timer, &QTimer::timeout, this, &WhiteListMeterController::timer_timeout);
}

WhiteListMeterController::~WhiteListMeterController()
{
    // The manager deletes its replies; no handler may run on a half-destroyed object.
    network_manager.disconnect(this);
}

void WhiteListMeterController::set_api_key(QStringView key)
{
    api_key = key.toString();
}

void WhiteListMeterController::set_manual_loaded_white_list_meters(
    const QMap<QString, uint16_t> &meters)
{
    manual_loaded_white_list_meters = meters;
}

void WhiteListMeterController::load_white_list_meters()
{
    white_list_meters.clear();
    ids.clear();
    last_load_successful = false;

    // A request still pending belongs to a load nobody waits for any more: drop it
    // before it can finish into this one.
    if (QNetworkReply *stale = reply) {
        reply = nullptr;
        if (stale->isRunning())
            stale->abort();
        stale->deleteLater();
    }

    QNetworkRequest request(url);
    wait_timer.start(timeout_ms);
    reply = network_manager.get(request);
}

QMap<QString, uint16_t> WhiteListMeterController::get_white_list_meters() const
{
    return white_list_meters;
}

bool WhiteListMeterController::is_last_load_successful() const
{
    return last_load_successful;
}

void WhiteListMeterController::set_white_list_url(const QUrl &white_list_address)
{
    url = white_list_address;
}

QUrl WhiteListMeterController::get_white_list_url() const
{
    return url;
}

void WhiteListMeterController::set_timeout_ms(int timeout)
{
    timeout_ms = timeout;
}

int WhiteListMeterController::get_timeout_ms() const
{
    return timeout_ms;
}

void WhiteListMeterController::load_finished(QNetworkReply *finished_reply)
{
    if (finished_reply != reply) {
        finished_reply->deleteLater();
        return;
    }
    wait_timer.stop();

    const QVariant status = finished_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt flags HTTP error statuses as reply errors too; those are answers of the
    // service, handled like any other status that is not 200.
    if (finished_reply->error() != QNetworkReply::NoError && !status.isValid()) {
        qDebug() << "Error on recieve reply form server for get white list. Error:"
                 << finished_reply->errorString();
    } else if (status.isValid() && status.toInt() == 200 && read_ids(finished_reply)) {
        last_load_successful = true;
        set_ports();
        save_to_file();
    }

    finished_reply->deleteLater();
    emit white_list_loaded();
}

void WhiteListMeterController::timer_timeout()
{
    QNetworkReply *pending = reply;
    if (!pending)
        return;
    wait_timer.stop();
    // Aborting finishes the reply at once: its error line and white_list_loaded come first.
    const QPointer<WhiteListMeterController> self(this);
    pending->abort();
    if (!self)
        return;
    qDebug() << "Can't load white list meters! Exceed timeout";
    pending->deleteLater();
    emit timeout_wait_white_list();
}

bool WhiteListMeterController::read_ids(QNetworkReply *finished_reply)
{
    const QJsonDocument document = QJsonDocument::fromJson(finished_reply->readAll());
    // A body that is not a JSON object carries no list; "x_ids" that is not an array
    // is a broken answer, not an empty list.
    const QJsonValue list = document.object().value(QLatin1String("x_ids"));
    if (!list.isArray())
        return false;
    const QJsonArray elements = list.toArray();
    ids.reserve(elements.size());
    for (const QJsonValue &element : elements) {
        if (element.isString() || element.isDouble())
            ids.append(id_text(element));
        else
            qDebug() << "Skip white list entry that is neither a number nor a string:" << element;
    }
    return true;
}

void WhiteListMeterController::set_ports()
{
    TakenPorts taken;
    for (const QString &id : qAsConst(ids)) {
        uint16_t port = 0;
        const auto manual = manual_loaded_white_list_meters.constFind(id);
        if (manual != manual_loaded_white_list_meters.constEnd()) {
            port = manual.value();
            qDebug() << "Manual set port for" << id << "port:" << port;
        } else {
            const uint16_t candidate = rule_port(id);
            const int free_port = taken.next_free(candidate);
            if (free_port < 0)
                qDebug() << "No free port left for meter" << id << "port:" << candidate;
            port = free_port < 0 ? candidate : uint16_t(free_port);
        }
        // A repeated identifier gives up the port it got earlier in this pass.
        const auto previous = white_list_meters.constFind(id);
        if (previous != white_list_meters.constEnd())
            taken.release(previous.value());
        white_list_meters.insert(id, port);
        taken.take(port);
    }
}

void WhiteListMeterController::save_to_file()
{
    save_to_file(white_list_meters);
}

// Written beside the cache file under a temporary name and renamed over it, so a crash
// or a full disk never leaves the meter list missing or truncated.
void WhiteListMeterController::save_to_file(const QMap<QString, uint16_t> &meters)
{
    const QString target = QDir::current().absoluteFilePath(QLatin1String(cache_file_name));
    QTemporaryFile temporary(target + QLatin1String(".XXXXXX"));
    if (!temporary.open()) {
        qDebug() << "Can't save white list meters to" << target << temporary.errorString();
        return;
    }
    temporary.close();
    // Readable like any file the service writes, not only by its owner.
    temporary.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                             | QFile::ReadOther);

    QSettings::Status status = QSettings::NoError;
    {
        QSettings settings(temporary.fileName(), QSettings::IniFormat);
        settings.beginGroup(QLatin1String(cache_group_name));
        for (auto it = meters.constBegin(); it != meters.constEnd(); ++it)
            settings.setValue(it.key(), int(it.value()));
        settings.endGroup();
        settings.sync();
        status = settings.status();
    }
    if (status != QSettings::NoError
        || std::rename(QFile::encodeName(temporary.fileName()).constData(),
                       QFile::encodeName(target).constData()) != 0) {
        qDebug() << "Can't save white list meters to" << target;
        return;
    }
    temporary.setAutoRemove(false);
}
