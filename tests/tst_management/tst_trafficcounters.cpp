#include <QJsonObject>
#include <QtTest>

#include <memory>

#include "dlsend.h"
#include "traffic_counters.h"

// The per-meter traffic counters on their own, fed with downlink records as the network
// session makes them and with the reports the network API sends for them.
class tst_TrafficCounters : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void downlinkOutcomes_data();
    void downlinkOutcomes();
    void meterAndUplinkCounts();
    void retainForgetsMetersNoLongerServed();
};

void tst_TrafficCounters::init()
{
    TrafficCounters::instance().clear();
}

void tst_TrafficCounters::downlinkOutcomes_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("delivered");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("timedOut");

    QTest::newRow("no report yet") << QStringList() << 0 << 0 << 0;
    QTest::newRow("queued, in process") << QStringList{"dl_queued", "dl_inprocess"} << 0 << 0 << 0;
    QTest::newRow("delivered") << QStringList{"dl_queued", "dl_success"} << 1 << 0 << 0;
    QTest::newRow("refused by the radio network") << QStringList{"dl_queued", "dl_fault"} << 0 << 1 << 0;
    QTest::newRow("API error") << QStringList{"error"} << 0 << 1 << 0;
    QTest::newRow("silent, given up by the sweep") << QStringList{"timeout"} << 0 << 0 << 1;
    QTest::newRow("success reported twice") << QStringList{"dl_success", "dl_success"} << 1 << 0 << 0;
    QTest::newRow("error after success") << QStringList{"dl_success", "error"} << 1 << 0 << 0;
    QTest::newRow("fault, then success") << QStringList{"dl_fault", "dl_success"} << 0 << 1 << 0;
    QTest::newRow("report for another downlink") << QStringList{"other:dl_success"} << 0 << 0 << 0;
}

void tst_TrafficCounters::downlinkOutcomes()
{
    QFETCH(QStringList, events);
    QFETCH(int, delivered);
    QFETCH(int, failed);
    QFETCH(int, timedOut);

    const quint32 meter = 1200007;
    TrafficCounters &counters = TrafficCounters::instance();
    auto record = std::make_unique<DLSend>(QByteArray("\xd3\x01", 2), meter, false, nullptr);
    counters.count_downlink(record.get());

    for (const QString &event : qAsConst(events)) {
        if (event == QLatin1String("timeout")) {
            record->markTimedOut();
        } else if (event == QLatin1String("error")) {
            record->parseError(QJsonObject{{"msg_type", "error"}, {"tag", record->dl_tag()}});
        } else {
            const bool other = event.startsWith(QLatin1String("other:"));
            record->parseStatusUL(QJsonObject{
                {"msg_type", other ? event.mid(6) : event},
                {"modem_id", qint64(meter)},
                {"status_id", other ? QStringLiteral("someone-else") : record->dl_tag()}});
        }
    }

    const MeterTraffic traffic = counters.meter(meter);
    QCOMPARE(traffic.downlinks_sent, quint64(1));
    QCOMPARE(traffic.downlinks_delivered, quint64(delivered));
    QCOMPARE(traffic.downlinks_failed, quint64(failed));
    QCOMPARE(traffic.downlinks_timed_out, quint64(timedOut));

    // A record that is gone counts nothing more, and does not take the counts with it.
    record.reset();
    QCOMPARE(counters.meter(meter).downlinks_sent, quint64(1));
}

void tst_TrafficCounters::meterAndUplinkCounts()
{
    TrafficCounters &counters = TrafficCounters::instance();
    counters.count_from_meter(5, 3);
    counters.count_from_meter(5, 1000);
    counters.count_unsent_downlink(5);
    counters.count_uplink(5, true);
    counters.count_uplink(5, true);
    counters.count_uplink(5, false);
    counters.count_uplink(6, false);
    counters.count_uplink_for_unknown_meter();
    counters.count_downlink(nullptr);

    const MeterTraffic five = counters.meter(5);
    QCOMPARE(five.messages_from_meter, quint64(2));
    QCOMPARE(five.bytes_from_meter, quint64(1003));
    QCOMPARE(five.downlinks_sent, quint64(0));
    QCOMPARE(five.downlinks_unsent, quint64(1));
    QCOMPARE(five.uplinks_relayed, quint64(2));
    QCOMPARE(five.uplinks_dropped, quint64(1));
    QCOMPARE(counters.meter(6).uplinks_dropped, quint64(1));
    QCOMPARE(counters.meter(7).messages_from_meter, quint64(0));
    QCOMPARE(counters.uplinks_for_unknown_meters(), quint64(1));
}

void tst_TrafficCounters::retainForgetsMetersNoLongerServed()
{
    TrafficCounters &counters = TrafficCounters::instance();
    counters.count_from_meter(1, 10);
    counters.count_from_meter(2, 20);
    counters.count_uplink_for_unknown_meter();
    auto record = std::make_unique<DLSend>(QByteArray("\x01", 1), 2, false, nullptr);
    counters.count_downlink(record.get());

    counters.retain({1});
    QCOMPARE(counters.meter(1).bytes_from_meter, quint64(10));
    QCOMPARE(counters.meter(2).bytes_from_meter, quint64(0));
    QCOMPARE(counters.uplinks_for_unknown_meters(), quint64(1));

    // The outcome of a downlink of a meter that has gone does not bring the meter back.
    record->markTimedOut();
    QCOMPARE(counters.meter(2).downlinks_timed_out, quint64(0));
    counters.retain({});
    QCOMPARE(counters.meter(1).bytes_from_meter, quint64(0));
}

QTEST_APPLESS_MAIN(tst_TrafficCounters)
#include "tst_trafficcounters.moc"
