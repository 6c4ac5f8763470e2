/*
 * Runs the orchestrator's port bookkeeping table-driven: each row holds some ports with foreign
 * sockets, adds its initial meters, may connect a meter client, then applies add, remove and
 * release steps before checking which ports the kernel shows listening, which meter is mapped to
 * which port, what the cache file lists, which operator lines appeared and whether the client
 * survived. Rows name ports as slots 1..3 so they stay fixed while the real ports are found free
 * at start. `withPorts` turns slots into those ports in both the meter maps and the expected
 * lines. `initTestCase` must fill `m_ports` before any row runs.
 */
#include "meterclient.h"
#include "tracerecorder.h"
#include "zizu_ulvo_sender.h"
#include "zizusystem.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

// Meters with their port given as a slot number 1..3; slot 0 stands for port 0 itself.
using SlotMap = QMap<QString, uint16_t>;
using MeterMap = QMap<QString, uint16_t>;

// One change the device service's white list (or the operator) makes.
struct ConnectionStep
{
    // `ReleaseOccupiedPorts` closes every foreign socket of the row and then asks the connector to
    // retry, so the retry does not wait for its long timer.
    enum Kind { Add,
                Remove,
                ReleaseOccupiedPorts };

    static ConnectionStep add(const SlotMap &meters) { return {Add, meters}; }
    static ConnectionStep remove(const SlotMap &meters) { return {Remove, meters}; }
    // Carries no meters: the release acts on all occupants at once.
    static ConnectionStep release() { return {ReleaseOccupiedPorts, {}}; }

    Kind kind = Add;
    SlotMap meters;
};
using ConnectionSteps = QList<ConnectionStep>;
using Slots = QList<int>;

// Registers the step type so it can travel in a QTest data column.
Q_DECLARE_METATYPE(ConnectionStep)

// The orchestrator's port bookkeeping driven in process: meters added and removed as the
// white-list requester hands them over, with no network session. What is checked is which
// ports listen (as the kernel sees them), which meter is served on which port, what the
// cache file lists, and the lines an operator reads. The ports lie below the kernel's
// ephemeral range, so no outgoing connection of a test beside this one can take them.
class tst_PortBookkeeping : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void connectionChanges_data();
    void connectionChanges();

private:
    // Slot 0 gives port 0 without reading `m_ports`; slots 1..3 index the three probed ports, so a
    // larger slot is outside the valid range.
    uint16_t port(int slot) const { return slot == 0 ? 0 : m_ports.at(slot - 1); }
    MeterMap withPorts(const SlotMap &meters) const;
    QString withPorts(QString line) const;
    // Maps the ports that currently listen back to their slots and ignores every port not among
    // the three.
    QSet<int> listeningSlots() const;

    // The three ports found bindable below the ephemeral range, in ascending order.
    QList<uint16_t> m_ports;
    QString m_originalDir;
    std::unique_ptr<QTemporaryDir> m_workDir;
};

void tst_PortBookkeeping::initTestCase()
{
    qRegisterMetaType<uint16_t>("uint16_t");
    m_originalDir = QDir::currentPath();

    // Kept when the range file cannot be read.
    int ephemeralLow = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly))
        ephemeralLow = QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt();
    // With a low bound of 32768 this probes 30768..32767 and keeps the first three that bind. Each
    // probe closes when the iteration ends, so the port is free again for the test.
    for (int candidate = ephemeralLow - 2000; candidate < ephemeralLow && m_ports.size() < 3; ++candidate) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, quint16(candidate)))
            m_ports << uint16_t(candidate);
    }
    // Every row relies on three slots, so the whole test fails here if fewer were found.
    QCOMPARE(m_ports.size(), 3);
}

void tst_PortBookkeeping::init()
{
    m_workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_workDir->isValid());
    // The settings and cache files are opened by relative name, so each row gets its own files in
    // a fresh directory.
    QVERIFY(QDir::setCurrent(m_workDir->path()));
    // Automatic mode: the cache file follows the ports that listen.
    QFile settings(QStringLiteral("zizu_ulvo_sender.ini"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[zizu_ulvo_settings]\nconnection_path=\napi_key=\nautolink=true\n"
                   "autolink_period=600\nlog_errors=false\n");
}

void tst_PortBookkeeping::cleanup()
{
    QDir::setCurrent(m_originalDir);
    // The directory is deleted only after it has stopped being the current one.
    m_workDir.reset();
}

MeterMap tst_PortBookkeeping::withPorts(const SlotMap &meters) const
{
    MeterMap result;
    // Slot 0 turns into port 0, which lets rows hand over an entry with no port.
    for (auto it = meters.cbegin(); it != meters.cend(); ++it)
        result.insert(it.key(), port(it.value()));
    return result;
}

// "%1".."%3" in an expected line stand for the ports of slots 1..3.
QString tst_PortBookkeeping::withPorts(QString line) const
{
    for (int slot = 1; slot <= m_ports.size(); ++slot)
        line.replace(QStringLiteral("%%1").arg(slot), QString::number(port(slot)));
    return line;
}

