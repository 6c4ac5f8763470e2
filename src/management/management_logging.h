#ifndef MANAGEMENT_LOGGING_H
#define MANAGEMENT_LOGGING_H

#include <QLoggingCategory>

// The lines of this folder; an operator silences or enables them with QT_LOGGING_RULES
// ("zizu.management.debug=false").
Q_DECLARE_LOGGING_CATEGORY(lcManagement)

#endif // MANAGEMENT_LOGGING_H
