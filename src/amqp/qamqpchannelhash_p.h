#ifndef QAMQPCHANNELHASH_P_H
#define QAMQPCHANNELHASH_P_H

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QAmqpChannel;
class QAmqpExchange;
class QAmqpQueue;

/*
 * The connection's registry of channel objects by name (one for exchanges, one for
 * queues). It owns nothing: the connection is the objects' parent, and an entry
 * disappears when its object is destroyed.
 */
class QAmqpChannelHash : public QObject
{
    Q_OBJECT
public:
    QAmqpChannel *get(const QString &name) const;
    bool contains(const QString &name) const;
    QStringList channels() const;

    void put(const QString &name, QAmqpChannel *channel);
    void put(QAmqpExchange *exchange);
    void put(QAmqpQueue *queue);

private Q_SLOTS:
    void channelDestroyed(QObject *object);
    // An unnamed queue is registered again under the name the broker gave it.
    void queueDeclared();

private:
    QHash<QString, QAmqpChannel *> m_channels;
};

#endif // QAMQPCHANNELHASH_P_H
