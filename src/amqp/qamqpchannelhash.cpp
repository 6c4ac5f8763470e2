#include "qamqpchannelhash_p.h"

#include "qamqpexchange.h"
#include "qamqpqueue.h"

// QString() and QString("") compare and hash equal, so a null name and an empty name
// address the same entry.

QAmqpChannel *QAmqpChannelHash::get(const QString &name) const
{
    return m_channels.value(name);
}

bool QAmqpChannelHash::contains(const QString &name) const
{
    return m_channels.contains(name);
}

QStringList QAmqpChannelHash::channels() const
{
    return m_channels.keys();
}

void QAmqpChannelHash::put(const QString &name, QAmqpChannel *channel)
{
    connect(channel, &QObject::destroyed, this, &QAmqpChannelHash::channelDestroyed,
            Qt::UniqueConnection);
    m_channels.insert(name, channel);
}

void QAmqpChannelHash::put(QAmqpExchange *exchange)
{
    // All unnamed exchange objects of a connection are one: the default exchange.
    put(exchange->name(), exchange);
}

void QAmqpChannelHash::put(QAmqpQueue *queue)
{
    if (queue->name().isEmpty()) {
        // Registered once the broker has named it.
        connect(queue, &QAmqpQueue::declared, this, &QAmqpChannelHash::queueDeclared,
                Qt::UniqueConnection);
        return;
    }
    put(queue->name(), queue);
}

void QAmqpChannelHash::channelDestroyed(QObject *object)
{
    // The object is half destroyed here; only its address is compared.
    for (auto it = m_channels.begin(); it != m_channels.end();) {
        if (static_cast<QObject *>(it.value()) == object)
            it = m_channels.erase(it);
        else
            ++it;
    }
}

void QAmqpChannelHash::queueDeclared()
{
    if (QAmqpQueue *queue = qobject_cast<QAmqpQueue *>(sender()))
        put(queue);
}
