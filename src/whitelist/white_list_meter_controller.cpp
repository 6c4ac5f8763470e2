#include "white_list_meter_controller.h"

#include "whitelist_logging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QSettings>
#include <QTemporaryFile>

#include <cmath>
#include <cstdio>
#include <vector>

const char WhiteListMeterController::white_list_url[] = "http://127.0.0.1:8002/telecom/api/device?limit=0&list=1";

namespace {

// Qt buffers at most this much of a reply between two reads.
constexpr qint64 reply_read_chunk = 64 * 1024;
// Lines that summarise skipped ids name only a few of them.
constexpr int max_examples = 5;
constexpr int max_example_length = 32;

// Meter ports of the rule's range that are still free in one assignment pass. A taken
// port points past itself, so walking a long run of taken ports costs almost nothing
// (the walk of a list whose ids share their last digits stays linear).
class FreeMeterPorts
{
public:
    FreeMeterPorts()
        : next(port_count + 1)
    {
        for (int i = 0; i <= port_count; ++i)
            next[i] = i;
    }

    void take(uint16_t port)
    {
        if (port >= WhiteListMeterController::first_meter_port
            && port <= WhiteListMeterController::last_meter_port) {
            const int index = port - WhiteListMeterController::first_meter_port;
            next[index] = index + 1;
        }
    }

    // The first free port at or after start, wrapping inside the range; -1 when none is.
    int next_free(uint16_t start)
    {
        int index = find(start - WhiteListMeterController::first_meter_port);
        if (index == port_count)
            index = find(0);
        return index == port_count ? -1 : WhiteListMeterController::first_meter_port + index;
    }

private:
    static constexpr int port_count = WhiteListMeterController::max_meters;

    int find(int index)
    {
        while (next[index] != index) {
            next[index] = next[next[index]];
            index = next[index];
        }
        return index;
    }

