/*
 * Defines the zizu.core logging category that this folder's lines use.
 */
#include "core_logging.h"

Q_LOGGING_CATEGORY(lcCore, "zizu.core")
