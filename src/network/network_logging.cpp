/*
 * Defines the logging category, named "zizu.network", under which this folder's network code logs.
 */
#include "network_logging.h"

Q_LOGGING_CATEGORY(lcNetwork, "zizu.network")
