// Order pages: the list, the forms, the detail page, the status moves and the lines.
#include "internal/handlers/handler.h"

namespace handlers {}  // namespace handlers
