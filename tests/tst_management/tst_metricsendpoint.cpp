#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include "metrics_endpoint.h"
#include "settings_controller.h"
#include "tracerecorder.h"

// The metrics endpoint on its own: a status object of the test's making, raw HTTP from
// sockets of the test, so that malformed, oversized and slow requests can be sent.
class tst_MetricsEndpoint : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answers_data();
    void answers();
    void metricsText();
    void oversizedRequestHead();
    void slowClientsAreCutOff_data();
    void slowClientsAreCutOff();
    void readerThatNeverTakesTheAnswer();
    void connectionsAreLimited();
    void portInUse();
    void settingsKey_data();
    void settingsKey();

private:
    // Sends `request` on a new connection and reads until the endpoint closes it.
    QByteArray exchange(const QByteArray &request, bool *closed = nullptr);

    std::unique_ptr<MetricsEndpoint> endpoint;
    int statusCalls = 0;
};

static QJsonObject sampleStatus()
{
    return QJsonObject{
        {"version", "1.2.6 Build date: 12.10.2023 15:36"},
        {"started_at", "2026-12-12T20:00:00.000Z"},
        {"uptime_s", 3725},
        {"mode", "automatic"},
        {"amqp_connections",
         QJsonArray{QJsonObject{{"name", "network"}, {"broker", "127.0.0.1:5672"}, {"state", "connected"}, {"uplink_queue", "guest.k.0123"}, {"uplink_queue_consumed", true}},
                    QJsonObject{{"name", "management"}, {"broker", "localhost:5672"}, {"state", "disconnected"}, {"queue", "zizu_sender_listen"}, {"queue_consumed", false}}}},
        {"white_list", QJsonObject{{"loaded_at", "2026-12-12T20:00:01.000Z"}, {"result", "ok"}, {"size", 2}}},
        {"meters",
         QJsonArray{QJsonObject{{"meter", "1200001"}, {"port", 50001}, {"listening", true}, {"client_connected", true}, {"client_address", "127.0.0.1"}, {"messages_from_meter", 4}, {"bytes_from_meter", 12}, {"downlinks_sent", 4}, {"downlinks_unsent", 0}, {"downlinks_delivered", 3}, {"downlinks_failed", 1}, {"downlinks_timed_out", 0}, {"uplinks_relayed", 3}, {"uplinks_dropped", 0}},
                    QJsonObject{{"meter", "12\"\\x"}, {"port", 50002}, {"listening", false}, {"client_connected", false}, {"client_address", QJsonValue()}, {"messages_from_meter", 0}, {"bytes_from_meter", 0}, {"downlinks_sent", 0}, {"downlinks_unsent", 2}, {"downlinks_delivered", 0}, {"downlinks_failed", 0}, {"downlinks_timed_out", 5}, {"uplinks_relayed", 0}, {"uplinks_dropped", 7}}}},
        {"uplinks_for_unknown_meters", 9},
    };
}

void tst_MetricsEndpoint::init()
{
    statusCalls = 0;
    endpoint = std::make_unique<MetricsEndpoint>([this] {
        ++statusCalls;
        return sampleStatus();
    });
    QVERIFY(endpoint->listen(0));
    QVERIFY(endpoint->port() != 0);
}

void tst_MetricsEndpoint::cleanup()
{
    endpoint.reset();
}

QByteArray tst_MetricsEndpoint::exchange(const QByteArray &request, bool *closed)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, endpoint->port());
    if (!socket.waitForConnected(5000))
        return QByteArray();
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    socket.write(request);
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    const bool done = disconnected.count() > 0 || disconnected.wait(15000);
    received += socket.readAll();
    if (closed)
        *closed = done;
    return received;
}

