#include "tcp_connector.h"
#include "tcp_server_controller.h"
#include "tracerecorder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A port nobody listens on right now, found by letting the kernel choose one.
uint16_t free_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

QStringList error_log_lines()
{
    QFile file(QStringLiteral("zizu_sender_errors.log"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::unique_ptr<QTcpSocket> connect_client(uint16_t port)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, port);
    if (!client->waitForConnected(5000))
        return nullptr;
    return client;
}

// Reads until the socket has produced `count` bytes or the wait runs out. The event loop
// must run meanwhile, since the server side writes asynchronously.
QByteArray read_bytes(QTcpSocket &socket, int count)
{
    QByteArray received = socket.readAll();
    QSignalSpy ready(&socket, &QTcpSocket::readyRead);
    while (received.size() < count && ready.wait(5000))
        received += socket.readAll();
    return received;
}

const QByteArray sentinel = QByteArray::fromHex("d3ff");

} // namespace

class tst_TcpServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void clientBytesGoUp_data();
    void clientBytesGoUp();
    void bytesGoDownToClient_data();
    void bytesGoDownToClient();
    void noClientState();
    void secondClientReplacesFirst();
    void clientDisconnectReturnsToListening();
    void listenFailureOnUsedPort();
    void stopTwiceIsHarmless();
    void clientSurvivesStoppedServer();

    void registryRefusesDuplicatePort();
    void registrySendRefusals_data();
    void registrySendRefusals();
    void registryForwardsDataWithPort();
    void registryCloseAllKeepsEntries();
    void registryLogSwitchReachesEveryServer();
    void registryClosesUnknownPortSilently();

private:
    // Starts a controller on a free port; a port taken between probe and listen is retried.
    bool start(TCP_Server_Controller &controller, uint16_t &port);

    std::unique_ptr<QTemporaryDir> workDir;
    QString originalDir;
    // Debug lines are part of the behaviour; kept for the checks and still printed.
    std::unique_ptr<TraceRecorder> trace;
};

void tst_TcpServer::initTestCase()
{
    qRegisterMetaType<TCP_Work_State>("TCP_Work_State");
    qRegisterMetaType<uint16_t>("uint16_t");
    trace = std::make_unique<TraceRecorder>();
    originalDir = QDir::currentPath();
}

void tst_TcpServer::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(QDir::setCurrent(workDir->path()));
    trace->clear();
}

void tst_TcpServer::cleanup()
{
    QDir::setCurrent(originalDir);
    workDir.reset();
}

void tst_TcpServer::cleanupTestCase()
{
    trace.reset();
}

bool tst_TcpServer::start(TCP_Server_Controller &controller, uint16_t &port)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_port();
        QSignalSpy failed(&controller, &TCP_Server_Controller::error_start_server);
        controller.start_server(port);
        if (failed.isEmpty())
            return true;
    }
    return false;
}

void tst_TcpServer::clientBytesGoUp_data()
{
    QTest::addColumn<bool>("phobos");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("emitted");

    QTest::newRow("phobos adds missing marker") << true << QByteArray::fromHex("0102") << QByteArray::fromHex("d30102");
    QTest::newRow("phobos keeps present marker") << true << QByteArray::fromHex("d301") << QByteArray::fromHex("d301");
    QTest::newRow("phobos off passes as is") << false << QByteArray::fromHex("0102") << QByteArray::fromHex("0102");
}

void tst_TcpServer::clientBytesGoUp()
{
    QFETCH(bool, phobos);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, emitted);

    TCP_Server_Controller controller;
    controller.set_phobos_work(phobos);
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    QSignalSpy connected(&controller, &TCP_Server_Controller::server_state_changed);
    auto client = connect_client(port);
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(controller.is_client_connected(), 5000);

    QSignalSpy data(&controller, &TCP_Server_Controller::dataToULVO_Ready);
    client->write(sent);
    QVERIFY(data.wait(5000));
    QCOMPARE(data.at(0).at(0).toByteArray(), emitted);
}

