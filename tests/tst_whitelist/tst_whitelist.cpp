#include "periodic_white_list_requester.h"
#include "white_list_meter_controller.h"
#include "tracerecorder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using MeterMap = QMap<QString, uint16_t>;

namespace {

const QString network_error_line =
    QStringLiteral("Error on recieve reply form server for get white list. Error:");

} // namespace

class tst_WhiteList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void port_rule_data();
    void port_rule();
    void replies_data();
    void replies();
    void network_error_is_reported();
    void no_answer_within_time_out();
    void cache_file_holds_exactly_the_last_list();

    void same_list_twice();
    void added_and_removed_meters();
    void changed_port_is_no_change();
    void failed_reload_keeps_current_meters_data();
    void failed_reload_keeps_current_meters();
    void timer_reloads_periodically();
    void timer_restarts_after_reload_data();
    void timer_restarts_after_reload();
    void period_is_set_in_seconds();

private:
    std::shared_ptr<WhiteListMeterController> make_controller(const MeterMap &manual = {});
    bool load(WhiteListMeterController *controller);
    void write_ids(const QStringList &lines);
    void write_control(const QByteArray &content);
    void write_cache(const MeterMap &meters);
    MeterMap read_cache() const;
    QUrl closed_port_url();

    QTemporaryDir work_dir;
    QTemporaryDir service_dir;
    QString original_dir;
    QProcess device_service;
    QUrl service_url;
    // Debug lines are part of the behaviour; kept for the checks and still printed.
    std::unique_ptr<TraceRecorder> trace;
};

void tst_WhiteList::initTestCase()
{
    qRegisterMetaType<MeterMap>("QMap<QString,uint16_t>");
    qRegisterMetaType<WhiteMeterListTypeChanges>("WhiteMeterListTypeChanges");
    QVERIFY(work_dir.isValid());
    QVERIFY(service_dir.isValid());
    original_dir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work_dir.path()));
    write_ids({});
    write_control({});

    device_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    device_service.start(QStringLiteral(ZIZU_DEVICE_SERVICE_PATH),
                         {QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--ids-file"), service_dir.filePath(QStringLiteral("ids.txt")),
                          QStringLiteral("--control-file"), service_dir.filePath(QStringLiteral("control.txt"))});
    QVERIFY(device_service.waitForStarted(10000));
    QByteArray banner;
    while (!banner.contains('\n') && device_service.waitForReadyRead(10000))
        banner += device_service.readAll();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(banner));
    QVERIFY2(match.hasMatch(), banner.constData());
    service_url = QUrl(QStringLiteral("http://127.0.0.1:%1/telecom/api/device?limit=0&list=1")
                           .arg(match.captured(1)));

    trace = std::make_unique<TraceRecorder>();
}

void tst_WhiteList::cleanupTestCase()
{
    trace.reset();
    device_service.kill();
    device_service.waitForFinished(10000);
    QDir::setCurrent(original_dir);
}

void tst_WhiteList::init()
{
    write_ids({});
    write_control({});
    QFile::remove(QLatin1String(WhiteListMeterController::cache_file_name));
    trace->clear();
}

std::shared_ptr<WhiteListMeterController> tst_WhiteList::make_controller(const MeterMap &manual)
{
    auto controller = std::make_shared<WhiteListMeterController>();
    controller->set_white_list_url(service_url);
    controller->set_manual_loaded_white_list_meters(manual);
    return controller;
}

bool tst_WhiteList::load(WhiteListMeterController *controller)
{
    QSignalSpy loaded(controller, &WhiteListMeterController::white_list_loaded);
    controller->load_white_list_meters();
    // Never reported from inside the call: callers connect their nested loop afterwards.
    if (!loaded.isEmpty())
        return false;
    return loaded.wait(20000);
}

