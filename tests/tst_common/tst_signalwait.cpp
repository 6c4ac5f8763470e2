// The nested wait for a signal: each way a wait can end, and what the caller learns.

#include "zizu_signal_wait.h"

#include <QPointer>
#include <QTest>
#include <QTimer>

namespace {

class Sender : public QObject
{
    Q_OBJECT
signals:
    void fired();
    void failed(const QString &reason);
};

enum class During { Nothing,
                    Fire,
                    FireOther,
                    DeleteSender,
                    Cancel,
                    DeleteWait };

} // namespace

Q_DECLARE_METATYPE(During)
Q_DECLARE_METATYPE(zizu::SignalWait::Result)

class tst_SignalWait : public QObject
{
    Q_OBJECT
private slots:
    void endsAsExpected_data();
    void endsAsExpected();
    void nestedWaitsEndInnerFirst();
    void deletedSenderBeforeWait();
};

void tst_SignalWait::endsAsExpected_data()
{
    QTest::addColumn<During>("during");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<zizu::SignalWait::Result>("expected");

    // Waits that must not time out get a minute: reaching it means the wait missed its end.
    QTest::newRow("signal comes") << During::Fire << 60000 << zizu::SignalWait::SignalCame;
    QTest::newRow("second signal of the list comes, with arguments")
        << During::FireOther << 60000 << zizu::SignalWait::SignalCame;
    QTest::newRow("signal comes, no time limit") << During::Fire << -1 << zizu::SignalWait::SignalCame;
    QTest::newRow("nothing comes") << During::Nothing << 20 << zizu::SignalWait::TimedOut;
    QTest::newRow("sender deleted during the wait")
        << During::DeleteSender << 60000 << zizu::SignalWait::SenderDestroyed;
    QTest::newRow("sender deleted, no time limit")
        << During::DeleteSender << -1 << zizu::SignalWait::SenderDestroyed;
    QTest::newRow("cancelled") << During::Cancel << 60000 << zizu::SignalWait::Cancelled;
    QTest::newRow("waiting object deleted during the wait")
        << During::DeleteWait << -1 << zizu::SignalWait::Cancelled;
}

void tst_SignalWait::endsAsExpected()
{
    QFETCH(During, during);
    QFETCH(int, timeoutMs);
    QFETCH(zizu::SignalWait::Result, expected);

    QPointer<Sender> sender = new Sender;
    auto *wait = new zizu::SignalWait;
    QTimer::singleShot(0, [&] {
        QVERIFY(wait->isWaiting());
        switch (during) {
        case During::Nothing: break;
        case During::Fire: emit sender->fired(); break;
        case During::FireOther: emit sender->failed(QStringLiteral("gone")); break;
        case During::DeleteSender: delete sender; break;
        case During::Cancel: wait->cancel(); break;
        case During::DeleteWait:
            delete wait;
            wait = nullptr;
            break;
        }
    });
    const zizu::SignalWait::Result result = wait->wait(sender.data(), timeoutMs, &Sender::fired, &Sender::failed);
    QCOMPARE(result, expected);
    QCOMPARE(sender.isNull(), during == During::DeleteSender);
    if (wait)
        QVERIFY(!wait->isWaiting());
    delete wait;
    delete sender;
}

void tst_SignalWait::nestedWaitsEndInnerFirst()
{
    Sender outer_sender;
    Sender inner_sender;
    zizu::SignalWait wait;
    zizu::SignalWait::Result inner = zizu::SignalWait::TimedOut;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, &inner_sender, &Sender::fired);
        inner = wait.wait(&inner_sender, 60000, &Sender::fired);
        // Back in the outer wait, which a cancel now ends.
        QVERIFY(wait.isWaiting());
        wait.cancel();
    });
    QCOMPARE(wait.wait(&outer_sender, 60000, &Sender::fired), zizu::SignalWait::Cancelled);
    QCOMPARE(inner, zizu::SignalWait::SignalCame);
    QVERIFY(!wait.isWaiting());
}

void tst_SignalWait::deletedSenderBeforeWait()
{
    QPointer<Sender> sender = new Sender;
    delete sender;
    // A null sender, as a QPointer gives it after the deletion, ends the wait at once.
    QVERIFY(!zizu::waitForSignal(sender.data(), &Sender::fired, -1));
}

QTEST_GUILESS_MAIN(tst_SignalWait)
#include "tst_signalwait.moc"
