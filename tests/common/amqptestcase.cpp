#include "amqptestcase.h"

#include "qamqpclient.h"
#include "qamqpexchange.h"
#include "qamqpqueue.h"

#include <QAbstractSocket>

void AmqpTestCase::initTestCase()
{
    qputenv("QAMQP_DEBUG", "1");
    qRegisterMetaType<QAMQP::Error>("QAMQP::Error");
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

void AmqpTestCase::cleanup()
{
    m_clients.clear();
}

QAmqpQueue *AmqpTestCase::openQueue(QAmqpClient *client, const QString &name)
{
    return AmqpTestClients::opened(client->createQueue(name));
}

QAmqpExchange *AmqpTestCase::openExchange(QAmqpClient *client, const QString &name)
{
    return AmqpTestClients::opened(client->createExchange(name));
}