void tst_WhiteList::write_ids(const QStringList &lines)
{
    QFile file(service_dir.filePath(QStringLiteral("ids.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(lines.join(QLatin1Char('\n')).toUtf8());
}

void tst_WhiteList::write_control(const QByteArray &content)
{
    QFile file(service_dir.filePath(QStringLiteral("control.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Written the way the settings reader expects it to be, independently of the loader.
void tst_WhiteList::write_cache(const MeterMap &meters)
{
    QSettings settings(QLatin1String(WhiteListMeterController::cache_file_name), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(WhiteListMeterController::cache_group_name));
    for (auto it = meters.constBegin(); it != meters.constEnd(); ++it)
        settings.setValue(it.key(), int(it.value()));
}

MeterMap tst_WhiteList::read_cache() const
{
    MeterMap meters;
    QSettings settings(QLatin1String(WhiteListMeterController::cache_file_name), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(WhiteListMeterController::cache_group_name));
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys)
        meters.insert(key, uint16_t(settings.value(key).toUInt()));
    return meters;
}

QUrl tst_WhiteList::closed_port_url()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/telecom/api/device?limit=0&list=1").arg(port));
}

void tst_WhiteList::port_rule_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<MeterMap>("manual");
    QTest::addColumn<MeterMap>("expected");

    QTest::newRow("shared last four digits move up in list order")
        << QStringList {"30001234", "10001234", "20001234"} << MeterMap()
        << MeterMap {{"30001234", 51234}, {"10001234", 51235}, {"20001234", 51236}};
    QTest::newRow("short ids are the whole number")
        << QStringList {"42", "7", "0"} << MeterMap()
        << MeterMap {{"42", 50042}, {"7", 50007}, {"0", 50000}};
    QTest::newRow("ids ending in letters start at 50000")
        << QStringList {"12ab", "\"xyzw\"", "99a"} << MeterMap()
        << MeterMap {{"12ab", 50000}, {"xyzw", 50001}, {"99a", 50002}};
    QTest::newRow("an id twice takes the next port and frees its first")
        << QStringList {"5555", "5555", "15555"} << MeterMap()
        << MeterMap {{"5555", 55556}, {"15555", 55555}};
    QTest::newRow("manual port overrides a taken port")
        << QStringList {"1234", "2234"} << MeterMap {{"2234", 51234}}
        << MeterMap {{"1234", 51234}, {"2234", 51234}};
    QTest::newRow("manual port of a later meter is not seen by the walk")
        << QStringList {"1234", "11234", "3000"} << MeterMap {{"3000", 51235}}
        << MeterMap {{"1234", 51234}, {"11234", 51235}, {"3000", 51235}};
    QTest::newRow("manual ports count as taken for later meters")
        << QStringList {"3000", "1234"} << MeterMap {{"3000", 51234}}
        << MeterMap {{"3000", 51234}, {"1234", 51235}};

    // 5537 meters ending in 9999 fill 59999..65535; the next one wraps to port 0.
    QStringList wrapping;
    MeterMap wrapped;
    for (int i = 0; i <= 5537; ++i) {
        const QString id = QString::number(i * 10000 + 9999);
        wrapping.append(id);
        wrapped.insert(id, uint16_t(59999 + i));
    }
    QTest::newRow("the walk wraps past 65535 to 0") << wrapping << MeterMap() << wrapped;
}

void tst_WhiteList::port_rule()
{
    QFETCH(QStringList, ids);
    QFETCH(MeterMap, manual);
    QFETCH(MeterMap, expected);

    write_ids(ids);
    auto controller = make_controller(manual);
    QVERIFY(load(controller.get()));
    QVERIFY(controller->is_last_load_successful());
    QCOMPARE(controller->get_white_list_meters(), expected);
    for (auto it = manual.constBegin(); it != manual.constEnd(); ++it) {
        QVERIFY(trace->hasLine(QStringLiteral("Manual set port for \"%1\" port: %2")
                             .arg(it.key()).arg(it.value())));
    }
    QCOMPARE(read_cache(), expected);
}

void tst_WhiteList::replies_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<bool>("successful");
    QTest::addColumn<MeterMap>("expected");

    QTest::newRow("200 with numbers and strings")
        << QByteArray() << QStringList {"123", "\"0042\"", "abc12", "4294967295"} << true
        << MeterMap {{"123", 50123}, {"0042", 50042}, {"abc12", 50000}, {"4294967295", 57295}};
    QTest::newRow("200 with an empty x_ids array is an empty list")
        << QByteArray("body={\"x_ids\": []}") << QStringList {"1"} << true << MeterMap();
    QTest::newRow("200 skips entries that are neither numbers nor strings")
        << QByteArray("body={\"x_ids\": [null, 17, true, {\"a\": 1}, \"8\"]}") << QStringList()
        << true << MeterMap {{"17", 50017}, {"8", 50008}};
    QTest::newRow("204") << QByteArray("status=204") << QStringList {"1"} << false << MeterMap();
    QTest::newRow("500") << QByteArray("status=500") << QStringList {"1"} << false << MeterMap();
    QTest::newRow("body not JSON")
        << QByteArray("body=<html>not json</html>") << QStringList() << false << MeterMap();
    QTest::newRow("x_ids not an array")
        << QByteArray("body={\"x_ids\": 42}") << QStringList() << false << MeterMap();
    QTest::newRow("no x_ids")
        << QByteArray("body={\"ids\": [1, 2]}") << QStringList() << false << MeterMap();
    QTest::newRow("JSON array instead of an object")
        << QByteArray("body=[1, 2]") << QStringList() << false << MeterMap();
}

void tst_WhiteList::replies()
{
    QFETCH(QByteArray, control);
    QFETCH(QStringList, ids);
    QFETCH(bool, successful);
    QFETCH(MeterMap, expected);

    const MeterMap earlier {{"777", 50777}};
    write_cache(earlier);
    write_control(control);
    write_ids(ids);
    auto controller = make_controller();
    QVERIFY(load(controller.get()));

    QCOMPARE(controller->is_last_load_successful(), successful);
    QCOMPARE(controller->get_white_list_meters(), expected);
    // Only a list that arrived replaces the cache file; a failure leaves it as it was.
    QCOMPARE(read_cache(), successful ? expected : earlier);
    // Answers of the service, whatever their status, are no network errors.
    QVERIFY(!trace->hasLineStarting(network_error_line));
}

void tst_WhiteList::network_error_is_reported()
{
    write_cache({{"777", 50777}});
    auto controller = make_controller();
    controller->set_white_list_url(closed_port_url());
    QVERIFY(load(controller.get()));

    QVERIFY(trace->hasLine(network_error_line + QStringLiteral(" \"Connection refused\"")));
    QVERIFY(!controller->is_last_load_successful());
    QVERIFY(controller->get_white_list_meters().isEmpty());
    QCOMPARE(read_cache(), (MeterMap {{"777", 50777}}));
}

void tst_WhiteList::no_answer_within_time_out()
{
    write_ids({"1"});
    write_control("delay-ms=30000");
    auto controller = make_controller();
    QCOMPARE(controller->get_timeout_ms(), 60000);
    controller->set_timeout_ms(200);

    QStringList order;
    connect(controller.get(), &WhiteListMeterController::white_list_loaded,
            this, [&] { order << QStringLiteral("loaded"); });
    connect(controller.get(), &WhiteListMeterController::timeout_wait_white_list,
            this, [&] { order << QStringLiteral("timeout"); });
    QSignalSpy timed_out(controller.get(), &WhiteListMeterController::timeout_wait_white_list);
    controller->load_white_list_meters();
    QVERIFY(order.isEmpty());
    QVERIFY(timed_out.wait(10000));

    QCOMPARE(order, (QStringList {"loaded", "timeout"}));
    const int error_line = trace->lines().indexOf(network_error_line + QStringLiteral(" \"Operation canceled\""));
    const int timeout_line = trace->lines().indexOf(QStringLiteral("Can't load white list meters! Exceed timeout"));
    QVERIFY(error_line >= 0);
    QVERIFY(timeout_line > error_line);
    QVERIFY(!controller->is_last_load_successful());
    QVERIFY(controller->get_white_list_meters().isEmpty());

    // The next load is not disturbed by the abandoned one.
    write_control({});
    QVERIFY(load(controller.get()));
    QCOMPARE(controller->get_white_list_meters(), (MeterMap {{"1", 50001}}));
}

void tst_WhiteList::cache_file_holds_exactly_the_last_list()
{
    auto controller = make_controller();
    write_ids({"100", "200", "300"});
    QVERIFY(load(controller.get()));
    write_ids({"5", "abc"});
    QVERIFY(load(controller.get()));

    QFile cache(QLatin1String(WhiteListMeterController::cache_file_name));
    QVERIFY(cache.open(QIODevice::ReadOnly));
    QCOMPARE(cache.readAll(), QByteArray("[loaded_zizu_meter_connections]\n5=50005\nabc=50000\n"));
    // Nothing is left behind by the replacement.
    QCOMPARE(QDir::current().entryList(QDir::Files),
             QStringList {QLatin1String(WhiteListMeterController::cache_file_name)});

    controller->save_to_file({{"9", 50009}});
    QCOMPARE(read_cache(), (MeterMap {{"9", 50009}}));
    controller->save_to_file();
    QCOMPARE(read_cache(), (MeterMap {{"5", 50005}, {"abc", 50000}}));
}

void tst_WhiteList::same_list_twice()
{
    write_ids({"1", "2"});
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    requester.init_connections({{"1", 50001}, {"2", 50002}});
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);

    requester.tmr_request_timeout();
    requester.tmr_request_timeout();

    QCOMPARE(trace->lines().count(QStringLiteral("Same meters. Size: 2")), 2);
    QVERIFY(!trace->hasLine(QStringLiteral("New added meters to white list:")));
    QVERIFY(!trace->hasLine(QStringLiteral("Meters for remove from white list:")));
    QCOMPARE(added.count(), 0);
    QCOMPARE(removed.count(), 0);
}

void tst_WhiteList::added_and_removed_meters()
{
    write_ids({"2", "3"});
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    requester.init_connections({{"1", 50001}, {"2", 50002}});

    QStringList order;
    MeterMap added;
    MeterMap removed;
    connect(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list, this,
            [&](const MeterMap &meters, WhiteMeterListTypeChanges ch) {
                QCOMPARE(ch, FromServer);
                // Applied before the requester takes the new list as current.
                QCOMPARE(requester.get_current_meters().size(), 2);
                QVERIFY(requester.get_current_meters().contains("1"));
                order << QStringLiteral("add");
                added = meters;
            });
    connect(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list, this,
            [&](const MeterMap &meters, WhiteMeterListTypeChanges ch) {
                QCOMPARE(ch, FromServer);
                order << QStringLiteral("remove");
                removed = meters;
            });

    requester.tmr_request_timeout();

    QCOMPARE(order, (QStringList {"add", "remove"}));
    QCOMPARE(added, (MeterMap {{"3", 50003}}));
    QCOMPARE(removed, (MeterMap {{"1", 50001}}));
    QCOMPARE(requester.get_current_meters(), (MeterMap {{"2", 50002}, {"3", 50003}}));

    const QStringList expected_lines {
        QStringLiteral("New added meters to white list:"),
        QStringLiteral("Meter: \"3\" Port: 50003"),
        QStringLiteral("Total new meters in white list: 1"),
        QStringLiteral("Meters for remove from white list:"),
        QStringLiteral("Meter: \"1\" Port: 50001"),
        QStringLiteral("Total meters for remove: 1"),
    };
    const int first = trace->lines().indexOf(expected_lines.first());
    QVERIFY(first >= 0);
    QCOMPARE(trace->lines().mid(first, expected_lines.size()), expected_lines);
    QVERIFY(trace->hasLineStarting(QStringLiteral("\"")));
    const QRegularExpression tick_line(
        QStringLiteral("^\"\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\" Periodic requester timeout$"));
    QVERIFY(trace->lines().indexOf(tick_line) >= 0);
}

void tst_WhiteList::changed_port_is_no_change()
{
    write_ids({"1", "2"});
    auto controller = make_controller({{"2", 51000}});
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    requester.init_connections({{"1", 50001}, {"2", 50002}});
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);

    requester.tmr_request_timeout();

    QCOMPARE(added.count(), 0);
    QCOMPARE(removed.count(), 0);
    QVERIFY(trace->hasLine(QStringLiteral("Total new meters in white list: 0")));
    QVERIFY(trace->hasLine(QStringLiteral("Total meters for remove: 0")));
    QCOMPARE(requester.get_current_meters(), (MeterMap {{"1", 50001}, {"2", 51000}}));
}

void tst_WhiteList::failed_reload_keeps_current_meters_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<bool>("service_down");

    QTest::newRow("status 500") << QByteArray("status=500") << false;
    QTest::newRow("body not JSON") << QByteArray("body=oops") << false;
    QTest::newRow("no answer within the time-out") << QByteArray("delay-ms=30000") << false;
    QTest::newRow("service down") << QByteArray() << true;
}

