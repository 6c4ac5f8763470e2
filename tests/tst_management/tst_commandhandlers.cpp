/*
 * Tests the command handlers and their factory with no broker involved. Before each test function,
 * init makes a fresh temporary directory current, and cleanup leaves it afterwards, so the
 * relative cache file written by writeCacheFile exists only for that one test. Data rows feed
 * version, zizuMeters and factoryRefusesUnknownNames. The last test builds a factory from two
 * handler types and checks which names it answers to.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "command_handlers.h"

// The command handlers on their own: no broker, a temporary working directory holding
// (or not) the white-list cache file.
class tst_CommandHandlers : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void version_data();
    void version();
    void zizuMeters_data();
    void zizuMeters();
    void factoryRefusesUnknownNames_data();
    void factoryRefusesUnknownNames();
    void factoryMakesKnownHandlerTypes();

private:
    static void writeCacheFile(const QByteArray &content);

    // Recreated in init for every test function; resetting it in cleanup deletes the directory
    // together with any cache file written into it.
    std::unique_ptr<QTemporaryDir> workDir;
    QString previousDir;
};

static const char expectedVersion[] = "1.2.6 Build date: 12.10.2023 15:36";

void tst_CommandHandlers::init()
{
    previousDir = QDir::currentPath();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(QDir::setCurrent(workDir->path()));
}

void tst_CommandHandlers::cleanup()
{
    // The old directory is restored before reset removes the temporary one, so the process never
    // sits in a deleted working directory.
    QDir::setCurrent(previousDir);
    workDir.reset();
}

void tst_CommandHandlers::writeCacheFile(const QByteArray &content)
{
    // A relative name, resolved against the temporary directory that init made current.
    QFile file(QStringLiteral("loaded_meters.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

void tst_CommandHandlers::version_data()
{
    QTest::addColumn<QJsonObject>("params");
    QTest::newRow("no parameters") << QJsonObject();
    QTest::newRow("whole request as parameters")
        << QJsonObject{{"msg_type", "version"}, {"sender", "me"}, {"cmd_id", "7"}};
    QTest::newRow("parameters that look like a query")
        << QJsonObject{{"version", "0.0.1"}, {"verbose", true}};
}

void tst_CommandHandlers::version()
{
    QFETCH(QJsonObject, params);
    VerCommandHandler handler;
    const QJsonDocument result = handler.exec(params);
    QVERIFY(result.isObject());
    QCOMPARE(result.object(), (QJsonObject{{"version", expectedVersion}}));
}

void tst_CommandHandlers::zizuMeters_data()
{
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<QByteArray>("cacheFile");
    QTest::addColumn<QByteArray>("expectedMeters");

    // A missing file and an empty file must both yield an empty array, not an error or a missing
    // key.
    QTest::newRow("no cache file") << false << QByteArray() << QByteArray("[]");
    QTest::newRow("empty cache file") << true << QByteArray() << QByteArray("[]");
    QTest::newRow("one meter")
        << true << QByteArray("[loaded_zizu_meter_connections]\n1234567=54567\n")
        << QByteArray(R"([{"modem_id":"1234567","port":54567}])");
    // The order is by text, not by number. Comparing character by character puts "10" before "123"
    // before "9".
    QTest::newRow("ordered by meter-number text")
        << true << QByteArray("[loaded_zizu_meter_connections]\n9=50009\n123=50123\n10=50010\n")
        << QByteArray(R"([{"modem_id":"10","port":50010},{"modem_id":"123","port":50123},)"
                      R"({"modem_id":"9","port":50009}])");
    // The port is kept in 16 bits: 70000 - 65536 = 4464.
    QTest::newRow("port cut to 16 bits")
        << true << QByteArray("[loaded_zizu_meter_connections]\n42=70000\n")
        << QByteArray(R"([{"modem_id":"42","port":4464}])");
    // A port value that does not parse as a number comes out as 0 instead of dropping the meter.
    QTest::newRow("port that is not a number")
        << true << QByteArray("[loaded_zizu_meter_connections]\n42=abc\n")
        << QByteArray(R"([{"modem_id":"42","port":0}])");
    QTest::newRow("other groups ignored")
        << true
        << QByteArray("[General]\n5=50005\n[manual_ports_meters]\n6=50006\n"
                      "[loaded_zizu_meter_connections]\n7=50007\n")
        << QByteArray(R"([{"modem_id":"7","port":50007}])");
}

void tst_CommandHandlers::zizuMeters()
{
    QFETCH(bool, withFile);
    QFETCH(QByteArray, cacheFile);
    QFETCH(QByteArray, expectedMeters);
    if (withFile)
        writeCacheFile(cacheFile);

    ZIZU_MetersCommandHandler handler;
    // Any parameter object goes in; the expected answers in the rows above do not depend on it.
    const QJsonDocument result = handler.exec(QJsonObject{{"data", "ignored"}});
    QVERIFY(result.isObject());
    const QJsonObject object = result.object();
    // The answer must hold exactly one key, so extra fields would fail here.
    QCOMPARE(object.keys(), QStringList{"loaded_meters"});
    const QJsonArray meters = object.value("loaded_meters").toArray();
    QCOMPARE(QJsonDocument(meters).toJson(QJsonDocument::Compact), expectedMeters);
    // "modem_id" travels as text and "port" as a number, whatever the file holds.
    for (const QJsonValue &meter : meters) {
        QVERIFY(meter.toObject().value("modem_id").isString());
        QVERIFY(meter.toObject().value("port").isDouble());
    }
}

void tst_CommandHandlers::factoryRefusesUnknownNames_data()
{
    QTest::addColumn<QString>("name");
    // Matching is case-sensitive. Only the lower-case "version" and "zizu_meters" used in
    // factoryMakesKnownHandlerTypes are accepted.
    QTest::newRow("known name in other letter case") << "Version";
    QTest::newRow("known name in upper case") << "ZIZU_METERS";
    QTest::newRow("unknown command") << "reboot";
    QTest::newRow("empty name") << "";
    QTest::newRow("non-Latin name") << QStringLiteral("версия");
}

void tst_CommandHandlers::factoryRefusesUnknownNames()
{
    QFETCH(QString, name);
    QString errorText;
    // If create does not throw, errorText stays empty and the comparison below fails.
    try {
        CommandHandlersFactory().create(name);
    } catch (const std::runtime_error &error) {
        errorText = QString::fromUtf8(error.what());
    }
    // The exact wording the factory puts in its exception text, preceded by the requested name.
    QCOMPARE(errorText, name + " does not registered");
}

void tst_CommandHandlers::factoryMakesKnownHandlerTypes()
{
    // A factory assembled from just these two handler types answers to their names "version" and
    // "zizu_meters".
    const CommandHandlersFactoryImpl<VerCommandHandler, ZIZU_MetersCommandHandler> factory;
    const std::shared_ptr<ICommandHandler> version = factory.create("version");
    QVERIFY(version);
    QCOMPARE(version->exec({}).object().value("version").toString(), QString(expectedVersion));

    const std::shared_ptr<ICommandHandler> meters = factory.create("zizu_meters");
    QVERIFY(meters);
    QVERIFY(meters->exec({}).object().value("loaded_meters").isArray());

    // A near-miss of a registered name is refused like any unknown one.
    QVERIFY_EXCEPTION_THROWN(factory.create("versions"), std::runtime_error);
}

QTEST_GUILESS_MAIN(tst_CommandHandlers)
#include "tst_commandhandlers.moc"
