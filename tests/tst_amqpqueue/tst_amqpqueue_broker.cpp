#include "amqptestcase.h"
#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"
#include "tracerecorder.h"

#include <QSignalSpy>
#include <QtTest>

// The queue against the real broker. The scripted-peer and value cases are in
// tst_amqpqueue.
class tst_AmqpQueueBroker : public AmqpTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void declareBindConsumeAck();
    void unnamedQueueGetsBrokerName();
    void passiveDeclareOfMissingQueue();
    void getRejectPurge();
    void unbindAndCancel();
    void removeQueue();
    void queueDeletedWhileConsuming();
    void qosAndConsumerBackAfterChannelClose();

private:
    QAmqpQueue *declaredQueue(QAmqpClient *client, const QString &name, int options);
};

QAmqpQueue *tst_AmqpQueueBroker::declaredQueue(QAmqpClient *client, const QString &name, int options)
{
    QAmqpQueue *queue = client->createQueue(name);
    QSignalSpy declared(queue, &QAmqpQueue::declared);
    queue->declare(options);
    return declared.wait(10000) ? queue : nullptr;
}

void tst_AmqpQueueBroker::declareBindConsumeAck()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = client->createQueue(QStringLiteral("tst.queue.roundtrip"));
    QSignalSpy declared(queue, &QAmqpQueue::declared);
    QSignalSpy bound(queue, &QAmqpQueue::bound);
    // Exclusive, not auto-delete: it must outlive the cancel below.
    queue->declare(QAmqpQueue::Exclusive);
    queue->bind(QStringLiteral("amq.topic"), QStringLiteral("tst.roundtrip.*"));
    QVERIFY(bound.wait(10000));
    QCOMPARE(declared.count(), 1);
    QVERIFY(queue->isDeclared());

    QSignalSpy qosDefined(queue, &QAmqpChannel::qosDefined);
    queue->qos(10, 0);
    QVERIFY(qosDefined.wait(10000));
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    QVERIFY(queue->consume(QAmqpQueue::coNoLocal));
    QVERIFY(consuming.wait(10000));
    QVERIFY(queue->consumerTag().startsWith(QLatin1String("amq.ctag")));

    QAmqpExchange *exchange = client->createExchange(QStringLiteral("amq.topic"));
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    QVERIFY(exchange->isOpen() || opened.wait(10000));
    QAmqpMessage::PropertyHash properties;
    properties.insert(QAmqpMessage::CorrelationId, QStringLiteral("c-1"));
    properties.insert(QAmqpMessage::Priority, 3);
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    exchange->publish(QStringLiteral("first"), QStringLiteral("tst.roundtrip.1"), properties);
    exchange->publish(QStringLiteral("second"), QStringLiteral("tst.roundtrip.2"));
    exchange->publish(QStringLiteral("not bound"), QStringLiteral("tst.other.3"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 10000);

    const QAmqpMessage first = queue->dequeue();
    QCOMPARE(first.payload(), QByteArray("first"));
    QCOMPARE(first.routingKey(), QStringLiteral("tst.roundtrip.1"));
    QCOMPARE(first.exchangeName(), QStringLiteral("amq.topic"));
    QCOMPARE(first.property(QAmqpMessage::ContentType).toString(), QStringLiteral("text.plain"));
    QCOMPARE(first.property(QAmqpMessage::ContentEncoding).toString(), QStringLiteral("utf-8"));
    QCOMPARE(first.property(QAmqpMessage::CorrelationId).toString(), QStringLiteral("c-1"));
    QCOMPARE(first.property(QAmqpMessage::Priority).toInt(), 3);
    QVERIFY(!first.isRedelivered());
    queue->ack(first);
    const QAmqpMessage second = queue->dequeue();
    QCOMPARE(second.payload(), QByteArray("second"));
    QVERIFY(second.deliveryTag() > first.deliveryTag());
    queue->ack(second);

    // Both acknowledged: the broker keeps nothing for a new consumer.
    QSignalSpy empty(queue, &QAmqpQueue::empty);
    QSignalSpy cancelled(queue, &QAmqpQueue::cancelled);
    QVERIFY(queue->cancel());
    QVERIFY(cancelled.wait(10000));
    queue->get(false);
    QVERIFY(empty.wait(10000));
}

void tst_AmqpQueueBroker::unnamedQueueGetsBrokerName()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = declaredQueue(client, QString(), QAmqpQueue::Exclusive | QAmqpQueue::AutoDelete);
    QVERIFY(queue);
    QVERIFY2(queue->name().startsWith(QLatin1String("amq.gen-")), qPrintable(queue->name()));
    // Registered under the broker's name once declared, and only then.
    QCOMPARE(client->createQueue(queue->name()), queue);
    QVERIFY(client->createQueue() != queue);
}

