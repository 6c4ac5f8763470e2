/*
 * Qt Test suite that runs an external device service as a local HTTP white-list server and drives
 * WhiteListMeterController and PeriodicWhiteListRequester against it. The service is given ids.txt
 * and control.txt in a temporary directory, and tests rewrite them between loads to shape the
 * reply (status, body, delay, padding, list contents). The working directory is moved to a second
 * temporary directory so the controller's relative cache file lands there and can be read back
 * through QSettings. A TraceRecorder captures debug output, and many checks compare exact log
 * lines. init() resets both service files, the cache file and the trace before every test.
 */
#include "periodic_white_list_requester.h"
#include "tracerecorder.h"
#include "white_list_meter_controller.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

using MeterMap = QMap<QString, uint16_t>;

namespace {

// Exact prefix of the controller's network-error debug line; checks match it verbatim, so its
// wording must follow the logged text character for character.
const QString network_error_line = QStringLiteral("Error on recieve reply form server for get white list. Error:");

// A "VmRSS:"-style field of /proc/self/status in KiB, or 0.
qint64 proc_status_kb(const QByteArray &field)
{
    // Where /proc is missing the file can't be opened and the helper answers 0 instead of failing.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

} // namespace

class tst_WhiteList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // Each *_data slot fills a table, and QtTest runs the slot of the same name once per row,
    // reading the columns with QFETCH.
    void port_rule_data();
    void port_rule();
    void replies_data();
    void replies();
    void network_error_is_reported();
    void no_answer_within_time_out();
    void cache_file_holds_exactly_the_last_list();

    void same_list_twice();
    void added_and_removed_meters();
    void served_meter_keeps_its_port();
    void new_meters_avoid_ports_of_staying_meters();
    void bad_ids_data();
    void bad_ids();
    void meter_without_free_port_is_not_served();
    void list_length_is_capped();
    void large_reply_is_refused_data();
    void large_reply_is_refused();
    void failed_reload_keeps_current_meters_data();
    void failed_reload_keeps_current_meters();
    void timer_reloads_periodically();
    void timer_restarts_after_reload_data();
    void timer_restarts_after_reload();
    void period_is_set_in_seconds();

private:
    // Every test builds its own controllers through this helper, so manual ports are set before
    // any load.
    std::shared_ptr<WhiteListMeterController> make_controller(const MeterMap &manual = {});
    bool load(WhiteListMeterController *controller);
    void write_ids(const QStringList &lines);
    void write_control(const QByteArray &content);
    void write_cache(const MeterMap &meters);
    MeterMap read_cache() const;
    QUrl closed_port_url();

    // Becomes the working directory in initTestCase, so the controller's cache file is created
    // here.
    QTemporaryDir work_dir;
    // Holds the two files the service reads; tests change the service's answers only by rewriting
    // them.
    QTemporaryDir service_dir;
    QString original_dir;
    QProcess device_service;
    // Built from the port the service announces, since it is started on port 0 and the system
    // picks the real one.
    QUrl service_url;
    // Debug lines are part of the behaviour; kept for the checks and still printed.
    std::unique_ptr<TraceRecorder> trace;
};

