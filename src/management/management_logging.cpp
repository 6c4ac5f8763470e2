/*
 * Defines the category that management code logs under.
 */
#include "management_logging.h"

Q_LOGGING_CATEGORY(lcManagement, "zizu.management")