void tst_MetricsEndpoint::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");

    QTest::newRow("GET /metrics") << QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                "Accept: text/plain\r\n\r\n")
                                  << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("HTTP/1.0 with a query") << QByteArray("GET /metrics?x=1 HTTP/1.0\r\n\r\n")
                                           << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("bare line feeds") << QByteArray("GET /metrics HTTP/1.1\nHost: a\n\n")
                                     << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("root") << QByteArray("GET / HTTP/1.1\r\n\r\n")
                          << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("longer path") << QByteArray("GET /metrics/x HTTP/1.1\r\n\r\n")
                                 << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("other letter case") << QByteArray("GET /Metrics HTTP/1.1\r\n\r\n")
                                       << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("POST") << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("lower-case method") << QByteArray("get /metrics HTTP/1.1\r\n\r\n")
                                       << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("no version") << QByteArray("GET /metrics\r\n\r\n")
                                << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("not HTTP") << QByteArray("GET /metrics SMTP/1.0\r\n\r\n")
                              << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("absolute URL") << QByteArray("GET http://x/metrics HTTP/1.1\r\n\r\n")
                                  << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("two spaces") << QByteArray("GET  /metrics HTTP/1.1\r\n\r\n")
                                << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("binary garbage") << QByteArray("\x16\x03\x01\x02\x00\x01\n\n", 8)
                                    << QByteArray("HTTP/1.1 400 Bad Request");
}

void tst_MetricsEndpoint::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);

    bool closed = false;
    const QByteArray response = exchange(request, &closed);
    QVERIFY2(closed, response.constData());
    QVERIFY2(response.startsWith(statusLine + "\r\n"), response.left(200).constData());

    const int headEnd = response.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = response.left(headEnd);
    const QByteArray body = response.mid(headEnd + 4);
    QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
    QVERIFY(head.contains("\r\nConnection: close"));
    const bool ok = statusLine.endsWith("200 OK");
    QCOMPARE(statusCalls, ok ? 1 : 0);
    if (ok) {
        QVERIFY(head.contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"));
        QCOMPARE(body, MetricsEndpoint::prometheus_text(sampleStatus()));
    }
    if (statusLine.contains("405"))
        QVERIFY(head.contains("\r\nAllow: GET"));
}

// The text format, pinned: names, help and type lines, labels with escapes, values.
void tst_MetricsEndpoint::metricsText()
{
    const QByteArray text = MetricsEndpoint::prometheus_text(sampleStatus());
    const QList<QByteArray> lines = text.split('\n');
    QCOMPARE(lines.last(), QByteArray()); // ends with a line feed

    const QByteArrayList expected{
        R"(zizu_info{version="1.2.6 Build date: 12.10.2023 15:36",mode="automatic"} 1)",
        "zizu_uptime_seconds 3725",
        R"(zizu_amqp_connection_up{connection="network"} 1)",
        R"(zizu_amqp_connection_up{connection="management"} 0)",
        R"(zizu_amqp_queue_consumed{connection="network",queue="guest.k.0123"} 1)",
        R"(zizu_amqp_queue_consumed{connection="management",queue="zizu_sender_listen"} 0)",
        "zizu_white_list_last_load_timestamp_seconds 1797105601",
        "zizu_white_list_last_load_success 1",
        "zizu_white_list_meters 2",
        R"(zizu_meter_listening{meter="1200001",port="50001"} 1)",
        R"(zizu_meter_listening{meter="12\"\\x",port="50002"} 0)",
        R"(zizu_meter_client_connected{meter="1200001",port="50001"} 1)",
        R"(zizu_meter_messages_from_meter_total{meter="1200001",port="50001"} 4)",
        R"(zizu_meter_bytes_from_meter_total{meter="1200001",port="50001"} 12)",
        R"(zizu_meter_downlinks_sent_total{meter="1200001",port="50001"} 4)",
        R"(zizu_meter_downlinks_unsent_total{meter="12\"\\x",port="50002"} 2)",
        R"(zizu_meter_downlinks_delivered_total{meter="1200001",port="50001"} 3)",
        R"(zizu_meter_downlinks_failed_total{meter="1200001",port="50001"} 1)",
        R"(zizu_meter_downlinks_timed_out_total{meter="12\"\\x",port="50002"} 5)",
        R"(zizu_meter_uplinks_relayed_total{meter="1200001",port="50001"} 3)",
        R"(zizu_meter_uplinks_dropped_total{meter="12\"\\x",port="50002"} 7)",
        "zizu_uplinks_for_unknown_meters_total 9",
    };
    for (const QByteArray &line : expected)
        QVERIFY2(lines.contains(line), line.constData());

    // Every sample belongs to the family announced right before it, with help and type.
    QByteArray family;
    int samples = 0;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        if (line.startsWith("# HELP ")) {
            family = line.mid(7, line.indexOf(' ', 7) - 7);
            continue;
        }
        if (line.startsWith("# TYPE ")) {
            QVERIFY2(line == "# TYPE " + family + " gauge" || line == "# TYPE " + family + " counter",
                     line.constData());
            QCOMPARE(line.endsWith(" counter"), family.endsWith("_total"));
            continue;
        }
        const int nameEnd = line.indexOf(line.contains('{') ? '{' : ' ');
        QCOMPARE(line.left(nameEnd), family);
        ++samples;
    }
    // info, uptime, 2 + 2 per connection, 3 of the white list, (2 + 9) per meter, unknown.
    QCOMPARE(samples, 1 + 1 + 4 + 3 + 2 * 11 + 1);
}