void tst_WhiteList::initTestCase()
{
    // Registered under the exact spelling of the signal arguments so QSignalSpy can keep and
    // convert them with value<MeterMap>().
    qRegisterMetaType<MeterMap>("QMap<QString,uint16_t>");
    qRegisterMetaType<WhiteMeterListTypeChanges>("WhiteMeterListTypeChanges");
    QVERIFY(work_dir.isValid());
    QVERIFY(service_dir.isValid());
    original_dir = QDir::currentPath();
    // From here on the relative cache file name resolves inside work_dir;
    // cache_file_holds_exactly_the_last_list relies on this directory holding nothing else.
    QVERIFY(QDir::setCurrent(work_dir.path()));
    // Both files must exist before the service starts, because their paths are passed to it on the
    // command line.
    write_ids({});
    write_control({});

    device_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 leaves the choice of a free port to the system; the chosen port is read from the
    // first output line below.
    device_service.start(QStringLiteral(ZIZU_DEVICE_SERVICE_PATH),
                         {QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--ids-file"), service_dir.filePath(QStringLiteral("ids.txt")),
                          QStringLiteral("--control-file"), service_dir.filePath(QStringLiteral("control.txt"))});
    QVERIFY(device_service.waitForStarted(10000));
    QByteArray banner;
    // Gathers standard output until the first newline; if 10 s pass with no output the loop ends
    // and the match check below fails with the banner as message.
    while (!banner.contains('\n') && device_service.waitForReadyRead(10000))
        banner += device_service.readAll();
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(banner));
    QVERIFY2(match.hasMatch(), banner.constData());
    service_url = QUrl(QStringLiteral("http://127.0.0.1:%1/telecom/api/device?limit=0&list=1")
                           .arg(match.captured(1)));

    // init() clears this recorder before each test, so only lines from the test itself are
    // checked.
    trace = std::make_unique<TraceRecorder>();
}

void tst_WhiteList::cleanupTestCase()
{
    trace.reset();
    // The service never exits by itself, so it is killed and then waited for so the process is
    // reaped.
    device_service.kill();
    device_service.waitForFinished(10000);
    QDir::setCurrent(original_dir);
}

void tst_WhiteList::init()
{
    write_ids({});
    write_control({});
    // Tests that need an earlier cache write one themselves; the others must start with none,
    // since port_rule checks the file does not exist.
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

// Returns true only when white_list_loaded arrives after load_white_list_meters has returned; an
// emission from inside the call counts as failure, and no signal within 20 s returns false.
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
    // QVERIFY returns from this helper only, but the running test is still recorded as failed.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Ids are joined with newlines and no trailing newline; an empty list gives an empty file, and
    // entries are written exactly as given, quotes included.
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
    // The keys go under the group the controller reads; QSettings writes the file when it goes out
    // of scope at the end of the helper.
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
    // Binds a free local port, notes it and closes it again, so a connection to the returned URL
    // is refused.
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

    // The rule is 50000 plus the last four digits, walking upward in list order past taken ports:
    // 30001234 takes 51234, then 10001234 moves to 51235 and 20001234 to 51236.
    QTest::newRow("shared last four digits move up in list order")
        << QStringList{"30001234", "10001234", "20001234"} << MeterMap()
        << MeterMap{{"30001234", 51234}, {"10001234", 51235}, {"20001234", 51236}};
    // Fewer than four digits still add up: 42 gives 50042 and 0 gives 50000.
    QTest::newRow("short ids are the whole number")
        << QStringList{"42", "7", "0"} << MeterMap()
        << MeterMap{{"42", 50042}, {"7", 50007}, {"0", 50000}};
    // "0042" and 42 are both meter 42 under the key "42"; the second entry is dropped, so 17 is
    // the only other meter.
    QTest::newRow("leading zeros name the same meter")
        << QStringList{"\"0042\"", "42", "\"00017\""} << MeterMap()
        << MeterMap{{"42", 50042}, {"17", 50017}};
    // The repeated 5555 keeps 55555; 15555 then finds 55555 taken and moves to 55556.
    QTest::newRow("an id twice is one meter with one port")
        << QStringList{"5555", "5555", "15555"} << MeterMap()
        << MeterMap{{"5555", 55555}, {"15555", 55556}};
    // 2234 is pinned to 51234 manually, so 1234, whose rule port that is, walks to 51235.
    QTest::newRow("no meter is given a manual port by the rule")
        << QStringList{"1234", "2234"} << MeterMap{{"2234", 51234}}
        << MeterMap{{"1234", 51235}, {"2234", 51234}};
    // 1234 takes 51234; 11234 would take 51235, which belongs to 3000 by hand, so it goes to
    // 51236.
    QTest::newRow("manual port of a later meter is skipped by the walk")
        << QStringList{"1234", "11234", "3000"} << MeterMap{{"3000", 51235}}
        << MeterMap{{"1234", 51234}, {"11234", 51236}, {"3000", 51235}};
    QTest::newRow("manual ports count as taken for later meters")
        << QStringList{"3000", "1234"} << MeterMap{{"3000", 51234}}
        << MeterMap{{"3000", 51234}, {"1234", 51235}};
    // Manual ports are not checked against each other; both meters keep 51000.
    QTest::newRow("manual ports given twice share a port")
        << QStringList{"1234", "2234"} << MeterMap{{"1234", 51000}, {"2234", 51000}}
        << MeterMap{{"1234", 51000}, {"2234", 51000}};
    // A manual port is used as given even below 50000.
    QTest::newRow("manual port outside the rule's range")
        << QStringList{"1234"} << MeterMap{{"1234", 40000}} << MeterMap{{"1234", 40000}};
    // The manual key "0042" is read as meter 42, so 1042 walks from 51042 to 51043.
    QTest::newRow("manual keys are meter numbers too")
        << QStringList{"42", "1042"} << MeterMap{{"0042", 51042}}
        << MeterMap{{"42", 51042}, {"1042", 51043}};

    // Meters ending in 9999 fill the top of the range, then wrap to its bottom.
    QTest::newRow("the walk wraps inside 50000-59999")
        << QStringList{"9999", "19999", "29999"} << MeterMap()
        << MeterMap{{"9999", 59999}, {"19999", 50000}, {"29999", 50001}};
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
    // The logged key is the number, so a manual "0042" appears as 42 in the line.
    for (auto it = manual.constBegin(); it != manual.constEnd(); ++it) {
        QVERIFY(trace->hasLine(QStringLiteral("Manual set port for \"%1\" port: %2")
                                   .arg(it.key().toUInt())
                                   .arg(it.value())));
    }
    // The cache file lists what the service serves; the orchestrator writes it.
    QVERIFY(!QFile::exists(QLatin1String(WhiteListMeterController::cache_file_name)));
}