    // Index port_count is the end, never taken.
    std::vector<int> next;
};

// The rule port: 50000 plus the meter number's last four decimal digits.
uint16_t rule_port(uint32_t meter)
{
    return uint16_t(WhiteListMeterController::first_meter_port + meter % 10000);
}

// A JSON value as a meter number: a whole number in range, or its decimal text.
bool meter_number(const QJsonValue &value, uint32_t *number)
{
    if (value.isString())
        return WhiteListMeterController::to_meter_number(value.toString(), number);
    if (!value.isDouble())
        return false;
    const double given = value.toDouble();
    if (!(given >= 0 && given <= 4294967295.0) || std::floor(given) != given)
        return false;
    *number = uint32_t(given);
    return true;
}

// A rejected list entry as a line shows it: short, and never more than one line.
QString example_text(const QJsonValue &value)
{
    QString text;
    switch (value.type()) {
    case QJsonValue::String:
        text = value.toString();
        break;
    case QJsonValue::Double:
        text = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        break;
    case QJsonValue::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Null:
        text = QStringLiteral("null");
        break;
    case QJsonValue::Array:
        text = QStringLiteral("[...]");
        break;
    default:
        text = QStringLiteral("{...}");
        break;
    }
    if (text.size() > max_example_length)
        text = text.left(max_example_length) + QStringLiteral("...");
    return text;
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

bool WhiteListMeterController::to_meter_number(QStringView text, uint32_t *number)
{
    if (text.isEmpty())
        return false;
    quint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + uint(c.unicode() - '0');
        if (value > 4294967295ULL)
            return false;
    }
    *number = uint32_t(value);
    return true;
}

// Keyed by meter number, so "0042" in the settings assigns the port of meter 42.
void WhiteListMeterController::set_manual_loaded_white_list_meters(
    const QMap<QString, uint16_t> &meters)
{
    manual_loaded_white_list_meters.clear();
    QStringList ignored;
    for (auto it = meters.constBegin(); it != meters.constEnd(); ++it) {
        uint32_t meter = 0;
        if (to_meter_number(it.key(), &meter))
            manual_loaded_white_list_meters.insert(QString::number(meter), it.value());
        else
            ignored << it.key().left(max_example_length);
    }
    if (!ignored.isEmpty()) {
        qCWarning(lcWhitelist) << "Manual port assignments ignored for" << ignored.size()
                               << "ids that are not meter numbers:" << ignored.mid(0, max_examples);
    }
}

void WhiteListMeterController::set_served_meters(const QMap<QString, uint16_t> &meters)
{
    served_meters = meters;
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

    reply_body.clear();
    reply_body.squeeze();
    reply_too_large = false;

    QNetworkRequest request(url);
    wait_timer.start(timeout_ms);
    QNetworkReply *pending = network_manager.get(request);
    reply = pending;
    // Read as it arrives, so a reply larger than anyone would send is refused early
    // instead of being held whole.
    pending->setReadBufferSize(reply_read_chunk);
    connect(pending, &QNetworkReply::readyRead, this, [this, pending] { read_reply_part(pending); });
    connect(pending, &QNetworkReply::metaDataChanged, this, [this, pending] {
        if (pending == reply
            && pending->header(QNetworkRequest::ContentLengthHeader).toLongLong() > max_reply_bytes)
            refuse_large_reply(pending);
    });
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

void WhiteListMeterController::set_max_reply_bytes(qint64 bytes)
{
    max_reply_bytes = bytes;
}

qint64 WhiteListMeterController::get_max_reply_bytes() const
{
    return max_reply_bytes;
}

void WhiteListMeterController::read_reply_part(QNetworkReply *part_of)
{
    if (part_of != reply || reply_too_large)
        return;
    const qint64 available = part_of->bytesAvailable();
    if (reply_body.size() + available > max_reply_bytes) {
        refuse_large_reply(part_of);
        return;
    }
    reply_body += part_of->read(available);
}

void WhiteListMeterController::refuse_large_reply(QNetworkReply *large)
{
    reply_too_large = true;
    reply_body.clear();
    reply_body.squeeze();
    qCWarning(lcWhitelist) << "White list reply is larger than" << max_reply_bytes << "bytes. Not loaded";
    // Finishes the reply at once; load_finished ends this load as a failed one.
    if (large->isRunning())
        large->abort();
}

void WhiteListMeterController::load_finished(QNetworkReply *finished_reply)
{
    if (finished_reply != reply) {
        finished_reply->deleteLater();
        return;
    }
    wait_timer.stop();

    const QVariant status = finished_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!reply_too_large)
        read_reply_part(finished_reply);
    // Qt flags HTTP error statuses as reply errors too; those are answers of the
    // service, handled like any other status that is not 200.
    if (reply_too_large) {
        // Already reported.
    } else if (finished_reply->error() != QNetworkReply::NoError && !status.isValid()) {
        qCDebug(lcWhitelist) << "Error on recieve reply form server for get white list. Error:"
                             << finished_reply->errorString();
    } else if (status.isValid() && status.toInt() == 200 && read_ids(reply_body)) {
        // The orchestrator, which knows which ports really listen, writes the cache file.
        last_load_successful = true;
        set_ports();
    }
    reply_body.clear();
    reply_body.squeeze();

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
    qCDebug(lcWhitelist) << "Can't load white list meters! Exceed timeout";
    pending->deleteLater();
    emit timeout_wait_white_list();
}

bool WhiteListMeterController::read_ids(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // A body that is not a JSON object carries no list; "x_ids" that is not an array
    // is a broken answer, not an empty list.
    const QJsonValue list = document.object().value(QLatin1String("x_ids"));
    if (!list.isArray())
        return false;
    const QJsonArray elements = list.toArray();

    QSet<uint32_t> listed;
    int rejected = 0;
    QStringList rejected_examples;
    int over_cap = 0;
    for (const QJsonValue &element : elements) {
        uint32_t meter = 0;
        if (!meter_number(element, &meter)) {
            if (++rejected <= max_examples)
                rejected_examples << example_text(element);
            continue;
        }
        // The same meter twice ("0042" and 42 are one meter) is listed once.
        if (listed.contains(meter))
            continue;
        if (listed.size() >= max_meters) {
            ++over_cap;
            continue;
        }
        listed.insert(meter);
        ids.append(QString::number(meter));
    }
    if (rejected > 0) {
        qCWarning(lcWhitelist) << "Skipped" << rejected
                               << "white list ids that are not meter numbers (decimal, 0..4294967295):"
                               << rejected_examples;
    }
    if (over_cap > 0) {
        qCWarning(lcWhitelist) << "White list holds more meters than the" << max_meters << "meter ports:"
                               << over_cap << "ids after the first" << max_meters << "meters are not served";
    }
    return true;
}

void WhiteListMeterController::set_ports()
{
    FreeMeterPorts free_ports;
    // No new meter is given a port an operator assigned by hand, nor the port of a
    // served meter that stays in the list.
    for (const uint16_t port : qAsConst(manual_loaded_white_list_meters))
        free_ports.take(port);
    for (const QString &id : qAsConst(ids)) {
        const auto served = served_meters.constFind(id);
        if (served != served_meters.constEnd())
            free_ports.take(served.value());
    }

    int unserved = 0;
    QStringList unserved_examples;
    for (const QString &id : qAsConst(ids)) {
        const auto served = served_meters.constFind(id);
        const auto manual = manual_loaded_white_list_meters.constFind(id);
        uint16_t port = 0;
        if (manual != manual_loaded_white_list_meters.constEnd()) {
            qCDebug(lcWhitelist) << "Manual set port for" << id << "port:" << manual.value();
            port = served != served_meters.constEnd() ? served.value() : manual.value();
            if (port == 0) {
                qCWarning(lcWhitelist) << "Manual port 0 of meter" << id << "is no port. Meter not served";
                continue;
            }
        } else if (served != served_meters.constEnd()) {
            port = served.value();
        } else {
            const int free_port = free_ports.next_free(rule_port(id.toUInt()));
            if (free_port < 0) {
                if (++unserved <= max_examples)
                    unserved_examples << id;
                continue;
            }
            port = uint16_t(free_port);
            free_ports.take(port);
        }
        white_list_meters.insert(id, port);
    }
    if (unserved > 0) {
        qCWarning(lcWhitelist) << "No free meter port in 50000-59999 for" << unserved
                               << "meters. Not served:" << unserved_examples;
    }
}

bool WhiteListMeterController::save_to_file()
{
    return save_to_file(white_list_meters);
}

// Written beside the cache file under a temporary name and renamed over it, so a crash
// or a full disk never leaves the meter list missing or truncated.
bool WhiteListMeterController::save_to_file(const QMap<QString, uint16_t> &meters)
{
    const QString target = QDir::current().absoluteFilePath(QLatin1String(cache_file_name));
    QTemporaryFile temporary(target + QLatin1String(".XXXXXX"));
    if (!temporary.open()) {
        qCDebug(lcWhitelist) << "Can't save white list meters to" << target << temporary.errorString();
        return false;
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
                       QFile::encodeName(target).constData())
            != 0) {
        qCDebug(lcWhitelist) << "Can't save white list meters to" << target;
        return false;
    }
    temporary.setAutoRemove(false);
    return true;
}
