#ifndef AMQPTESTCASE_H
#define AMQPTESTCASE_H

#include "amqptestclients.h"

#include <QObject>

class QAmqpClient;
class QAmqpExchange;
class QAmqpQueue;

// The fixture of the queue and exchange tests, on a scripted peer or on the broker: the
// library traced, every client dropped after each test. QTest runs these fixture slots
// for each derived test object.
class AmqpTestCase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

protected:
    // The queue or exchange once its channel is open, or nullptr.
    QAmqpQueue *openQueue(QAmqpClient *client, const QString &name);
    QAmqpExchange *openExchange(QAmqpClient *client, const QString &name);

    AmqpTestClients m_clients;
};

#endif // AMQPTESTCASE_H