void tst_WhiteList::replies_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<bool>("successful");
    QTest::addColumn<MeterMap>("expected");

    // "abc12" is dropped; 4294967295 ends in 7295 and so gets 57295.
    QTest::newRow("200 with numbers and strings")
        << QByteArray() << QStringList{"123", "\"0042\"", "abc12", "4294967295"} << true
        << MeterMap{{"123", 50123}, {"42", 50042}, {"4294967295", 57295}};
    // The control body replaces the list built from ids.txt, so the "1" there is never served and
    // the empty array loads successfully as an empty list.
    QTest::newRow("200 with an empty x_ids array is an empty list")
        << QByteArray("body={\"x_ids\": []}") << QStringList{"1"} << true << MeterMap();
    // Only the number 17 and the string "8" remain; null, true and the object are skipped without
    // failing the load.
    QTest::newRow("200 skips entries that are neither numbers nor strings")
        << QByteArray("body={\"x_ids\": [null, 17, true, {\"a\": 1}, \"8\"]}") << QStringList()
        << true << MeterMap{{"17", 50017}, {"8", 50008}};
    // A 204 with no body counts as a failed load even though the status is 2xx.
    QTest::newRow("204") << QByteArray("status=204") << QStringList{"1"} << false << MeterMap();
    QTest::newRow("500") << QByteArray("status=500") << QStringList{"1"} << false << MeterMap();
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

    // An earlier cache that must come through every row unchanged, failed loads included.
    const MeterMap earlier{{"777", 50777}};
    write_cache(earlier);
    write_control(control);
    write_ids(ids);
    auto controller = make_controller();
    QVERIFY(load(controller.get()));

    QCOMPARE(controller->is_last_load_successful(), successful);
    QCOMPARE(controller->get_white_list_meters(), expected);
    // Loading never touches the cache file: it lists what is served, and the
    // orchestrator writes it.
    QCOMPARE(read_cache(), earlier);
    // Answers of the service, whatever their status, are no network errors.
    QVERIFY(!trace->hasLineStarting(network_error_line));
}

