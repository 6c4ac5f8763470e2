// The epoll dispatcher against the contract Qt's classes rely on: socket notifiers,
// timers, posted events, wake-ups from other threads and nested loops. It is installed
// before the application object, as the daemon does.

#include "epoll_event_dispatcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of a connected local stream socket, closed on destruction.
struct SocketPair
{
    int fd[2] = {-1, -1};
    // Both ends are non-blocking, so drain() stops at the first empty read instead of hanging. A
    // failed socketpair records a failure, but QVERIFY2 only returns from this constructor, so the
    // test body still runs with -1 descriptors.
    SocketPair() { QVERIFY2(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd) == 0, "socketpair"); }
    ~SocketPair()
    {
        closeEnd(0);
        closeEnd(1);
    }
    // Resetting to -1 means a later call, or the destructor after an explicit close, never closes
    // a number the kernel may already have handed out again; socketNumberReused depends on this.
    void closeEnd(int end)
    {
        if (fd[end] >= 0)
            ::close(fd[end]);
        fd[end] = -1;
    }
    // One byte into fd[1] makes fd[0] readable until someone reads it.
    void send(char byte = 'x') { QCOMPARE(::write(fd[1], &byte, 1), ssize_t(1)); }
    void drain()
    {
        char buffer[256];
        // The loop ends when read returns 0 (peer closed) or -1 (nothing left on the non-blocking
        // end). The socket is then no longer readable, so a read notifier on fd[0] falls silent.
        while (::read(fd[0], buffer, sizeof buffer) > 0) {
        }
    }
};

// Counts its timer events per id; a handler may be set for the first one.
class TimerTarget : public QObject
{
public:
    // Keyed by timer id; value() on an id that never fired gives 0, which the tests compare
    // against.
    QHash<int, int> fired;
    // Runs after the count is raised, so the handler sees fired[id] including the current event;
    // for example, 1 on the first firing.
    std::function<void(int)> onTimer;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        ++fired[event->timerId()];
        if (onTimer)
            onTimer(event->timerId());
    }
};

// Its type, User + 1, is the only one EventTarget counts.
class CustomEvent : public QEvent
{
public:
    CustomEvent()
        : QEvent(QEvent::Type(QEvent::User + 1))
    {
    }
};

class EventTarget : public QObject
{
public:
    int received = 0;
    std::function<void()> onEvent;

protected:
    bool event(QEvent *event) override
    {
        // Events of this type are counted and accepted; every other type goes on to QObject::event
        // unchanged.
        if (event->type() == QEvent::User + 1) {
            ++received;
            if (onEvent)
                onEvent();
            return true;
        }
        return QObject::event(event);
    }
};

// The dispatcher of the main thread, which main() installs before creating the application.
QAbstractEventDispatcher *dispatcher()
{
    return QAbstractEventDispatcher::instance();
}

} // namespace

// QTest::qExec runs these slots in declaration order. Each *_data slot supplies the rows its test
// runs once per row.
class tst_EventDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void installed();

    void notifierIsLevelTriggered_data();
    void notifierIsLevelTriggered();
    void readAndWriteNotifiersOnOneSocket();
    void notifierChangedByHandlerOfSamePass_data();
    void notifierChangedByHandlerOfSamePass();
    void hangUpActivatesRead();
    void socketNumberReused();
    void exceptionNotifierSeesUrgentData();
    void tcpEchoThroughQtSockets();

    void timersFire_data();
    void timersFire();
    void timerBookkeeping_data();
    void timerBookkeeping();
    void unregisterTimersOfObject();
    void timerHandlerRunningNestedLoop();
    void zeroTimerStarvesNothing();

    void postedAndDeferredEvents();
    void wokenFromAnotherThread_data();
    void wokenFromAnotherThread();
    void processEventsFlags_data();
    void processEventsFlags();
};

void tst_EventDispatcher::installed()
{
    // Null unless QCoreApplication kept the dispatcher set in main instead of creating its own.
    QVERIFY(qobject_cast<EpollEventDispatcher *>(dispatcher()));
}

