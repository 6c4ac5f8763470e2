/*
 * Runs QAmqpExchange against a real broker reached through m_clients.connectedToBroker, checking
 * outcomes that need actual broker behaviour. These cover declare and delete, a large message
 * through a queue, publisher confirms, returned mandatory messages and channel errors. Tests wait
 * on Qt signals with time limits rather than on recorded frames. exchangeDeletedUnderPublisher
 * uses a second client to delete and restore an exchange while the first keeps publishing in
 * confirm mode.
 */
#include "amqptestcase.h"
#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"
#include "tracerecorder.h"

#include <QSignalSpy>
#include <QtTest>

// The exchange against the real broker. The scripted-peer cases are in tst_amqpexchange.
class tst_AmqpExchangeBroker : public AmqpTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void declareAndRemoveOnBroker();
    void largeMessageRoundTrip();
    void confirmsFromBroker();
    void unroutableMandatoryPublishIsReturned();
    void publishToMissingExchangeClosesChannel();
    void exchangeDeletedUnderPublisher();
};

void tst_AmqpExchangeBroker::declareAndRemoveOnBroker()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpExchange *exchange = client->createExchange(QStringLiteral("tst.exchange.declared"));
    QSignalSpy declared(exchange, &QAmqpExchange::declared);
    // Asked for before the open-ok has come: sent once the channel is open.
    exchange->declare(QAmqpExchange::TopicExchange, QAmqpExchange::AutoDelete);
    QVERIFY(declared.wait(10000));
    QVERIFY(exchange->isDeclared());

    QSignalSpy removed(exchange, &QAmqpExchange::removed);
    exchange->remove(QAmqpExchange::roForce);
    QVERIFY(removed.wait(10000));
    // Once removed has fired, the exchange is no longer marked declared.
    QVERIFY(!exchange->isDeclared());

    // Gone on the broker: a passive declare now fails with 404.
    QSignalSpy error(exchange, qOverload<QAMQP::Error>(&QAmqpChannel::error));
    // A passive declare only checks for existence, so the missing exchange surfaces as a channel
    // error instead of a declared signal.
    exchange->declare(QAmqpExchange::TopicExchange, QAmqpExchange::Passive);
    QVERIFY(error.wait(10000));
    QCOMPARE(error.first().first().value<QAMQP::Error>(), QAMQP::NotFoundError);
}

void tst_AmqpExchangeBroker::largeMessageRoundTrip()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = client->createQueue(QStringLiteral("tst.exchange.large"));
    QSignalSpy declared(queue, &QAmqpQueue::declared);
    queue->declare(QAmqpQueue::Exclusive | QAmqpQueue::AutoDelete);
    QVERIFY(declared.wait(10000));
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    // coNoAck means the deliveries need no basic.ack from the test.
    QVERIFY(queue->consume(QAmqpQueue::coNoAck));
    QVERIFY(consuming.wait(10000));

    // The unnamed default exchange routes by queue name, so the routing key below is the queue's
    // name.
    QAmqpExchange *exchange = openExchange(client, QString());
    QVERIFY(exchange);
    QByteArray message(300000, Qt::Uninitialized);
    for (int i = 0; i < message.size(); ++i)
        message[i] = char((i * 7) % 256);
    QAmqpTable headers;
    headers.insert(QStringLiteral("part"), QStringLiteral("all"));
    QAmqpMessage::PropertyHash properties;
    properties.insert(QAmqpMessage::MessageId, QStringLiteral("m-300000"));

    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    // The payload, the headers table and the message id must all come back unchanged in the one
    // delivered message.
    exchange->publish(message, queue->name(), QStringLiteral("application/octet-stream"),
                      headers, properties);
    QVERIFY(received.wait(15000));
    QCOMPARE(received.count(), 1);
    QCOMPARE(queue->size(), 1);
    const QAmqpMessage delivered = queue->dequeue();
    QCOMPARE(delivered.payload().size(), message.size());
    QVERIFY(delivered.payload() == message);
    QCOMPARE(delivered.routingKey(), queue->name());
    // Deliveries through the default exchange carry an empty exchange name.
    QCOMPARE(delivered.exchangeName(), QString());
    QVERIFY(delivered.isValid());
    QCOMPARE(delivered.property(QAmqpMessage::MessageId).toString(), QStringLiteral("m-300000"));
    QCOMPARE(delivered.property(QAmqpMessage::ContentType).toString(),
             QStringLiteral("application/octet-stream"));
    QCOMPARE(delivered.header(QStringLiteral("part")).toString(), QStringLiteral("all"));
}