void tst_WhiteList::network_error_is_reported()
{
    write_cache({{"777", 50777}});
    auto controller = make_controller();
    controller->set_white_list_url(closed_port_url());
    QVERIFY(load(controller.get()));

    // The error text follows the prefix in quotes, as QDebug prints a QString.
    QVERIFY(trace->hasLine(network_error_line + QStringLiteral(" \"Connection refused\"")));
    QVERIFY(!controller->is_last_load_successful());
    // A fresh controller whose load fails reports an empty list.
    QVERIFY(controller->get_white_list_meters().isEmpty());
    QCOMPARE(read_cache(), (MeterMap{{"777", 50777}}));
}

void tst_WhiteList::no_answer_within_time_out()
{
    write_ids({"1"});
    // The service waits 30 s before answering, far past the 200 ms time-out set below.
    write_control("delay-ms=30000");
    auto controller = make_controller();
    // The default time-out is 60000 ms.
    QCOMPARE(controller->get_timeout_ms(), 60000);
    controller->set_timeout_ms(200);

    QStringList order;
    connect(controller.get(), &WhiteListMeterController::white_list_loaded,
            this, [&] { order << QStringLiteral("loaded"); });
    connect(controller.get(), &WhiteListMeterController::timeout_wait_white_list,
            this, [&] { order << QStringLiteral("timeout"); });
    QSignalSpy timed_out(controller.get(), &WhiteListMeterController::timeout_wait_white_list);
    controller->load_white_list_meters();
    // Neither signal may fire inside the call; both come from the event loop entered by the wait.
    QVERIFY(order.isEmpty());
    QVERIFY(timed_out.wait(10000));

    // white_list_loaded comes first and timeout_wait_white_list after it, and the aborted request
    // logs "Operation canceled" before the time-out line.
    QCOMPARE(order, (QStringList{"loaded", "timeout"}));
    const int error_line = trace->lines().indexOf(network_error_line + QStringLiteral(" \"Operation canceled\""));
    const int timeout_line = trace->lines().indexOf(QStringLiteral("Can't load white list meters! Exceed timeout"));
    QVERIFY(error_line >= 0);
    QVERIFY(timeout_line > error_line);
    QVERIFY(!controller->is_last_load_successful());
    QVERIFY(controller->get_white_list_meters().isEmpty());

    // The next load is not disturbed by the abandoned one.
    write_control({});
    // With the delay removed the same controller loads again, and no late reply of the aborted
    // request changes the result.
    QVERIFY(load(controller.get()));
    QCOMPARE(controller->get_white_list_meters(), (MeterMap{{"1", 50001}}));
}

void tst_WhiteList::cache_file_holds_exactly_the_last_list()
{
    auto controller = make_controller();
    write_ids({"100", "200", "300"});
    QVERIFY(load(controller.get()));
    // Without an argument save_to_file writes the list of the last load.
    QVERIFY(controller->save_to_file());
    write_ids({"5", "7"});
    QVERIFY(load(controller.get()));
    QVERIFY(controller->save_to_file());

    QFile cache{QLatin1String(WhiteListMeterController::cache_file_name)};
    QVERIFY(cache.open(QIODevice::ReadOnly));
    // The file holds only the group header and the second list in key order; nothing of 100, 200
    // or 300 remains.
    QCOMPARE(cache.readAll(), QByteArray("[loaded_zizu_meter_connections]\n5=50005\n7=50007\n"));
    // Nothing is left behind by the replacement.
    QCOMPARE(QDir::current().entryList(QDir::Files),
             QStringList{QLatin1String(WhiteListMeterController::cache_file_name)});

    // A map passed in is written instead of the loaded list; the following call without one writes
    // the loaded 5 and 7 again.
    controller->save_to_file({{"9", 50009}});
    QCOMPARE(read_cache(), (MeterMap{{"9", 50009}}));
    controller->save_to_file();
    QCOMPARE(read_cache(), (MeterMap{{"5", 50005}, {"7", 50007}}));
}

