#ifndef TCP_LOGGING_H
#define TCP_LOGGING_H

#include <QLoggingCategory>

// The lines of this folder; an operator silences or enables them with QT_LOGGING_RULES
// ("zizu.tcp.debug=false").
Q_DECLARE_LOGGING_CATEGORY(lcTcp)

#endif // TCP_LOGGING_H
