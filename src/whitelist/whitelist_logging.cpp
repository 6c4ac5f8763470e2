#include "whitelist_logging.h"

Q_LOGGING_CATEGORY(lcWhitelist, "zizu.whitelist")
