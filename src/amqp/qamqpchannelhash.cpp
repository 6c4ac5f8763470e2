#include "qamqpchannelhash_p.h"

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