// A failed reload is no empty white list: nothing is reported, the cache file stays,
// and the next list that arrives is compared with what is still served.
void tst_WhiteList::failed_reload_keeps_current_meters()
{
    QFETCH(QByteArray, control);
    QFETCH(bool, service_down);

    const MeterMap served {{"1", 50001}, {"2", 50002}};
    write_cache(served);
    write_ids({"1", "2"});
    write_control(control);
    auto controller = make_controller();
    controller->set_timeout_ms(300);
    if (service_down)
        controller->set_white_list_url(closed_port_url());
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    requester.init_connections(served);
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);

    requester.tmr_request_timeout();

    QCOMPARE(added.count(), 0);
    QCOMPARE(removed.count(), 0);
    QVERIFY(trace->hasLine(QStringLiteral("White list not loaded. Keep current meters. Size: 2")));
    QCOMPARE(requester.get_current_meters(), served);
    QCOMPARE(read_cache(), served);

    write_control({});
    write_ids({"2", "3"});
    controller->set_white_list_url(service_url);
    requester.tmr_request_timeout();
    QCOMPARE(added.count(), 1);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.first().first().value<MeterMap>(), (MeterMap {{"1", 50001}}));
}

void tst_WhiteList::timer_reloads_periodically()
{
    write_ids({"1"});
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    requester.set_period_request_white_list_meters_ms(10);
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);

    requester.start_periodic_requests();
    QVERIFY(added.wait(20000));
    QCOMPARE(added.first().first().value<MeterMap>(), (MeterMap {{"1", 50001}}));

    // The timer runs again after each reload, so a later change is seen too.
    write_ids({"2"});
    QVERIFY(removed.wait(20000));
    QCOMPARE(removed.first().first().value<MeterMap>(), (MeterMap {{"1", 50001}}));

    requester.stop_periodic_requests();
    QVERIFY(!requester.is_timer_active());
}