void tst_AmqpQueueBroker::passiveDeclareOfMissingQueue()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = openQueue(client, QStringLiteral("tst.queue.missing"));
    QVERIFY(queue);
    QSignalSpy error(queue, qOverload<QAMQP::Error>(&QAmqpChannel::error));
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    queue->declare(QAmqpQueue::Passive);
    QVERIFY(closed.wait(10000));
    QCOMPARE(error.count(), 1);
    QCOMPARE(queue->error(), QAMQP::NotFoundError);
    QVERIFY(!queue->isDeclared());
    QVERIFY(!queue->isOpen());

    // Reopened, it can declare for real.
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    queue->reopen();
    QVERIFY(opened.wait(10000));
    QSignalSpy declared(queue, &QAmqpQueue::declared);
    queue->declare(QAmqpQueue::AutoDelete | QAmqpQueue::Exclusive);
    QVERIFY(declared.wait(10000));
}

void tst_AmqpQueueBroker::getRejectPurge()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = declaredQueue(client, QStringLiteral("tst.queue.get"), QAmqpQueue::Exclusive);
    QVERIFY(queue);
    QAmqpExchange *exchange = client->createExchange();
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    QVERIFY(exchange->isOpen() || opened.wait(10000));
    exchange->enableConfirms(false);
    QSignalSpy confirmed(exchange, &QAmqpExchange::allMessagesDelivered);
    for (const char *text : {"one", "two", "three", "four"})
        exchange->publish(QString::fromLatin1(text), queue->name());
    QTRY_VERIFY_WITH_TIMEOUT(confirmed.count() > 0, 10000);

    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    queue->get(false);
    QVERIFY(received.wait(10000));
    QAmqpMessage message = queue->dequeue();
    QCOMPARE(message.payload(), QByteArray("one"));
    QVERIFY(!message.isRedelivered());
    QCOMPARE(message.exchangeName(), QString());
    QVERIFY(message.isValid());

    // Rejected with requeue, it comes back redelivered.
    queue->reject(message, true);
    queue->get(false);
    QVERIFY(received.wait(10000));
    message = queue->dequeue();
    QCOMPARE(message.payload(), QByteArray("one"));
    QVERIFY(message.isRedelivered());
    // Rejected without requeue, it is gone.
    queue->reject(message, false);
    queue->get(true);
    QVERIFY(received.wait(10000));
    QCOMPARE(queue->dequeue().payload(), QByteArray("two"));

    QSignalSpy purged(queue, &QAmqpQueue::purged);
    queue->purge();
    QVERIFY(purged.wait(10000));
    QCOMPARE(purged.first().first().toInt(), 2);
    QCOMPARE(queue->messageCount(), 2);
    QSignalSpy empty(queue, &QAmqpQueue::empty);
    queue->get();
    QVERIFY(empty.wait(10000));
}

void tst_AmqpQueueBroker::unbindAndCancel()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = declaredQueue(client, QStringLiteral("tst.queue.unbind"), QAmqpQueue::Exclusive);
    QVERIFY(queue);
    QAmqpExchange *topic = client->createExchange(QStringLiteral("amq.topic"));
    QSignalSpy bound(queue, &QAmqpQueue::bound);
    queue->bind(topic, QStringLiteral("tst.unbind.#"));
    QVERIFY(bound.wait(10000));
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    QVERIFY(queue->consume());
    QVERIFY(consuming.wait(10000));

    QSignalSpy opened(topic, &QAmqpChannel::opened);
    QVERIFY(topic->isOpen() || opened.wait(10000));
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    topic->publish(QStringLiteral("while bound"), QStringLiteral("tst.unbind.x"));
    QVERIFY(received.wait(10000));
    queue->ack(queue->dequeue());

    QSignalSpy unbound(queue, &QAmqpQueue::unbound);
    queue->unbind(topic, QStringLiteral("tst.unbind.#"));
    QVERIFY(unbound.wait(10000));

    // Nothing routed any more; the cancel-ok comes after anything still in flight.
    topic->enableConfirms(false);
    QSignalSpy confirmed(topic, &QAmqpExchange::allMessagesDelivered);
    topic->publish(QStringLiteral("after unbind"), QStringLiteral("tst.unbind.x"));
    QTRY_VERIFY_WITH_TIMEOUT(confirmed.count() > 0, 10000);
    QSignalSpy cancelled(queue, &QAmqpQueue::cancelled);
    QVERIFY(queue->cancel());
    QVERIFY(cancelled.wait(10000));
    QCOMPARE(received.count(), 1);
    QVERIFY(!queue->isConsuming());
    QVERIFY(!queue->cancel());
}