void tst_MetricsEndpoint::oversizedRequestHead()
{
    bool closed = false;
    const QByteArray request = "GET /metrics HTTP/1.1\r\nX-Padding: " + QByteArray(20000, 'p');
    const QByteArray response = exchange(request, &closed);
    QVERIFY(closed);
    QVERIFY2(response.startsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"),
             response.left(200).constData());
    QCOMPARE(statusCalls, 0);

    // The limit is 8 KiB of head: one just below it is served.
    QByteArray fits = "GET /metrics HTTP/1.1\r\nX-Padding: ";
    fits += QByteArray(8 * 1024 - fits.size() - 4, 'p') + "\r\n\r\n";
    QCOMPARE(fits.size(), 8 * 1024);
    QVERIFY(exchange(fits).startsWith("HTTP/1.1 200 OK\r\n"));
}

void tst_MetricsEndpoint::slowClientsAreCutOff_data()
{
    QTest::addColumn<QByteArray>("partialRequest");
    QTest::newRow("sends nothing") << QByteArray();
    QTest::newRow("stops within the request line") << QByteArray("GET /metr");
    QTest::newRow("never ends its head") << QByteArray("GET /metrics HTTP/1.1\r\nHost: a\r\n");
}

void tst_MetricsEndpoint::slowClientsAreCutOff()
{
    QFETCH(QByteArray, partialRequest);
    endpoint->set_request_timeout(300);

    QElapsedTimer timer;
    timer.start();
    bool closed = false;
    const QByteArray response = exchange(partialRequest, &closed);
    QVERIFY(closed);
    QVERIFY2(response.startsWith("HTTP/1.1 408 Request Timeout\r\n"), response.constData());
    QCOMPARE(statusCalls, 0);
    QVERIFY(timer.elapsed() >= 250);
}

