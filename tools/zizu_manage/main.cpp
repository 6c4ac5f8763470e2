// zizu_manage: sends one management request ("version", "zizu_meters", "status") to a
// running zizu_ulvo_sender over AMQP and prints the answer: indented JSON, or a table for
// "status".

#include "management_request.h"

#include "rabbit_api_man.h"
#include "zizu_logging.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QUrl>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zizu_manage"));
    // The tool says itself why it failed; the connection's own lines would come first.
    QLoggingCategory::setFilterRules(QStringLiteral("qamqp.connection=false"));
    ZizuLogging::installPlainLines();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Asks the management endpoint of a running zizu_ulvo_sender and prints its answer as "
        "indented JSON; the answer to status is printed as a table unless --json is given.\n"
        "Exit status: 0 answered, 1 answered with an error, 2 bad command line, "
        "3 no answer (broker unreachable, nobody listening, or time-out)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("The command: version, zizu_meters or status."));
    const QCommandLineOption url_option(
        {QStringLiteral("u"), QStringLiteral("url")},
        QStringLiteral("Broker connection URL, amqp:// or amqps:// (default: the daemon's own, "
                       "amqp://hostware:***@localhost//)."),
        QStringLiteral("url"),
        QString::fromLatin1(ManagementDefaults::connection_url));
    const QCommandLineOption vhost_option(
        QStringLiteral("vhost"), QStringLiteral("Virtual host of the management endpoint (default: /api)."),
        QStringLiteral("vhost"), QString::fromLatin1(ManagementDefaults::virtual_host));
    const QCommandLineOption timeout_option(
        {QStringLiteral("t"), QStringLiteral("timeout")},
        QStringLiteral("Seconds to wait for the answer (default: 5)."), QStringLiteral("seconds"),
        QStringLiteral("5"));
    const QCommandLineOption json_option(
        QStringLiteral("json"), QStringLiteral("Print the answer to status as JSON, not as a table."));
    parser.addOptions({url_option, vhost_option, timeout_option, json_option});
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 1 || arguments.first().isEmpty()) {
        std::fputs("zizu_manage: give exactly one command (version, zizu_meters or status); "
                   "see --help\n",
                   stderr);
        return ExitUsage;
    }
    const QString url = parser.value(url_option);
    const QString scheme = QUrl::fromUserInput(url).scheme();
    if (scheme != QLatin1String("amqp") && scheme != QLatin1String("amqps")) {
        std::fputs("zizu_manage: --url takes an amqp:// or amqps:// URL\n", stderr);
        return ExitUsage;
    }
    bool timeout_ok = false;
    const double timeout_s = parser.value(timeout_option).toDouble(&timeout_ok);
    if (!timeout_ok || timeout_s <= 0 || timeout_s > 3600) {
        std::fputs("zizu_manage: --timeout takes a number of seconds above 0 (at most 3600)\n",
                   stderr);
        return ExitUsage;
    }

    ManagementRequestOptions options;
    options.url = url;
    options.virtual_host = parser.value(vhost_option);
    options.exchange_name = QString::fromLatin1(ManagementDefaults::exchange_name);
    options.command = arguments.first();
    options.timeout_ms = int(timeout_s * 1000);
    options.json = parser.isSet(json_option);

    ManagementRequest request(options);
    QObject::connect(
        &request, &ManagementRequest::finished, &app,
        [](int exit_code) { QCoreApplication::exit(exit_code); },
        Qt::QueuedConnection);
    request.start();
    return app.exec();
}
