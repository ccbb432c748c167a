// Customer pages: the list with its search, the forms, the detail page and the changes.
#include "internal/handlers/handler.h"

namespace handlers {}  // namespace handlers
