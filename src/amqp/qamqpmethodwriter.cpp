/*
 * Builds the argument bytes of one outgoing method in an owned buffer through a write-only stream,
 * then wraps them in a method frame for a given channel. Each call appends at the end of the
 * stream, so calls must follow the method's argument order.
 */
#include "qamqpmethodwriter_p.h"

#include "qamqpwire_p.h"

// m_arguments is declared before m_stream, so the buffer exists by the time the stream opens on
// it.
QAmqpMethodWriter::QAmqpMethodWriter(QAmqpFrame::MethodClass methodClass, qint16 id)
    : m_methodClass(methodClass), m_id(id), m_stream(&m_arguments, QIODevice::WriteOnly)
{
}

QAmqpMethodWriter &QAmqpMethodWriter::octet(quint8 value)
{
    m_stream << value;
    return *this;
}

QAmqpMethodWriter &QAmqpMethodWriter::shortUint(quint16 value)
{
    m_stream << value;
    return *this;
}

QAmqpMethodWriter &QAmqpMethodWriter::longUint(quint32 value)
{
    m_stream << value;
    return *this;
}

QAmqpMethodWriter &QAmqpMethodWriter::shortString(const QString &value)
{
    QAmqpWire::writeField(m_stream, QAmqpMetaType::ShortString, value);
    return *this;
}

QAmqpMethodWriter &QAmqpMethodWriter::table(const QAmqpTable &value)
{
    QAmqpWire::writeTable(m_stream, value);
    return *this;
}

QAmqpMethodWriter &QAmqpMethodWriter::rawBytes(const QByteArray &bytes)
{
    m_stream.writeRawData(bytes.constData(), bytes.size());
    return *this;
}

// Can be called more than once; each call takes the arguments written so far and leaves the writer
// usable.
QAmqpMethodFrame QAmqpMethodWriter::frame(quint16 channel) const
{
    QAmqpMethodFrame frame(m_methodClass, m_id);
    frame.setChannel(channel);
    frame.setArguments(m_arguments);
    return frame;
}
