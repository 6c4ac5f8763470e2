/*
 * Exercises the AMQP frame and field-table codec with Qt Test. Frames, field values and tables are
 * written through QDataStream and compared byte for byte with hex expectations, then read back and
 * compared with the values put in. Helpers in the anonymous namespace build wire bytes by hand
 * (table length prefix, key, type octet, value), so malformed and deeply nested input can be fed
 * to the readers. Each data-driven slot pairs with a _data function of the same name. Malformed
 * cases expect a stream status other than Ok and an empty or unset result.
 */
#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QtTest>

#include "qamqpframe_p.h"
#include "qamqpmessage.h"
#include "qamqptable.h"
#include "tracerecorder.h"

// Registers the value-type enum with the meta-type system so QTest::addColumn and QFETCH can carry
// it in explicitTypeBytes_data.
Q_DECLARE_METATYPE(QAmqpMetaType::ValueType)

namespace {

// Serialises a frame through a QBuffer over a local array; the buffer has to be opened for writing
// before the stream uses it, otherwise the write fails and the result stays empty.
QByteArray encodeFrame(const QAmqpFrame &frame)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream stream(&buffer);
    stream << frame;
    return bytes;
}

// Writes through operator<< with the stream bound directly to the array; emptyTable shows that the
// result begins with the 4-byte table length.
QByteArray encodeTable(const QAmqpTable &table)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << table;
    return bytes;
}

// Uses the untyped writeFieldValue, which picks the type octet from the variant's own type;
// fieldValueOctet checks which octet and width each variant gets.
QByteArray encodeFieldValue(const QVariant &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    QAmqpTable::writeFieldValue(stream, value);
    return bytes;
}

// A table of one entry: key, type octet, value bytes.
QByteArray tableBytes(const QByteArray &entries)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // The 32-bit length counts the bytes of all entries, not the number of entries, so several
    // concatenated entries can be passed; QDataStream writes it big-endian by default.
    stream << quint32(entries.size());
    // writeRawData adds no length prefix of its own, unlike operator<< for a QByteArray, so only
    // the quint32 above precedes the entries.
    stream.writeRawData(entries.constData(), entries.size());
    return bytes;
}

// Lays out a one-byte key length, the key, the type octet and the value bytes as given; for
// example entry("n", 'F', t) is 0x01, 'n', 'F', then t. char(key.size()) keeps only the low byte
// of the length.
QByteArray entry(const QByteArray &key, char octet, const QByteArray &value)
{
    return char(key.size()) + key + octet + value;
}

// A table holding a table holding ... `depth` levels in all.
QByteArray nestedTable(int depth)
{
    // The innermost level is an empty table, four zero bytes. Each pass wraps the previous bytes
    // as the value of key n with octet F, so depth 1 is the bare empty table and depth 3 is a
    // table holding a table holding an empty table.
    QByteArray bytes = tableBytes(QByteArray());
    for (int level = 1; level < depth; ++level)
        bytes = tableBytes(entry("n", 'F', bytes));
    return bytes;
}

// QVariant compares types of its own; a decimal is compared by its parts.
bool sameValue(const QVariant &a, const QVariant &b)
{
    // Values of different user types never count as equal, so a Decimal never matches an int even
    // if the numbers agree.
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == qMetaTypeId<QAMQP::Decimal>())
        return a.value<QAMQP::Decimal>() == b.value<QAMQP::Decimal>();
    return a == b;
}

// Follows key n, the key nestedTable uses, through nested hashes. A non-hash value counts 0, and
// an invalid inner value stops the count, so 33 levels read as 32 valid hashes plus an invalid one
// give 32.
int tableDepth(QVariant value)
{
    int depth = 0;
    while (value.userType() == QMetaType::QVariantHash) {
        ++depth;
        value = value.toHash().value(QStringLiteral("n"));
    }
    return depth;
}

} // namespace

// Each private slot is one Qt Test case; init runs before every slot.
class tst_AmqpFrame : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void heartbeatFrame();
    void methodFrameWithoutArguments();
    void contentHeaderWithoutProperties();
    void contentHeaderWithDeliveryMode();
    void frameRoundTrip();
    void contentHeaderRoundTrip();

    void fieldValueOctet_data();
    void fieldValueOctet();
    void fieldValueRoundTrip_data();
    void fieldValueRoundTrip();
    void explicitTypeBytes_data();
    void explicitTypeBytes();

    void emptyTable();
    void voidEntryKeepsStep();
    void unknownOctet();
    void untypeableEntryLeftOut();
    void shortStringOf200Bytes();
    void overlongShortStringIsTruncated();
    void longStringIsUtf8();

    void malformedInput_data();
    void malformedInput();
    void malformedFrame_data();
    void malformedFrame();
    void decodingFromBytesMatchesTheStream_data();
    void decodingFromBytesMatchesTheStream();
    void nestingUpToLimit();

    void writeTimeout();
    void traceSwitch();
    void traceLines_data();
    void traceLines();
};

void tst_AmqpFrame::init()
{
    // traceSwitch shows that nothing is recorded while this variable is unset, so every case that
    // checks trace lines depends on it being set here before the slot runs.
    qputenv("QAMQP_DEBUG", "1");
}

void tst_AmqpFrame::heartbeatFrame()
{
    QAmqpHeartbeatFrame frame;
    // A heartbeat has no payload, so its eight bytes are only the three-byte type and channel, the
    // four-byte size and the ce end octet that closes every frame below.
    QCOMPARE(encodeFrame(frame), QByteArray::fromHex("08000000000000ce"));
    QCOMPARE(encodeFrame(frame).size(), 8);
}

