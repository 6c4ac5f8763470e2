#include "command_handlers.h"
#include "meterclient.h"
#include "open_file_limit.h"
#include "tracerecorder.h"
#include "zizu_ulvo_sender.h"
#include "zizusystem.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using MeterMap = QMap<QString, uint16_t>;

namespace {

// Drops debug lines while it lives (tens of thousands for the whole port range); the
// other levels still reach the recorder and the test log.
class QuietDebug
{
public:
    QuietDebug() { previous = qInstallMessageHandler(&QuietDebug::handle); }
    ~QuietDebug() { qInstallMessageHandler(previous); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type != QtDebugMsg)
            previous(type, context, message);
    }
    static QtMessageHandler previous;
};

QtMessageHandler QuietDebug::previous = nullptr;

} // namespace

// The orchestrator's bookkeeping of meters and ports, in process: the white list comes
// from the device stand-in, the network side stays unconfigured (no session), so what
// is checked is which ports listen, where bytes are routed and what the cache file and
// the "zizu_meters" answer claim.
class tst_Orchestrator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void portsStayStableAndUnique();
    void portTakenByAnotherSocketIsRetried();
    void firstLoadFailureFallsBackToCache();
    void manualMetersAreNumbers();
    void backToTwoMetersFromTenThousand();

private:
    void write_settings(bool autolink);
    void write_cache(const MeterMap &meters);
    MeterMap read_cache() const;
    // What the management command "zizu_meters" answers.
    MeterMap zizu_meters() const;
    void write_ids(const QStringList &ids);
    void write_control(const QByteArray &control);
    std::unique_ptr<ZIZU_ULVO_Sender> make_sender();
    void reload(ZIZU_ULVO_Sender &sender, const QStringList &ids);

    QTemporaryDir service_dir;
    QProcess device_service;
    QUrl service_url;
    QString original_dir;
    std::unique_ptr<QTemporaryDir> work_dir;
    std::unique_ptr<TraceRecorder> trace;
};

void tst_Orchestrator::initTestCase()
{
    raise_open_file_limit();
    qRegisterMetaType<uint16_t>("uint16_t");
    QVERIFY(service_dir.isValid());
    original_dir = QDir::currentPath();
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
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(banner));
    QVERIFY2(match.hasMatch(), banner.constData());
    service_url = QUrl(QStringLiteral("http://127.0.0.1:%1/telecom/api/device?limit=0&list=1")
                           .arg(match.captured(1)));
    trace = std::make_unique<TraceRecorder>();
}

void tst_Orchestrator::init()
{
    work_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(work_dir->isValid());
    QVERIFY(QDir::setCurrent(work_dir->path()));
    write_ids({});
    write_control({});
    trace->clear();
}

void tst_Orchestrator::cleanup()
{
    QDir::setCurrent(original_dir);
    work_dir.reset();
}

void tst_Orchestrator::cleanupTestCase()
{
    trace.reset();
    device_service.kill();
    device_service.waitForFinished(10000);
}

void tst_Orchestrator::write_settings(bool autolink)
{
    QFile file(QStringLiteral("zizu_ulvo_sender.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[zizu_ulvo_settings]\nconnection_path=\napi_key=\nautolink=%1\n"
                              "autolink_period=600\nlog_errors=false\n")
                   .arg(autolink ? "true" : "false")
                   .toUtf8());
}

