#include "settings_controller.h"

#include "tracerecorder.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using MeterPorts = QMap<QString, uint16_t>;
Q_DECLARE_METATYPE(MeterPorts)

namespace {

const char settings_file[] = "zizu_ulvo_sender.ini";
const char cache_file[] = "loaded_meters.ini";

bool write_file(const char *name, const QByteArray &content)
{
    QFile file(QString::fromLatin1(name));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class tst_Settings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void freshDirectoryCreatesDefaults();
    void existingFileIsNotRewritten();
    void conversions_data();
    void conversions();
    void meterPorts_data();
    void meterPorts();
    void newKeysAreOptional();
    void unusableValuesAreNamed();
    void failoverConnectionPaths_data();
    void failoverConnectionPaths();

private:
    std::unique_ptr<QTemporaryDir> workDir;
    QString originalDir;
};

void tst_Settings::initTestCase()
{
    originalDir = QDir::currentPath();
}

void tst_Settings::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(QDir::setCurrent(workDir->path()));
}

void tst_Settings::cleanup()
{
    QDir::setCurrent(originalDir);
    workDir.reset();
}

void tst_Settings::freshDirectoryCreatesDefaults()
{
    const SettingsController settings;

    QVERIFY(QFile::exists(QString::fromLatin1(settings_file)));
    QSettings written(QString::fromLatin1(settings_file), QSettings::IniFormat);
    QCOMPARE(written.childGroups(), QStringList{QStringLiteral("zizu_ulvo_settings")});
    written.beginGroup(QStringLiteral("zizu_ulvo_settings"));
    QStringList keys = written.childKeys();
    keys.sort();
    QCOMPARE(keys, (QStringList{"api_key", "autolink", "autolink_period", "connection_path", "log_errors"}));
    QCOMPARE(written.value(QStringLiteral("autolink")).toString(), QStringLiteral("true"));

    QCOMPARE(settings.get_connection_path(), QString());
    QCOMPARE(settings.get_api_key(), QString());
    QCOMPARE(settings.is_autolink(), true);
    QCOMPARE(settings.get_autolink_period(), 600);
    QCOMPARE(settings.is_log_errors_to_file(), false);
    QVERIFY(settings.get_manual_meter_connections_autolink().isEmpty());
    QVERIFY(settings.get_meter_connections().isEmpty());
}

void tst_Settings::existingFileIsNotRewritten()
{
    const QByteArray content("[zizu_ulvo_settings]\nautolink=false\n");
    QVERIFY(write_file(settings_file, content));
    const SettingsController settings;
    QFile file(QString::fromLatin1(settings_file));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

void tst_Settings::conversions_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("connectionPath");
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<bool>("autolink");
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("logErrors");

    QTest::newRow("all keys set")
        << QByteArray("[zizu_ulvo_settings]\nconnection_path=amqp://u:p@host:5672/%2Fapi\napi_key=k1\n"
                      "autolink=true\nautolink_period=30\nlog_errors=true\n")
        << "amqp://u:p@host:5672/%2Fapi"
        << "k1" << true << 30 << true;
    QTest::newRow("deleted autolink reads as manual")
        << QByteArray("[zizu_ulvo_settings]\nconnection_path=x\napi_key=y\nautolink_period=600\nlog_errors=false\n")
        << "x"
        << "y" << false << 600 << false;
    // Taken as 0 it would reload the white list without pause; the default is used.
    QTest::newRow("non-number period reads as 600")
        << QByteArray("[zizu_ulvo_settings]\nautolink=true\nautolink_period=soon\n")
        << ""
        << "" << true << 600 << false;
    QTest::newRow("period 0 reads as 600")
        << QByteArray("[zizu_ulvo_settings]\nautolink=true\nautolink_period=0\n")
        << ""
        << "" << true << 600 << false;
    QTest::newRow("largest period a timer takes")
        << QByteArray("[zizu_ulvo_settings]\nautolink=true\nautolink_period=2147483\n")
        << ""
        << "" << true << 2147483 << false;
    QTest::newRow("missing period reads as 600")
        << QByteArray("[zizu_ulvo_settings]\nautolink=false\n")
        << ""
        << "" << false << 600 << false;
    QTest::newRow("autolink texts 0 and FALSE are false")
        << QByteArray("[zizu_ulvo_settings]\nautolink=FALSE\nlog_errors=0\n")
        << ""
        << "" << false << 600 << false;
    QTest::newRow("any other autolink text is true")
        << QByteArray("[zizu_ulvo_settings]\nautolink=yes\nlog_errors=on\n")
        << ""
        << "" << true << 600 << true;
    QTest::newRow("empty file gives missing-key values")
        << QByteArray() << ""
        << "" << false << 600 << false;
    QTest::newRow("binary garbage gives missing-key values")
        << QByteArray("\x00\xff[[\n=\x01\x02\n[zizu_ulvo_settings\nautolink", 28)
        << ""
        << "" << false << 600 << false;
}