// A client that asks and then never reads: once the answer cannot be handed over within
// the answer time-out, the connection is cut off.
void tst_MetricsEndpoint::readerThatNeverTakesTheAnswer()
{
    // A status of 20,000 meters: some megabytes of metrics, more than the socket buffers hold.
    QJsonObject status = sampleStatus();
    QJsonArray meters;
    const QJsonObject row = status.value("meters").toArray().first().toObject();
    for (int i = 0; i < 20000; ++i) {
        QJsonObject meter = row;
        meter.insert("meter", QString::number(1000000 + i));
        meters.append(meter);
    }
    status.insert("meters", meters);
    endpoint = std::make_unique<MetricsEndpoint>([status] { return status; });
    QVERIFY(endpoint->listen(0));
    endpoint->set_answer_timeout(500);

    QTcpSocket stalled;
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stalled.setReadBufferSize(1); // Qt takes no more from the kernel than this
    stalled.connectToHost(QHostAddress::LocalHost, endpoint->port());
    QVERIFY(stalled.waitForConnected(5000));
    stalled.write("GET /metrics HTTP/1.1\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(endpoint->connection_count(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(endpoint->connection_count(), 0, 15000);

    // A reader that takes the answer gets all of it.
    const QByteArray whole = exchange("GET /metrics HTTP/1.1\r\n\r\n");
    QVERIFY(whole.size() > 4 * 1024 * 1024);
    QVERIFY(whole.endsWith("zizu_uplinks_for_unknown_meters_total 9\n"));
}

// Connections beyond the limit are closed at once; the ones within it are still served.
void tst_MetricsEndpoint::connectionsAreLimited()
{
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < MetricsEndpoint::max_connections; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, endpoint->port());
        QVERIFY(held.back()->waitForConnected(5000));
    }
    // The endpoint has taken every one of them in once this extra one is turned away.
    bool closed = false;
    const QByteArray refused = exchange("GET /metrics HTTP/1.1\r\n\r\n", &closed);
    QVERIFY(closed);
    QCOMPARE(refused, QByteArray());

    QTcpSocket &first = *held.front();
    QSignalSpy disconnected(&first, &QTcpSocket::disconnected);
    first.write("GET /metrics HTTP/1.1\r\n\r\n");
    QVERIFY(disconnected.wait(15000));
    QVERIFY(first.readAll().startsWith("HTTP/1.1 200 OK\r\n"));

    // Once the held ones are gone, new connections are served again.
    held.clear();
    QTRY_VERIFY_WITH_TIMEOUT(exchange("GET /metrics HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"),
                             15000);
}

void tst_MetricsEndpoint::portInUse()
{
    TraceRecorder trace;
    MetricsEndpoint second([] { return QJsonObject(); });
    QVERIFY(!second.listen(endpoint->port()));
    QVERIFY2(trace.hasLineStarting(
                 QStringLiteral("Metrics endpoint cannot listen on 127.0.0.1:%1: ").arg(endpoint->port())),
             qPrintable(trace.lines().join('\n')));
}

// The settings key that switches the endpoint on: optional, off when absent, and never
// written into a freshly created settings file.
void tst_MetricsEndpoint::settingsKey_data()
{
    QTest::addColumn<QByteArray>("line"); // empty: no settings file at all
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("warning");

    const QString off = "Settings: metrics_port \"%1\" in zizu_ulvo_sender.ini is not a port "
                        "number in 1..65535; the metrics endpoint stays off";
    QTest::newRow("fresh settings file") << QByteArray() << 0 << QString();
    QTest::newRow("absent") << QByteArray("log_errors=false") << 0 << QString();
    QTest::newRow("a port") << QByteArray("metrics_port=9464") << 9464 << QString();
    QTest::newRow("zero is off") << QByteArray("metrics_port=0") << 0 << QString();
    QTest::newRow("not a number") << QByteArray("metrics_port=nine") << 0 << off.arg("nine");
    QTest::newRow("above 65535") << QByteArray("metrics_port=70000") << 0 << off.arg("70000");
    QTest::newRow("negative") << QByteArray("metrics_port=-1") << 0 << off.arg("-1");
}

void tst_MetricsEndpoint::settingsKey()
{
    QFETCH(QByteArray, line);
    QFETCH(int, port);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    if (!line.isEmpty()) {
        QFile file("zizu_ulvo_sender.ini");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[zizu_ulvo_settings]\nautolink=false\n" + line + '\n');
    }
    TraceRecorder trace;
    {
        SettingsController settings;
        QCOMPARE(int(settings.get_metrics_port()), port);
    }
    QFile written("zizu_ulvo_sender.ini");
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray content = written.readAll();
    QDir::setCurrent(previous);

    QCOMPARE(content.contains("metrics_port"), line.startsWith("metrics_port"));
    QStringList lines;
    for (const QString &seen : trace.lines()) {
        if (seen.contains("metrics_port"))
            lines << seen;
    }
    QCOMPARE(lines, warning.isEmpty() ? QStringList() : QStringList(warning));
}

QTEST_GUILESS_MAIN(tst_MetricsEndpoint)
#include "tst_metricsendpoint.moc"
