// zizu_device_service: a stand-in for the local device-management HTTP service.
// GET /telecom/api/device answers {"x_ids": [...]} from a plain file, one id per line,
// read again on every request.

#include "device_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zizu_device_service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stand-in for the device-management service: serves GET /telecom/api/device with "
        "{\"x_ids\": [...]} read from a file, one identifier per line."));
    parser.addHelpOption();
    const QCommandLineOption address_option(QStringLiteral("address"),
                                            QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
                                            QStringLiteral("127.0.0.1"));
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on; 0 picks a free one (default 8002)."),
                                         QStringLiteral("port"), QStringLiteral("8002"));
    const QCommandLineOption ids_option(QStringLiteral("ids-file"),
                                        QStringLiteral("File with one meter identifier per line (default x_ids.txt)."),
                                        QStringLiteral("file"), QStringLiteral("x_ids.txt"));
    const QCommandLineOption status_option(QStringLiteral("status"),
                                           QStringLiteral("HTTP status of every answer (default 200)."), QStringLiteral("code"),
                                           QStringLiteral("200"));
    const QCommandLineOption delay_option(QStringLiteral("delay-ms"),
                                          QStringLiteral("Wait this long before answering (default 0)."), QStringLiteral("ms"),
                                          QStringLiteral("0"));
    const QCommandLineOption body_option(QStringLiteral("body"),
                                         QStringLiteral("Answer with this body instead of the list, e.g. text that is not JSON."),
                                         QStringLiteral("text"));
    const QCommandLineOption control_option(QStringLiteral("control-file"),
                                            QStringLiteral("File of key=value lines (status, delay-ms, body, pad-bytes, no-length) "
                                                           "read on every request; its keys override the options above. pad-bytes=N "
                                                           "adds a \"padding\" string of N bytes to the list; no-length=1 leaves out "
                                                           "Content-Length."),
                                            QStringLiteral("file"));
    parser.addOptions({address_option, port_option, ids_option, status_option, delay_option,
                       body_option, control_option});
    parser.process(app);

    QTextStream err(stderr);
    const QHostAddress address(parser.value(address_option));
    bool port_ok = false;
    const uint port = parser.value(port_option).toUInt(&port_ok);
    bool status_ok = false;
    bool delay_ok = false;
    DeviceServiceBehaviour behaviour;
    behaviour.status = parser.value(status_option).toInt(&status_ok);
    behaviour.delay_ms = parser.value(delay_option).toInt(&delay_ok);
    if (parser.isSet(body_option)) {
        behaviour.raw_body_set = true;
        behaviour.raw_body = parser.value(body_option).toUtf8();
    }
    if (address.isNull() || !port_ok || port > 65535 || !status_ok || behaviour.status < 100
        || behaviour.status > 999 || !delay_ok || behaviour.delay_ms < 0) {
        err << "zizu_device_service: invalid option value\n";
        return 2;
    }

    DeviceService service(parser.value(ids_option), parser.value(control_option), behaviour);
    if (!service.listen(address, quint16(port))) {
        err << "zizu_device_service: cannot listen on " << address.toString() << ':' << port
            << ": " << service.server()->errorString() << '\n';
        return 1;
    }
    QTextStream out(stdout);
    out << "zizu_device_service listening on " << service.server()->serverAddress().toString()
        << ':' << service.server()->serverPort() << Qt::endl;
    return app.exec();
}
