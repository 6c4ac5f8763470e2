#include "amqptestclients.h"

#include "brokertest.h"
#include "fakeamqppeer.h"
#include "qamqpclient.h"

QAmqpClient *AmqpTestClients::unconnected()
{
    if (!m_owner)
        m_owner.reset(new QObject);
    return new QAmqpClient(m_owner.get());
}

QAmqpClient *AmqpTestClients::connectedTo(FakeAmqpPeer &peer)
{
    peer.autoChannelOpenOk = true;
    if (!peer.listen())
        return nullptr;
    return connected(unconnected(), peer.url(), 10000);
}

QAmqpClient *AmqpTestClients::connectedToBroker()
{
    return connected(unconnected(), BrokerTest::url(), 15000);
}

void AmqpTestClients::clear()
{
    m_owner.reset();
}

QAmqpClient *AmqpTestClients::connected(QAmqpClient *client, const QString &url, int timeoutMs)
{
    QSignalSpy connected(client, &QAmqpClient::connected);
    client->connectToHost(url);
    return connected.wait(timeoutMs) ? client : nullptr;
}
