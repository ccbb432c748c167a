// The home page: seven figures that sum up the business.
#include "internal/models/dashboard.h"

#include <optional>

#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"

namespace handlers {

void Handler::Dashboard(http::Response& w, http::Request& r) {
  tmpl::Map data = pageData(r, "Dashboard", "dashboard");
  // One snapshot, each table read once, and not at all while nothing has changed; a failed
  // statement shows its figures as 0, and the log says why.
  std::optional<base::Error> failure;
  const models::DashboardFigures f = dashboard->Get(DB, localToday(), &failure);
  if (failure) logReadFailure(r, *failure);
  data["CustomerCount"] = f.CustomerCount;
  data["OpenOrderCount"] = f.DraftOrders + f.ConfirmedOrders;
  data["PendingInvoices"] = f.PendingInvoices;
  data["OutstandingAmount"] = f.OutstandingAmount;
  data["RevenueThisMonth"] = f.RevenueThisMonth;
  data["FulfilledOrders"] = f.FulfilledOrders;
  data["OverdueInvoices"] = f.OverdueInvoices;
  data["OverdueAmount"] = f.OverdueAmount;
  data["DraftOrders"] = f.DraftOrders;
  data["ConfirmedOrders"] = f.ConfirmedOrders;
  data["ThisMonth"] = localToday().substr(0, 7);
  render(w, {"layout.html", "dashboard.html"}, tmpl::Value(std::move(data)));
}

}  // namespace handlers