void tst_AmqpFrame::methodFrameWithoutArguments()
{
    // connection.close-ok (10/51)
    QAmqpMethodFrame frame(QAmqpFrame::Connection, 51);
    // size() counts only the payload: two bytes of class and two of method id with no arguments,
    // giving 4.
    QCOMPARE(frame.size(), 4);
    QCOMPARE(encodeFrame(frame), QByteArray::fromHex("01000000000004000a0033ce"));
}

void tst_AmqpFrame::contentHeaderWithoutProperties()
{
    // The expected bytes are split by field: type and channel, payload length 14 (equal to
    // size()), class, a zero word, the 8-byte body size 5 and a zero flags word, then the end
    // octet.
    QAmqpContentFrame frame(QAmqpFrame::Basic);
    frame.setChannel(1);
    frame.setBodySize(5);
    QCOMPARE(frame.size(), 14);
    QCOMPARE(encodeFrame(frame),
             QByteArray::fromHex("020001"
                                 "0000000e"
                                 "003c"
                                 "0000"
                                 "0000000000000005"
                                 "0000"
                                 "ce"));
}

void tst_AmqpFrame::contentHeaderWithDeliveryMode()
{
    QAmqpContentFrame frame(QAmqpFrame::Basic);
    frame.setChannel(1);
    // One property sets one bit in the flags word and appends its value after it, so the payload
    // grows from 14 to 15 for the one-byte delivery mode 2. Body size stays 0 because it was never
    // set.
    frame.setProperty(QAmqpMessage::DeliveryMode, 2);
    QCOMPARE(encodeFrame(frame),
             QByteArray::fromHex("020001"
                                 "0000000f"
                                 "003c"
                                 "0000"
                                 "0000000000000000"
                                 "1000"
                                 "02"
                                 "ce"));
}

void tst_AmqpFrame::frameRoundTrip()
{
    QAmqpMethodFrame method(QAmqpFrame::Basic, 40);
    method.setChannel(7);
    // The explicit length 5 keeps the leading NUL; arguments are opaque bytes and must come back
    // unchanged.
    method.setArguments(QByteArray("\x00\x01xyz", 5));
    QByteArray bytes = encodeFrame(method);
    QDataStream in(bytes);
    // Default-constructed, so the channel, class, id and arguments compared below can only have
    // come from the bytes.
    QAmqpMethodFrame readMethod;
    in >> readMethod;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(readMethod.channel(), quint16(7));
    QCOMPARE(readMethod.methodClass(), QAmqpFrame::Basic);
    QCOMPARE(readMethod.id(), qint16(40));
    QCOMPARE(readMethod.arguments(), method.arguments());

    QAmqpContentBodyFrame body;
    body.setChannel(3);
    body.setBody(QByteArray(1024, 'b'));
    bytes = encodeFrame(body);
    // A body frame adds only the 8 framing bytes to its payload, so 1024 body bytes encode as
    // 1032.
    QCOMPARE(bytes.size(), 1024 + 8);
    QDataStream bodyIn(bytes);
    QAmqpContentBodyFrame readBody;
    bodyIn >> readBody;
    QCOMPARE(bodyIn.status(), QDataStream::Ok);
    QCOMPARE(readBody.body(), body.body());
}

void tst_AmqpFrame::contentHeaderRoundTrip()
{
    QAmqpTable headers;
    headers.insert(QStringLiteral("count"), 3);
    // Built from whole seconds, so the exact comparison after the round trip does not depend on
    // sub-second precision.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000);

    QAmqpContentFrame frame(QAmqpFrame::Basic);
    frame.setChannel(2);
    frame.setBodySize(300000);
    frame.setProperty(QAmqpMessage::ContentType, QStringLiteral("text/plain"));
    frame.setProperty(QAmqpMessage::Headers, QVariant::fromValue(headers));
    frame.setProperty(QAmqpMessage::DeliveryMode, 2);
    frame.setProperty(QAmqpMessage::Timestamp, when);
    frame.setProperty(QAmqpMessage::ClusterId, QStringLiteral("c"));

    const QByteArray bytes = encodeFrame(frame);
    QDataStream in(bytes);
    QAmqpContentFrame read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(read.methodClass(), QAmqpFrame::Basic);
    QCOMPARE(read.bodySize(), qlonglong(300000));
    QCOMPARE(read.property(QAmqpMessage::ContentType).toString(), QStringLiteral("text/plain"));
    QCOMPARE(read.property(QAmqpMessage::Headers).toHash().value(QStringLiteral("count")).toInt(), 3);
    QCOMPARE(read.property(QAmqpMessage::DeliveryMode).toInt(), 2);
    QCOMPARE(read.property(QAmqpMessage::Timestamp).toDateTime(), when);
    QCOMPARE(read.property(QAmqpMessage::ClusterId).toString(), QStringLiteral("c"));
    // Priority was never set, so its flag bit stays clear and the reader leaves the property
    // invalid rather than zero.
    QVERIFY(!read.property(QAmqpMessage::Priority).isValid());
}

