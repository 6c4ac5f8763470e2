/*
 * Installs a message handler that reprints the lines of plain categories as lines of the "default"
 * category and passes every line on to the handler installed before it.
 */
#include "zizu_logging.h"

#include <QtGlobal>

#include <cstring>

Q_LOGGING_CATEGORY(lcCommon, "zizu.common")

namespace {

QtMessageHandler next_handler = nullptr;

void plain_lines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!ZizuLogging::isPlainCategory(context.category)) {
        next_handler(type, context, message);
        return;
    }
    const QMessageLogContext plain(context.file, context.line, context.function, "default");
    next_handler(type, plain, message);
}

} // namespace

namespace ZizuLogging {

bool isPlainCategory(const char *name)
{
    if (!name)
        return false;
    return std::strncmp(name, "zizu.", 5) == 0 || std::strcmp(name, "qamqp.channel") == 0
        || std::strcmp(name, "qamqp.trace") == 0;
}

void installPlainLines()
{
    // A second install would make the handler forward to itself; a QT_MESSAGE_PATTERN leaves
    // output as the operator set it.
    if (next_handler || qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN"))
        return;
    next_handler = qInstallMessageHandler(plain_lines);
}

} // namespace ZizuLogging