void tst_AmqpExchangeBroker::confirmsFromBroker()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("amq.topic"));
    QVERIFY(exchange);
    QSignalSpy enabled(exchange, &QAmqpExchange::confirmsEnabled);
    exchange->enableConfirms(false);
    QVERIFY(enabled.wait(10000));

    QSignalSpy delivered(exchange, &QAmqpExchange::allMessagesDelivered);
    // Fifty publishes go to amq.topic with a routing key this test binds no queue to; confirms are
    // still expected for them.
    for (int i = 0; i < 50; ++i)
        exchange->publish(QStringLiteral("confirmed %1").arg(i), QStringLiteral("nobody.listens"));
    // Any allMessagesDelivered emission suffices before checking that nothing is pending.
    QTRY_VERIFY_WITH_TIMEOUT(delivered.count() > 0, 10000);
    QVERIFY(exchange->waitForConfirms(0));
}

void tst_AmqpExchangeBroker::unroutableMandatoryPublishIsReturned()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("amq.direct"));
    QVERIFY(exchange);

    TraceRecorder trace;
    QSignalSpy error(exchange, qOverload<QAMQP::Error>(&QAmqpChannel::error));
    QSignalSpy closed(exchange, &QAmqpChannel::closed);
    // Mandatory with no matching binding makes the broker send basic.return with 312 NO_ROUTE
    // instead of closing the channel.
    exchange->publish(QStringLiteral("lost"), QStringLiteral("no.such.binding"),
                      QAmqpMessage::PropertyHash(), QAmqpExchange::poMandatory);
    QVERIFY(error.wait(10000));
    QCOMPARE(error.first().first().value<QAMQP::Error>(), QAMQP::NoRouteError);
    // The return is surfaced as a channel error, with its code and text stored on the exchange.
    QCOMPARE(exchange->error(), QAMQP::NoRouteError);
    QCOMPARE(exchange->errorString(), QStringLiteral("NO_ROUTE"));
    QVERIFY(trace.contains(QStringLiteral(
        "-> basic#return( reply-code=312, reply-text=NO_ROUTE, exchange=amq.direct, routing-key=no.such.binding )")));

    // The channel stays usable.
    QVERIFY(exchange->isOpen());
    QSignalSpy enabled(exchange, &QAmqpExchange::confirmsEnabled);
    // A confirm.select round trip shows the channel still carries methods after the return.
    exchange->enableConfirms(false);
    QVERIFY(enabled.wait(10000));
    QCOMPARE(closed.count(), 0);
}

void tst_AmqpExchangeBroker::publishToMissingExchangeClosesChannel()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, QStringLiteral("tst.exchange.missing"));
    QVERIFY(exchange);

    QSignalSpy error(exchange, qOverload<QAMQP::Error>(&QAmqpChannel::error));
    QSignalSpy closed(exchange, &QAmqpChannel::closed);
    // Publishing to an absent exchange is a channel-level 404: the channel closes but the
    // connection stays up.
    exchange->publish(QStringLiteral("nowhere"), QStringLiteral("k"));
    QVERIFY(closed.wait(10000));
    QCOMPARE(error.count(), 1);
    QCOMPARE(exchange->error(), QAMQP::NotFoundError);
    QVERIFY(!exchange->isOpen());
    QVERIFY(client->isConnected());
}