void tst_AmqpFrame::fieldValueOctet_data()
{
    // Integers take the narrowest signed width that holds them: 127 takes one value byte, 128 and
    // -32768 two, 32768 four, and an unsigned 3000000000, above the signed 32-bit range, eight. A
    // double exact in float (1.5) takes four bytes, while 1e39, beyond float range, keeps eight.
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("int 127") << QVariant(127) << QByteArray::fromHex("627f");
    QTest::newRow("int 128") << QVariant(128) << QByteArray::fromHex("730080");
    QTest::newRow("int -32768") << QVariant(-32768) << QByteArray::fromHex("738000");
    QTest::newRow("int 32768") << QVariant(32768) << QByteArray::fromHex("4900008000");
    QTest::newRow("uint 40000") << QVariant(40000u) << QByteArray::fromHex("4900009c40");
    QTest::newRow("uint above signed range")
        << QVariant(3000000000u) << QByteArray::fromHex("6c00000000b2d05e00");
    QTest::newRow("ushort 40000") << QVariant::fromValue<ushort>(40000) << QByteArray::fromHex("4900009c40");
    QTest::newRow("qlonglong") << QVariant(qlonglong(-2)) << QByteArray::fromHex("6cfffffffffffffffe");
    QTest::newRow("double 1.5") << QVariant(1.5) << QByteArray::fromHex("663fc00000");
    QTest::newRow("double 1e39") << QVariant(1e39) << QByteArray::fromHex("6448078287f49c4a1d");
    QTest::newRow("bool") << QVariant(true) << QByteArray::fromHex("7401");
    QTest::newRow("string") << QVariant(QStringLiteral("ab")) << QByteArray::fromHex("53000000026162");
    QTest::newRow("byte array") << QVariant(QByteArray("\x00\xff", 2)) << QByteArray::fromHex("780000000200ff");
    // An invalid variant writes its octet alone, with no value bytes.
    QTest::newRow("invalid") << QVariant() << QByteArray("V");
    // Written as the scale 2 in one byte, then 12345 in four bytes.
    QTest::newRow("decimal") << QVariant::fromValue(QAMQP::Decimal{2, 12345})
                             << QByteArray::fromHex("440200003039");
    QTest::newRow("empty list") << QVariant(QVariantList()) << QByteArray::fromHex("4100000000");
    // A QVariantMap gets no octet and nothing is written at all; untypeableEntryLeftOut and
    // traceLines check what follows from this.
    QTest::newRow("map has no octet") << QVariant(QVariantMap{{"a", 1}}) << QByteArray();
}

void tst_AmqpFrame::fieldValueOctet()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, bytes);
    // Compared as hex so a failure prints readable bytes.
    QCOMPARE(encodeFieldValue(value).toHex(), bytes.toHex());
}

void tst_AmqpFrame::fieldValueRoundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("expected");

    // -200 does not fit one byte, so it travels in two and must come back as an int.
    QTest::newRow("negative short") << QVariant(-200) << QVariant(-200);
    // Above the signed 32-bit range, the value is written as a 64-bit signed integer and so reads
    // back as qlonglong, not uint.
    QTest::newRow("large uint") << QVariant(3000000000u) << QVariant(qlonglong(3000000000));
    QTest::newRow("double") << QVariant(-1e300) << QVariant(-1e300);
    // 0.25 is exact in float, so the writer uses the four-byte form and the reader returns a
    // float; the userType comparison makes this visible.
    QTest::newRow("float") << QVariant(0.25) << QVariant::fromValue<float>(0.25f);
    QTest::newRow("text") << QVariant(QStringLiteral("grüße")) << QVariant(QStringLiteral("grüße"));
    QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("x"), true})
                          << QVariant(QVariantList{1, QStringLiteral("x"), true});
    QTest::newRow("table") << QVariant(QVariantHash{{"k", 5}}) << QVariant(QVariantHash{{"k", 5}});
    // A NUL is a character like any other: neither the text nor a key ends there.
    const QString withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    QTest::newRow("text with a NUL") << QVariant(withNul) << QVariant(withNul);
    QTest::newRow("key with a NUL") << QVariant(QVariantHash{{withNul, 1}})
                                    << QVariant(QVariantHash{{withNul, 1}});
    QTest::newRow("timestamp") << QVariant(QDateTime::fromSecsSinceEpoch(1600000000))
                               << QVariant(QDateTime::fromSecsSinceEpoch(1600000000));
}

void tst_AmqpFrame::fieldValueRoundTrip()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, expected);

    const QByteArray bytes = encodeFieldValue(value);
    QDataStream in(bytes);
    // The type octet is read first and mapped with valueTypeForOctet, then the value is read with
    // that type, the same two steps a table reader takes for each entry.
    qint8 octet = 0;
    in >> octet;
    const QVariant read = QAmqpTable::readFieldValue(in, valueTypeForOctet(octet));
    QCOMPARE(in.status(), QDataStream::Ok);
    // atEnd shows the reader took exactly the bytes the writer produced.
    QVERIFY(in.atEnd());
    QCOMPARE(read.userType(), expected.userType());
    QCOMPARE(read, expected);
}