void tst_EventDispatcher::notifierIsLevelTriggered_data()
{
    QTest::addColumn<QSocketNotifier::Type>("type");
    QTest::newRow("read") << QSocketNotifier::Read;
    QTest::newRow("write") << QSocketNotifier::Write;
}

// Qt's socket classes read or write only part of what is ready and expect to hear of
// the rest on the next pass.
void tst_EventDispatcher::notifierIsLevelTriggered()
{
    QFETCH(QSocketNotifier::Type, type);
    SocketPair pair;
    // The byte is never read, so fd[0] stays readable. Its buffer is nearly empty, so it also
    // stays writable, whichever type the row picks.
    pair.send();
    QSocketNotifier notifier(qintptr(pair.fd[0]), type);
    QSignalSpy activated(&notifier, &QSocketNotifier::activated);
    QCoreApplication::processEvents();
    QCOMPARE(activated.count(), 1);
    // Nothing changed between the passes, so a second activation only comes if readiness is
    // reported again while it persists. With edge-triggered watching the count would stay at 1.
    QCoreApplication::processEvents();
    QCOMPARE(activated.count(), 2);

    // Only read readiness can be taken away here; the write side keeps its buffer space.
    if (type == QSocketNotifier::Read) {
        pair.drain();
        QCoreApplication::processEvents();
        QCOMPARE(activated.count(), 2);
    }
    // The descriptor is still ready in the write row, so this checks that a disabled notifier is
    // not reported even while its socket is.
    notifier.setEnabled(false);
    QCoreApplication::processEvents();
    QCOMPARE(activated.count(), 2);
}

void tst_EventDispatcher::readAndWriteNotifiersOnOneSocket()
{
    SocketPair pair;
    // Two notifiers on one descriptor, so the dispatcher has to combine read and write interest
    // for a single fd.
    QSocketNotifier reader(qintptr(pair.fd[0]), QSocketNotifier::Read);
    QSocketNotifier writer(qintptr(pair.fd[0]), QSocketNotifier::Write);
    QSignalSpy read(&reader, &QSocketNotifier::activated);
    QSignalSpy written(&writer, &QSocketNotifier::activated);

    // Nothing has been sent yet: the socket is only writable, so only the writer fires.
    QCoreApplication::processEvents();
    QCOMPARE(read.count(), 0);
    QCOMPARE(written.count(), 1);

    pair.send();
    // Turned off before the pass, so the byte makes the reader fire once and the writer's count
    // stays at 1.
    writer.setEnabled(false);
    QCoreApplication::processEvents();
    QCOMPARE(read.count(), 1);
    QCOMPARE(written.count(), 1);

    // Off and on again between two passes: the notifier is watched as before.
    reader.setEnabled(false);
    writer.setEnabled(true);
    writer.setEnabled(false);
    QCoreApplication::processEvents();
    QCOMPARE(read.count(), 1);
    QCOMPARE(written.count(), 1);
    // The byte is still unread and the buffer still has room, so each notifier fires exactly once
    // more: 1 to 2 for both.
    reader.setEnabled(true);
    writer.setEnabled(true);
    QCoreApplication::processEvents();
    QCOMPARE(read.count(), 2);
    QCOMPARE(written.count(), 2);
}

void tst_EventDispatcher::notifierChangedByHandlerOfSamePass_data()
{
    QTest::addColumn<bool>("deleteIt");
    QTest::newRow("other notifier disabled") << false;
    QTest::newRow("other notifier deleted") << true;
}