QSet<int> tst_PortBookkeeping::listeningSlots() const
{
    const QSet<quint16> listening = listeningPorts();
    QSet<int> result;
    for (int slot = 1; slot <= m_ports.size(); ++slot) {
        if (listening.contains(port(slot)))
            result.insert(slot);
    }
    return result;
}

void tst_PortBookkeeping::connectionChanges_data()
{
    QTest::addColumn<Slots>("occupied"); // held by another socket from the start
    QTest::addColumn<SlotMap>("initial");
    QTest::addColumn<int>("clientSlot"); // a meter client connected before the change
    QTest::addColumn<ConnectionSteps>("change");
    // Slots expected to listen for the service. Ports still held by occupants are added in
    // `connectionChanges`.
    QTest::addColumn<Slots>("listening");
    QTest::addColumn<SlotMap>("served");
    // Meters expected both in `get_listening_meters()` and in the cache file.
    QTest::addColumn<SlotMap>("cached");
    QTest::addColumn<bool>("clientDropped");
    QTest::addColumn<QStringList>("lines"); // lines that begin so, %1..%3 the ports

    using Step = ConnectionStep;
    const SlotMap one{{"1001", 1}};
    // Two meters given the same port.
    const SlotMap sharing{{"1001", 1}, {"1002", 1}};

    QTest::newRow("meters added beside one served")
        << Slots{} << one << 0 << ConnectionSteps{Step::add({{"1002", 2}, {"1003", 3}})}
        << Slots{1, 2, 3} << SlotMap{{"1001", 1}, {"1002", 2}, {"1003", 3}}
        << SlotMap{{"1001", 1}, {"1002", 2}, {"1003", 3}} << false << QStringList{};
    QTest::newRow("one port given to two meters listens once")
        << Slots{} << SlotMap{} << 0 << ConnectionSteps{Step::add(sharing)}
        << Slots{1} << sharing << sharing << false
        << QStringList{};
    QTest::newRow("shared port stays while a meter on it is served")
        << Slots{} << sharing << 1 << ConnectionSteps{Step::remove({{"1001", 1}})}
        << Slots{1} << SlotMap{{"1002", 1}} << SlotMap{{"1002", 1}} << false << QStringList{};
    QTest::newRow("shared port closes with its last meter")
        << Slots{} << sharing << 1 << ConnectionSteps{Step::remove(sharing)}
        << Slots{} << SlotMap{} << SlotMap{} << true << QStringList{};
    QTest::newRow("meter moved to another port gives up its old one")
        << Slots{} << one << 1 << ConnectionSteps{Step::add({{"1001", 2}})}
        << Slots{2} << SlotMap{{"1001", 2}} << SlotMap{{"1001", 2}} << true << QStringList{};
    QTest::newRow("meter moved off a shared port leaves it to the other")
        << Slots{} << sharing << 1 << ConnectionSteps{Step::add({{"1001", 2}})}
        << Slots{1, 2} << SlotMap{{"1001", 2}, {"1002", 1}} << SlotMap{{"1001", 2}, {"1002", 1}}
        << false << QStringList{};
    // The step names slot 2 while the meter is served on slot 1. The port still closes, so removal
    // goes by meter and not by the given port.
    QTest::newRow("removal closes the port the meter is served on")
        << Slots{} << one << 1 << ConnectionSteps{Step::remove({{"1001", 2}})}
        << Slots{} << SlotMap{} << SlotMap{} << true << QStringList{};
    QTest::newRow("removal of an unknown meter keeps a port in use")
        << Slots{} << one << 1 << ConnectionSteps{Step::remove({{"2002", 1}})}
        << Slots{1} << one << one << false << QStringList{};
    // The add step repeats a meter on its current port. The removal that follows must still close
    // that port.
    QTest::newRow("meter listed again on its port, then removed")
        << Slots{} << one << 0 << ConnectionSteps{Step::add(one), Step::remove(one)}
        << Slots{} << SlotMap{} << SlotMap{} << false << QStringList{};
    QTest::newRow("meter removed and added again listens again")
        << Slots{} << one << 1 << ConnectionSteps{Step::remove(one), Step::add(one)}
        << Slots{1} << one << one << true << QStringList{};
    // "0042" and "42" must match as the same meter, or the port would stay open.
    QTest::newRow("leading zeros name the same meter")
        << Slots{} << SlotMap{{"0042", 1}} << 0 << ConnectionSteps{Step::remove({{"42", 1}})}
        << Slots{} << SlotMap{} << SlotMap{} << false << QStringList{};
    QTest::newRow("entries without a meter number or a port are not served")
        << Slots{} << SlotMap{} << 0
        << ConnectionSteps{Step::add({{"abc", 1}, {"4294967296", 2}, {"7", 0}})}
        << Slots{} << SlotMap{} << SlotMap{} << false
        << QStringList{QStringLiteral("Meter \"abc\" port: %1 names no meter number or no port. Not served"),
                       QStringLiteral("Meter \"4294967296\" port: %2 names no meter number or no port. Not served"),
                       QStringLiteral("Meter \"7\" port: 0 names no meter number or no port. Not served")};
    // 1002 is cached because its port listens. 1001 is mapped to its port but is left out of the
    // cache while that port is held.
    QTest::newRow("port held by another socket waits")
        << Slots{1} << SlotMap{} << 0 << ConnectionSteps{Step::add({{"1001", 1}, {"1002", 2}})}
        << Slots{2} << SlotMap{{"1001", 1}, {"1002", 2}} << SlotMap{{"1002", 2}} << false
        << QStringList{QStringLiteral("Meter port %1 can't listen: ")};
    QTest::newRow("port held by another socket is served once freed")
        << Slots{1} << one << 0 << ConnectionSteps{Step::release()}
        << Slots{1} << one << one << false
        << QStringList{QStringLiteral("Meter port %1 can't listen: "),
                       QStringLiteral("Meter port %1 listens now, after ")};
    // After the meter is gone, the retry must not bring the freed port back up.
    QTest::newRow("meter removed while its port waits leaves the freed port alone")
        << Slots{1} << one << 0 << ConnectionSteps{Step::remove(one), Step::release()}
        << Slots{} << SlotMap{} << SlotMap{} << false
        << QStringList{QStringLiteral("Meter port %1 can't listen: ")};
}

