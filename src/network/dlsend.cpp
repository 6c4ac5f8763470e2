#include "dlsend.h"

#include <QJsonValue>
#include <QUuid>

#include <cmath>
#include <limits>

quint32 readModemId(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < 0
        || number > double(std::numeric_limits<quint32>::max()) || std::floor(number) != number)
        return 0;
    return quint32(number);
}

DLSend::DLSend(QByteArray payload, quint32 modem_id, bool secondary, QObject *parent)
    : QObject(parent),
      m_payload(std::move(payload)),
      m_modem_id(modem_id),
      m_dl_tag(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_last_activity(QDateTime::currentDateTime())
{
    Q_UNUSED(secondary)
}

int DLSend::msecsOfInactivity() const
{
    return int(m_last_activity.msecsTo(QDateTime::currentDateTime()));
}

void DLSend::markTimedOut()
{
    m_status = TimedOut;
    emit lost(m_modem_id);
}

void DLSend::parseStatusUL(QJsonObject jobject)
{
    if (readModemId(jobject.value(QLatin1String("modem_id"))) != m_modem_id)
        return;
    if (jobject.value(QLatin1String("status_id")).toString() != m_dl_tag)
        return;

    m_last_activity = QDateTime::currentDateTime();
    const QString type = jobject.value(QLatin1String("msg_type")).toString();
    if (type == QLatin1String("dl_queued")) {
        m_status = Queued;
        m_phy = jobject.value(QLatin1String("dl_phy")).toString();
        emit queued(m_modem_id);
    } else if (type == QLatin1String("dl_inprocess")) {
        m_status = InProcess;
        m_phy = jobject.value(QLatin1String("dl_phy")).toString();
        emit inprocess(m_modem_id);
    } else if (type == QLatin1String("dl_success")) {
        m_status = Delivered;
        m_bs_id = jobject.value(QLatin1String("bs_id")).toInt();
        m_snr = jobject.value(QLatin1String("snr")).toInt();
        m_noise = jobject.value(QLatin1String("noise")).toInt();
        m_phy = jobject.value(QLatin1String("phy")).toString();
        emit delivered(m_modem_id);
    } else if (type == QLatin1String("dl_fault")) {
        m_status = Failed;
        m_bs_id = jobject.value(QLatin1String("bs_id")).toInt();
        m_phy = jobject.value(QLatin1String("dl_phy")).toString();
        emit lost(m_modem_id);
    }
}

void DLSend::parseError(QJsonObject jobject)
{
    Q_UNUSED(jobject)
    m_status = Failed;
    m_last_activity = QDateTime::currentDateTime();
    emit lost(m_modem_id);
}