void tst_WhiteList::timer_restarts_after_reload_data()
{
    QTest::addColumn<bool>("stop_while_loading");
    QTest::newRow("runs again one period after the reload") << false;
    QTest::newRow("a stop during the reload holds") << true;
}

void tst_WhiteList::timer_restarts_after_reload()
{
    QFETCH(bool, stop_while_loading);

    write_ids({"1"});
    write_control("delay-ms=300");
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    requester.start_periodic_requests();
    QVERIFY(requester.is_timer_active());
    if (stop_while_loading)
        QTimer::singleShot(50, &requester, &PeriodicWhiteListRequester::stop_periodic_requests);

    requester.tmr_request_timeout();

    QVERIFY(trace->hasLine(QStringLiteral("Total new meters in white list: 1")));
    QCOMPARE(requester.is_timer_active(), !stop_while_loading);
}

void tst_WhiteList::period_is_set_in_seconds()
{
    PeriodicWhiteListRequester requester;
    QCOMPARE(requester.get_period_ms(), 600000);
    requester.set_period_request_white_list_meters(600);
    QCOMPARE(requester.get_period_ms(), 600000);
    requester.set_period_request_white_list_meters(0);
    QCOMPARE(requester.get_period_ms(), 0);
    // Setting the period never starts the reloads.
    QVERIFY(!requester.is_timer_active());
}

QTEST_GUILESS_MAIN(tst_WhiteList)
#include "tst_whitelist.moc"