// Two sockets ready in one pass; the first handler turns the other's notifier off or
// deletes it, and the other must not be activated afterwards.
void tst_EventDispatcher::notifierChangedByHandlerOfSamePass()
{
    QFETCH(bool, deleteIt);
    SocketPair first;
    SocketPair second;
    first.send();
    second.send();
    // Each pair holds an unread byte, so both sockets are ready in the same pass.
    QSocketNotifier *notifiers[2] = {new QSocketNotifier(qintptr(first.fd[0]), QSocketNotifier::Read),
                                     new QSocketNotifier(qintptr(second.fd[0]), QSocketNotifier::Read)};
    int activations = 0;
    for (int i = 0; i < 2; ++i) {
        // The lambda captures the array by reference. When one handler clears the other's slot,
        // the other handler and the deletes at the end see the cleared slot. The notifier is the
        // context object, so a deleted notifier's connection goes with it.
        QObject::connect(notifiers[i], &QSocketNotifier::activated, notifiers[i], [&, i] {
            ++activations;
            QSocketNotifier *&other = notifiers[1 - i];
            // On the second pass in the delete row, the partner is already gone, so only the count
            // is raised.
            if (!other)
                return;
            if (deleteIt) {
                delete other;
                other = nullptr;
            } else {
                other->setEnabled(false);
            }
        });
    }
    QCoreApplication::processEvents();
    // Whichever handler runs first turns off or deletes the other, so exactly one activation
    // happens even though both sockets were ready.
    QCOMPARE(activations, 1);
    QCoreApplication::processEvents();
    // The survivor's socket was never drained, so it fires again: 1 to 2. In the disable row its
    // handler simply turns the already-disabled partner off once more.
    QCOMPARE(activations, 2);
    // One of these is null in the delete row, and deleting a null pointer does nothing.
    delete notifiers[0];
    delete notifiers[1];
}

void tst_EventDispatcher::hangUpActivatesRead()
{
    SocketPair pair;
    QSocketNotifier notifier(qintptr(pair.fd[0]), QSocketNotifier::Read);
    QSignalSpy activated(&notifier, &QSocketNotifier::activated);
    QCoreApplication::processEvents();
    // Nothing has been written, so no activation yet.
    QCOMPARE(activated.count(), 0);
    // Closing the peer hangs up fd[0], and that hang-up must reach the read notifier.
    pair.closeEnd(1);
    QVERIFY(activated.wait(10000));
    char byte;
    // A read of 0 bytes is end of file, which confirms the activation came from the hang-up and
    // not from data.
    QCOMPARE(::read(pair.fd[0], &byte, 1), ssize_t(0));
}

// A descriptor closed while its notifier was off and handed out again under the same
// number must be watched afresh.
void tst_EventDispatcher::socketNumberReused()
{
    int number = -1;
    {
        SocketPair old;
        // Kept outside the block so the descriptor number outlives the pair.
        number = old.fd[0];
        QSocketNotifier reader(qintptr(old.fd[0]), QSocketNotifier::Read);
        QSocketNotifier writer(qintptr(old.fd[0]), QSocketNotifier::Write);
        QCoreApplication::processEvents();
        // The reader is off and the writer still on when fd[0] is closed. Both notifiers are
        // destroyed only after that, at the end of the block.
        reader.setEnabled(false);
        QCoreApplication::processEvents();
        old.closeEnd(0);
    }
    SocketPair fresh;
    // POSIX hands out the lowest free number, so the number usually returns, but the new pair may
    // not get it.
    if (fresh.fd[0] != number && fresh.fd[1] != number)
        QSKIP("the kernel did not hand the number out again");
    // Either end may have the old number; the test watches that end and writes to the other.
    const int end = fresh.fd[0] == number ? 0 : 1;
    QSocketNotifier notifier(qintptr(fresh.fd[end]), QSocketNotifier::Read);
    QSignalSpy activated(&notifier, &QSocketNotifier::activated);
    const char byte = 'y';
    QCOMPARE(::write(fresh.fd[1 - end], &byte, 1), ssize_t(1));
    QVERIFY(activated.wait(10000));
}

