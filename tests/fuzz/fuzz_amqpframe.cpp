// Feeds arbitrary bytes to the AMQP frame reader and to the field-table and field-array
// decoders. Nothing the network sends may crash, hang or make the decoder allocate
// memory the input does not hold.
#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QVariant>
#include <QtEndian>

#include <cstdlib>

#include "qamqpframe_p.h"
#include "qamqptable.h"

namespace {

// Re-encoding what was decoded must work as well.
void reencode(const QVariant &value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    QAmqpTable::writeFieldValue(out, value);
}

bool sameFrame(const QAmqpMethodFrame &a, const QAmqpMethodFrame &b)
{
    return a.methodClass() == b.methodClass() && a.id() == b.id() && a.arguments() == b.arguments();
}

bool sameFrame(const QAmqpContentFrame &a, const QAmqpContentFrame &b)
{
    return a.methodClass() == b.methodClass() && a.bodySize() == b.bodySize()
        && a.properties() == b.properties();
}

bool sameFrame(const QAmqpContentBodyFrame &a, const QAmqpContentBodyFrame &b)
{
    return a.body() == b.body();
}

bool sameFrame(const QAmqpHeartbeatFrame &, const QAmqpHeartbeatFrame &)
{
    return true;
}

// A frame that the connection decodes straight from its bytes must come out as the
// stream reader makes it.
template<typename Frame>
void compareDirectDecoding(const QByteArray &data, qint64 pos)
{
    if (data.size() - pos < QAmqpFrame::HEADER_SIZE)
        return;
    const qint64 size = qint64(qFromBigEndian<quint32>(data.constData() + pos + 3))
        + QAmqpFrame::HEADER_SIZE + QAmqpFrame::FRAME_END_SIZE;
    if (size > data.size() - pos)
        return;
    Frame direct;
    if (!direct.decodeWellFormed(data.constData() + pos, size))
        return;
    QDataStream in(QByteArray::fromRawData(data.constData() + pos, int(size)));
    Frame read;
    in >> read;
    if (in.status() != QDataStream::Ok || direct.channel() != read.channel() || !sameFrame(direct, read))
        abort();
}

template<typename Frame>
bool readFrame(QDataStream &stream, Frame &frame)
{
    const QBuffer *buffer = qobject_cast<const QBuffer *>(stream.device());
    if (buffer)
        compareDirectDecoding<Frame>(buffer->data(), buffer->pos());
    stream >> frame;
    return stream.status() == QDataStream::Ok;
}

// The connection's reader: frames one after another, each decoded by its type.
void readFrames(const QByteArray &data)
{
    QDataStream stream(data);
    while (!stream.atEnd() && stream.status() == QDataStream::Ok) {
        const quint8 type = quint8(data.at(int(stream.device()->pos())));
        bool ok = false;
        switch (type) {
        case QAmqpFrame::Method: {
            QAmqpMethodFrame frame;
            ok = readFrame(stream, frame);
            if (ok) {
                QByteArray arguments = frame.arguments();
                QDataStream in(&arguments, QIODevice::ReadOnly);
                QAmqpTable table;
                in >> table;
                reencode(QVariant::fromValue(table));
                QAmqpFrame::readAmqpField(in, QAmqpMetaType::LongString);
                QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString);
            }
            break;
        }
        case QAmqpFrame::Header: {
            QAmqpContentFrame frame;
            ok = readFrame(stream, frame);
            if (ok)
                frame.size();
            break;
        }
        case QAmqpFrame::Body: {
            QAmqpContentBodyFrame frame;
            ok = readFrame(stream, frame);
            break;
        }
        case QAmqpFrame::Heartbeat: {
            QAmqpHeartbeatFrame frame;
            ok = readFrame(stream, frame);
            break;
        }
        default:
            return;
        }
        if (!ok)
            return;
        quint8 frameEnd = 0;
        stream >> frameEnd;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    readFrames(bytes);

    {
        QDataStream in(bytes);
        QAmqpTable table;
        in >> table;
        reencode(QVariant::fromValue(table));
    }
    {
        QDataStream in(bytes);
        reencode(QAmqpTable::readFieldValue(in, QAmqpMetaType::Array));
    }
    if (size > 0) {
        // A single value of the type named by the first octet.
        QDataStream in(bytes.mid(1));
        reencode(QAmqpTable::readFieldValue(in, valueTypeForOctet(qint8(data[0]))));
    }
    return 0;
}
