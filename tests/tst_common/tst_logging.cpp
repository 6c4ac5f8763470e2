// The folders' log categories: on at every level unless an operator's rule says
// otherwise, and their lines printed as they were before there were categories.

#include "core_logging.h"
#include "management_logging.h"
#include "network_logging.h"
#include "qamqpglobal.h"
#include "tcp_logging.h"
#include "whitelist_logging.h"
#include "zizu_logging.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTest>

namespace {

using CategoryFunction = const QLoggingCategory &(*)();

QStringList printed;

void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    printed << qFormatLogMessage(type, context, message);
}

} // namespace

Q_DECLARE_METATYPE(CategoryFunction)

class tst_Logging : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void categoryEnabledAtEveryLevel_data();
    void categoryEnabledAtEveryLevel();
    void lineAsPrinted_data();
    void lineAsPrinted();
    void traceOnlyWhenSwitchedOn();
    void operatorRuleSilencesOneFolder();
};

void tst_Logging::initTestCase()
{
    qInstallMessageHandler(record);
    ZizuLogging::installPlainLines();
}

void tst_Logging::categoryEnabledAtEveryLevel_data()
{
    QTest::addColumn<CategoryFunction>("category");
    QTest::addColumn<QString>("name");
    QTest::newRow("core") << CategoryFunction(lcCore) << "zizu.core";
    QTest::newRow("tcp") << CategoryFunction(lcTcp) << "zizu.tcp";
    QTest::newRow("network") << CategoryFunction(lcNetwork) << "zizu.network";
    QTest::newRow("whitelist") << CategoryFunction(lcWhitelist) << "zizu.whitelist";
    QTest::newRow("management") << CategoryFunction(lcManagement) << "zizu.management";
    QTest::newRow("common") << CategoryFunction(lcCommon) << "zizu.common";
    QTest::newRow("amqp channel") << CategoryFunction(qamqpChannel) << "qamqp.channel";
    QTest::newRow("amqp trace") << CategoryFunction(qamqpTrace) << "qamqp.trace";
    QTest::newRow("amqp connection") << CategoryFunction(qamqpConnection) << "qamqp.connection";
}

void tst_Logging::categoryEnabledAtEveryLevel()
{
    QFETCH(CategoryFunction, category);
    QFETCH(QString, name);
    QCOMPARE(QLatin1String(category().categoryName()), name);
    QVERIFY(category().isDebugEnabled());
    QVERIFY(category().isInfoEnabled());
    QVERIFY(category().isWarningEnabled());
    QVERIFY(category().isCriticalEnabled());
}

void tst_Logging::lineAsPrinted_data()
{
    QTest::addColumn<CategoryFunction>("category");
    QTest::addColumn<QString>("expected");
    QTest::newRow("folder line") << CategoryFunction(lcTcp) << "line";
    QTest::newRow("common line") << CategoryFunction(lcCommon) << "line";
    QTest::newRow("amqp channel line") << CategoryFunction(qamqpChannel) << "line";
    QTest::newRow("amqp connection line keeps its category")
        << CategoryFunction(qamqpConnection) << "qamqp.connection: line";
}

void tst_Logging::lineAsPrinted()
{
    QFETCH(CategoryFunction, category);
    QFETCH(QString, expected);
    printed.clear();
    qCDebug(category) << "line";
    qCInfo(category, "line");
    qCWarning(category).noquote() << QStringLiteral("line");
    qCCritical(category) << "line";
    QCOMPARE(printed, (QStringList{expected, expected, expected, expected}));
}

void tst_Logging::traceOnlyWhenSwitchedOn()
{
    printed.clear();
    qunsetenv("QAMQP_DEBUG");
    qAmqpDebug("trace %d", 1);
    qAmqpDebug() << "trace";
    QVERIFY(printed.isEmpty());
    qputenv("QAMQP_DEBUG", "1");
    qAmqpDebug("trace %d", 1);
    qAmqpDebug() << "trace";
    qunsetenv("QAMQP_DEBUG");
    QCOMPARE(printed, (QStringList{"trace 1", "trace"}));
}

void tst_Logging::operatorRuleSilencesOneFolder()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zizu.tcp.debug=false"));
    printed.clear();
    qCDebug(lcTcp) << "quiet";
    qCWarning(lcTcp) << "still";
    qCDebug(lcNetwork) << "other folder";
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(printed, (QStringList{"still", "other folder"}));
}

int main(int argc, char *argv[])
{
    // The test runner switches debug lines on for every test; this one checks the
    // defaults.
    qunsetenv("QT_LOGGING_RULES");
    qunsetenv("QT_MESSAGE_PATTERN");
    QCoreApplication app(argc, argv);
    tst_Logging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