// Every value type written with its type given, byte for byte, and read back. The types
// of method arguments and properties go the same way through readAmqpField/writeAmqpField.
void tst_AmqpFrame::explicitTypeBytes_data()
{
    // methodField marks the types that readAmqpField and writeAmqpField also handle; rows with
    // false are checked only through the table functions.
    QTest::addColumn<QAmqpMetaType::ValueType>("type");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<bool>("methodField");

    const QDateTime when = QDateTime::fromSecsSinceEpoch(1600000000);
    QTest::newRow("Boolean") << QAmqpMetaType::Boolean << QVariant(true)
                             << QByteArray::fromHex("01") << QVariant(true) << true;
    QTest::newRow("ShortUint") << QAmqpMetaType::ShortUint << QVariant(0xBEEFu)
                               << QByteArray::fromHex("beef") << QVariant(0xBEEFu) << true;
    QTest::newRow("LongUint") << QAmqpMetaType::LongUint << QVariant(0xDEADBEEFu)
                              << QByteArray::fromHex("deadbeef") << QVariant(0xDEADBEEFu) << true;
    QTest::newRow("LongLongUint") << QAmqpMetaType::LongLongUint << QVariant(Q_UINT64_C(0x0102030405060708))
                                  << QByteArray::fromHex("0102030405060708")
                                  << QVariant(qulonglong(Q_UINT64_C(0x0102030405060708))) << true;
    QTest::newRow("ShortString") << QAmqpMetaType::ShortString << QVariant(QStringLiteral("ab"))
                                 << QByteArray::fromHex("026162") << QVariant(QStringLiteral("ab")) << true;
    QTest::newRow("LongString") << QAmqpMetaType::LongString << QVariant(QStringLiteral("ab"))
                                << QByteArray::fromHex("000000026162") << QVariant(QStringLiteral("ab")) << true;
    // 200 goes out as a single unsigned byte and comes back as an int variant.
    QTest::newRow("ShortShortUint") << QAmqpMetaType::ShortShortUint << QVariant(200)
                                    << QByteArray::fromHex("c8") << QVariant(200) << true;
    QTest::newRow("Timestamp") << QAmqpMetaType::Timestamp << QVariant(when)
                               << QByteArray::fromHex("000000005f5e1000") << QVariant(when) << true;
    // A table given its type has no leading octet, but its entries keep theirs: length 4, then key
    // k and 5 as a one-byte value.
    QTest::newRow("Table") << QAmqpMetaType::Table << QVariant(QVariantHash{{"k", 5}})
                           << QByteArray::fromHex("00000004016b6205") << QVariant(QVariantHash{{"k", 5}})
                           << true;
    QTest::newRow("ShortShortInt") << QAmqpMetaType::ShortShortInt << QVariant(-2)
                                   << QByteArray::fromHex("fe") << QVariant(-2) << false;
    QTest::newRow("ShortInt") << QAmqpMetaType::ShortInt << QVariant(-2)
                              << QByteArray::fromHex("fffe") << QVariant(-2) << false;
    QTest::newRow("LongInt") << QAmqpMetaType::LongInt << QVariant(-2)
                             << QByteArray::fromHex("fffffffe") << QVariant(-2) << false;
    QTest::newRow("LongLongInt") << QAmqpMetaType::LongLongInt << QVariant(qlonglong(-2))
                                 << QByteArray::fromHex("fffffffffffffffe") << QVariant(qlonglong(-2)) << false;
    // Reads back as a float even though a double was given.
    QTest::newRow("Float") << QAmqpMetaType::Float << QVariant(0.25)
                           << QByteArray::fromHex("3e800000") << QVariant::fromValue<float>(0.25f) << false;
    QTest::newRow("Double") << QAmqpMetaType::Double << QVariant(0.25)
                            << QByteArray::fromHex("3fd0000000000000") << QVariant(0.25) << false;
    QTest::newRow("Decimal") << QAmqpMetaType::Decimal << QVariant::fromValue(QAMQP::Decimal{2, 12345})
                             << QByteArray::fromHex("0200003039")
                             << QVariant::fromValue(QAMQP::Decimal{2, 12345}) << false;
    // A plain number given as Decimal is not converted: five zero bytes are written and a
    // default-constructed Decimal is read back.
    QTest::newRow("Decimal from a number") << QAmqpMetaType::Decimal << QVariant(7)
                                           << QByteArray::fromHex("0000000000")
                                           << QVariant::fromValue(QAMQP::Decimal{}) << false;
    // The length 8 covers both elements, each written with its own octet.
    QTest::newRow("Array") << QAmqpMetaType::Array << QVariant(QVariantList{1, QStringLiteral("x")})
                           << QByteArray::fromHex("00000008"
                                                  "6201"
                                                  "530000000178")
                           << QVariant(QVariantList{1, QStringLiteral("x")}) << false;
    QTest::newRow("ByteArray") << QAmqpMetaType::ByteArray << QVariant(QByteArray("\x00\xff", 2))
                               << QByteArray::fromHex("0000000200ff") << QVariant(QByteArray("\x00\xff", 2))
                               << false;
    // Void writes nothing and reads back an invalid variant, whatever value was given.
    QTest::newRow("Void") << QAmqpMetaType::Void << QVariant(5) << QByteArray() << QVariant() << false;
}

void tst_AmqpFrame::explicitTypeBytes()
{
    QFETCH(QAmqpMetaType::ValueType, type);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, bytes);
    QFETCH(QVariant, expected);
    QFETCH(bool, methodField);

    QByteArray written;
    {
        QDataStream out(&written, QIODevice::WriteOnly);
        QAmqpTable::writeFieldValue(out, type, value);
    }
    QCOMPARE(written.toHex(), bytes.toHex());

    // A trailing 0xab follows the value; reading it as the next byte shows the reader stopped
    // exactly at the end of the value and did not overrun.
    QDataStream in(bytes + QByteArray::fromHex("ab"));
    const QVariant read = QAmqpTable::readFieldValue(in, type);
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(read.userType(), expected.userType());
    QVERIFY(sameValue(read, expected));
    quint8 next = 0;
    in >> next;
    QCOMPARE(next, quint8(0xab));

    // Rows marked for method fields must also give the same bytes through the frame-level writer,
    // and its reader must consume the whole input.
    if (!methodField)
        return;
    QByteArray fieldBytes;
    {
        QDataStream out(&fieldBytes, QIODevice::WriteOnly);
        QAmqpFrame::writeAmqpField(out, type, value);
    }
    QCOMPARE(fieldBytes.toHex(), bytes.toHex());
    QDataStream fieldIn(bytes);
    const QVariant fieldRead = QAmqpFrame::readAmqpField(fieldIn, type);
    QVERIFY(fieldIn.atEnd());
    QCOMPARE(fieldRead.userType(), expected.userType());
    QVERIFY(sameValue(fieldRead, expected));
}

void tst_AmqpFrame::emptyTable()
{
    QCOMPARE(encodeTable(QAmqpTable()), QByteArray(4, '\0'));

    QDataStream in(QByteArray(4, '\0'));
    QAmqpTable table;
    // A stale entry shows that reading replaces the table's contents rather than merging into
    // them.
    table.insert(QStringLiteral("stale"), 1);
    in >> table;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(table.isEmpty());
}