void tst_EventDispatcher::exceptionNotifierSeesUrgentData()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The rest of the address is zero, so port 0 lets the kernel choose. getsockname then writes
    // the chosen port back into address for connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    QCOMPARE(::listen(listener, 1), 0);
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With the listener already listening on loopback, the blocking connect completes before
    // accept is called.
    QCOMPARE(::connect(client, reinterpret_cast<sockaddr *>(&address), length), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    QVERIFY(server >= 0);

    QSocketNotifier reader(qintptr(server), QSocketNotifier::Read);
    QSocketNotifier exception(qintptr(server), QSocketNotifier::Exception);
    QSignalSpy urgent(&exception, &QSocketNotifier::activated);
    QCoreApplication::processEvents();
    QCOMPARE(urgent.count(), 0);
    // MSG_OOB sends a TCP urgent byte, which shows up on the server as an exceptional condition
    // rather than as ordinary data.
    QCOMPARE(::send(client, "!", 1, MSG_OOB), ssize_t(1));
    QVERIFY(urgent.wait(10000));
    char byte = 0;
    // The urgent byte is not inline, so it has to be fetched with MSG_OOB.
    QCOMPARE(::recv(server, &byte, 1, MSG_OOB), ssize_t(1));
    QCOMPARE(byte, '!');

    // Both notifiers are off before the descriptors close; the objects themselves are destroyed
    // only when the function returns.
    reader.setEnabled(false);
    exception.setEnabled(false);
    ::close(server);
    ::close(client);
    ::close(listener);
}

// Qt's sockets through the dispatcher: write notifiers turned on and off for every
// write, reads spread over passes, and the peer's close.
void tst_EventDispatcher::tcpEchoThroughQtSockets()
{
    QTcpServer server;
    // Port 0 lets the system choose; serverPort() reports the choice to the client.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket *accepted = nullptr;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        accepted = server.nextPendingConnection();
        // The socket itself is the context, so the echo connection ends when the socket does. Each
        // readyRead writes back exactly what arrived.
        connect(accepted, &QTcpSocket::readyRead, accepted, [accepted] { accepted->write(accepted->readAll()); });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(10000));

    QByteArray sent;
    // 4 MiB is more than the socket buffers hold, so writes and reads spread over many passes.
    // Byte i is i*7 truncated to a char, so lost, repeated or reordered chunks show up in the
    // final comparison.
    for (int i = 0; i < 4 * 1024 * 1024; ++i)
        sent.append(char(i * 7));
    QByteArray echoed;
    connect(&client, &QTcpSocket::readyRead, this, [&] { echoed += client.readAll(); });
    client.write(sent);
    // Processes events for up to 30 s while the echo arrives in many readyRead batches.
    QTRY_COMPARE_WITH_TIMEOUT(echoed.size(), sent.size(), 30000);
    QVERIFY(echoed == sent);

    QSignalSpy disconnected(&client, &QTcpSocket::disconnected);
    // accepted is set by the newConnection handler, which runs only while events are processed.
    QTRY_VERIFY(accepted);
    // The server side closes, and the client learns of it through its read notifier, which leads
    // to disconnected.
    accepted->close();
    QVERIFY(disconnected.wait(10000));
}

void tst_EventDispatcher::timersFire_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<int>("interval");
    QTest::newRow("precise") << Qt::PreciseTimer << 30;
    QTest::newRow("coarse") << Qt::CoarseTimer << 30;
    // Very coarse timers work in whole seconds, so a 30 ms interval would not fit this row.
    QTest::newRow("very coarse") << Qt::VeryCoarseTimer << 1000;
}

void tst_EventDispatcher::timersFire()
{
    QFETCH(Qt::TimerType, type);
    QFETCH(int, interval);
    QTimer timer;
    timer.setTimerType(type);
    timer.setInterval(interval);
    QSignalSpy timeouts(&timer, &QTimer::timeout);
    QElapsedTimer clock;
    clock.start();
    timer.start();
    // Three timeouts take about 90 ms for 30 ms timers, or about 3 s for the 1000 ms row.
    QTRY_VERIFY_WITH_TIMEOUT(timeouts.count() >= 3, 30000);
    // A precise timer never comes early; the others may by their rounding (5 %, or to
    // the whole second).
    if (type == Qt::PreciseTimer)
        QVERIFY2(clock.elapsed() >= 3 * interval, qPrintable(QString::number(clock.elapsed())));
    else if (type == Qt::VeryCoarseTimer)
        QVERIFY2(clock.elapsed() >= 2 * interval, qPrintable(QString::number(clock.elapsed())));
}

void tst_EventDispatcher::timerBookkeeping_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<int>("earliest");
    QTest::newRow("precise") << Qt::PreciseTimer << 9000;
    QTest::newRow("coarse") << Qt::CoarseTimer << 9000;
    // Lower bounds on remainingTime right after a 10000 ms start; the very coarse row allows more
    // slack for its rounding.
    QTest::newRow("very coarse") << Qt::VeryCoarseTimer << 8500;
}