void tst_Orchestrator::write_cache(const MeterMap &meters)
{
    QFile file(QStringLiteral("loaded_meters.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray content("[loaded_zizu_meter_connections]\n");
    for (auto it = meters.cbegin(); it != meters.cend(); ++it)
        content += it.key().toUtf8() + '=' + QByteArray::number(it.value()) + '\n';
    file.write(content);
}

MeterMap tst_Orchestrator::read_cache() const
{
    return ZizuSystem::readCacheFile(QStringLiteral("loaded_meters.ini"));
}

MeterMap tst_Orchestrator::zizu_meters() const
{
    MeterMap meters;
    const QJsonArray list = ZIZU_MetersCommandHandler().exec(QJsonObject()).object().value(QStringLiteral("loaded_meters")).toArray();
    for (const QJsonValue &entry : list) {
        meters.insert(entry.toObject().value(QStringLiteral("modem_id")).toString(),
                      uint16_t(entry.toObject().value(QStringLiteral("port")).toInt()));
    }
    return meters;
}

void tst_Orchestrator::write_ids(const QStringList &ids)
{
    QFile file(service_dir.filePath(QStringLiteral("ids.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(ids.join(QLatin1Char('\n')).toUtf8());
}

void tst_Orchestrator::write_control(const QByteArray &control)
{
    QFile file(service_dir.filePath(QStringLiteral("control.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(control);
}

std::unique_ptr<ZIZU_ULVO_Sender> tst_Orchestrator::make_sender()
{
    auto sender = std::make_unique<ZIZU_ULVO_Sender>();
    sender->get_white_list_controller().set_white_list_url(service_url);
    sender->get_tcp_connector().set_listen_retry_interval(50);
    return sender;
}

// One periodic reload, as the requester's timer runs it.
void tst_Orchestrator::reload(ZIZU_ULVO_Sender &sender, const QStringList &ids)
{
    write_ids(ids);
    sender.get_periodic_requester().tmr_request_timeout();
}

// A=11234 and B=21234 share their last four digits: B moves one port up. When A leaves
// B keeps that port, and C, whose rule port it is, is kept off it.
void tst_Orchestrator::portsStayStableAndUnique()
{
    write_settings(true);
    auto sender = make_sender();

    reload(*sender, {"11234", "21234"});
    QCOMPARE(sender->get_meter_ports(), (MeterMap{{"11234", 51234}, {"21234", 51235}}));
    MeterClient b;
    QVERIFY(b.connectTo(51235));

    reload(*sender, {"21234"});
    QCOMPARE(sender->get_meter_ports(), (MeterMap{{"21234", 51235}}));
    QTRY_VERIFY_WITH_TIMEOUT(!isListening(51234), 5000);
    QVERIFY(b.isConnected());

    reload(*sender, {"21234", "31235"});
    const MeterMap served{{"21234", 51235}, {"31235", 51236}};
    QCOMPARE(sender->get_meter_ports(), served);
    QVERIFY(!trace->contains(QStringLiteral("already exists")));
    QCOMPARE(read_cache(), served);
    QCOMPARE(zizu_meters(), served);
    QVERIFY(b.isConnected());

    // Each meter's bytes go to its own modem, and its uplinks to its own client.
    MeterClient c;
    QVERIFY(c.connectTo(51236));
    trace->clear();
    c.send(QByteArray::fromHex("c1"));
    const QString to_c = QStringLiteral("RabbitConnector. Not single QUlvo. Can't find QUlvo for meter 31235");
    QTRY_VERIFY_WITH_TIMEOUT(trace->hasLine(to_c), 5000);
    QVERIFY(!trace->contains(QStringLiteral("QUlvo for meter 21234")));
    sender->send_data_to_tcp_client(31235, QByteArray::fromHex("d3c2"));
    QVERIFY(c.waitForBytes(1));
    QCOMPARE(c.take(), QByteArray::fromHex("c2"));
    sender->send_data_to_tcp_client(21234, QByteArray::fromHex("d3b2"));
    QVERIFY(b.waitForBytes(1));
    QCOMPARE(b.take(), QByteArray::fromHex("b2"));
    QVERIFY(c.received().isEmpty());
}

// A port held by another socket when its meter arrives: the meter waits, the cache file
// and "zizu_meters" leave it out, and it is served once the port is free, at the latest on
// the next reload (the retry timer is set far out here; its own runs are tested with the
// TCP registry).
void tst_Orchestrator::portTakenByAnotherSocketIsRetried()
{
    write_settings(true);
    auto sender = make_sender();
    sender->get_tcp_connector().set_listen_retry_interval(3600 * 1000);
    reload(*sender, {"1000"});
    QCOMPARE(read_cache(), (MeterMap{{"1000", 51000}}));

    auto occupant = std::make_unique<QTcpServer>();
    QVERIFY(occupant->listen(QHostAddress::Any, 51001));
    QSignalSpy listening(&sender->get_tcp_connector(), &TCP_Connector::server_listening);
    reload(*sender, {"1000", "1001"});
    QCOMPARE(sender->get_meter_ports(), (MeterMap{{"1000", 51000}, {"1001", 51001}}));
    QCOMPARE(sender->get_listening_meters(), (MeterMap{{"1000", 51000}}));
    QCOMPARE(read_cache(), (MeterMap{{"1000", 51000}}));
    QCOMPARE(zizu_meters(), (MeterMap{{"1000", 51000}}));
    QVERIFY(trace->hasLineStarting(QStringLiteral("Meter port 51001 can't listen: ")));

    // Reloads change nothing meanwhile and print no more failures.
    reload(*sender, {"1000", "1001"});
    QVERIFY(trace->hasLine(QStringLiteral("Same meters. Size: 2")));
    QCOMPARE(trace->lines().filter(QStringLiteral("can't listen")).size(), 1);

    occupant.reset();
    QVERIFY(listening.isEmpty());
    reload(*sender, {"1000", "1001"});
    QCOMPARE(listening.count(), 1);
    QVERIFY(trace->hasLineStarting(QStringLiteral("Meter port 51001 listens now, after ")));
    const MeterMap served{{"1000", 51000}, {"1001", 51001}};
    QTRY_COMPARE_WITH_TIMEOUT(read_cache(), served, 5000);
    QCOMPARE(zizu_meters(), served);
    MeterClient client;
    QVERIFY(client.connectTo(51001));
    sender->send_data_to_tcp_client(1001, QByteArray::fromHex("d301"));
    QVERIFY(client.waitForBytes(1));
}

// Without a list at start the last one saved is served; the next good reload replaces it,
// and keeps the ports of the meters that stay.
void tst_Orchestrator::firstLoadFailureFallsBackToCache()
{
    write_settings(true);
    const MeterMap last_good{{"1001", 52001}, {"1002", 52002}};
    write_cache(last_good);
    write_control("status=500");
    auto sender = make_sender();
    // No network settings: start stops after the meters are chosen.
    QVERIFY(!sender->start());
    QCOMPARE(sender->get_meter_ports(), last_good);
    QVERIFY(trace->hasLine(QStringLiteral(
        "White list not loaded at start. Serving the 2 meters of \"loaded_meters.ini\" until a reload succeeds")));
    QVERIFY(trace->hasLine(QStringLiteral("Total meters in white list from server: 2")));

    sender->create_tcp_servers();
    QVERIFY(isListening(52001) && isListening(52002));
    sender->get_periodic_requester().init_connections(sender->get_meter_ports());
    write_control({});
    reload(*sender, {"1002", "1003"});
    const MeterMap now{{"1002", 52002}, {"1003", 51003}};
    QCOMPARE(sender->get_meter_ports(), now);
    QCOMPARE(read_cache(), now);
    QTRY_VERIFY_WITH_TIMEOUT(!isListening(52001), 5000);
}

// Manual mode takes its meters from the cache file: numbers are compared as numbers, and
// entries that name no modem are skipped with one line instead of being sent as modem 0.
void tst_Orchestrator::manualMetersAreNumbers()
{
    write_settings(false);
    // The settings reader drops lines that are no meter number or no port; what it lets
    // through is a meter number in decimal digits or skipped here.
    write_cache({{"0042", 52042}, {"abc", 52043}, {"4294967296", 52045}, {"7", 0}, {"+43", 52046}});
    auto sender = make_sender();
    QVERIFY(!sender->start());
    QCOMPARE(sender->get_meter_ports(), (MeterMap{{"42", 52042}}));
    for (const char *bad : {"abc", "4294967296", "7", "+43"})
        QVERIFY2(trace->contains(QStringLiteral("\"%1").arg(QLatin1String(bad))), bad);

    sender->create_tcp_servers();
    QVERIFY(trace->hasLine(QStringLiteral("Create tcp servers for server's white list. count= 1")));
    const QList<uint16_t> unreserved = TCP_Connector::ports_open_to_ephemeral_use(
        {52042}, [] {
            QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(); }(),
        [] {
            QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_reserved_ports"));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }());
    QCOMPARE(trace->lines().filter(QStringLiteral("Reserve them with: sysctl -w net.ipv4.ip_local_reserved_ports=")).size(),
             unreserved.isEmpty() ? 0 : 1);
    // The cache file is the operator's list in manual mode: left as written.
    QCOMPARE(read_cache().size(), 5);

    MeterClient client;
    QVERIFY(client.connectTo(52042));
    sender->send_data_to_tcp_client(42, QByteArray::fromHex("d34242"));
    QVERIFY(client.waitForBytes(2));
    trace->clear();
    client.send(QByteArray::fromHex("43"));
    QTRY_VERIFY_WITH_TIMEOUT(trace->hasLine(QStringLiteral(
                                 "RabbitConnector. Not single QUlvo. Can't find QUlvo for meter 42")),
                             5000);
}

// The whole port range served, then a list of two: the removal costs time in proportion
// to the meters removed.
void tst_Orchestrator::backToTwoMetersFromTenThousand()
{
    write_settings(true);
    auto sender = make_sender();
    QStringList ids;
    for (int i = 0; i < WhiteListMeterController::max_meters; ++i)
        ids << QString::number(1000000 + i);

    QuietDebug quiet;
    QElapsedTimer timer;
    timer.start();
    reload(*sender, ids);
    const qint64 add_ms = timer.elapsed();
    QCOMPARE(sender->get_meter_ports().size(), WhiteListMeterController::max_meters);
    const int listening = sender->get_listening_meters().size();
    QVERIFY(listening > WhiteListMeterController::max_meters - 100);
    QCOMPARE(read_cache().size(), listening);

    timer.restart();
    reload(*sender, {"1000000", "1000001"});
    const qint64 remove_ms = timer.elapsed();
    qInfo() << "10000 meters added in" << add_ms << "ms (" << listening << "listening); back to 2 in"
            << remove_ms << "ms";
    QCOMPARE(sender->get_meter_ports(), (MeterMap{{"1000000", 50000}, {"1000001", 50001}}));
    QCOMPARE(read_cache().size(), sender->get_listening_meters().size());
    QVERIFY(!isListening(59999));
    QVERIFY(remove_ms < 120000);
}

QTEST_GUILESS_MAIN(tst_Orchestrator)
#include "tst_orchestrator.moc"
