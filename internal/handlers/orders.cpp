// Order pages: the list, the forms, the detail page, the status moves and the lines.
//
// The status routes take every move from every status and do not read the order first: which
// moves make sense is the detail page's choice of buttons. A second fulfil therefore makes a
// second invoice, as any fulfil request does.
#include <string>
#include <utility>

#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/models/customer.h"
#include "internal/models/order.h"
#include "internal/models/posting.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

constexpr std::string_view kDetailFile = "orders/detail.html";

std::string orderPath(int64_t id) { return "/orders/" + std::to_string(id); }

int64_t pathID(const http::Request& r, std::string_view name = "id") {
  return http::ParseID(r.PathValue(name));
}

// The order form's three fields into `o` (body first, then the query string).
void readOrderFields(http::Request& r, models::Order& o) {
  o.CustomerID = http::ParseID(r.FormValue("customer_id"));
  o.OrderDate = r.FormValue("order_date");
  o.Notes = r.FormValue("notes");
}

// Every customer in name order for the form's choice; a failed read offers none.
tmpl::Value customerChoice(sqlite::DB& db, const http::Request& r) {
  auto customers = models::CustomerGetAll(db, "");
  if (!customers) {
    logReadFailure(r, customers.error());
    return tmpl::Value(tmpl::List{});
  }
  return ToValue(*customers);
}

}  // namespace

void Handler::OrderList(http::Response& w, http::Request& r) {
  std::string status = r.QueryValue("status");
  auto orders = models::OrderGetAll(DB, status);
  if (!orders) return http::Error(w, orders.error().Message(), 500);
  tmpl::Map data = pageData(r, "Orders", "orders");
  data["Orders"] = ToValue(std::exchange(*orders, {}));  // held once while it renders
  data["FilterStatus"] = std::move(status);
  if (wantsPartial(r)) {
    return renderPartial(w, "orders/list.html", "order-table", tmpl::Value(std::move(data)));
  }
  render(w, {"layout.html", "orders/list.html"}, tmpl::Value(std::move(data)));
}

void Handler::OrderNew(http::Response& w, http::Request& r) {
  tmpl::Value customers = customerChoice(DB, r);
  models::Order order;
  order.Status = "draft";
  order.OrderDate = localToday();
  tmpl::Map data = pageData(r, "New Order", "orders");
  data["Order"] = ToValue(order);
  data["Customers"] = std::move(customers);
  data["IsNew"] = true;
  render(w, {"layout.html", "orders/form.html"}, tmpl::Value(std::move(data)));
}

void Handler::OrderCreate(http::Response& w, http::Request& r) {
  models::Order order;
  readOrderFields(r, order);
  order.Status = "draft";
  if (order.CustomerID == 0) {
    // The form again with what was sent, the date as it came (even empty).
    tmpl::Map data = pageData(r, "New Order", "orders");
    data["Order"] = ToValue(order);
    data["Customers"] = customerChoice(DB, r);
    data["IsNew"] = true;
    data["Error"] = "Customer is required";
    return render(w, {"layout.html", "orders/form.html"}, tmpl::Value(std::move(data)));
  }
  if (order.OrderDate.empty()) order.OrderDate = localToday();
  if (auto stored = models::OrderInsert(DB, order); !stored) {
    return http::Error(w, stored.error().Message(), 500);
  }
  http::RedirectAfterChange(w, r, orderPath(order.ID));
}

void Handler::OrderDetail(http::Response& w, http::Request& r) {
  auto order = models::OrderGetByID(DB, pathID(r));
  if (!order) {
    logReadFailure(r, order.error());
    return http::Error(w, "Order not found", 404);
  }
  tmpl::Map data = pageData(r, "Order #" + std::to_string(order->ID), "orders");
  data["Order"] = ToValue(*order);
  render(w, {"layout.html", "orders/detail.html"}, tmpl::Value(std::move(data)));
}

