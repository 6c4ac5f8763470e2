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

#include <algorithm>
#include <cstring>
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

// A "VmRSS:"-style field of /proc/self/status in KiB, or 0.
qint64 proc_status_kb(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// Resets the peak RSS, so VmHWM tells the peak of what follows.
bool reset_peak_memory()
{
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    return clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
}

// Byte i of a test stream; never 0xD3, so no chunk starts with the marker by chance.
char stream_byte(qint64 i)
{
    const char c = char(i * 7 % 251);
    return c == char(0xD3) ? char(0x11) : c;
}

// The stream repeats every 251 bytes: any stretch of up to `length` bytes is a slice of
// this buffer, taken at the stream position modulo 251.
constexpr int stream_period = 251;
QByteArray stream_pattern(int length)
{
    QByteArray pattern(stream_period + length, '\0');
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = stream_byte(i);
    return pattern;
}

// Address sanitizer builds hold freed memory back for a while: their RSS says nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_is_measurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif
#else
constexpr bool memory_is_measurable = true;
#endif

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

    void portTakenIsRetriedUntilItListens();
    void reloadRetriesWaitingPortAtOnce();
    void closedWaitingPortIsNoLongerRetried();
    void ephemeralPortCheck_data();
    void ephemeralPortCheck();

    void clientBytesGoUpInBoundedChunks();
    void bytesSentBeforeDisconnectAllGoUp();
    void floodIsPacedAndBounded_data();
    void floodIsPacedAndBounded();
    void clientThatNeverReadsIsDropped();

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
    qRegisterMetaType<QList<uint16_t>>("QList<uint16_t>");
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
    QVERIFY(trace->lines().join(QLatin1Char('\n')).contains(QStringLiteral("for port %1 data from rabbit: \"%2\"").arg(port).arg(QString::fromLatin1(downlink.toHex()))));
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

void tst_TcpServer::portTakenIsRetriedUntilItListens()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    const uint16_t port = occupant.serverPort();

    TCP_Connector registry;
    QCOMPARE(registry.listen_retry_interval(), 5000);
    registry.set_listen_retry_interval(20);
    QSignalSpy listening(&registry, &TCP_Connector::server_listening);
    registry.create_new_connection(port);
    QVERIFY(!registry.is_listening(port));
    const QString failed = QStringLiteral("Meter port %1 can't listen: \"The bound address is already in use\" "
                                          "- retrying every 0.02 s until it listens")
                               .arg(port);
    QVERIFY2(trace->hasLine(failed), qPrintable(trace->lines().join(QLatin1Char('\n'))));
    registry.send_data_to_tcp_client(port, QByteArray::fromHex("d301"));
    QVERIFY(trace->hasLine(QStringLiteral("Client with port %1 doesn't connected").arg(port)));

    // Many retries meanwhile, but no more lines.
    QSignalSpy more(&registry, &TCP_Connector::server_listening);
    QVERIFY(!more.wait(300));
    occupant.close();
    QVERIFY(listening.wait(5000));
    QCOMPARE(listening.count(), 1);
    QCOMPARE(listening.first().first().value<uint16_t>(), port);
    QVERIFY(registry.is_listening(port));
    QCOMPARE(trace->lines().filter(QStringLiteral("can't listen")).size(), 1);
    QCOMPARE(trace->lines().filter(QStringLiteral("Server error.")).size(), 1);
    QVERIFY(trace->hasLineStarting(QStringLiteral("Meter port %1 listens now, after ").arg(port)));

    // A listening port serves both ways.
    auto client = connect_client(port);
    QVERIFY(client);
    QSignalSpy up(&registry, &TCP_Connector::data_from_tcp);
    client->write(QByteArray::fromHex("01"));
    QVERIFY(up.wait(5000));
    QCOMPARE(up.first().at(0).value<uint16_t>(), port);
    registry.send_data_to_tcp_client(port, QByteArray::fromHex("d30203"));
    QCOMPARE(read_bytes(*client, 2), QByteArray::fromHex("0203"));
}

void tst_TcpServer::reloadRetriesWaitingPortAtOnce()
{
    auto occupant = std::make_unique<QTcpServer>();
    QVERIFY(occupant->listen(QHostAddress::Any, 0));
    const uint16_t port = occupant->serverPort();
    TCP_Connector registry;
    registry.set_listen_retry_interval(3600 * 1000);
    registry.create_new_connection(port);
    QVERIFY(!registry.is_listening(port));

    QSignalSpy listening(&registry, &TCP_Connector::server_listening);
    registry.retry_waiting_servers();
    QCOMPARE(listening.count(), 0);
    occupant.reset();
    registry.retry_waiting_servers();
    QCOMPARE(listening.count(), 1);
    QVERIFY(registry.is_listening(port));
    QVERIFY(connect_client(port));
}

