/*
 * Defines the TCP logging category under the name zizu.tcp.
 */
#include "tcp_logging.h"

Q_LOGGING_CATEGORY(lcTcp, "zizu.tcp")
