#include "traffic_counters.h"

#include "dlsend.h"

TrafficCounters &TrafficCounters::instance()
{
    static TrafficCounters counters;
    return counters;
}

void TrafficCounters::count_from_meter(quint32 meter, qint64 bytes)
{
    MeterTraffic &traffic = meters[meter];
    ++traffic.messages_from_meter;
    traffic.bytes_from_meter += quint64(qMax<qint64>(bytes, 0));
}

void TrafficCounters::count_downlink(DLSend *record)
{
    if (!record)
        return;
    ++meters[record->modem_id()].downlinks_sent;
    // No signal connections: a session may hold a few hundred thousand records at a time
    // (finished ones stay five minutes), and two connections cost more than the record.
    record->awaitOutcome();
}

void TrafficCounters::count_downlink_outcome(quint32 meter, int status)
{
    // The outcome of a downlink of a meter that has gone does not bring the meter back.
    const auto traffic = meters.find(meter);
    if (traffic == meters.end())
        return;
    if (status == DLSend::Delivered)
        ++traffic->downlinks_delivered;
    else if (status == DLSend::TimedOut)
        ++traffic->downlinks_timed_out;
    else
        ++traffic->downlinks_failed;
}

void TrafficCounters::count_unsent_downlink(quint32 meter)
{
    ++meters[meter].downlinks_unsent;
}

void TrafficCounters::count_uplink(quint32 meter, bool relayed)
{
    MeterTraffic &traffic = meters[meter];
    if (relayed)
        ++traffic.uplinks_relayed;
    else
        ++traffic.uplinks_dropped;
}

void TrafficCounters::count_uplink_for_unknown_meter()
{
    ++unknown_meter_uplinks;
}

MeterTraffic TrafficCounters::meter(quint32 meter) const
{
    return meters.value(meter);
}

quint64 TrafficCounters::uplinks_for_unknown_meters() const
{
    return unknown_meter_uplinks;
}

void TrafficCounters::retain(const QSet<quint32> &served)
{
    for (auto it = meters.begin(); it != meters.end();) {
        if (served.contains(it.key()))
            ++it;
        else
            it = meters.erase(it);
    }
}

void TrafficCounters::clear()
{
    meters.clear();
    unknown_meter_uplinks = 0;
}