void tst_AmqpFrame::voidEntryKeepsStep()
{
    // The V entry has no value bytes, so the reader must consume none; otherwise entry b would be
    // read from the wrong offset. Key a stays present with an invalid value.
    QDataStream in(tableBytes(entry("a", 'V', QByteArray()) + entry("b", 'b', "\x05")));
    QAmqpTable table;
    in >> table;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(table.size(), 2);
    QVERIFY(table.contains(QStringLiteral("a")));
    QVERIFY(!table.value(QStringLiteral("a")).isValid());
    QCOMPARE(table.value(QStringLiteral("b")), QVariant(5));
}

void tst_AmqpFrame::unknownOctet()
{
    TraceRecorder trace;
    // An unknown octet maps to Invalid and leaves a trace line naming the octet.
    QCOMPARE(valueTypeForOctet('Z'), QAmqpMetaType::Invalid);
    QVERIFY(trace.contains("invalid octet received:  Z"));

    // The 0-9-1 octets that RabbitMQ does not use are unknown as well.
    for (char octet : {'B', 'u', 'i', 'U', 'L'})
        QCOMPARE(valueTypeForOctet(octet), QAmqpMetaType::Invalid);

    // An entry with an unknown octet and no value bytes is kept as an invalid value, and the
    // stream stays Ok.
    QDataStream in(tableBytes(entry("z", 'Z', QByteArray())));
    QAmqpTable table;
    in >> table;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(table.contains(QStringLiteral("z")));
    QVERIFY(!table.value(QStringLiteral("z")).isValid());
}

void tst_AmqpFrame::untypeableEntryLeftOut()
{
    TraceRecorder trace;
    QAmqpTable table;
    // The map has no octet. The read table holds only n and the stream stays Ok, so the writer
    // leaves out the whole map entry, key included, and the table length still matches the bytes
    // written.
    table.insert(QStringLiteral("map"), QVariantMap{{"a", 1}});
    table.insert(QStringLiteral("n"), 1);

    QDataStream in(encodeTable(table));
    QAmqpTable read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(read.keys(), QStringList{QStringLiteral("n")});
    QVERIFY(trace.contains(QStringLiteral("unhandled type:  %1").arg(QMetaType::QVariantMap)));
}

void tst_AmqpFrame::shortStringOf200Bytes()
{
    // 200 one-byte characters fit a short string: a length byte of 200 followed by 200 bytes.
    const QString text(200, QLatin1Char('s'));
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    QAmqpFrame::writeAmqpField(out, QAmqpMetaType::ShortString, text);
    QCOMPARE(bytes.size(), 201);
    QCOMPARE(quint8(bytes.at(0)), quint8(200));

    QDataStream in(bytes);
    QCOMPARE(QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString).toString(), text);
    QVERIFY(in.atEnd());
}

void tst_AmqpFrame::overlongShortStringIsTruncated()
{
    TraceRecorder trace;
    // 127 two-byte characters and one more: 256 bytes, cut before the last character.
    const QString text = QString(127, QChar(0xE9)) + QChar(0xE9);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    QAmqpFrame::writeAmqpField(out, QAmqpMetaType::ShortString, text);
    // The trace reports the full UTF-8 length, measured before the string is cut.
    QVERIFY(trace.contains("invalid shortstr length:  256"));
    // The length byte is 254, not 255: the cut falls on a character boundary, so the last two-byte
    // character is dropped whole, leaving 1 + 254 = 255 bytes.
    QCOMPARE(quint8(bytes.at(0)), quint8(254));
    QCOMPARE(bytes.size(), 255);

    QDataStream in(bytes);
    QCOMPARE(QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortString).toString(), QString(127, QChar(0xE9)));
}

void tst_AmqpFrame::longStringIsUtf8()
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    QAmqpFrame::writeAmqpField(out, QAmqpMetaType::LongString, QStringLiteral("ü€"));
    // ü is two UTF-8 bytes and € three, so the length prefix is 5, not the two characters.
    QCOMPARE(bytes.toHex(), QByteArray("00000005c3bce282ac"));
}

void tst_AmqpFrame::malformedInput_data()
{
    // Each row declares a length larger than the bytes that follow, or cuts an entry short; both
    // readers must report failure.
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("table length beyond input") << QByteArray::fromHex("7fffffff0161");
    QTest::newRow("long string length beyond input")
        << tableBytes(entry("s", 'S', QByteArray::fromHex("ffffff00") + "abc"));
    QTest::newRow("byte array length beyond input")
        << tableBytes(entry("x", 'x', QByteArray::fromHex("7fffffff")));
    QTest::newRow("array length beyond input")
        << tableBytes(entry("a", 'A', QByteArray::fromHex("fffffff0") + "b"));
    QTest::newRow("nested table length beyond input")
        << tableBytes(entry("t", 'F', QByteArray::fromHex("00100000")));
    // A key length of 255 with only two key bytes after it.
    QTest::newRow("key longer than table") << tableBytes(QByteArray::fromHex("ff6162"));
    QTest::newRow("entry cut short") << tableBytes(entry("i", 'I', "\x01"));
}

void tst_AmqpFrame::malformedInput()
{
    QFETCH(QByteArray, bytes);

    QDataStream in(bytes);
    QAmqpTable table;
    in >> table;
    QVERIFY(in.status() != QDataStream::Ok);
    // A failed read leaves the table empty, not partly filled.
    QVERIFY(table.isEmpty());

    QDataStream fieldIn(bytes);
    // The frame-level table reader rejects the same input, returning an invalid variant.
    QVERIFY(!QAmqpFrame::readAmqpField(fieldIn, QAmqpMetaType::Table).isValid());
}

