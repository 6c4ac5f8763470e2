#ifndef QULVO_H
#define QULVO_H

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <deque>
#include <vector>

#include "dlsend.h"
#include "qamqpclient.h"
#include "zizu_signal_wait.h"

class QAmqpExchange;
class QAmqpQueue;
class RateLimitedLog;

// One uplink of a modem as the network API reports it.
struct ULReceived
{
    quint32 modem_id = 0;
    QByteArray payload;
    int iterator = 0;
    int station_id = 0;
    double snr = 0;
    QDateTime time_detected;
    QDateTime time_saved;
    QDateTime last_success_dl_ts;
    QString hw_type;
    QString protocol;
    QString phy;
    QString dl_phy;
    int last_dl_bs = 0;
    QString dl_mode;
};
Q_DECLARE_METATYPE(ULReceived)

// One session with the radio network's server API: an AMQP connection on the
// virtual host "/api", requests published to "velka.api", and an uplink queue
// that the API creates on request and the session then consumes.
class QUlvo : public QObject
{
    Q_OBJECT
public:
    QUlvo(QString connection_path, QString api_key, QObject *parent, bool bind_any_api_key,
          bool is_secondary);
    ~QUlvo() override;

    bool connect(bool wait, int timeout_ms);
    QString createULqueue(QString modem_filter, int max_length, int expires);
    bool connectULqueue(QString queue_name, bool wait, int timeout_ms);
    bool connectULqueueDirect(QString modem, int timeout_ms, int max_length, int expires_s);
    bool connectULqueueDirectBind(QString binding_key, int timeout_ms, int max_length,
                                  int expires_s);

    // For a session whose bring-up found no broker: the uplink queue is requested as
    // soon as the connection comes up (as createULqueue would), then opened.
    void requestULqueueOnConnect(QString modem_filter, int max_length, int expires);

    bool isConnected() const { return is_connected; }
    bool isClosed() const { return client.socketState() == QAbstractSocket::UnconnectedState; }
    bool isQueueDeclared() const { return queue_declared; }
    bool is_disconnected_manually() const { return disconnected_manually; }
    void setDLPriority(DLSend::DLPriority priority) { dl_priority = priority; }
    void clear_dl_map();

    QString queueName() const { return ul_queue_name; }
    // Read access for the status report.
    const QAmqpClient &amqpClient() const { return client; }
    const QAmqpQueue *uplinkQueue() const { return ul_queue; }
    // Keyed by DLSend::keyForTag() of each record's tag.
    const QHash<QUuid, DLSend *> &dlMap() const { return dl_map; }

    // Timings of the downlink sweep and of the grace period after a connection
    // loss; tests shorten them, the defaults are the service's.
    void setDLCheckInterval(int msecs) { dl_check_timer.setInterval(msecs); }
    void setDLSentLimit(int msecs);
    void setDLInactivityLimit(int msecs);
    void setDisconnectGracePeriod(int msecs) { disconnect_timer.setInterval(msecs); }
    int dlCheckInterval() const { return dl_check_timer.interval(); }
    int dlSentLimit() const { return dl_sent_limit; }
    int dlInactivityLimit() const { return dl_inactivity_limit; }
    int disconnectGracePeriod() const { return disconnect_timer.interval(); }
    // A sweep with many records to drop works in slices of about this length, so that
    // uplinks and meter data are served in between.
    void setDLSweepSliceTime(int msecs) { sweep_slice_msecs = msecs; }
    int dlSweepSliceTime() const { return sweep_slice_msecs; }

    // Recovery of a lost uplink queue: the pause between a renewed "create_queue" and
    // opening its queue, the first retry delay (doubled per failed attempt, capped),
    // and how often a consumed queue is checked for existence (0: never).
    void setQueueCreationWait(int msecs) { queue_creation_wait = msecs; }
    void setQueueRetryDelays(int first_msecs, int max_msecs);
    void setQueueCheckInterval(int msecs);
    int queueCreationWait() const { return queue_creation_wait; }
    int queueRetryDelay() const { return queue_retry_first; }
    int queueRetryMaxDelay() const { return queue_retry_max; }
    int queueCheckInterval() const { return queue_check_timer.interval(); }
    bool isConsuming() const;

    // "dl" requests the broker has not confirmed yet, kept to be published again after a
    // lost connection or a nack, and the bytes they hold. Above the bound, new requests
    // are refused (as a full outgoing buffer refuses them) until confirms make room.
    int unconfirmedRequests() const { return int(unconfirmed.size()); }
    qint64 unconfirmedBytes() const { return unconfirmed_bytes; }
    void setUnconfirmedLimit(qint64 bytes) { unconfirmed_limit = bytes; }
    qint64 unconfirmedLimit() const { return unconfirmed_limit; }
    // Pause before publishing again what the broker rejected (basic.nack).
    void setRejectedResendDelay(int msecs) { resend_timer.setInterval(msecs); }
    int rejectedResendDelay() const { return resend_timer.interval(); }