void tst_PortBookkeeping::connectionChanges()
{
    QFETCH(Slots, occupied);
    QFETCH(SlotMap, initial);
    QFETCH(int, clientSlot);
    QFETCH(ConnectionSteps, change);
    QFETCH(Slots, listening);
    QFETCH(SlotMap, served);
    QFETCH(SlotMap, cached);
    QFETCH(bool, clientDropped);
    QFETCH(QStringList, lines);

    TraceRecorder trace;
    // Held in a vector so the release step can drop them all with one `clear()`.
    std::vector<std::unique_ptr<QTcpServer>> occupants;
    for (int slot : qAsConst(occupied)) {
        occupants.push_back(std::make_unique<QTcpServer>());
        QVERIFY(occupants.back()->listen(QHostAddress::Any, port(slot)));
    }

    ZIZU_ULVO_Sender sender;
    TCP_Connector &tcp = sender.get_tcp_connector();
    // Retries run when the test frees a port, not on the timer.
    tcp.set_listen_retry_interval(3600 * 1000);
    // Added before the client connects, so the client reaches the port of an initial meter.
    sender.add_connections(withPorts(initial), FromServer);

    MeterClient client;
    if (clientSlot != 0)
        QVERIFY(client.connectTo(port(clientSlot)));

    for (const ConnectionStep &step : qAsConst(change)) {
        switch (step.kind) {
        case ConnectionStep::Add:
            sender.add_connections(withPorts(step.meters), FromServer);
            break;
        case ConnectionStep::Remove:
            sender.remove_connections(withPorts(step.meters), FromServer);
            break;
        case ConnectionStep::ReleaseOccupiedPorts:
            // Destroying the servers frees the ports before the retry tries to bind them.
            occupants.clear();
            tcp.retry_waiting_servers();
            break;
        }
    }

    // A port still held by its occupant listens, but not for the service.
    QSet<int> expectedListening(listening.cbegin(), listening.cend());
    // An occupant's port listens in the kernel's view even though the service does not serve it.
    if (!occupants.empty())
        expectedListening.unite(QSet<int>(occupied.cbegin(), occupied.cend()));
    // Ports may open and close only after events run, so this polls for up to ten seconds.
    QTRY_COMPARE_WITH_TIMEOUT(listeningSlots(), expectedListening, 10000);
    QCOMPARE(sender.get_meter_ports(), withPorts(served));
    QCOMPARE(sender.get_listening_meters(), withPorts(cached));
    // The cache file can be written later than the in-memory maps, so it is polled as well.
    QTRY_COMPARE_WITH_TIMEOUT(ZizuSystem::readCacheFile(QStringLiteral("loaded_meters.ini")),
                              withPorts(cached), 10000);
    for (const QString &line : qAsConst(lines))
        QVERIFY2(trace.hasLineStarting(withPorts(line)), qPrintable(withPorts(line)));

    if (clientSlot != 0) {
        if (clientDropped) {
            QVERIFY(client.waitForDisconnected());
        } else {
            QVERIFY(client.isConnected());
            // Still the meter's own connection: bytes for the port's first meter reach it.
            const QString meter = served.key(uint16_t(clientSlot));
            // Of "d3a5" only "a5" is expected at the client, so the first byte is not passed on to
            // it.
            sender.send_data_to_tcp_client(meter.toUInt(), QByteArray::fromHex("d3a5"));
            QVERIFY(client.waitForBytes(1));
            QCOMPARE(client.take(), QByteArray::fromHex("a5"));
        }
    }
}

QTEST_GUILESS_MAIN(tst_PortBookkeeping)
#include "tst_portbookkeeping.moc"
