#ifndef QAMQPMETHODWRITER_P_H
#define QAMQPMETHODWRITER_P_H

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include "qamqpframe_p.h"
#include "qamqptable.h"

// The arguments of one outgoing method, written in the order the method lists them:
//     QAmqpMethodWriter method(QAmqpFrame::Queue, miPurge);
//     method.shortUint(0).shortString(name).octet(0);
//     sendMethod(method);
// Integers are big-endian and truncated to their width; strings and tables go through
// the value codec, so they are written as everywhere else.
class QAmqpMethodWriter
{
public:
    QAmqpMethodWriter(QAmqpFrame::MethodClass methodClass, qint16 id);

    // Packed bits and flag octets as well as plain octets.
    QAmqpMethodWriter &octet(quint8 value);
    QAmqpMethodWriter &shortUint(quint16 value);
    QAmqpMethodWriter &longUint(quint32 value);
    QAmqpMethodWriter &shortString(const QString &value);
    QAmqpMethodWriter &table(const QAmqpTable &value);
    // Bytes encoded elsewhere, as they are.
    QAmqpMethodWriter &rawBytes(const QByteArray &bytes);
    // For writers of their own part of the arguments (the login response).
    QDataStream &stream() { return m_stream; }

    QAmqpMethodFrame frame(quint16 channel) const;

private:
    Q_DISABLE_COPY(QAmqpMethodWriter)

    QAmqpFrame::MethodClass m_methodClass;
    qint16 m_id;
    QByteArray m_arguments;
    QDataStream m_stream;
};

#endif // QAMQPMETHODWRITER_P_H
