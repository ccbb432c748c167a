// Invoice pages: the list, the printable invoice and its payment.
#include "internal/handlers/handler.h"

namespace handlers {}  // namespace handlers
