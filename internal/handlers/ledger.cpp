// Ledger pages: the chart of accounts, the journal, manual entries and the trial balance.
#include "internal/handlers/handler.h"

namespace handlers {}  // namespace handlers
