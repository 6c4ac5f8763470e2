#ifndef AMQPCHANNELTESTCASE_H
#define AMQPCHANNELTESTCASE_H

#include "brokertest.h"
#include "qamqpchannel_p.h"
#include "qamqpclient.h"

#include <QObject>
#include <QSignalSpy>
#include <QStringList>

#include <memory>

// What the channel tests on a scripted peer and on the broker share: the library's trace
// lines recorded per test, fresh channel numbers, and clients owned by the test. QTest runs
// the fixture slots of this base for each derived test object.
class AmqpChannelTestCase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QAMQP_DEBUG", "1");
        previousHandler = qInstallMessageHandler(recordMessage);
        qRegisterMetaType<QAMQP::Error>("QAMQP::Error");
    }

    void init()
    {
        traceLines.clear();
        m_owner.reset(new QObject);
        QAmqpChannelPrivate::nextChannelNumber = 0;
    }

    void cleanup()
    {
        m_owner.reset();
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(previousHandler);
    }

protected:
    // A client for the test broker, not connected yet.
    QAmqpClient *newClient()
    {
        auto *client = new QAmqpClient(m_owner.get());
        client->setHost(QStringLiteral("127.0.0.1"));
        client->setPort(BrokerTest::port());
        client->setUsername(QStringLiteral("guest"));
        client->setPassword(QStringLiteral("guest"));
        return client;
    }

    bool connectClient(QAmqpClient *client)
    {
        QSignalSpy connected(client, &QAmqpClient::connected);
        client->connectToHost();
        return connected.wait(15000);
    }

    static int tracedCount(const QString &prefix)
    {
        int count = 0;
        for (const QString &line : qAsConst(traceLines)) {
            if (line.startsWith(prefix))
                ++count;
        }
        return count;
    }

    // Trace lines of the library, recorded while QAMQP_DEBUG is set.
    static inline QStringList traceLines;

private:
    static void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtDebugMsg) {
            traceLines.append(message);
            return;
        }
        previousHandler(type, context, message);
    }

    static inline QtMessageHandler previousHandler = nullptr;
    std::unique_ptr<QObject> m_owner;
};

#endif // AMQPCHANNELTESTCASE_H
