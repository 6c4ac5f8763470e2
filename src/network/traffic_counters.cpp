#include "traffic_counters.h"

#include "dlsend.h"

#include <memory>
#include <utility>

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

void TrafficCounters::count_downlink(const DLSend *record)
{
    if (!record)
        return;
    const quint32 meter = record->modem_id();
    ++meters[meter].downlinks_sent;

    // A late report (an error after dl_success, say) must not count the downlink twice.
    auto counted = std::make_shared<bool>(false);
    QObject::connect(record, &DLSend::delivered, record, [this, meter, counted] {
        if (std::exchange(*counted, true))
            return;
        if (meters.contains(meter))
            ++meters[meter].downlinks_delivered;
    });
    QObject::connect(record, &DLSend::lost, record, [this, meter, counted, record] {
        if (std::exchange(*counted, true))
            return;
        if (!meters.contains(meter))
            return;
        MeterTraffic &traffic = meters[meter];
        if (record->status() == DLSend::TimedOut)
            ++traffic.downlinks_timed_out;
        else
            ++traffic.downlinks_failed;
    });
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