void tst_AmqpFrame::malformedFrame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Holds a QAmqpFrame frame type as an int; malformedFrame uses it to pick the frame object, a
    // body frame for any type other than method or header.
    QTest::addColumn<int>("type");

    // The body frame declares a payload far longer than the two bytes present.
    QTest::newRow("body size beyond input") << QByteArray::fromHex("030001"
                                                                   "7ffffff0"
                                                                   "abcd"
                                                                   "ce")
                                            << 3;
    // A payload size with its top bit set.
    QTest::newRow("negative size") << QByteArray::fromHex("030001"
                                                          "ffffffff"
                                                          "ce")
                                   << 3;
    // A method payload needs at least class and id, four bytes; two are refused.
    QTest::newRow("method payload under 4 bytes") << QByteArray::fromHex("010001"
                                                                         "00000002"
                                                                         "0014"
                                                                         "ce")
                                                  << 1;
    // A flag bit announces a property, but the one byte after the flags cannot hold its value.
    QTest::newRow("header property beyond payload")
        << QByteArray::fromHex("020001"
                               "0000000f"
                               "003c"
                               "0000"
                               "0000000000000000"
                               "8000"
                               "ff"
                               "ce")
        << 2;
    // A heartbeat's bytes read into a body frame, so the type in the header does not match the
    // object.
    QTest::newRow("type differs from object") << QByteArray::fromHex("080000"
                                                                     "00000000"
                                                                     "ce")
                                              << 3;
}

void tst_AmqpFrame::malformedFrame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, type);

    QDataStream in(bytes);
    switch (type) {
    case QAmqpFrame::Method: {
        QAmqpMethodFrame frame;
        in >> frame;
        // After a failed read the frame keeps its default contents.
        QVERIFY(frame.arguments().isEmpty());
        break;
    }
    case QAmqpFrame::Header: {
        QAmqpContentFrame frame;
        in >> frame;
        QVERIFY(!frame.property(QAmqpMessage::ContentType).isValid());
        break;
    }
    default: {
        QAmqpContentBodyFrame frame;
        in >> frame;
        QVERIFY(frame.body().isEmpty());
        break;
    }
    }
    QVERIFY(in.status() != QDataStream::Ok);
}

namespace {

// The frame decoded straight from its bytes and by the stream reader.
template<typename Frame>
void decodeBothWays(const QByteArray &bytes, Frame *fromBytes, Frame *fromStream)
{
    // decodeWellFormed must accept the bytes, and the stream reader must read the same bytes with
    // status Ok.
    QVERIFY(fromBytes->decodeWellFormed(bytes.constData(), bytes.size()));
    QDataStream in(bytes);
    in >> *fromStream;
    QCOMPARE(in.status(), QDataStream::Ok);
    // Only the channel is compared here, as all frame types share it; the caller compares the
    // fields specific to each type.
    QCOMPARE(fromBytes->channel(), fromStream->channel());
}

} // namespace

void tst_AmqpFrame::decodingFromBytesMatchesTheStream_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("type");
    // Whether the bytes are decoded directly; otherwise the stream reader decides.
    QTest::addColumn<bool>("direct");

    QAmqpMethodFrame deliver(QAmqpFrame::Basic, 60);
    deliver.setChannel(3);
    deliver.setArguments(QByteArray::fromHex("0361626300000000000000070003616263016b"));
    QTest::newRow("method") << encodeFrame(deliver) << 1 << true;
    QTest::newRow("method without arguments") << encodeFrame(QAmqpMethodFrame(QAmqpFrame::Channel, 11))
                                              << 1 << true;

    QAmqpContentBodyFrame body;
    // Channel 65535 is the largest 16-bit value.
    body.setChannel(65535);
    // The explicit length keeps the embedded NUL in the body.
    body.setBody(QByteArray("a\0b", 3));
    QTest::newRow("body") << encodeFrame(body) << 3 << true;
    QTest::newRow("empty body") << encodeFrame(QAmqpContentBodyFrame()) << 3 << true;

    QAmqpContentFrame plain(QAmqpFrame::Basic);
    plain.setChannel(1);
    // The largest signed 64-bit body size.
    plain.setBodySize(Q_INT64_C(0x7fffffffffffffff));
    QTest::newRow("header without properties") << encodeFrame(plain) << 2 << true;

    QAmqpContentFrame rich(QAmqpFrame::Basic);
    rich.setChannel(2);
    rich.setBodySize(300000);
    rich.setProperty(QAmqpMessage::ContentType, QStringLiteral("application/json"));
    // An empty but non-null string; with the two-byte UTF-8 character, the lone NUL and the
    // timestamp 4294967295 (the largest unsigned 32-bit value) below, each kind of property is
    // pushed to an edge.
    rich.setProperty(QAmqpMessage::ContentEncoding, QString());
    rich.setProperty(QAmqpMessage::DeliveryMode, 2);
    rich.setProperty(QAmqpMessage::Priority, 255);
    rich.setProperty(QAmqpMessage::CorrelationId, QString::fromUtf8("k\xc3\xa4", 3));
    rich.setProperty(QAmqpMessage::ReplyTo, QString(QChar(0)));
    rich.setProperty(QAmqpMessage::Timestamp, QDateTime::fromSecsSinceEpoch(4294967295));
    rich.setProperty(QAmqpMessage::ClusterId, QStringLiteral("c"));
    QTest::newRow("header with every kind of property but a table") << encodeFrame(rich) << 2 << true;

    QAmqpContentFrame withHeaders(QAmqpFrame::Basic);
    QAmqpTable headers;
    headers.insert(QStringLiteral("x-death"), 1);
    withHeaders.setProperty(QAmqpMessage::Headers, QVariant::fromValue(headers));
    // With a non-empty table among the properties the direct decoder declines, so this row expects
    // decodeWellFormed to return false.
    QTest::newRow("header with a table") << encodeFrame(withHeaders) << 2 << false;
    withHeaders.setProperty(QAmqpMessage::Headers, QVariant::fromValue(QAmqpTable()));
    withHeaders.setProperty(QAmqpMessage::AppId, QStringLiteral("after the table"));
    // An empty table is decoded directly, and the AppId placed after it shows the reader stays in
    // step past the table.
    QTest::newRow("header with an empty table") << encodeFrame(withHeaders) << 2 << true;
    // The table's length runs past the declared payload.
    QTest::newRow("table beyond payload") << QByteArray::fromHex("020001"
                                                                 "00000012"
                                                                 "003c0000"
                                                                 "0000000000000000"
                                                                 "2000"
                                                                 "00000009"
                                                                 "ce")
                                          << 2 << false;

    QTest::newRow("property beyond payload") << QByteArray::fromHex("020001"
                                                                    "0000000f"
                                                                    "003c0000"
                                                                    "0000000000000000"
                                                                    "8000"
                                                                    "ff"
                                                                    "ce")
                                             << 2 << false;
    QTest::newRow("method payload under 4 bytes") << QByteArray::fromHex("010001"
                                                                         "00000002"
                                                                         "0014"
                                                                         "ce")
                                                  << 1 << false;
    // One extra byte after the end octet is refused.
    QTest::newRow("trailing byte") << encodeFrame(body) + 'x' << 3 << false;
    QByteArray wrongEnd = encodeFrame(body);
    wrongEnd[wrongEnd.size() - 1] = 'x';
    // The last byte is overwritten so the end octet is wrong.
    QTest::newRow("wrong end octet") << wrongEnd << 3 << false;
    // Body frame bytes given to a method frame.
    QTest::newRow("type differs from object") << encodeFrame(body) << 1 << false;
    // A header payload of four bytes, too short for the body size that must follow.
    QTest::newRow("header cut short") << QByteArray::fromHex("020001"
                                                             "00000004"
                                                             "003c0000"
                                                             "ce")
                                      << 2
                                      << false;
}

