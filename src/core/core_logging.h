#ifndef CORE_LOGGING_H
#define CORE_LOGGING_H

#include <QLoggingCategory>

// The lines of this folder; an operator silences or enables them with QT_LOGGING_RULES
// ("zizu.core.debug=false").
Q_DECLARE_LOGGING_CATEGORY(lcCore)

#endif // CORE_LOGGING_H