void tst_TcpServer::bytesGoDownToClient_data()
{
    QTest::addColumn<bool>("phobos");
    QTest::addColumn<QByteArray>("downlink");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QString>("line");

    QTest::newRow("phobos strips marker") << true << QByteArray::fromHex("d3aabb") << QByteArray::fromHex("aabb") << QString();
    QTest::newRow("phobos drops unmarked") << true << QByteArray::fromHex("aabb") << QByteArray()
                                           << QStringLiteral("is_phobos_work= true and no 0xD3. Data not sent.");
    QTest::newRow("phobos drops empty") << true << QByteArray() << QByteArray()
                                        << QStringLiteral("is_phobos_work= true and no 0xD3. Data not sent.");
    QTest::newRow("phobos off writes as is") << false << QByteArray::fromHex("d3aabb") << QByteArray::fromHex("d3aabb")
                                             << QStringLiteral("is_phobos_work= false Send to client as is");
}

void tst_TcpServer::bytesGoDownToClient()
{
    QFETCH(bool, phobos);
    QFETCH(QByteArray, downlink);
    QFETCH(QByteArray, written);
    QFETCH(QString, line);

    TCP_Server_Controller controller;
    controller.set_phobos_work(phobos);
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    auto client = connect_client(port);
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(controller.is_client_connected(), 5000);

    controller.sendDataToClient(downlink);
    // A marked sentinel behind the payload shows what (if anything) came before it.
    controller.sendDataToClient(sentinel);
    const QByteArray sentinelWritten = phobos ? sentinel.mid(1) : sentinel;
    QCOMPARE(read_bytes(*client, written.size() + sentinelWritten.size()), written + sentinelWritten);
    QVERIFY(trace->lines().join(QLatin1Char('\n')).contains(
        QStringLiteral("for port %1 data from rabbit: \"%2\"").arg(port).arg(QString::fromLatin1(downlink.toHex()))));
    if (!line.isEmpty())
        QVERIFY2(trace->hasLine(line), qPrintable(line));
}

void tst_TcpServer::noClientState()
{
    TCP_Server_Controller controller;
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    QCOMPARE(controller.get_port_number(), uint16_t(0));
    QVERIFY(controller.get_peer_address().isNull());
    QVERIFY(!controller.is_client_connected());

    controller.sendDataToClient(QByteArray::fromHex("d301"));
    QVERIFY(trace->hasLine(QStringLiteral("Can't send data: \"d301\" No connected client")));
}

void tst_TcpServer::secondClientReplacesFirst()
{
    TCP_Server_Controller controller;
    controller.set_phobos_work(true);
    controller.enable_log_to_file(true);
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    QSignalSpy states(&controller, &TCP_Server_Controller::server_state_changed);

    auto first = connect_client(port);
    QVERIFY(first);
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 1, 5000);
    QSignalSpy firstDropped(first.get(), &QTcpSocket::disconnected);

    auto second = connect_client(port);
    QVERIFY(second);
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, 5000);
    QCOMPARE(states.at(0).at(0).value<TCP_Work_State>(), ClientConnected);
    QCOMPARE(states.at(1).at(0).value<TCP_Work_State>(), ClientConnected);
    QTRY_COMPARE_WITH_TIMEOUT(firstDropped.count(), 1, 5000);

    const QStringList lines = error_log_lines();
    QCOMPARE(lines.size(), 1);
    const QRegularExpression expected(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d: TCP\\. Client already exists for port number %1 New address: \\S+ \\|$")
            .arg(port));
    QVERIFY2(expected.match(lines.first()).hasMatch(), qPrintable(lines.first()));

    // The newer client is the one served, both ways.
    QSignalSpy data(&controller, &TCP_Server_Controller::dataToULVO_Ready);
    second->write(QByteArray::fromHex("d342"));
    QVERIFY(data.wait(5000));
    controller.sendDataToClient(QByteArray::fromHex("d343"));
    QCOMPARE(read_bytes(*second, 1), QByteArray::fromHex("43"));
}

