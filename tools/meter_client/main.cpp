// A stand-in for metering software: connects to a meter's TCP port, sends bytes and
// prints what comes back within a time limit.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zizu_meter_client"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Connects to a meter port, sends hex bytes and prints the bytes received."));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Daemon address."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Meter port."),
                                        QStringLiteral("port"));
    const QCommandLineOption sendOption(QStringLiteral("send"), QStringLiteral("Bytes to send, as hex."),
                                        QStringLiteral("hex"), QStringLiteral("0102030405"));
    const QCommandLineOption waitOption(QStringLiteral("wait"),
                                        QStringLiteral("Milliseconds to wait for an answer."),
                                        QStringLiteral("ms"), QStringLiteral("10000"));
    parser.addOptions({hostOption, portOption, sendOption, waitOption});
    parser.process(app);

    QTextStream out(stdout);
    const QByteArray payload = QByteArray::fromHex(parser.value(sendOption).toLatin1());
    const quint16 port = parser.value(portOption).toUShort();
    if (port == 0) {
        out << "a meter port is needed (--port)" << Qt::endl;
        return 2;
    }

    QTcpSocket socket;
    int status = 1;
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        out << "connected to " << parser.value(hostOption) << ':' << port << ", sending "
            << payload.toHex(' ') << Qt::endl;
        socket.write(payload);
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        out << "received " << socket.readAll().toHex(' ') << Qt::endl;
        status = 0;
        app.quit();
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&] {
        out << "socket error: " << socket.errorString() << Qt::endl;
        app.exit(1);
    });
    QTimer::singleShot(parser.value(waitOption).toInt(), &app, [&] {
        out << "no answer within " << parser.value(waitOption) << " ms" << Qt::endl;
        app.exit(1);
    });
    socket.connectToHost(parser.value(hostOption), port);
    const int loopStatus = app.exec();
    return status == 0 ? 0 : (loopStatus ? loopStatus : 1);
}
