#ifndef WHITELIST_LOGGING_H
#define WHITELIST_LOGGING_H

#include <QLoggingCategory>

// The lines of this folder; an operator silences or enables them with QT_LOGGING_RULES
// ("zizu.whitelist.debug=false").
Q_DECLARE_LOGGING_CATEGORY(lcWhitelist)

#endif // WHITELIST_LOGGING_H