void tst_AmqpFrame::decodingFromBytesMatchesTheStream()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, type);
    QFETCH(bool, direct);

    if (!direct) {
        // Declined, and the frame left as it was.
        QAmqpMethodFrame method;
        QAmqpContentFrame header;
        QAmqpContentBodyFrame body;
        // Picks the frame object named by type. The other two are never touched, so checking all
        // three defaults below costs nothing and catches a partly filled chosen frame.
        QAmqpFrame *frame = type == QAmqpFrame::Method ? static_cast<QAmqpFrame *>(&method)
            : type == QAmqpFrame::Header               ? static_cast<QAmqpFrame *>(&header)
                                                       : static_cast<QAmqpFrame *>(&body);
        QVERIFY(!frame->decodeWellFormed(bytes.constData(), bytes.size()));
        // 0 is the default channel, so a frame that took the channel before declining would show
        // here.
        QCOMPARE(frame->channel(), quint16(0));
        QCOMPARE(method.arguments(), QByteArray());
        QVERIFY(header.properties().isEmpty());
        QCOMPARE(header.bodySize(), qlonglong(0));
        QCOMPARE(body.body(), QByteArray());
        return;
    }

    switch (type) {
    case QAmqpFrame::Method: {
        QAmqpMethodFrame fromBytes;
        QAmqpMethodFrame fromStream;
        decodeBothWays(bytes, &fromBytes, &fromStream);
        // A failed QVERIFY or QCOMPARE in decodeBothWays returns only from that helper, so the
        // failure is checked here before the further comparisons run.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fromBytes.methodClass(), fromStream.methodClass());
        QCOMPARE(fromBytes.id(), fromStream.id());
        QCOMPARE(fromBytes.arguments(), fromStream.arguments());
        break;
    }
    case QAmqpFrame::Header: {
        QAmqpContentFrame fromBytes;
        QAmqpContentFrame fromStream;
        decodeBothWays(bytes, &fromBytes, &fromStream);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fromBytes.methodClass(), fromStream.methodClass());
        QCOMPARE(fromBytes.bodySize(), fromStream.bodySize());
        QCOMPARE(fromBytes.properties(), fromStream.properties());
        // A string read from the wire is set even when empty.
        for (const QVariant &value : fromBytes.properties()) {
            if (value.type() == QVariant::String)
                QVERIFY(!value.toString().isNull());
        }
        break;
    }
    case QAmqpFrame::Body: {
        QAmqpContentBodyFrame fromBytes;
        QAmqpContentBodyFrame fromStream;
        decodeBothWays(bytes, &fromBytes, &fromStream);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fromBytes.body(), fromStream.body());
        break;
    }
    }
}

void tst_AmqpFrame::nestingUpToLimit()
{
    TraceRecorder trace;
    {
        // 32 levels are the most that are read in full.
        QDataStream in(nestedTable(32));
        const QVariant value = QAmqpFrame::readAmqpField(in, QAmqpMetaType::Table);
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(tableDepth(value), 32);
    }
    {
        // One level deeper: the innermost table reads as invalid; the rest stays in step.
        QDataStream in(nestedTable(33) + QByteArray::fromHex("ab"));
        const QVariant value = QAmqpFrame::readAmqpField(in, QAmqpMetaType::Table);
        QCOMPARE(in.status(), QDataStream::Ok);
        // The 33rd level reads as invalid, so 32 hashes are counted; the status is still Ok.
        QCOMPARE(tableDepth(value), 32);
        quint8 next = 0;
        in >> next;
        QCOMPARE(next, quint8(0xab));
        QVERIFY(trace.contains("table nested too deep:  33"));
    }
    {
        // Ten thousand levels neither overflow the stack nor take long.
        QByteArray bytes = tableBytes(QByteArray());
        // 10000 wrappings around the empty table; the reader still returns only the outer 32
        // levels.
        for (int level = 0; level < 10000; ++level)
            bytes = tableBytes(entry("n", 'F', bytes));
        QDataStream in(bytes);
        const QVariant value = QAmqpFrame::readAmqpField(in, QAmqpMetaType::Table);
        QCOMPARE(tableDepth(value), 32);
    }
}