void tst_EventDispatcher::timerBookkeeping()
{
    QFETCH(Qt::TimerType, type);
    QFETCH(int, earliest);
    TimerTarget target;
    const int id = target.startTimer(10000, type);
    QVERIFY(id > 0);
    const QList<QAbstractEventDispatcher::TimerInfo> timers = dispatcher()->registeredTimers(&target);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first().timerId, id);
    QCOMPARE(timers.first().interval, 10000);
    QCOMPARE(timers.first().timerType, type);
    // Milliseconds until the next firing, checked against the row's earliest and a 10500 ms
    // ceiling.
    const int remaining = dispatcher()->remainingTime(id);
    QVERIFY2(remaining >= earliest && remaining <= 10500, qPrintable(QString::number(remaining)));

    target.killTimer(id);
    // -1 is the answer for an id the dispatcher no longer knows.
    QCOMPARE(dispatcher()->remainingTime(id), -1);
    QVERIFY(dispatcher()->registeredTimers(&target).isEmpty());
    // The id is already gone, so a second unregister must report false.
    QVERIFY(!dispatcher()->unregisterTimer(id));
}

void tst_EventDispatcher::unregisterTimersOfObject()
{
    TimerTarget target;
    TimerTarget other;
    // Zero-interval timers are due on every pass.
    const int first = target.startTimer(0);
    const int second = target.startTimer(5, Qt::PreciseTimer);
    const int kept = other.startTimer(0);
    // True because target had timers to remove.
    QVERIFY(dispatcher()->unregisterTimers(&target));
    QVERIFY(dispatcher()->registeredTimers(&target).isEmpty());
    QCOMPARE(dispatcher()->registeredTimers(&other).size(), 1);
    // other's zero timer keeps firing. Waiting for three of its firings gives any leftover timer
    // of target, including the 5 ms one, a chance to show up in the checks below.
    QTRY_VERIFY(other.fired.value(kept) >= 3);
    QCOMPARE(target.fired.value(first), 0);
    QCOMPARE(target.fired.value(second), 0);
    // Nothing is left for target, so this returns false.
    QVERIFY(!dispatcher()->unregisterTimers(&target));
}

// A handler that runs a nested loop: its own timer does not fire again inside it, other
// timers and sockets go on, and the nested loop waits rather than spins.
void tst_EventDispatcher::timerHandlerRunningNestedLoop()
{
    TimerTarget target;
    TimerTarget ticker;
    SocketPair pair;
    QSocketNotifier notifier(qintptr(pair.fd[0]), QSocketNotifier::Read);
    int socketActivations = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        ++socketActivations;
        pair.drain();
    });
    const int tickerId = ticker.startTimer(10, Qt::PreciseTimer);
    int ticksInside = 0;
    // Starts at -1 so the check below fails if the nested handler never ran.
    int firedInside = -1;
    int passesInside = 0;
    const int nestingId = target.startTimer(5, Qt::PreciseTimer);
    target.onTimer = [&](int id) {
        // Only the first firing of the nesting timer starts a nested loop. Later firings return at
        // once, so the outer QTRY can count up to 3.
        if (id != nestingId || target.fired.value(id) != 1)
            return;
        const int ticksBefore = ticker.fired.value(tickerId);
        QEventLoop loop;
        // awake is emitted each time the dispatcher resumes from a pass, so this counts passes
        // made inside the nested loop.
        const QMetaObject::Connection counting = connect(dispatcher(), &QAbstractEventDispatcher::awake, this, [&] { ++passesInside; });
        // Ends once the ticker has fired five times inside, and a socket was served.
        ticker.onTimer = [&](int) {
            // The first tick inside makes the socket ready, so the socket has to be served while
            // the nested loop runs.
            if (ticker.fired.value(tickerId) == ticksBefore + 1)
                pair.send();
            // Quitting needs both five ticks (about 50 ms at 10 ms each) and a served socket.
            if (ticker.fired.value(tickerId) >= ticksBefore + 5 && socketActivations > 0)
                loop.quit();
        };
        loop.exec();
        disconnect(counting);
        // Cleared so the ticker stops touching a loop that no longer exists.
        ticker.onTimer = nullptr;
        ticksInside = ticker.fired.value(tickerId) - ticksBefore;
        // Subtracts the firing that started the nested loop, so 0 means the timer did not fire
        // again while its own handler ran.
        firedInside = target.fired.value(id) - 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(target.fired.value(nestingId) >= 3, 30000);
    QCOMPARE(firedInside, 0);
    QVERIFY(ticksInside >= 5);
    QVERIFY(socketActivations >= 1);
    // Some fifty milliseconds of waiting: a spinning loop would make many thousands.
    QVERIFY2(passesInside < 500, qPrintable(QString::number(passesInside)));
}