void tst_WhiteList::same_list_twice()
{
    write_ids({"1", "2"});
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    // Seeds the requester with the meters already served, as if they had been set up before this
    // run.
    requester.init_connections({{"1", 50001}, {"2", 50002}});
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);

    // Each call runs a complete reload and returns only after the comparison, so the checks right
    // after it see the result.
    requester.tmr_request_timeout();
    requester.tmr_request_timeout();

    // Two unchanged reloads log the same-meters line once each and emit nothing.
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
                // Changes found in a reload are tagged FromServer.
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

    // Added meters are reported before removed ones.
    QCOMPARE(order, (QStringList{"add", "remove"}));
    QCOMPARE(added, (MeterMap{{"3", 50003}}));
    QCOMPARE(removed, (MeterMap{{"1", 50001}}));
    QCOMPARE(requester.get_current_meters(), (MeterMap{{"2", 50002}, {"3", 50003}}));

    // The block of lines must appear consecutively in this order: header, one line per meter,
    // total, for additions and then for removals.
    const QStringList expected_lines{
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
    // Each tick logs a quoted local time in dd.MM.yyyy hh:mm:ss.zzz form followed by the requester
    // line.
    const QRegularExpression tick_line(
        QStringLiteral("^\"\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\" Periodic requester timeout$"));
    QVERIFY(trace->lines().indexOf(tick_line) >= 0);
}

// A served meter keeps its port while it stays in the list, whatever the rule or a manual
// assignment would give it now, so its client is never moved.
void tst_WhiteList::served_meter_keeps_its_port()
{
    write_ids({"1", "2"});
    // Meter 2 is pinned to 51000 by hand and meter 1's rule port is 50001, yet both keep the ports
    // they are served on, 50002 and 50007.
    auto controller = make_controller({{"2", 51000}});
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    const MeterMap served{{"1", 50007}, {"2", 50002}};
    requester.init_connections(served);
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);

    requester.tmr_request_timeout();

    QCOMPARE(added.count(), 0);
    QCOMPARE(removed.count(), 0);
    QVERIFY(trace->hasLine(QStringLiteral("Same meters. Size: 2")));
    QCOMPARE(requester.get_current_meters(), served);
}

// The ports of meters that stay are never given to new ones; a leaving meter's port may
// go to a meter that arrives in the same reload.
void tst_WhiteList::new_meters_avoid_ports_of_staying_meters()
{
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);
    // Every step clears the spies first, so each check sees the signals of its own reload only.
    auto reload = [&](const QStringList &ids) {
        added.clear();
        removed.clear();
        write_ids(ids);
        requester.tmr_request_timeout();
    };
    auto changes = [](const QSignalSpy &spy) {
        // The map of the first emission, or an empty map when the signal did not fire.
        return spy.isEmpty() ? MeterMap() : spy.first().first().value<MeterMap>();
    };

    // 11234 takes 51234; 21234 finds it taken and moves to 51235.
    reload({"11234", "21234"});
    QCOMPARE(changes(added), (MeterMap{{"11234", 51234}, {"21234", 51235}}));
    // Only 11234 leaves; 21234 keeps 51235 even though 51234 is now free.
    reload({"21234"});
    QCOMPARE(changes(removed), (MeterMap{{"11234", 51234}}));
    QCOMPARE(requester.get_current_meters(), (MeterMap{{"21234", 51235}}));
    // 31235 would take 51235, which the staying 21234 holds, so it walks up to 51236; the free
    // 51234 lies below and is not reached.
    reload({"21234", "31235"});
    QCOMPARE(changes(added), (MeterMap{{"31235", 51236}}));
    QCOMPARE(changes(removed), MeterMap());
    QCOMPARE(requester.get_current_meters(), (MeterMap{{"21234", 51235}, {"31235", 51236}}));

    // 21234 leaves in the same reload, so its 51235 is free for 41235 at once.
    reload({"31235", "41235"});
    QCOMPARE(changes(added), (MeterMap{{"41235", 51235}}));
    QCOMPARE(changes(removed), (MeterMap{{"21234", 51235}}));
}