void tst_Settings::conversions()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, connectionPath);
    QFETCH(QString, apiKey);
    QFETCH(bool, autolink);
    QFETCH(int, period);
    QFETCH(bool, logErrors);

    QVERIFY(write_file(settings_file, content));
    const SettingsController settings;
    QCOMPARE(settings.get_connection_path(), connectionPath);
    QCOMPARE(settings.get_api_key(), apiKey);
    QCOMPARE(settings.is_autolink(), autolink);
    QCOMPARE(settings.get_autolink_period(), period);
    QCOMPARE(settings.is_log_errors_to_file(), logErrors);
}

void tst_Settings::meterPorts_data()
{
    QTest::addColumn<QByteArray>("manualGroup");
    QTest::addColumn<QByteArray>("cacheContent");
    QTest::addColumn<MeterPorts>("manual");
    QTest::addColumn<MeterPorts>("cached");

    QTest::newRow("no cache file, no manual ports")
        << QByteArray() << QByteArray() << MeterPorts() << MeterPorts();
    // Lines that name no port or no meter are skipped (with a warning line each).
    QTest::newRow("manual port beyond 16 bits skipped")
        << QByteArray("10001=65541\n10003=65535\n") << QByteArray() << MeterPorts{{"10003", 65535}} << MeterPorts();
    QTest::newRow("manual port that is no number skipped")
        << QByteArray("10002=abc\n10004=1\n") << QByteArray() << MeterPorts{{"10004", 1}} << MeterPorts();
    QTest::newRow("manual meter that is no number skipped")
        << QByteArray("meter=50001\n-1=50002\n4294967295=50003\n") << QByteArray()
        << MeterPorts{{"4294967295", 50003}} << MeterPorts();
    QTest::newRow("cache file meters, duplicates kept, port 0 skipped")
        << QByteArray()
        << QByteArray("[loaded_zizu_meter_connections]\n200=50002\n100=50001\n0042=50001\n300=0\n")
        << MeterPorts()
        << MeterPorts{{"0042", 50001}, {"100", 50001}, {"200", 50002}};
    QTest::newRow("cache file without the group")
        << QByteArray() << QByteArray("[other]\n1=50000\n") << MeterPorts() << MeterPorts();
}

void tst_Settings::meterPorts()
{
    QFETCH(QByteArray, manualGroup);
    QFETCH(QByteArray, cacheContent);
    QFETCH(MeterPorts, manual);
    QFETCH(MeterPorts, cached);

    QVERIFY(write_file(settings_file, "[zizu_ulvo_settings]\nautolink=false\n\n[manual_ports_meters]\n" + manualGroup));
    if (!cacheContent.isNull())
        QVERIFY(write_file(cache_file, cacheContent));
    const SettingsController settings;
    QCOMPARE(settings.get_manual_meter_connections_autolink(), manual);
    QCOMPARE(settings.get_meter_connections(), cached);
}

