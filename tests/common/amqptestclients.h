#ifndef AMQPTESTCLIENTS_H
#define AMQPTESTCLIENTS_H

#include "qamqpchannel.h"

#include <QObject>
#include <QSignalSpy>

#include <memory>

class FakeAmqpPeer;
class QAmqpClient;

// The clients of one AMQP test, all owned by a single parent so that the test's cleanup
// drops every client, channel and connection at once with clear().
class AmqpTestClients
{
public:
    // A client that has not connected anywhere yet.
    QAmqpClient *unconnected();
    // A client connected to `peer`, which is made to answer channel.open by itself.
    QAmqpClient *connectedTo(FakeAmqpPeer &peer);
    // A client connected to the test broker.
    QAmqpClient *connectedToBroker();
    void clear();

    // The channel once it is open, or nullptr when it does not open in time.
    template<typename Channel>
    static Channel *opened(Channel *channel)
    {
        if (!channel->isOpen()) {
            QSignalSpy opened(channel, &QAmqpChannel::opened);
            if (!opened.wait(10000))
                return nullptr;
        }
        return channel;
    }

private:
    QAmqpClient *connected(QAmqpClient *client, const QString &url, int timeoutMs);

    std::unique_ptr<QObject> m_owner;
};

#endif // AMQPTESTCLIENTS_H