void tst_WhiteList::bad_ids_data()
{
    QTest::addColumn<QByteArray>("x_ids");
    QTest::addColumn<MeterMap>("expected");
    QTest::addColumn<int>("skipped");

    // Ten entries, only "7" is a plain decimal number, so 9 are skipped.
    QTest::newRow("strings that are not decimal numbers")
        << QByteArray(R"(["", "a/b", "x\ny", "+5", " 5", "5 ", "0x10", "12ab", "-1", "7"])")
        << MeterMap{{"7", 50007}} << 9;
    // Seven entries; 4294967295 and 0 are kept and the other five are skipped.
    QTest::newRow("numbers out of range or not whole")
        << QByteArray("[-1, 1.5, 1e300, 18446744073709551616, 4294967296, 4294967295, 0]")
        << MeterMap{{"4294967295", 57295}, {"0", 50000}} << 5;
    // "00004294967295" is still in range once its zeros are dropped; the other two are too large.
    QTest::newRow("strings out of range")
        << QByteArray(R"(["4294967296", "99999999999999999999999", "00004294967295"])")
        << MeterMap{{"4294967295", 57295}} << 2;
    // Five entries; only 17 is kept, and the nested array counts as skipped too.
    QTest::newRow("neither numbers nor strings")
        << QByteArray(R"([null, true, {"a": 1}, [1], 17])") << MeterMap{{"17", 50017}} << 4;

    // 5000 strings "x0" to "x4999" followed by the valid 9.
    QByteArray many("[");
    for (int i = 0; i < 5000; ++i)
        many += "\"x" + QByteArray::number(i) + "\", ";
    many += "9]";
    QTest::newRow("thousands of bad ids, one line") << many << MeterMap{{"9", 50009}} << 5000;
}

// Only numbers a modem can have become meters; the others are summed up in one line.
void tst_WhiteList::bad_ids()
{
    QFETCH(QByteArray, x_ids);
    QFETCH(MeterMap, expected);
    QFETCH(int, skipped);

    write_control("body={\"x_ids\": " + x_ids + "}");
    auto controller = make_controller();
    QVERIFY(load(controller.get()));
    QVERIFY(controller->is_last_load_successful());
    QCOMPARE(controller->get_white_list_meters(), expected);

    const QString summary = QStringLiteral(
                                "Skipped %1 white list ids that are not meter numbers (decimal, 0..4294967295): (")
                                .arg(skipped);
    QStringList lines = trace->lines();
    // However many ids are skipped, exactly one summary line is logged.
    QCOMPARE(lines.filter(QStringLiteral("white list ids that are not meter numbers")).size(), 1);
    QVERIFY2(trace->hasLineStarting(summary), qPrintable(lines.join(QLatin1Char('\n'))));
    // The whole trace stays under ten lines, so bad ids are never logged one per line.
    QVERIFY(lines.size() < 10);
}

void tst_WhiteList::meter_without_free_port_is_not_served()
{
    // One port of the range is a manual one of a meter not in the list, so the last of
    // 10,000 meters finds none free.
    QStringList ids;
    // Ids 0 to 9999 each map to 50000 plus the id, filling every port of the range once.
    for (int i = 0; i < WhiteListMeterController::max_meters; ++i)
        ids << QString::number(i);
    write_ids(ids);
    // 50005 is held for a meter not in the list, so 5 moves to 50006, each later meter is pushed
    // up by one, and 9999 finds every port, wrapped or not, taken.
    auto controller = make_controller({{"777777", 50005}});
    QVERIFY(load(controller.get()));

    const MeterMap meters = controller->get_white_list_meters();
    QCOMPARE(meters.size(), WhiteListMeterController::max_meters - 1);
    QVERIFY(!meters.contains(QStringLiteral("9999")));
    QCOMPARE(meters.value(QStringLiteral("5")), uint16_t(50006));
    QVERIFY(trace->hasLine(QStringLiteral("No free meter port in 50000-59999 for 1 meters. Not served: (\"9999\")")));
    QList<uint16_t> ports = meters.values();
    std::sort(ports.begin(), ports.end());
    // After sorting, no two neighbours are equal, so no port is given twice.
    QVERIFY(std::adjacent_find(ports.begin(), ports.end()) == ports.end());
    QVERIFY(ports.first() >= 50000 && ports.last() <= 59999);
}

