#ifndef QAMQPGLOBAL_H
#define QAMQPGLOBAL_H

#include <QDebug>
#include <QLoggingCategory>
#include <QMetaType>
#include <QtGlobal>

// Value types of AMQP fields. Only the octet table of QAmqpTable gives them a wire form.
namespace QAmqpMetaType {

enum ValueType {
    Invalid = -1,
    Boolean = 0,
    ShortUint,
    LongUint,
    LongLongUint,
    ShortString,
    LongString,
    ShortShortInt,
    ShortShortUint,
    ShortInt,
    LongInt,
    LongLongInt,
    Float,
    Double,
    Decimal,
    Array,
    Timestamp,
    Table,
    ByteArray,
    Void
};

} // namespace QAmqpMetaType

namespace QAMQP {

// The AMQP 0-9-1 reply codes. Codes received from a peer are stored as they come,
// also when they are not listed here (hence the fixed underlying type: any 16-bit
// code is a valid value).
enum Error : int {
    NoError = 0,
    ContentTooLargeError = 311,
    NoRouteError = 312,
    NoConsumersError = 313,
    ConnectionForcedError = 320,
    InvalidPathError = 402,
    AccessRefusedError = 403,
    NotFoundError = 404,
    ResourceLockedError = 405,
    PreconditionFailedError = 406,
    FrameError = 501,
    SyntaxError = 502,
    CommandInvalidError = 503,
    ChannelError = 504,
    UnexpectedFrameError = 505,
    ResourceError = 506,
    NotAllowedError = 530,
    NotImplementedError = 540,
    InternalError = 541
};

// AMQP decimal: an unscaled integer and the number of decimal places.
struct Decimal
{
    qint8 scale = 0;
    quint32 value = 0;
};

inline bool operator==(const Decimal &a, const Decimal &b)
{
    return a.scale == b.scale && a.value == b.value;
}

// The trace switch is read at every trace site, so it can be flipped while running.
inline bool traceEnabled()
{
    return !qEnvironmentVariableIsEmpty("QAMQP_DEBUG");
}

} // namespace QAMQP

Q_DECLARE_METATYPE(QAMQP::Decimal)
Q_DECLARE_METATYPE(QAMQP::Error)

// Trace line of the library ("qamqp.trace"), written only while QAMQP_DEBUG is non-empty.
// Used like qDebug: qAmqpDebug() << items... or qAmqpDebug("format", args...).
#define qAmqpDebug(...) \
    if (!QAMQP::traceEnabled()) { \
    } else \
        qCDebug(qamqpTrace, __VA_ARGS__)
Q_DECLARE_LOGGING_CATEGORY(qamqpTrace)

// Lines for operators about channels and consumers ("qamqp.channel"): closed by the
// broker, reopened, a consumer lost, a message above the size limit.
Q_DECLARE_LOGGING_CATEGORY(qamqpChannel)

// Plain lines for operators about the connection (lost, refused, blocked, buffer full),
// written whatever QAMQP_DEBUG says; a command-line tool that reports failures itself
// turns them off with the rule "qamqp.connection=false".
Q_DECLARE_LOGGING_CATEGORY(qamqpConnection)

#endif // QAMQPGLOBAL_H