void tst_TcpServer::closedWaitingPortIsNoLongerRetried()
{
    auto occupant = std::make_unique<QTcpServer>();
    QVERIFY(occupant->listen(QHostAddress::Any, 0));
    const uint16_t port = occupant->serverPort();
    TCP_Connector registry;
    registry.set_listen_retry_interval(20);
    registry.create_new_connection(port);
    registry.close_connection(port);
    occupant.reset();

    QSignalSpy listening(&registry, &TCP_Connector::server_listening);
    QVERIFY(!listening.wait(200));
    QVERIFY(!registry.is_listening(port));
    QVERIFY(!connect_client(port));
}

void tst_TcpServer::ephemeralPortCheck_data()
{
    QTest::addColumn<QList<uint16_t>>("ports");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QByteArray>("reserved");
    QTest::addColumn<QList<uint16_t>>("open");

    const QList<uint16_t> ports{40000, 50000, 55555, 59999, 61000};
    QTest::newRow("default range, nothing reserved") << ports << QByteArray("32768\t60999") << QByteArray()
                                                     << QList<uint16_t>{40000, 50000, 55555, 59999};
    QTest::newRow("meter range reserved") << ports << QByteArray("32768\t60999") << QByteArray("50000-59999\n")
                                          << QList<uint16_t>{40000};
    QTest::newRow("partly reserved, single ports") << ports << QByteArray("32768 60999")
                                                   << QByteArray("40000,50000-55000,59999")
                                                   << QList<uint16_t>{55555};
    QTest::newRow("range below the meter ports") << ports << QByteArray("1024\t49999") << QByteArray()
                                                 << QList<uint16_t>{40000};
    QTest::newRow("unreadable range") << ports << QByteArray() << QByteArray() << QList<uint16_t>();
}

void tst_TcpServer::ephemeralPortCheck()
{
    QFETCH(QList<uint16_t>, ports);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, reserved);
    QFETCH(QList<uint16_t>, open);
    QCOMPARE(TCP_Connector::ports_open_to_ephemeral_use(ports, range, reserved), open);
}

void tst_TcpServer::clientBytesGoUpInBoundedChunks()
{
    TCP_Server_Controller controller;
    controller.set_phobos_work(true);
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    auto client = connect_client(port);
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(controller.is_client_connected(), 5000);

    QByteArray sent(3000, '\0');
    for (int i = 0; i < sent.size(); ++i)
        sent[i] = stream_byte(i);
    QByteArray up;
    int chunks = 0;
    connect(&controller, &TCP_Server_Controller::dataToULVO_Ready, this, [&](const QByteArray &chunk) {
        QVERIFY(chunk.size() <= 1024);
        QCOMPARE(chunk.at(0), char(0xD3));
        up += chunk.mid(1);
        ++chunks;
    });
    client->write(sent);
    QTRY_COMPARE_WITH_TIMEOUT(up.size(), sent.size(), 5000);
    QCOMPARE(up, sent);
    QVERIFY(chunks >= 3);
}

void tst_TcpServer::bytesSentBeforeDisconnectAllGoUp()
{
    TCP_Server_Controller controller;
    TCP_Client_Limits limits;
    limits.read_rate_bytes_per_s = 1024;
    limits.read_burst_bytes = 1024;
    controller.set_client_limits(limits);
    uint16_t port = 0;
    QVERIFY(start(controller, port));
    auto client = connect_client(port);
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(controller.is_client_connected(), 5000);

    QByteArray up;
    connect(&controller, &TCP_Server_Controller::dataToULVO_Ready, this,
            [&](const QByteArray &chunk) { up += chunk; });
    QSignalSpy states(&controller, &TCP_Server_Controller::server_state_changed);
    const QByteArray sent(20 * 1024, 'x');
    client->write(sent);
    client->disconnectFromHost();
    // Far faster than the pace: the client left, what it sent still goes up.
    QVERIFY(states.wait(5000));
    QCOMPARE(states.last().first().value<TCP_Work_State>(), Listening);
    QCOMPARE(up.size(), sent.size());
}

void tst_TcpServer::floodIsPacedAndBounded_data()
{
    QTest::addColumn<bool>("paced");
    QTest::newRow("200 MiB, no pace") << false;
    QTest::newRow("a flood at the default pace") << true;
}