    static QSslConfiguration createSslConfiguration();
    // Process-wide, off by default: TLS errors are ignored unless this is switched on
    // before the sessions connect.
    static void setPeerVerification(bool verify);
    // Process-wide, empty by default: further nodes ("host:port") of the API's broker
    // cluster, tried in turn when connection_path's node cannot be reached. Set before
    // the sessions connect.
    static void setFailoverAddresses(const QStringList &addresses);

signals:
    void receive(ULReceived);
    void error(QString);
    void unknownTypeReceived(QJsonObject);
    void connected();
    void disconnected();
    void queueDeclared();
    // Downlinks of meters given up unsent: requests the broker never confirmed and that
    // the session could not publish again before it closed. `bytes` counts meter bytes.
    void requestsDropped(int messages, qint64 bytes);

public slots:
    void disconnect_from_host();
    // The record stays valid until the sweep drops it (lost(), then deleted later).
    DLSend *send(QByteArray payload, quint32 modem_id,
                 DLSend::DLPriority priority = DLSend::SessionPriority);
    void disconnectAllDl();

private slots:
    void amqp_connected();
    void amqp_disconnected();
    void disconnect_takes_a_long_time();
    void amqp_declared();
    void messageReceived();
    void sslErrors(QList<QSslError> errors);
    void check_all_dls();
    void continue_sweep();
    void uplink_queue_error(QAMQP::Error error);
    void uplink_consumer_cancelled(const QString &consumer_tag);
    void recover_ul_queue();
    void open_renewed_ul_queue();
    void check_ul_queue();
    void requests_confirmed(qlonglong delivery_tag, bool multiple);
    void requests_rejected(qlonglong delivery_tag, bool multiple);
    void requests_unconfirmed();
    void resend_unconfirmed();

private:
    enum class QueueSource { None,
                             Api,
                             Direct };

    void watchQueue(QAmqpQueue *queue);
    void queueLost(const QString &reason, bool queue_gone, bool close_channel);
    void scheduleQueueRecovery();
    void renewULqueue();
    void declareDirectQueueAsync();
    void dropUplink(const char *reason, const QJsonObject &object);
    void publishQueueRequest(const QString &body);
    bool waitFor(void (QUlvo::*signal)(), int timeout_ms);
    bool declareDirectQueue(const QString &binding_key, int timeout_ms, int max_length,
                            int expires_s);
    void handleUplink(const QJsonObject &object);
    void handleReport(const QJsonObject &object);
    void handleError(const QJsonObject &object);
    QString routingKeyFor(quint32 modem_id) const;
    void watchExchange();
    void markUnconfirmed(qlonglong delivery_tag, bool multiple);
    bool resendWaitingRequests();
    void dropUnconfirmed();
    qint64 dueTime(const DLSend *dl) const;
    bool fallenSilent(const DLSend *dl, qint64 now) const;
    struct SweepEntry;
    static bool dueLater(const SweepEntry &a, const SweepEntry &b);
    void queueForSweep(qint64 due, const QUuid &key);
    void rebuildSweepIndex(qint64 now);

    QString connection_path;
    QString api_key;
    QAmqpClient client;
    bool is_connected = false;
    QAmqpExchange *exchange = nullptr;
    QAmqpQueue *ul_queue = nullptr;
    QString ul_queue_name;
    bool queue_declared = false;
    // A hash, not a tree: with a few hundred thousand records (finished ones stay five
    // minutes), every lookup in a tree costs a cache miss per level. Keyed by the tags'
    // 16-byte keys, so that no record's tag is held as text.
    QHash<QUuid, DLSend *> dl_map;
    DLSend::DLPriority dl_priority = DLSend::NormalPriority;
    bool bind_any_api_key;
    bool is_secondary;
    QHash<quint32, quint32> instance_by_modem;
    QTimer dl_check_timer;
    int dl_sent_limit = 30000;
    int dl_inactivity_limit = 300000;
    // Every tracked record once, by the moment it may fall silent for too long: the
    // sweep looks only at records that are due, not at all of them. A record that
    // turns out to have heard from the API meanwhile goes back with its new moment.
    struct SweepEntry
    {
        qint64 due = 0;
        QUuid key;
    };
    std::vector<SweepEntry> sweep_index; // a heap, earliest first
    bool sweep_index_stale = false;
    // When the last sweep began: records due up to here belong to it.
    qint64 sweep_until = 0;
    QSet<QUuid> sweep_unconfirmed;
    int sweep_slice_msecs = 5;
    QTimer sweep_slice_timer;
    // The waits that a disconnect ends early.
    zizu::SignalWait signal_wait;
    QTimer disconnect_timer;
    bool disconnected_manually = false;

    // What the uplink queue was asked for with, so that a lost one can be asked for again.
    QueueSource queue_source = QueueSource::None;
    QString queue_modem_filter;
    QString queue_binding_key;
    int queue_max_length = 0;
    int queue_expires = 0;
    // A lost queue object waits here until the recovery replaces it.
    QPointer<QAmqpQueue> lost_queue;
    // True while the queue's name still stands (reopen it), false once it is gone.
    bool queue_reopen_same = false;
    bool queue_recovering = false;
    int queue_attempts = 0;
    int queue_creation_wait = 1000;
    int queue_retry_first = 1000;
    int queue_retry_max = 30000;
    QTimer queue_retry_timer;
    QTimer queue_open_timer;
    QTimer queue_check_timer;
    QMetaObject::Connection pending_queue_request;

    // A published "dl" request until the broker confirms it. Delivery tag 0: not on the
    // current channel (lost with a connection, or rejected), to be published again.
    struct UnconfirmedRequest
    {
        qlonglong delivery_tag = 0;
        quint32 modem_id = 0;
        int meter_bytes = 0;
        QUuid status_key; // the record's key in dl_map
        QByteArray body;
    };
    // In publishing order; requests published again keep their place.
    std::deque<UnconfirmedRequest> unconfirmed;
    qint64 unconfirmed_bytes = 0;
    // As much as the connection's outgoing buffer may hold.
    qint64 unconfirmed_limit = 16 * 1024 * 1024;
    QTimer resend_timer;
    RateLimitedLog *dropped_uplinks_log;
    RateLimitedLog *downlink_faults_log;
};

#endif // QULVO_H
