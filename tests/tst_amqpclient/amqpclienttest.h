#ifndef AMQPCLIENTTEST_H
#define AMQPCLIENTTEST_H

#include "brokertest.h"
#include "qamqpclient.h"

#include <QSslSocket>
#include <QTimer>

// What the client tests on a scripted peer and on the broker look at inside a client.
namespace {

QTimer *heartbeatTimer(QAmqpClient &client)
{
    return client.findChild<QTimer *>(QStringLiteral("heartbeatTimer"));
}

QSslSocket *clientSocket(QAmqpClient &client)
{
    return client.findChild<QSslSocket *>();
}

using BrokerTest::refusingPort;

} // namespace

#endif // AMQPCLIENTTEST_H
