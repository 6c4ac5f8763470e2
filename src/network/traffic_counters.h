#ifndef TRAFFIC_COUNTERS_H
#define TRAFFIC_COUNTERS_H

#include <QHash>
#include <QSet>
#include <QtGlobal>

class DLSend;

// What one meter's traffic has amounted to since the daemon started (or since the meter
// came back into the white list).
struct MeterTraffic
{
    quint64 messages_from_meter = 0;
    quint64 bytes_from_meter = 0;
    quint64 downlinks_sent = 0;
    // Bytes of the meter that could not be sent: the network session was down.
    quint64 downlinks_unsent = 0;
    quint64 downlinks_delivered = 0;
    quint64 downlinks_failed = 0;
    quint64 downlinks_timed_out = 0;
    quint64 uplinks_relayed = 0;
    // Uplinks for a served meter whose port had no client to take them.
    quint64 uplinks_dropped = 0;
};

// The traffic counters of every served meter, for the "status" command and the metrics
// endpoint. One per process, because the places that count (the relay, the network
// sessions) are created deep inside the component tree; it is used from the event-loop
// thread only.
class TrafficCounters
{
public:
    static TrafficCounters &instance();

    void count_from_meter(quint32 meter, qint64 bytes);
    // A downlink handed to the network API; its outcome is counted when the record reports
    // it (delivered, failed or timed out, whichever comes first).
    void count_downlink(DLSend *record);
    // Called by the record itself, once: Delivered, Failed or TimedOut.
    void count_downlink_outcome(quint32 meter, int status);
    void count_unsent_downlink(quint32 meter);
    void count_uplink(quint32 meter, bool relayed);
    // Uplinks of a modem that is no served meter; they are dropped.
    void count_uplink_for_unknown_meter();

    MeterTraffic meter(quint32 meter) const;
    quint64 uplinks_for_unknown_meters() const;

    // Forgets the meters that are no longer served, so the table follows the white list.
    void retain(const QSet<quint32> &meters);
    void clear();

private:
    TrafficCounters() = default;

    QHash<quint32, MeterTraffic> meters;
    quint64 unknown_meter_uplinks = 0;
};

#endif // TRAFFIC_COUNTERS_H
