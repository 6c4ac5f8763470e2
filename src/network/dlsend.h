#ifndef DLSEND_H
#define DLSEND_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUuid>

// One downlink handed to the network API, tracked until the API reports it
// delivered or failed, or until the session's sweep gives up on it.
class DLSend : public QObject
{
    Q_OBJECT
public:
    enum DLStatus : int {
        Sent = 0,
        Queued = 1,
        InProcess = 2,
        Delivered = 3,
        Failed = 4,
        TimedOut = 5
    };
    Q_ENUM(DLStatus)

    // Sent to the API as a plain integer; what the levels mean is the API's business.
    // SessionPriority stands for the sending session's default.
    enum DLPriority : int {
        SessionPriority = -1,
        HighestPriority = 0,
        HighPriority = 1,
        NormalPriority = 2,
        LowPriority = 3
    };
    Q_ENUM(DLPriority)

    DLSend(QByteArray payload, quint32 modem_id, bool secondary, QObject *parent);

    DLStatus status() const { return DLStatus(m_status); }
    int bs_id() const { return m_bs_id; }
    quint32 modem_id() const { return m_modem_id; }
    // Empty once the downlink is finished or timed out: only the reports' keys stay.
    QByteArray payload() const { return m_payload; }
    QString dl_tag() const;
    // The key of this downlink's tag in its session's map of records.
    QUuid tagKey() const { return m_tag_key; }
    // Whether a report's "status_id" or an error's "tag" names this downlink.
    bool hasTag(const QString &tag) const;
    int snr() const { return m_snr; }
    int noise() const { return m_noise; }
    QString phy() const { return m_phy; }
    DLPriority priority() const { return DLPriority(m_priority); }
    bool isFinished() const { return m_status == Delivered || m_status == Failed; }
    int msecsOfInactivity() const;
    // Wall-clock milliseconds since the epoch of the creation or the last matching report.
    qint64 lastActivity() const { return m_last_activity; }

    void setPriority(DLSend::DLPriority priority) { m_priority = qint8(priority); }

    // The key under which a session keeps the record with this tag. A tag in the form
    // that a new record gets (a UUID in lower case without braces) is its 16 bytes;
    // any other text gets a UUID made from its name. Different texts, different keys.
    static QUuid keyForTag(const QString &tag);

    // The sweep of the owning session marks a silent downlink; nothing else may.
    void markTimedOut();
    // The traffic counters want this downlink's first outcome (delivered, failed or timed
    // out); later reports do not count again.
    void awaitOutcome() { m_outcome_awaited = true; }

signals:
    void queued(quint32 modem_id);
    void inprocess(quint32 modem_id);
    void delivered(quint32 modem_id);
    void lost(quint32 modem_id);

public slots:
    void setPayload(QByteArray payload) { m_payload = payload; }
    void setModemId(quint32 modem_id) { m_modem_id = modem_id; }
    void updateDLTag(QString dl_tag);
    void parseStatusUL(QJsonObject jobject);
    void parseError(QJsonObject jobject);

private:
    // Called as the record reaches an outcome, before its signal.
    void finish();

    // A busy session keeps a few hundred thousand records (finished ones stay five
    // minutes), so a record is kept small: the tag as 16 bytes instead of a text of 36
    // characters (112 bytes on the heap), the small fields packed together.
    QByteArray m_payload;
    // Only for a tag that is not in the form of a new record's.
    QString m_tag_text;
    QString m_phy;
    // Kept as a plain count: reading the local time costs a time-zone look-up, once per
    // report and once per record at every sweep.
    qint64 m_last_activity;
    QUuid m_tag_key;
    quint32 m_modem_id;
    int m_bs_id = 0;
    int m_snr = 0;
    int m_noise = 0;
    quint8 m_status = Sent;
    qint8 m_priority = NormalPriority;
    bool m_tag_is_text = false;
    bool m_outcome_awaited = false;
};

// Modem ids are unsigned 32-bit numbers. The API writes them as signed 32-bit JSON
// numbers (an id above 2147483647 comes negative); both forms name the same modem.
// False for anything else: a text, a fraction, a number outside both ranges, nothing.
bool readModemId(const QJsonValue &value, quint32 *modem_id);
// The form the API expects in a request: the id as a signed 32-bit number.
inline qint32 modemIdForApi(quint32 modem_id)
{
    return qint32(modem_id);
}

#endif // DLSEND_H