void tst_TcpServer::clientDisconnectReturnsToListening()
{
    TCP_Server_Controller controller;
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    QSignalSpy states(&controller, &TCP_Server_Controller::server_state_changed);
    auto client = connect_client(port);
    QVERIFY(client);
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 1, 5000);

    client->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, 5000);
    QCOMPARE(states.at(1).at(0).value<TCP_Work_State>(), Listening);
    QVERIFY(!controller.is_client_connected());
    QVERIFY(trace->lines().join(QLatin1Char('\n')).contains(QStringLiteral("client with port %1 Address:").arg(port)));

    // The port keeps listening for the next client.
    auto next = connect_client(port);
    QVERIFY(next);
    QTRY_VERIFY_WITH_TIMEOUT(controller.is_client_connected(), 5000);
}

void tst_TcpServer::listenFailureOnUsedPort()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    const uint16_t port = occupant.serverPort();

    TCP_Server_Controller controller;
    controller.enable_log_to_file(true);
    QSignalSpy states(&controller, &TCP_Server_Controller::server_state_changed);
    QSignalSpy failed(&controller, &TCP_Server_Controller::error_start_server);
    controller.start_server(port);

    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).value<uint16_t>(), port);
    QCOMPARE(states.count(), 0);
    QVERIFY(trace->hasLineStarting(QStringLiteral("Server error. Can't start server: ")));
    const QStringList lines = error_log_lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral(": TCP. Can't start server. Error:")), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(QStringLiteral("port number:%1 |").arg(port)), qPrintable(lines.first()));

    // A failed controller can still be stopped and destroyed quietly.
    controller.stop_server();
    QCOMPARE(states.count(), 0);
}

void tst_TcpServer::stopTwiceIsHarmless()
{
    TCP_Server_Controller never_started;
    QSignalSpy quiet(&never_started, &TCP_Server_Controller::server_state_changed);
    never_started.stop_server();
    never_started.stop_server();
    QCOMPARE(quiet.count(), 0);

    TCP_Server_Controller controller;
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    QSignalSpy states(&controller, &TCP_Server_Controller::server_state_changed);
    controller.stop_server();
    controller.stop_server();
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.at(0).at(0).value<TCP_Work_State>(), Stopped);
    QVERIFY(trace->hasLine(QStringLiteral("Stop server. Port num: 0")));
}

void tst_TcpServer::clientSurvivesStoppedServer()
{
    TCP_Server_Controller controller;
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    auto client = connect_client(port);
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(controller.is_client_connected(), 5000);
    QSignalSpy dropped(client.get(), &QTcpSocket::disconnected);

    // Destroying the listening server must not take the accepted socket with it before
    // the controller has closed it.
    controller.stop_server();
    QVERIFY(!controller.is_client_connected());
    QVERIFY(trace->hasLine(QStringLiteral("Stop server. Port num: %1").arg(port)));
    QVERIFY(dropped.wait(5000));
    QVERIFY(!connect_client(port));
}

void tst_TcpServer::registryRefusesDuplicatePort()
{
    TCP_Connector registry;
    const uint16_t port = free_port();
    registry.create_new_connection(port);
    registry.create_new_connection(port);
    QVERIFY(trace->hasLine(QStringLiteral("TCP connection to %1 already exists").arg(port)));

    auto client = connect_client(port);
    QVERIFY(client);
    // The first server still serves the port.
    QTRY_VERIFY_WITH_TIMEOUT(trace->hasLineStarting(QStringLiteral("\"TCP Client with port number %1 address ").arg(port)), 5000);
    QVERIFY(trace->lines().last().endsWith(QStringLiteral(" connected\"")));
}

void tst_TcpServer::registrySendRefusals_data()
{
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QString>("line");

    QTest::newRow("unregistered port") << false << QStringLiteral("No client with port number %1");
    QTest::newRow("port without client") << true << QStringLiteral("Client with port %1 doesn't connected");
}