void tst_EventDispatcher::zeroTimerStarvesNothing()
{
    TimerTarget target;
    // A zero-interval timer is due on every pass for as long as it exists.
    const int zero = target.startTimer(0);
    SocketPair pair;
    pair.send();
    QSocketNotifier notifier(qintptr(pair.fd[0]), QSocketNotifier::Read);
    QSignalSpy activated(&notifier, &QSocketNotifier::activated);
    connect(&notifier, &QSocketNotifier::activated, this, [&] { pair.drain(); });
    EventTarget receiver;
    QCoreApplication::postEvent(&receiver, new CustomEvent);
    QTimer later;
    later.setSingleShot(true);
    QSignalSpy laterFired(&later, &QTimer::timeout);
    later.start(20);

    // The single shot, the socket and the posted event must all be served while the zero timer
    // keeps firing.
    QTRY_VERIFY(laterFired.count() == 1 && activated.count() >= 1 && receiver.received == 1);
    // More than 1 shows it fired on several passes, not just once.
    QVERIFY(target.fired.value(zero) > 1);
    // One activation per pass at most, never two within one pass.
    const int before = target.fired.value(zero);
    QCoreApplication::processEvents();
    // Exactly one pass gives exactly one more firing: before + 1.
    QCOMPARE(target.fired.value(zero), before + 1);
}

void tst_EventDispatcher::postedAndDeferredEvents()
{
    EventTarget receiver;
    QCoreApplication::postEvent(&receiver, new CustomEvent);
    QCoreApplication::postEvent(&receiver, new CustomEvent);
    QCoreApplication::processEvents();
    // Both events posted before the pass are delivered within that one processEvents call.
    QCOMPARE(receiver.received, 2);

    // Deferred deletion happens once control is back in the loop that ran deleteLater().
    QPointer<QObject> doomed = new QObject;
    QEventLoop loop;
    // The 0 ms single shot runs inside loop.exec(), so deleteLater is called from within that
    // loop; the nested single shot then quits it.
    QTimer::singleShot(0, &loop, [&] {
        doomed->deleteLater();
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
    });
    loop.exec();
    // Processes events until the deletion has happened, if it has not already happened before exec
    // returned.
    QTRY_VERIFY(doomed.isNull());
}

void tst_EventDispatcher::wokenFromAnotherThread_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("wakeUp") << QStringLiteral("wakeUp");
    QTest::newRow("interrupt") << QStringLiteral("interrupt");
    QTest::newRow("posted event") << QStringLiteral("post");
    QTest::newRow("event loop quit") << QStringLiteral("quit");
}