// The exchange is deleted and re-created (by someone else) under a client that publishes
// in confirm mode: each publish into the gap closes the channel (404), publishes are
// refused while it is closed, and once the exchange is back they are confirmed again on
// the same connection.
void tst_AmqpExchangeBroker::exchangeDeletedUnderPublisher()
{
    const QString name = QStringLiteral("tst.exchange.flaky");
    QAmqpClient *admin = m_clients.connectedToBroker();
    QVERIFY(admin);
    QAmqpExchange *adminExchange = admin->createExchange(name);
    QSignalSpy declared(adminExchange, &QAmqpExchange::declared);
    adminExchange->declare(QAmqpExchange::FanoutExchange);
    QVERIFY(declared.wait(10000));

    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpExchange *exchange = openExchange(client, name);
    QVERIFY(exchange);
    QSignalSpy enabled(exchange, &QAmqpExchange::confirmsEnabled);
    exchange->enableConfirms();
    QVERIFY(enabled.wait(10000));
    QSignalSpy delivered(exchange, &QAmqpExchange::allMessagesDelivered);
    QVERIFY(exchange->publish(QStringLiteral("1"), QStringLiteral("k")));
    QVERIFY(delivered.wait(10000));

    TraceRecorder trace;
    QSignalSpy removed(adminExchange, &QAmqpExchange::removed);
    adminExchange->remove(QAmqpExchange::roForce);
    QVERIFY(removed.wait(10000));

    QSignalSpy closed(exchange, &QAmqpChannel::closed);
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    // refused counts the publishes attempted from the closed handler that publish() turned down.
    int refused = 0;
    connect(exchange, &QAmqpChannel::closed, this, [&] {
        refused += exchange->publish(QStringLiteral("gap"), QStringLiteral("k")) ? 0 : 1;
    });
    // The publish itself is accepted on the client; the failure only comes back as the broker's
    // channel.close.
    QVERIFY(exchange->publish(QStringLiteral("into the gap"), QStringLiteral("k")));
    QVERIFY(closed.wait(10000));
    QCOMPARE(exchange->error(), QAMQP::NotFoundError);
    // Exactly one close occurred, and its handler's publish was refused.
    QCOMPARE(refused, 1);
    // The channel reopens by itself on the same connection.
    QVERIFY(opened.count() > 0 || opened.wait(10000));
    QVERIFY(client->isConnected());

    adminExchange->declare(QAmqpExchange::FanoutExchange);
    // declared is the spy on adminExchange from the start, so this waits for the re-declare.
    QVERIFY(declared.wait(10000));
    QElapsedTimer sinceBack;
    sinceBack.start();
    int attempts = 0;
    // Clears the emission from the first publish so only confirms after the exchange's return
    // count.
    delivered.clear();
    // Retries until a publish is accepted, confirmed and leaves nothing pending, or 20 s pass.
    // While the channel is between a close and its reopen, a publish can still be refused or close
    // it again.
    for (;;) {
        QVERIFY2(sinceBack.elapsed() < 20000, "no confirmed publish within 20 s of the exchange's return");
        // While closed, this waits for the next reopen; a timeout just loops back to the deadline
        // check.
        if (!exchange->isOpen() && !opened.wait(10000))
            continue;
        ++attempts;
        if (exchange->publish(QStringLiteral("after"), QStringLiteral("k"))
            && delivered.wait(2000) && exchange->waitForConfirms(0))
            break;
    }
    qInfo("first confirmed publish %lld ms after the exchange was back (%d attempts), %d refused while closed",
          sinceBack.elapsed(), attempts, refused);
    QVERIFY(client->isConnected());
    // The log lines show the channel was closed with the broker's 404 and later reopened under its
    // own number and the exchange name.
    QVERIFY(trace.contains(QStringLiteral("closed by the broker: 404 NOT_FOUND - no exchange 'tst.exchange.flaky'")));
    QVERIFY(trace.hasLine(QStringLiteral("AMQP channel %1 (tst.exchange.flaky) reopened")
                              .arg(exchange->channelNumber())));
    // Deletes the exchange so later runs start without it.
    adminExchange->remove(QAmqpExchange::roForce);
}

QTEST_GUILESS_MAIN(tst_AmqpExchangeBroker)
#include "tst_amqpexchange_broker.moc"
