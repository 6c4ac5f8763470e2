#ifndef NETWORK_LOGGING_H
#define NETWORK_LOGGING_H

#include <QLoggingCategory>

// The lines of this folder; an operator silences or enables them with QT_LOGGING_RULES
// ("zizu.network.debug=false").
Q_DECLARE_LOGGING_CATEGORY(lcNetwork)

#endif // NETWORK_LOGGING_H