void Handler::OrderEdit(http::Response& w, http::Request& r) {
  auto order = models::OrderGetByID(DB, pathID(r));
  if (!order) {
    logReadFailure(r, order.error());
    return http::Error(w, "Order not found", 404);
  }
  if (order->Status != "draft") return http::Error(w, "Only draft orders can be edited", 400);
  tmpl::Value customers = customerChoice(DB, r);
  tmpl::Map data = pageData(r, "Edit Order #" + std::to_string(order->ID), "orders");
  data["Order"] = ToValue(*order);
  data["Customers"] = std::move(customers);
  data["IsNew"] = false;
  render(w, {"layout.html", "orders/form.html"}, tmpl::Value(std::move(data)));
}

void Handler::OrderUpdate(http::Response& w, http::Request& r) {
  models::Order order;
  order.ID = pathID(r);
  readOrderFields(r, order);
  // No status check: the form is offered for drafts only, the store takes any order.
  if (auto stored = models::OrderUpdate(DB, order); !stored) {
    return http::Error(w, stored.error().Message(), 500);
  }
  http::RedirectAfterChange(w, r, orderPath(order.ID));
}

void Handler::OrderDelete(http::Response& w, http::Request& r) {
  if (auto deleted = models::OrderDelete(DB, pathID(r)); !deleted) {
    return http::Error(w, deleted.error().Message(), 500);
  }
  http::RedirectAfterChange(w, r, "/orders");
}

void Handler::OrderConfirm(http::Response& w, http::Request& r) {
  int64_t id = pathID(r);
  if (auto set = models::OrderUpdateStatus(DB, id, "confirmed"); !set) {
    return http::Error(w, set.error().Message(), 500);
  }
  http::RedirectAfterChange(w, r, orderPath(id));
}

void Handler::OrderFulfill(http::Response& w, http::Request& r) {
  int64_t id = pathID(r);
  if (auto set = models::OrderUpdateStatus(DB, id, "fulfilled"); !set) {
    return http::Error(w, set.error().Message(), 500);
  }
  // The status stays "fulfilled" when the invoice cannot be made; a later fulfil tries again.
  if (auto invoiced = models::GenerateInvoiceFromOrder(DB, id); !invoiced) {
    return http::Error(
        w, "Order fulfilled but invoice generation failed: " + invoiced.error().Message(), 500);
  }
  http::RedirectAfterChange(w, r, orderPath(id));
}

void Handler::OrderCancel(http::Response& w, http::Request& r) {
  int64_t id = pathID(r);
  if (auto set = models::OrderUpdateStatus(DB, id, "cancelled"); !set) {
    return http::Error(w, set.error().Message(), 500);
  }
  http::RedirectAfterChange(w, r, orderPath(id));
}

void Handler::OrderLineAdd(http::Response& w, http::Request& r) {
  models::OrderLine line;
  line.OrderID = pathID(r);
  line.Quantity = ParseNumber(r.FormValue("quantity"));
  line.UnitPrice = ParseNumber(r.FormValue("unit_price"));
  line.Description = r.FormValue("description");
  // Written as "not greater than 0" so that a quantity of nan is refused too.
  if (line.Description.empty() || !(line.Quantity > 0)) {
    return http::Error(w, "Description and quantity are required", 400);
  }
  if (auto stored = models::OrderLineInsert(DB, line); !stored) {
    return http::Error(w, stored.error().Message(), 500);
  }
  auto order = models::OrderGetByID(DB, line.OrderID);
  if (!order) return http::Error(w, order.error().Message(), 500);
  renderPartial(w, kDetailFile, "order-lines", ToValue(*order));
}

void Handler::OrderLineDelete(http::Response& w, http::Request& r) {
  int64_t order_id = pathID(r);
  // A line of another order is left alone (the records match both ids), so every order's
  // total stays the sum of its lines; the answer is the block of the order in the path.
  if (auto removed = models::OrderLineDelete(DB, pathID(r, "lineID"), order_id); !removed) {
    return http::Error(w, removed.error().Message(), 500);
  }
  auto order = models::OrderGetByID(DB, order_id);
  if (!order) return http::Error(w, order.error().Message(), 500);
  renderPartial(w, kDetailFile, "order-lines", ToValue(*order));
}

}  // namespace handlers
