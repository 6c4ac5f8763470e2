// Encode and decode speed of the three frames of every published message: the
// basic.publish method frame, a content header with a 10-entry headers table, and a
// 1 KiB body frame. Prints operations per second (items_per_second) and bytes per second.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QDateTime>

#include "qamqpframe_p.h"
#include "qamqpmessage.h"
#include "qamqptable.h"

namespace {

// The arguments are written into a byte array first and handed to the frame whole. The frame is
// built once per benchmark, outside the timed loop.
QAmqpMethodFrame publishFrame()
{
    // basic.publish (60/40): reserved-1, exchange, routing key, mandatory/immediate bits
    QByteArray arguments;
    QDataStream out(&arguments, QIODevice::WriteOnly);
    out << qint16(0);
    QAmqpFrame::writeAmqpField(out, QAmqpMetaType::ShortString, QStringLiteral("velka.api"));
    QAmqpFrame::writeAmqpField(out, QAmqpMetaType::ShortString, QStringLiteral("api.dl.1234567"));
    // One octet carries both bits; zero means neither mandatory nor immediate.
    out << qint8(0);
    QAmqpMethodFrame frame(QAmqpFrame::Basic, 40);
    frame.setChannel(1);
    frame.setArguments(arguments);
    return frame;
}

// Ten entries of nine different value types: unsigned, int, string (twice), bool, 64-bit integer,
// double, timestamp, byte array and list.
QAmqpContentFrame headerFrame()
{
    QAmqpTable headers;
    headers.insert(QStringLiteral("meter"), 12345678u);
    headers.insert(QStringLiteral("port"), 40001);
    headers.insert(QStringLiteral("type"), QStringLiteral("dl"));
    headers.insert(QStringLiteral("priority"), QStringLiteral("normal"));
    headers.insert(QStringLiteral("confirmed"), true);
    headers.insert(QStringLiteral("sequence"), qlonglong(9876543210LL));
    headers.insert(QStringLiteral("ratio"), 0.5);
    headers.insert(QStringLiteral("sent"), QDateTime::fromSecsSinceEpoch(1700000000));
    headers.insert(QStringLiteral("tag"), QByteArray("\x01\x02\x03\x04", 4));
    headers.insert(QStringLiteral("route"), QVariantList{1, QStringLiteral("a")});

    QAmqpContentFrame frame(QAmqpFrame::Basic);
    frame.setChannel(1);
    // Declares the 1024-byte body that bodyFrame carries, as the header of the same message.
    frame.setBodySize(1024);
    frame.setProperty(QAmqpMessage::ContentType, QStringLiteral("text/plain"));
    frame.setProperty(QAmqpMessage::ContentEncoding, QStringLiteral("utf-8"));
    frame.setProperty(QAmqpMessage::Headers, QVariant::fromValue(headers));
    frame.setProperty(QAmqpMessage::DeliveryMode, 2);
    return frame;
}

QAmqpContentBodyFrame bodyFrame()
{
    QAmqpContentBodyFrame frame;
    frame.setChannel(1);
    frame.setBody(QByteArray(1024, 'x'));
    return frame;
}

// Serializes the frame once into a fresh array; the decode benchmarks read from this.
QByteArray encoded(const QAmqpFrame &frame)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream stream(&buffer);
    stream << frame;
    return bytes;
}

// Seeking back to 0 before each write overwrites the same buffer, so it stops growing after the
// first iteration. total adds each frame's length: a frame of N bytes gives iterations × N bytes
// processed.
void encode(benchmark::State &state, const QAmqpFrame &frame)
{
    // A memory device has nothing to wait for.
    QAmqpFrame::setWriteTimeout(-2);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream stream(&buffer);
    qint64 total = 0;
    for (auto _ : state) {
        buffer.seek(0);
        stream << frame;
        total += buffer.pos();
    }
    // Touching the buffer after the loop keeps the writes from being optimized away.
    benchmark::DoNotOptimize(bytes.data());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(total);
}

// A new stream and a new frame each iteration, so every read starts at byte 0 of the same
// encoding. Bytes processed are iterations × encoded size.
template<typename Frame>
void decode(benchmark::State &state, const QAmqpFrame &frame)
{
    const QByteArray bytes = encoded(frame);
    for (auto _ : state) {
        QDataStream stream(bytes);
        Frame read;
        stream >> read;
        benchmark::DoNotOptimize(read);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_EncodePublishMethod(benchmark::State &state)
{
    encode(state, publishFrame());
}
// Besides the frame, reads the arguments the way a receiver would: the reserved short, then both
// short strings. The octet of bits after them is left unread.
void BM_DecodePublishMethod(benchmark::State &state)
{
    const QByteArray bytes = encoded(publishFrame());
    for (auto _ : state) {
        QDataStream stream(bytes);
        QAmqpMethodFrame read;
        stream >> read;
        // and its arguments, as the channel code reads them
        QByteArray arguments = read.arguments();
        // The argument stream reads a local copy, opened for reading only.
        QDataStream in(&arguments, QIODevice::ReadOnly);
        qint16 reserved = 0;
        in >> reserved;
        benchmark::DoNotOptimize(QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString));
        benchmark::DoNotOptimize(QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
void BM_EncodeHeader10Headers(benchmark::State &state)
{
    encode(state, headerFrame());
}
void BM_DecodeHeader10Headers(benchmark::State &state)
{
    decode<QAmqpContentFrame>(state, headerFrame());
}
void BM_EncodeBody1KiB(benchmark::State &state)
{
    encode(state, bodyFrame());
}
void BM_DecodeBody1KiB(benchmark::State &state)
{
    decode<QAmqpContentBodyFrame>(state, bodyFrame());
}

} // namespace

// Each benchmark runs for as many iterations as the library chooses.
BENCHMARK(BM_EncodePublishMethod);
BENCHMARK(BM_DecodePublishMethod);
BENCHMARK(BM_EncodeHeader10Headers);
BENCHMARK(BM_DecodeHeader10Headers);
BENCHMARK(BM_EncodeBody1KiB);
BENCHMARK(BM_DecodeBody1KiB);

// Supplies main, which takes the library's own command-line flags.
BENCHMARK_MAIN();