void tst_Settings::newKeysAreOptional()
{
    // Absent (as in every file the service creates): no certificate checks.
    {
        const SettingsController settings;
        QCOMPARE(settings.is_verify_certificates(), false);
        QCOMPARE(settings.get_ca_file(), QString());
        QVERIFY(settings.start_problems().isEmpty());
        QCOMPARE(settings.missing_network_keys(), (QStringList{"connection_path", "api_key"}));
    }
    QVERIFY(write_file(settings_file, "[zizu_ulvo_settings]\nconnection_path=amqps://u:p@broker:5671/\napi_key=k\n"
                                      "verify_certificates=true\nca_file=/etc/ssl/certs/ca-certificates.crt\n"));
    const SettingsController settings;
    QCOMPARE(settings.is_verify_certificates(), true);
    QCOMPARE(settings.get_ca_file(), QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
    QVERIFY(settings.missing_network_keys().isEmpty());
    if (QFile::exists(settings.get_ca_file()))
        QVERIFY(settings.start_problems().isEmpty());
}

void tst_Settings::unusableValuesAreNamed()
{
    QVERIFY(write_file(settings_file, "[zizu_ulvo_settings]\nconnection_path=amqp://u:p@host/\nautolink_period=ten\n"
                                      "autolnik=true\n\n[manual_ports_meters]\n7=70000\n"));
    const TraceRecorder trace;
    const SettingsController settings;
    QVERIFY(trace.hasLine(QStringLiteral("Settings: autolink_period \"ten\" in zizu_ulvo_sender.ini is not a number "
                                         "of seconds in 1..2147483; using 600")));
    QVERIFY(trace.hasLine(QStringLiteral("Settings: unknown key \"autolnik\" in [zizu_ulvo_settings] of "
                                         "zizu_ulvo_sender.ini; ignored")));
    QVERIFY(trace.hasLine(QStringLiteral("Settings: port \"70000\" of meter \"7\" in [manual_ports_meters] of "
                                         "zizu_ulvo_sender.ini is not in 1..65535; line skipped")));
    QCOMPARE(trace.count(QStringLiteral("Settings: ")), 3);
    QVERIFY(settings.start_problems().isEmpty());
}

void tst_Settings::failoverConnectionPaths_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("warning");

    QTest::newRow("absent") << QByteArray() << QStringList() << QString();
    // The list as an operator writes it; the main node and repeats are tried once.
    QTest::newRow("list")
        << QByteArray("failover_connection_paths=amqp://node2:5673, amqp://u@node3, amqp://u:p@node1:5672/,"
                      "amqp://node2:5673 amqp://[::1]:5674\n")
        << QStringList{"node2:5673", "node3:5672", "[::1]:5674"} << QString();
    QTest::newRow("quoted") << QByteArray("failover_connection_paths=\"amqp://node2,amqp://node3:5680\"\n")
                            << QStringList{"node2:5672", "node3:5680"} << QString();
    QTest::newRow("unusable entries named in one line")
        << QByteArray("failover_connection_paths=amqps://node2, http://node3, amqp://other:secret@node4, "
                      "amqp://node5:5675, node6\n")
        << QStringList{"node5:5675"}
        << QStringLiteral("Settings: failover_connection_paths in zizu_ulvo_sender.ini: \"amqps://node2\", "
                          "\"http://node3\", \"amqp://***@node4\", \"node6\" are no AMQP URL of connection_path's "
                          "broker cluster (same scheme and user, e.g. amqp://host:port); skipped");
}

void tst_Settings::failoverConnectionPaths()
{
    QFETCH(QByteArray, lines);
    QFETCH(QStringList, addresses);
    QFETCH(QString, warning);
    QVERIFY(write_file(settings_file, "[zizu_ulvo_settings]\nconnection_path=amqp://u:p@node1/\napi_key=k\n" + lines));
    const TraceRecorder trace;
    const SettingsController settings;
    QCOMPARE(settings.get_failover_addresses(), addresses);
    QCOMPARE(trace.count(QStringLiteral("Settings: ")), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QVERIFY2(trace.hasLine(warning), qPrintable(trace.lines().join(QLatin1Char('\n'))));
    QVERIFY(settings.start_problems().isEmpty());
}

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
