#include "dlsend.h"

#include <QDateTime>
#include <QJsonValue>
#include <QSet>
#include <QUuid>

#include <cmath>
#include <limits>

#include "traffic_counters.h"

bool readModemId(const QJsonValue &value, quint32 *modem_id)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number
        || number < double(std::numeric_limits<qint32>::min())
        || number > double(std::numeric_limits<quint32>::max()))
        return false;
    // A negative id is the signed form of its unsigned twin.
    *modem_id = number < 0 ? quint32(qint32(number)) : quint32(number);
    return true;
}

DLSend::DLSend(QByteArray payload, quint32 modem_id, bool secondary, QObject *parent)
    : QObject(parent),
      // An exact-size copy: the caller's bytes may be a few bytes of a socket's
      // read buffer, which the record would otherwise hold for minutes.
      m_payload(payload.constData(), payload.size()),
      m_last_activity(QDateTime::currentMSecsSinceEpoch()),
      m_tag_key(QUuid::createUuid()),
      m_modem_id(modem_id)
{
    Q_UNUSED(secondary)
}

namespace {

// The text of QUuid::toString(QUuid::WithoutBraces): 8-4-4-4-12 digits in lower case.
bool isBareUuid(const QString &text)
{
    if (text.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const ushort c = text.at(i).unicode();
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Any other tag gets a name-based UUID in a namespace of its own.
const QUuid otherTagNamespace(0x6d1c3a52, 0x0b7e, 0x4f19, 0x9a, 0x43, 0x2e, 0x81, 0xc5, 0x5d, 0x07, 0xf6);

} // namespace

QUuid DLSend::keyForTag(const QString &tag)
{
    return isBareUuid(tag) ? QUuid::fromString(tag) : QUuid::createUuidV5(otherTagNamespace, tag);
}

QString DLSend::dl_tag() const
{
    return m_tag_is_text ? m_tag_text : m_tag_key.toString(QUuid::WithoutBraces);
}

bool DLSend::hasTag(const QString &tag) const
{
    return m_tag_is_text ? tag == m_tag_text : isBareUuid(tag) && QUuid::fromString(tag) == m_tag_key;
}

void DLSend::updateDLTag(QString dl_tag)
{
    m_tag_key = keyForTag(dl_tag);
    m_tag_is_text = !isBareUuid(dl_tag);
    m_tag_text = m_tag_is_text ? dl_tag : QString();
}

int DLSend::msecsOfInactivity() const
{
    return int(QDateTime::currentMSecsSinceEpoch() - m_last_activity);
}

namespace {

// The few physical-layer texts of a network, shared by every record instead of one copy
// each: finished records stay for minutes, by the hundred thousand.
QString sharedPhy(const QString &phy)
{
    static QSet<QString> known;
    const auto found = known.constFind(phy);
    if (found != known.constEnd())
        return *found;
    if (known.size() < 256)
        known.insert(phy);
    return phy;
}

} // namespace

void DLSend::finish()
{
    // Reports match by modem and tag; the bytes are of no use once the API is done.
    m_payload = QByteArray();
    if (m_outcome_awaited) {
        m_outcome_awaited = false;
        TrafficCounters::instance().count_downlink_outcome(m_modem_id, m_status);
    }
}

void DLSend::markTimedOut()
{
    m_status = TimedOut;
    finish();
    emit lost(m_modem_id);
}

void DLSend::parseStatusUL(QJsonObject jobject)
{
    quint32 modem_id = 0;
    if (!readModemId(jobject.value(QLatin1String("modem_id")), &modem_id) || modem_id != m_modem_id)
        return;
    if (!hasTag(jobject.value(QLatin1String("status_id")).toString()))
        return;

    m_last_activity = QDateTime::currentMSecsSinceEpoch();
    const QString type = jobject.value(QLatin1String("msg_type")).toString();
    if (type == QLatin1String("dl_queued")) {
        m_status = Queued;
        m_phy = sharedPhy(jobject.value(QLatin1String("dl_phy")).toString());
        emit queued(m_modem_id);
    } else if (type == QLatin1String("dl_inprocess")) {
        m_status = InProcess;
        m_phy = sharedPhy(jobject.value(QLatin1String("dl_phy")).toString());
        emit inprocess(m_modem_id);
    } else if (type == QLatin1String("dl_success")) {
        m_status = Delivered;
        m_bs_id = jobject.value(QLatin1String("bs_id")).toInt();
        m_snr = jobject.value(QLatin1String("snr")).toInt();
        m_noise = jobject.value(QLatin1String("noise")).toInt();
        m_phy = sharedPhy(jobject.value(QLatin1String("phy")).toString());
        finish();
        emit delivered(m_modem_id);
    } else if (type == QLatin1String("dl_fault")) {
        m_status = Failed;
        m_bs_id = jobject.value(QLatin1String("bs_id")).toInt();
        m_phy = sharedPhy(jobject.value(QLatin1String("dl_phy")).toString());
        finish();
        emit lost(m_modem_id);
    }
}

void DLSend::parseError(QJsonObject jobject)
{
    Q_UNUSED(jobject)
    m_status = Failed;
    m_last_activity = QDateTime::currentMSecsSinceEpoch();
    finish();
    emit lost(m_modem_id);
}