void tst_AmqpFrame::writeTimeout()
{
    // The timeout is static and shared by all frames; the default is 1000, and the case restores
    // it so later cases see the default.
    QCOMPARE(QAmqpFrame::writeTimeout(), 1000);
    QAmqpFrame::setWriteTimeout(50);
    QCOMPARE(QAmqpFrame::writeTimeout(), 50);
    QAmqpFrame::setWriteTimeout(1000);
}

void tst_AmqpFrame::traceSwitch()
{
    TraceRecorder trace;
    // With the variable unset nothing is recorded, and setting it again produces a line, so the
    // variable is consulted when tracing rather than fixed once.
    qunsetenv("QAMQP_DEBUG");
    valueTypeForOctet('Z');
    QVERIFY(trace.lines().isEmpty());

    qputenv("QAMQP_DEBUG", "1");
    valueTypeForOctet('Z');
    // A line is the function's full signature, then the message; message and value are separated
    // by two spaces.
    QCOMPARE(trace.lines(),
             QStringList{QStringLiteral("QAmqpMetaType::ValueType valueTypeForOctet(qint8) invalid octet received:  Z")});
}

// The lines a value that cannot be encoded or decoded leaves, each headed by the
// operation that reports it.
void tst_AmqpFrame::traceLines_data()
{
    // operation selects which call in traceLines produces the line.
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("line");

    QTest::newRow("readAmqpField") << 0
                                   << QStringLiteral("static QVariant QAmqpFrame::readAmqpField(QDataStream&, QAmqpMetaType::ValueType)"
                                                     " unsupported value type:  6");
    QTest::newRow("writeAmqpField") << 1
                                    << QStringLiteral("static void QAmqpFrame::writeAmqpField(QDataStream&, QAmqpMetaType::ValueType, const QVariant&)"
                                                      " unsupported value type:  6");
    QTest::newRow("writeAmqpField shortstr") << 2
                                             << QStringLiteral("static void QAmqpFrame::writeAmqpField(QDataStream&, QAmqpMetaType::ValueType, const QVariant&)"
                                                               " invalid shortstr length:  256");
    QTest::newRow("readFieldValue") << 3
                                    << QStringLiteral("static QVariant QAmqpTable::readFieldValue(QDataStream&, QAmqpMetaType::ValueType)"
                                                      " unhandled type:  -1");
    QTest::newRow("writeFieldValue typed") << 4
                                           << QStringLiteral("static void QAmqpTable::writeFieldValue(QDataStream&, QAmqpMetaType::ValueType, const QVariant&)"
                                                             " unhandled type:  19");
    QTest::newRow("writeFieldValue untyped") << 5
                                             << QStringLiteral("static void QAmqpTable::writeFieldValue(QDataStream&, const QVariant&)"
                                                               " unhandled type:  %1")
                                                    .arg(QMetaType::QVariantMap);
    QTest::newRow("table entry") << 6
                                 << QStringLiteral("static void QAmqpTable::writeFieldValue(QDataStream&, const QVariant&)"
                                                   " unhandled type:  %1")
                                        .arg(QMetaType::QVariantMap);
    QTest::newRow("valueTypeToOctet") << 7
                                      << QStringLiteral("qint8 valueTypeToOctet(QAmqpMetaType::ValueType) invalid type received:  A");
    QTest::newRow("table too deep") << 8
                                    << QStringLiteral("bool QAmqpWire::readTable(QDataStream&, QVariantHash*) table nested too deep:  33");
    QTest::newRow("array too deep") << 9
                                    << QStringLiteral("bool QAmqpWire::readArray(QDataStream&, QVariantList*) array nested too deep:  33");
}

void tst_AmqpFrame::traceLines()
{
    QFETCH(int, operation);
    QFETCH(QString, line);

    TraceRecorder trace;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Eight zero bytes give the read cases input to consume, so they do not run out of bytes
    // first.
    QDataStream in(QByteArray(8, '\0'));
    switch (operation) {
    case 0:
        QAmqpFrame::readAmqpField(in, QAmqpMetaType::ShortShortInt);
        break;
    case 1:
        QAmqpFrame::writeAmqpField(out, QAmqpMetaType::ShortShortInt, 1);
        break;
    case 2:
        QAmqpFrame::writeAmqpField(out, QAmqpMetaType::ShortString, QString(256, QLatin1Char('s')));
        break;
    case 3:
        QAmqpTable::readFieldValue(in, QAmqpMetaType::Invalid);
        break;
    case 4:
        QAmqpTable::writeFieldValue(out, QAmqpMetaType::ValueType(19), 1);
        break;
    case 5:
        QAmqpTable::writeFieldValue(out, QVariantMap{{"a", 1}});
        break;
    case 6: {
        QAmqpTable table;
        table.insert(QStringLiteral("map"), QVariantMap{{"a", 1}});
        out << table;
        break;
    }
    case 7:
        valueTypeToOctet(QAmqpMetaType::ValueType('A'));
        break;
    case 8: {
        QDataStream nested(nestedTable(33));
        QAmqpFrame::readAmqpField(nested, QAmqpMetaType::Table);
        break;
    }
    case 9: {
        // Arrays inside arrays, 33 levels in all.
        QByteArray array = QByteArray(4, '\0');
        for (int level = 1; level < 33; ++level)
            array = tableBytes('A' + array);
        QDataStream nested(array);
        QAmqpTable::readFieldValue(nested, QAmqpMetaType::Array);
        break;
    }
    }
    // On failure every recorded line is printed, to show what was logged instead.
    QVERIFY2(trace.hasLine(line), qPrintable(trace.lines().join(QLatin1Char('\n'))));
}

// Builds main without creating a Qt application object.
QTEST_APPLESS_MAIN(tst_AmqpFrame)
#include "tst_amqpframe.moc"
