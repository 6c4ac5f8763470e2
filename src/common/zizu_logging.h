#ifndef ZIZU_LOGGING_H
#define ZIZU_LOGGING_H

#include <QLoggingCategory>

// The lines of the common helpers ("zizu.common").
Q_DECLARE_LOGGING_CATEGORY(lcCommon)

namespace ZizuLogging {

// Every folder writes its lines in a category of its own ("zizu.tcp", "qamqp.channel",
// ...), so that operators can switch a folder's lines with QT_LOGGING_RULES. Qt prints a
// category's name in front of its lines; these lines were written long before their
// categories and operators' filters know them without it. The handler installed here
// passes them on as lines of the default category. Lines of "qamqp.connection" and of
// Qt's own categories keep their names. Nothing is changed when the operator chose a
// format of their own with QT_MESSAGE_PATTERN. Install after any other handler.
void installPlainLines();

// Whether lines of the category are printed without its name.
bool isPlainCategory(const char *name);

} // namespace ZizuLogging

#endif // ZIZU_LOGGING_H