void tst_AmqpQueueBroker::removeQueue()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = declaredQueue(client, QStringLiteral("tst.queue.remove"), QAmqpQueue::NoOptions);
    QVERIFY(queue);
    QSignalSpy removed(queue, &QAmqpQueue::removed);
    queue->remove(QAmqpQueue::roIfUnused);
    QVERIFY(removed.wait(10000));
    QVERIFY(!queue->isDeclared());

    // Gone: a passive declare fails.
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    queue->declare(QAmqpQueue::Passive);
    QVERIFY(closed.wait(10000));
    QCOMPARE(queue->error(), QAMQP::NotFoundError);
}

// Another client deletes the queue: the broker cancels the consumer (basic.cancel), and
// the queue says so instead of waiting for messages that cannot come.
void tst_AmqpQueueBroker::queueDeletedWhileConsuming()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = declaredQueue(client, QStringLiteral("tst.queue.deleted"), QAmqpQueue::NoOptions);
    QVERIFY(queue);
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    QVERIFY(queue->consume());
    QVERIFY(consuming.wait(10000));
    const QString tag = queue->consumerTag();

    QAmqpClient *other = m_clients.connectedToBroker();
    QVERIFY(other);
    QAmqpQueue *sameQueue = declaredQueue(other, QStringLiteral("tst.queue.deleted"), QAmqpQueue::NoOptions);
    QVERIFY(sameQueue);
    QSignalSpy cancelled(queue, &QAmqpQueue::cancelled);
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    sameQueue->remove(QAmqpQueue::roForce);
    QVERIFY(cancelled.wait(10000));
    QCOMPARE(cancelled.first().first().toString(), tag);
    QVERIFY(!queue->isConsuming());
    QVERIFY(queue->isOpen());
    QCOMPARE(closed.count(), 0);
}

// The broker closes a consuming channel (here for an acknowledgement of an unknown
// delivery tag): the channel is reopened with its prefetch and its consumer, and
// messages flow again without the user doing anything.
void tst_AmqpQueueBroker::qosAndConsumerBackAfterChannelClose()
{
    QAmqpClient *client = m_clients.connectedToBroker();
    QVERIFY(client);
    QAmqpQueue *queue = declaredQueue(client, QStringLiteral("tst.queue.restored"), QAmqpQueue::Exclusive);
    QVERIFY(queue);
    QSignalSpy qosDefined(queue, &QAmqpChannel::qosDefined);
    queue->qos(5, 0);
    QVERIFY(qosDefined.wait(10000));
    QSignalSpy consuming(queue, &QAmqpQueue::consuming);
    QVERIFY(queue->consume());
    QVERIFY(consuming.wait(10000));

    TraceRecorder trace;
    QSignalSpy error(queue, qOverload<QAMQP::Error>(&QAmqpChannel::error));
    QSignalSpy closed(queue, &QAmqpChannel::closed);
    QSignalSpy opened(queue, &QAmqpChannel::opened);
    QElapsedTimer sinceClose;
    connect(queue, &QAmqpChannel::closed, this, [&sinceClose] { sinceClose.start(); });
    queue->ack(999999, false);
    QVERIFY(closed.wait(10000));
    QCOMPARE(error.count(), 1);
    QCOMPARE(queue->error(), QAMQP::PreconditionFailedError);
    QVERIFY(opened.count() > 0 || opened.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(consuming.count(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(qosDefined.count(), 2, 10000);
    QCOMPARE(queue->prefetchCount(), qint16(5));
    QVERIFY(queue->isConsuming());
    QVERIFY(trace.contains(QStringLiteral("closed by the broker: 406 PRECONDITION_FAILED")));
    QVERIFY(trace.hasLine(QStringLiteral("AMQP channel %1 (tst.queue.restored) reopened")
                              .arg(queue->channelNumber())));

    QAmqpExchange *exchange = AmqpTestClients::opened(client->createExchange());
    QVERIFY(exchange);
    QSignalSpy received(queue, &QAmqpQueue::messageReceived);
    QVERIFY(exchange->publish(QStringLiteral("after the reopen"), queue->name()));
    QVERIFY(received.wait(10000));
    qInfo("first message %lld ms after the channel was closed", sinceClose.elapsed());
    QCOMPARE(queue->dequeue().payload(), QByteArray("after the reopen"));
    QVERIFY(client->isConnected());
}

QTEST_GUILESS_MAIN(tst_AmqpQueueBroker)
#include "tst_amqpqueue_broker.moc"