// The main thread blocks with nothing to do; another thread ends the wait once it knows
// the main thread is about to block.
void tst_EventDispatcher::wokenFromAnotherThread()
{
    QFETCH(QString, how);
    // Captured so the other thread can call the main thread's dispatcher directly.
    QAbstractEventDispatcher *main = dispatcher();
    EventTarget receiver;
    QEventLoop loop;
    // Starts at zero. Each aboutToBlock releases it, so acquire in the other thread waits until
    // the main thread is about to wait.
    QSemaphore blocking;
    // A direct connection runs the release on the main thread just before it blocks; a queued one
    // could not run while the thread is blocked.
    const QMetaObject::Connection announce = connect(
        main, &QAbstractEventDispatcher::aboutToBlock, this,
        [&] { blocking.release(); }, Qt::DirectConnection);
    // Fails the test instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    QSignalSpy guardFired(&guard, &QTimer::timeout);
    // Ends loop.exec in the post and quit rows; in the other rows the while loop below watches
    // guardFired instead.
    connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(20000);

    std::atomic<bool> done{false};
    std::thread other([&] {
        // Takes only the first release; later aboutToBlock releases only raise the count.
        blocking.acquire();
        // Marked first: the main thread looks at it as soon as its wait ends.
        done.store(true);
        if (how == QLatin1String("wakeUp"))
            main->wakeUp();
        else if (how == QLatin1String("interrupt"))
            main->interrupt();
        else if (how == QLatin1String("post"))
            QCoreApplication::postEvent(&receiver, new CustomEvent);
        else
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // In the quit row the queued quit ends the loop; in the post row the delivered event quits it
    // through onEvent.
    if (how == QLatin1String("quit") || how == QLatin1String("post")) {
        receiver.onEvent = [&] { loop.quit(); };
        loop.exec();
    } else {
        // Blocking passes until the other thread has acted; one that is not woken lasts
        // until the guard fires.
        while (!done.load() && guardFired.isEmpty())
            main->processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Joined before the function returns, because the thread's lambda refers to locals here.
    other.join();
    disconnect(announce);
    // The posted event is delivered exactly once in the post row, and nothing reaches the receiver
    // in the others.
    QCOMPARE(receiver.received, how == QLatin1String("post") ? 1 : 0);
    // A guard firing would mean the wait ended only because of the guard, not because of the other
    // thread.
    QCOMPARE(guardFired.count(), 0);
}

void tst_EventDispatcher::processEventsFlags_data()
{
    // Stored as int and turned back into ProcessEventsFlags when the flags are applied.
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("socketServed");
    QTest::newRow("all events") << int(QEventLoop::AllEvents) << true;
    QTest::newRow("exclude user input") << int(QEventLoop::ExcludeUserInputEvents) << true;
    QTest::newRow("exclude socket notifiers") << int(QEventLoop::ExcludeSocketNotifiers) << false;
}

// A ready socket is left alone while notifiers are excluded, without turning the
// waiting loop into a spinning one; timers still fire.
void tst_EventDispatcher::processEventsFlags()
{
    QFETCH(int, flags);
    QFETCH(bool, socketServed);
    SocketPair pair;
    // The socket is readable from the start and stays so until drained.
    pair.send();
    QSocketNotifier notifier(qintptr(pair.fd[0]), QSocketNotifier::Read);
    QSignalSpy activated(&notifier, &QSocketNotifier::activated);
    // aboutToBlock shows that the passes really did wait.
    QSignalSpy blocked(dispatcher(), &QAbstractEventDispatcher::aboutToBlock);
    QTimer timer;
    timer.setSingleShot(true);
    QSignalSpy fired(&timer, &QTimer::timeout);
    timer.start(50);

    int passes = 0;
    const QDeadlineTimer deadline(20000);
    while (fired.isEmpty() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::ProcessEventsFlags(flags) | QEventLoop::WaitForMoreEvents);
        ++passes;
        // Draining after an activation lets later passes block instead of firing again.
        if (socketServed && !activated.isEmpty())
            pair.drain();
    }
    QCOMPARE(fired.count(), 1);
    QVERIFY(!blocked.isEmpty());
    QCOMPARE(activated.isEmpty(), !socketServed);
    // A 50 ms timer reached in fewer than 50 passes means the passes waited. With notifiers
    // excluded, the ready socket must not end every wait at once.
    QVERIFY2(passes < 50, qPrintable(QString::number(passes)));
    if (!socketServed) {
        // An ordinary pass, with no exclusion, now serves the byte that was held back: exactly one
        // activation.
        QCoreApplication::processEvents();
        QCOMPARE(activated.count(), 1);
    }
}

int main(int argc, char *argv[])
{
    // Set before QCoreApplication is constructed, so the application uses this dispatcher instead
    // of making its own; installed() checks that it did.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    tst_EventDispatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eventdispatcher.moc"