// A million ids: past the reply cap the list is refused whole; with the cap raised, the
// first 10,000 meters (one per port of the range) are served and one line says so.
void tst_WhiteList::list_length_is_capped()
{
    QByteArray million;
    // The ids 1 to 1000000, one per line, come to just under 7 MB, well past the 4194304-byte
    // default cap in the reply.
    million.reserve(8 * 1000 * 1000);
    for (int i = 1; i <= 1000000; ++i)
        million += QByteArray::number(i) + '\n';
    {
        QFile file(service_dir.filePath(QStringLiteral("ids.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(million);
    }
    auto controller = make_controller();
    QVERIFY(load(controller.get()));
    QVERIFY(!controller->is_last_load_successful());
    QVERIFY(trace->hasLine(QStringLiteral("White list reply is larger than 4194304 bytes. Not loaded")));

    // With a 64 MiB cap the same list loads; only the ids past the first 10000 meters are left
    // out.
    controller->set_max_reply_bytes(64 * 1024 * 1024);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(load(controller.get()));
    qInfo() << "a million ids loaded and assigned in" << timer.elapsed() << "ms";
    QVERIFY(controller->is_last_load_successful());
    const MeterMap meters = controller->get_white_list_meters();
    QCOMPARE(meters.size(), WhiteListMeterController::max_meters);
    QVERIFY(trace->hasLine(QStringLiteral(
        "White list holds more meters than the 10000 meter ports: 990000 ids after the first 10000 meters are not served")));
    // 10000 is the last served id and ends in 0000, so it gets 50000 while ids 1 to 9999 take
    // their own rule ports.
    QCOMPARE(meters.value(QStringLiteral("10000")), uint16_t(50000));
    for (const uint16_t port : meters)
        QVERIFY(port >= 50000 && port <= 59999);

    // A short list after the huge one is served by the rule as usual, with nothing left over.
    write_ids({"1", "2"});
    QVERIFY(load(controller.get()));
    QCOMPARE(controller->get_white_list_meters(), (MeterMap{{"1", 50001}, {"2", 50002}}));
}

void tst_WhiteList::large_reply_is_refused_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::newRow("announced length past the cap") << QByteArray("pad-bytes=67108864");
    // Without an announced length the cap must be enforced while the body is being read.
    QTest::newRow("no length, streamed past the cap") << QByteArray("pad-bytes=67108864\nno-length=1");
}

// A 64 MiB reply is never held: it is refused at the announced length, or once the part
// read passes the cap. The list in front of the padding does not count.
void tst_WhiteList::large_reply_is_refused()
{
    QFETCH(QByteArray, control);

    write_ids({"1"});
    write_control(control);
    auto controller = make_controller();
    // Peak memory from here on; without the reset the check is skipped.
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    // The write must succeed for the peak check below; on systems without this file peak_reset
    // stays false.
    const bool peak_reset = clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
    clear_refs.close();
    QVERIFY(load(controller.get()));

    QVERIFY(!controller->is_last_load_successful());
    QVERIFY(controller->get_white_list_meters().isEmpty());
    QVERIFY(trace->hasLine(QStringLiteral("White list reply is larger than 4194304 bytes. Not loaded")));
    QVERIFY(!trace->hasLineStarting(network_error_line));
    if (peak_reset) {
        const qint64 peak_kb = proc_status_kb("VmHWM:");
        const qint64 now_kb = proc_status_kb("VmRSS:");
        qInfo() << "peak RSS during the load" << peak_kb / 1024 << "MiB, now" << now_kb / 1024 << "MiB";
        // Peak minus current resident size must stay under 32 MiB, so a 64 MiB body was never held
        // in memory.
        QVERIFY2(peak_kb - now_kb < 32 * 1024, "the reply was held whole");
    }

    // Once the padding is removed the same controller loads the one-id list, so a refusal leaves
    // no lasting state.
    write_control({});
    QVERIFY(load(controller.get()));
    QCOMPARE(controller->get_white_list_meters(), (MeterMap{{"1", 50001}}));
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

    const MeterMap served{{"1", 50001}, {"2", 50002}};
    write_cache(served);
    write_ids({"1", "2"});
    write_control(control);
    auto controller = make_controller();
    // Short enough that the 30 s delay row fails quickly through the time-out.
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
    // The failed reload logs that the served meters are kept, with their count.
    QVERIFY(trace->hasLine(QStringLiteral("White list not loaded. Keep current meters. Size: 2")));
    QCOMPARE(requester.get_current_meters(), served);
    QCOMPARE(read_cache(), served);

    write_control({});
    write_ids({"2", "3"});
    // Points the service_down row back at the live service; the next reload compares 2 and 3 with
    // the still-served 1 and 2.
    controller->set_white_list_url(service_url);
    requester.tmr_request_timeout();
    QCOMPARE(added.count(), 1);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.first().first().value<MeterMap>(), (MeterMap{{"1", 50001}}));
}

void tst_WhiteList::timer_reloads_periodically()
{
    write_ids({"1"});
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    // A 10 ms period makes the first tick come almost at once.
    requester.set_period_request_white_list_meters_ms(10);
    QSignalSpy added(&requester, &PeriodicWhiteListRequester::new_meters_in_white_list);
    QSignalSpy removed(&requester, &PeriodicWhiteListRequester::need_to_remove_from_white_list);

    requester.start_periodic_requests();
    // No meters were seeded, so the first tick reports meter 1 as new.
    QVERIFY(added.wait(20000));
    QCOMPARE(added.first().first().value<MeterMap>(), (MeterMap{{"1", 50001}}));

    // The timer runs again after each reload, so a later change is seen too.
    write_ids({"2"});
    // Only the file changes; the next tick after the reload sees 2 in place of 1.
    QVERIFY(removed.wait(20000));
    QCOMPARE(removed.first().first().value<MeterMap>(), (MeterMap{{"1", 50001}}));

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
    // The 300 ms delay keeps the reload running long enough for the 50 ms single shot to fire
    // inside it.
    write_control("delay-ms=300");
    auto controller = make_controller();
    PeriodicWhiteListRequester requester;
    requester.set_white_list_meter_controller(controller);
    requester.start_periodic_requests();
    QVERIFY(requester.is_timer_active());
    if (stop_while_loading)
        QTimer::singleShot(50, &requester, &PeriodicWhiteListRequester::stop_periodic_requests);

    // Returns after the reload; the timer is started again only if no stop arrived while it ran.
    requester.tmr_request_timeout();

    QVERIFY(trace->hasLine(QStringLiteral("Total new meters in white list: 1")));
    QCOMPARE(requester.is_timer_active(), !stop_while_loading);
}

void tst_WhiteList::period_is_set_in_seconds()
{
    PeriodicWhiteListRequester requester;
    // The default period is 600000 ms.
    QCOMPARE(requester.get_period_ms(), 600000);
    // The argument is in seconds and stored as milliseconds, 600 giving 600000.
    requester.set_period_request_white_list_meters(600);
    QCOMPARE(requester.get_period_ms(), 600000);
    // Zero is accepted and stored as 0 ms.
    requester.set_period_request_white_list_meters(0);
    QCOMPARE(requester.get_period_ms(), 0);
    // Setting the period never starts the reloads.
    QVERIFY(!requester.is_timer_active());
}

// A QCoreApplication is enough; its event loop drives the network replies, timers and
// QSignalSpy::wait.
QTEST_GUILESS_MAIN(tst_WhiteList)
#include "tst_whitelist.moc"