void tst_TcpServer::registrySendRefusals()
{
    QFETCH(bool, registered);
    QFETCH(QString, line);

    TCP_Connector registry;
    const uint16_t port = free_port();
    if (registered)
        registry.create_new_connection(port);
    registry.send_data_to_tcp_client(port, QByteArray::fromHex("d301"));
    QVERIFY2(trace->hasLine(line.arg(port)), qPrintable(trace->lines().join(QLatin1Char('\n'))));
}

void tst_TcpServer::registryForwardsDataWithPort()
{
    TCP_Connector registry;
    const uint16_t port = free_port();
    registry.create_new_connection(port);
    auto client = connect_client(port);
    QVERIFY(client);

    QSignalSpy up(&registry, &TCP_Connector::data_from_tcp);
    client->write(QByteArray::fromHex("01"));
    QVERIFY(up.wait(5000));
    QCOMPARE(up.at(0).at(0).value<uint16_t>(), port);
    QCOMPARE(up.at(0).at(1).toByteArray(), QByteArray::fromHex("d301"));

    registry.send_data_to_tcp_client(port, QByteArray::fromHex("d30203"));
    QCOMPARE(read_bytes(*client, 2), QByteArray::fromHex("0203"));
}

void tst_TcpServer::registryCloseAllKeepsEntries()
{
    TCP_Connector registry;
    const uint16_t port = free_port();
    registry.create_new_connection(port);
    auto client = connect_client(port);
    QVERIFY(client);
    QSignalSpy dropped(client.get(), &QTcpSocket::disconnected);

    registry.close_all_connections();
    QVERIFY(dropped.wait(5000));
    QVERIFY(!connect_client(port));

    trace->clear();
    registry.create_new_connection(port);
    QVERIFY(trace->hasLine(QStringLiteral("TCP connection to %1 already exists").arg(port)));

    registry.close_connection(port);
    trace->clear();
    registry.create_new_connection(port);
    QVERIFY(!trace->hasLineStarting(QStringLiteral("TCP connection to")));
    QVERIFY(connect_client(port));
}

void tst_TcpServer::registryLogSwitchReachesEveryServer()
{
    TCP_Connector registry;
    const uint16_t first = free_port();
    registry.create_new_connection(first);
    const uint16_t second = free_port();
    registry.create_new_connection(second);

    registry.enable_log_to_file(true);
    QVERIFY(trace->hasLine(QStringLiteral("enable_log_to_file: true")));

    // A replaced client is the cheapest way to make each server write its error file.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (uint16_t port : {first, second}) {
        for (int i = 0; i < 2; ++i) {
            clients.push_back(connect_client(port));
            QVERIFY(clients.back());
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(error_log_lines().size(), 2, 5000);
    const QString log = error_log_lines().join(QLatin1Char('\n'));
    QVERIFY(log.contains(QStringLiteral("port number %1 ").arg(first)));
    QVERIFY(log.contains(QStringLiteral("port number %1 ").arg(second)));

    registry.enable_log_to_file(false);
    QVERIFY(trace->hasLine(QStringLiteral("enable_log_to_file: false")));
    clients.push_back(connect_client(first));
    QVERIFY(clients.back());
    QTRY_VERIFY_WITH_TIMEOUT(trace->hasLineStarting(QStringLiteral("\"TCP Client with port number %1").arg(first))
                                 && trace->lines().filter(QStringLiteral("Client already exists for port number %1").arg(first)).size() == 2,
                             5000);
    QCOMPARE(error_log_lines().size(), 2);
}

void tst_TcpServer::registryClosesUnknownPortSilently()
{
    TCP_Connector registry;
    registry.close_connection(free_port());
    QVERIFY(trace->lines().isEmpty());
}

QTEST_GUILESS_MAIN(tst_TcpServer)
#include "tst_tcpserver.moc"
