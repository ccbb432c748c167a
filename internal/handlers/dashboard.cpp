// The home page: six figures that sum up the business.
#include "internal/handlers/handler.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"

namespace handlers {

void Handler::Dashboard(http::Response& w, http::Request& r) {
  tmpl::Map data = pageData(r, "Dashboard", "dashboard");
  // Separate statements, one after another: other requests may run between them, and a
  // failing query shows as 0 rather than failing the page.
  data["CustomerCount"] = models::CustomerCount(DB);
  int64_t drafts = models::OrderCountByStatus(DB, "draft");
  int64_t confirmed = models::OrderCountByStatus(DB, "confirmed");
  data["OpenOrderCount"] = drafts + confirmed;
  data["PendingInvoices"] = models::InvoiceCountByStatus(DB, "pending");
  data["OutstandingAmount"] = models::InvoiceTotalOutstanding(DB);
  data["RevenueThisMonth"] = models::RevenueThisMonth(DB);
  data["FulfilledOrders"] = models::OrderCountByStatus(DB, "fulfilled");
  render(w, {"layout.html", "dashboard.html"}, tmpl::Value(std::move(data)));
}

}  // namespace handlers