// A client that sends without pause: every chunk stays within the "dl" bound, the bytes
// arrive whole and in order, and memory does not follow the flood.
void tst_TcpServer::floodIsPacedAndBounded()
{
    QFETCH(bool, paced);

    const qint64 flood_bytes = 200LL * 1024 * 1024;
    TCP_Connector registry;
    TCP_Client_Limits limits;
    if (!paced) {
        limits.read_rate_bytes_per_s = 1024 * 1024 * 1024;
        limits.read_burst_bytes = 16 * 1024 * 1024;
    }
    registry.set_client_limits(limits);
    const uint16_t port = free_port();
    registry.create_new_connection(port);
    auto client = connect_client(port);
    QVERIFY(client);

    // Waited for in a plain event loop: QTRY_* sleeps between its checks, which would
    // throttle the flood by itself.
    const qint64 target = paced ? limits.read_burst_bytes + limits.read_rate_bytes_per_s : flood_bytes;
    QEventLoop wait_loop;
    QTimer::singleShot(120000, &wait_loop, &QEventLoop::quit);
    const int block_size = 64 * 1024;
    const QByteArray pattern = stream_pattern(block_size);
    qint64 received = 0;
    qint64 largest = 0;
    bool in_order = true;
    connect(&registry, &TCP_Connector::data_from_tcp, this, [&](uint16_t, const QByteArray &chunk) {
        largest = std::max<qint64>(largest, chunk.size());
        in_order = in_order && chunk.size() - 1 <= block_size
            && memcmp(chunk.constData() + 1, pattern.constData() + received % stream_period,
                      size_t(chunk.size() - 1))
                == 0;
        received += chunk.size() - 1;
        if (received >= target)
            wait_loop.quit();
    });
    // The client side writes as the socket drains, so the test holds no flood itself.
    qint64 sent = 0;
    auto top_up = [&] {
        while (sent < flood_bytes && client->bytesToWrite() < 256 * 1024) {
            client->write(pattern.constData() + sent % stream_period, block_size);
            sent += block_size;
        }
    };
    connect(client.get(), &QTcpSocket::bytesWritten, this, top_up);
    const bool peak_reset = reset_peak_memory();
    const qint64 rss_before = proc_status_kb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    top_up();
    wait_loop.exec();

    QVERIFY(received >= target);
    if (paced) {
        // The burst, then one second's worth at the pace.
        const double seconds = timer.elapsed() / 1000.0;
        qInfo() << "paced flood:" << received << "bytes taken in" << seconds << "s;" << sent
                << "written by the client, the rest waits in the kernel";
        QVERIFY(received >= limits.read_burst_bytes);
        QVERIFY(received <= limits.read_burst_bytes + limits.read_rate_bytes_per_s * (seconds + 1));
    } else {
        QCOMPARE(received, flood_bytes);
        qInfo() << "200 MiB flood taken in" << timer.elapsed() << "ms";
    }
    QVERIFY(in_order);
    QVERIFY(largest <= limits.max_dl_bytes);
    if (peak_reset) {
        const qint64 peak_kb = proc_status_kb("VmHWM:");
        qInfo() << "RSS before" << rss_before / 1024 << "MiB, peak" << peak_kb / 1024 << "MiB";
        if (memory_is_measurable)
            QVERIFY(peak_kb - rss_before < 64 * 1024);
    }
}

void tst_TcpServer::clientThatNeverReadsIsDropped()
{
    TCP_Connector registry;
    TCP_Client_Limits limits;
    limits.max_unsent_bytes = 256 * 1024;
    registry.set_client_limits(limits);
    const uint16_t port = free_port();
    registry.create_new_connection(port);
    // Connected, and never reads a byte.
    auto sleeper = connect_client(port);
    QVERIFY(sleeper);
    QTRY_VERIFY_WITH_TIMEOUT(trace->hasLineStarting(QStringLiteral("\"TCP Client with port number %1").arg(port)), 5000);
    QSignalSpy dropped(sleeper.get(), &QTcpSocket::disconnected);

    QByteArray marked(64 * 1024, 'u');
    marked[0] = char(0xD3);
    qint64 written = 0;
    const QString line = QStringLiteral("Meter client on port %1 does not read its data:").arg(port);
    // Kernel buffers take several MiB first; past them the bound holds.
    while (!trace->hasLineStarting(line) && written < 256LL * 1024 * 1024) {
        registry.send_data_to_tcp_client(port, marked);
        written += marked.size() - 1;
    }
    QVERIFY2(trace->hasLineStarting(line), qPrintable(QString::number(written)));
    qInfo() << "client dropped after" << written / 1024 << "KiB of uplinks";
    QCOMPARE(trace->lines().filter(line).size(), 1);
    QVERIFY(trace->lines().filter(line).first().endsWith(QStringLiteral("bytes unsent. Client disconnected")));
    QVERIFY(dropped.wait(5000) || sleeper->state() == QAbstractSocket::UnconnectedState);

    // Later uplinks find no client; the next client is served.
    registry.send_data_to_tcp_client(port, marked);
    QVERIFY(trace->hasLine(QStringLiteral("Client with port %1 doesn't connected").arg(port)));
    auto next = connect_client(port);
    QVERIFY(next);
    QTRY_COMPARE_WITH_TIMEOUT(trace->lines().filter(QStringLiteral("\"TCP Client with port number %1").arg(port)).size(), 2, 5000);
    registry.send_data_to_tcp_client(port, QByteArray::fromHex("d30a0b"));
    QCOMPARE(read_bytes(*next, 2), QByteArray::fromHex("0a0b"));
}

QTEST_GUILESS_MAIN(tst_TcpServer)
#include "tst_tcpserver.moc"
