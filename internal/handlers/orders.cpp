// Order pages: the list, the forms, the detail page, the status moves and the lines.
//
// The status routes take every move from every status and do not read the order first: which
// moves make sense is the detail page's choice of buttons. A fulfil of an order that has an
// invoice already sets the status and makes no second invoice.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/handlers/exports.h"
#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/handlers/view_functions.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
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

// The new or edit form (is_new says which) showing `o`, with `error` after a refusal.
void renderOrderForm(Handler& h, http::Response& w, http::Request& r, std::string title,
                     const models::Order& o, bool is_new, const std::string* error) {
  tmpl::Value customers = customerChoice(h.DB, r);
  tmpl::Map data = h.pageData(r, std::move(title), "orders");
  data["Order"] = ToValue(o);
  data["Customers"] = std::move(customers);
  data["IsNew"] = is_new;
  if (error) data["Error"] = *error;
  h.render(w, {"layout.html", "orders/form.html"}, tmpl::Value(std::move(data)));
}

// Refuses an order whose texts cannot be stored: 400 for a text no browser sends, else the form
// again with what was sent. True when it answered.
bool refuseOrderTexts(Handler& h, http::Response& w, http::Request& r, std::string title,
                      const models::Order& o, bool is_new) {
  const TextField texts[] = {{"Order date", o.OrderDate, kShortText},
                             {"Notes", o.Notes, kLongText}};
  std::optional<TextRefusal> refused = CheckTexts(texts);
  if (!refused) {
    if (auto number = RefuseNumberAsDate("Order date", o.OrderDate)) {
      refused = TextRefusal{false, std::move(*number)};
    }
  }
  if (!refused) return false;
  if (refused->bad_encoding) {
    http::Error(w, refused->message, 400);
  } else {
    renderOrderForm(h, w, r, std::move(title), o, is_new, &refused->message);
  }
  return true;
}

// "customer_id: "3" → "4"; order_date: ..." for the fields of the order form that differ.
std::string orderChanges(const models::Order& before, const models::Order& after) {
  std::string out;
  auto add = [&out](std::string one) {
    if (one.empty()) return;
    if (!out.empty()) out += "; ";
    out += one;
  };
  add(models::AuditChange("customer_id", before.CustomerID ? std::to_string(before.CustomerID) : "",
                          std::to_string(after.CustomerID)));
  add(models::AuditChange("order_date", before.OrderDate, after.OrderDate));
  add(models::AuditChange("notes", before.Notes, after.Notes));
  return out.empty() ? "nothing changed" : out;
}

std::string lineText(const models::OrderLine& l) {
  return fmt::format("line #{}: \"{}\", {} x {} = {}", l.ID, l.Description, l.Quantity,
                     formatMoney(l.UnitPrice), formatMoney(l.LineTotal));
}

// Moves the order of the path to `status` and sends the browser to it, with a message that
// says so; a fulfil (`invoice`) also generates the order's invoice and its entry, and the
// message names and links that invoice.
void moveOrder(Handler& h, http::Response& w, http::Request& r, std::string_view status,
               bool invoice) {
  const int64_t id = pathID(r);
  auto set = h.change(
      r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto before = models::OrderGetByIDWithoutLines(tx, id);
        if (auto s = models::OrderUpdateStatus(tx, id, status); !s) return s;
        // An id that names no order changes nothing, and records nothing.
        if (before) {
          rows.push_back({std::string(status), models::kAuditOrder, id,
                          models::AuditChange("status", before->Status, status)});
        } else if (!before.error().IsNotFound()) {
          return base::Fail(before.error());
        }
        return base::Ok();
      });
  if (!set) return h.answerFailure(w, r, set.error());
  const std::string order = "Order #" + std::to_string(id) + " " + std::string(status);
  // The status stays when the invoice cannot be made; a later fulfil tries again. Whether the
  // order has an invoice is decided in the transaction that would make it, so fulfils at once
  // make one.
  if (invoice) {
    models::InvoiceOnce once;
    auto invoiced = h.change(
        r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
          auto made = models::GenerateInvoiceOnce(tx, id);
          if (!made) return base::Result<void>(base::Fail(made.error()));
          once = *made;
          if (!made->Created) return base::Ok();
          const models::InvoicePosted& p = made->Invoice;
          rows.push_back({"created", models::kAuditInvoice, p.InvoiceID,
                          fmt::format("{} for order #{}, amount {}", p.InvoiceNumber, id,
                                      formatMoney(p.Amount))});
          rows.push_back(
              {"posted", models::kAuditEntry, p.EntryID,
               fmt::format("Invoice {} - Order #{} fulfilled: 1100 debit {}, 4000 credit {}",
                           p.InvoiceNumber, id, formatMoney(p.Amount), formatMoney(p.Amount))});
          return base::Ok();
        });
    if (!invoiced) {
      return h.answerFailure(
          w, r, invoiced.error().Wrap("Order fulfilled but invoice generation failed"));
    }
    const models::InvoicePosted& made = once.Invoice;
    h.flash(w, r,
            order + (once.Created ? ": invoice " + made.InvoiceNumber + " created"
                                  : ": it already has invoice " + made.InvoiceNumber +
                                        ", so no new invoice was made"),
            "/invoices/" + std::to_string(made.InvoiceID));
  } else {
    h.flash(w, r, order);
  }
  http::RedirectAfterChange(w, r, orderPath(id));
}

// The columns of the order download: what the list shows, with the customer's id.
std::vector<tabular::Column> orderColumns() {
  using tabular::Kind;
  return {{"Order", Kind::kInteger}, {"Customer ID", Kind::kInteger}, {"Customer", Kind::kText},
          {"Date", Kind::kDate},     {"Status", Kind::kText},         {"Total", Kind::kMoney},
          {"Notes", Kind::kText}};
}

base::Result<void> writeOrderRow(const models::Order& o, const RowWriter& row) {
  const tabular::Cell cells[] = {o.ID,
                                 o.CustomerID,
                                 std::string_view(o.CustomerName),
                                 std::string_view(o.OrderDate),
                                 std::string_view(o.Status),
                                 o.TotalAmount,
                                 std::string_view(o.Notes)};
  return row(cells);
}

// The status tabs above the list, each keeping the period: {.Label .Href .PartialHref .Current}.
tmpl::Value orderTabs(const std::string& status, const models::ListPeriod& period) {
  static constexpr std::pair<std::string_view, std::string_view> kTabs[] = {
      {"All", ""},
      {"Draft", "draft"},
      {"Confirmed", "confirmed"},
      {"Fulfilled", "fulfilled"},
      {"Cancelled", "cancelled"}};
  tmpl::List tabs;
  for (const auto& [label, tab] : kTabs) {
    std::string href = listHref(
        "/orders", {{"status", std::string(tab)}, {"from", period.From}, {"to", period.To}});
    std::string partial = href + (href.find('?') == std::string::npos ? "?" : "&") + "partial=true";
    tabs.push_back(tmpl::Map{{"Label", label},
                             {"Href", std::move(href)},
                             {"PartialHref", std::move(partial)},
                             {"Current", status == tab}});
  }
  return tabs;
}

}  // namespace

void Handler::OrderList(http::Response& w, http::Request& r) {
  std::string status = r.QueryValue("status");
  std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  std::optional<models::ListPeriod> period = readPeriod(w, r);
  if (!period) return;
  if (*format != ListFormat::kPage) {
    // Read batch by batch as the rows go out: a download of any length is never held whole.
    return exportTable(*this, w, r, *format, {"orders", status, period->From, period->To}, "Orders",
                       orderColumns(), [&](const RowWriter& row) {
                         return models::OrderEach(DB, status, *period, [&](models::Order& o) {
                           return writeOrderRow(o, row);
                         });
                       });
  }
  auto orders = models::OrderGetAll(DB, status, *period);
  if (!orders) return answerFailure(w, r, orders.error());
  tmpl::Map data = pageData(r, "Orders", "orders");
  data["Orders"] = SequenceValue(RecordsCursor(std::move(*orders)));
  data["Tabs"] = orderTabs(status, *period);
  data["Period"] = periodValue("/orders", *period, {{"status", status}});
  data["Downloads"] =
      downloadsValue("/orders", {{"status", status}, {"from", period->From}, {"to", period->To}});
  data["FilterStatus"] = std::move(status);
  if (wantsPartial(r)) {
    return renderPartial(w, std::vector<std::string>{"parts/period.html", "orders/list.html"},
                         "order-table", tmpl::Value(std::move(data)));
  }
  render(w, {"layout.html", "parts/period.html", "orders/list.html"}, tmpl::Value(std::move(data)));
}

void Handler::OrderNew(http::Response& w, http::Request& r) {
  models::Order order;
  order.Status = "draft";
  order.OrderDate = localToday();
  // "New order" on a customer's page names the customer; the form then has it chosen. An id
  // that names no customer chooses none, as the list offers only customers that exist.
  order.CustomerID = http::ParseID(r.QueryValue("customer_id"));
  renderOrderForm(*this, w, r, "New Order", order, true, nullptr);
}

void Handler::OrderCreate(http::Response& w, http::Request& r) {
  models::Order order;
  readOrderFields(r, order);
  order.Status = "draft";
  if (refuseOrderTexts(*this, w, r, "New Order", order, true)) return;
  if (order.CustomerID == 0) {
    // The form again with what was sent, the date as it came (even empty).
    const std::string reason = "Customer is required";
    return renderOrderForm(*this, w, r, "New Order", order, true, &reason);
  }
  if (order.OrderDate.empty()) order.OrderDate = localToday();
  auto stored =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        if (auto s = models::OrderInsert(tx, order); !s) return s;
        rows.push_back({"created", models::kAuditOrder, order.ID,
                        orderChanges(models::Order{}, order) + "; status \"draft\""});
        return base::Ok();
      });
  if (!stored) return answerFailure(w, r, stored.error());
  flash(w, r, "Order #" + std::to_string(order.ID) + " created");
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
  // The invoices generated from it, for the links of a fulfilled order; a failed read shows
  // none rather than hiding the order.
  auto invoices = models::InvoiceGetByOrderID(DB, order->ID);
  if (!invoices) logReadFailure(r, invoices.error());
  data["Invoices"] = invoices ? ToValue(*invoices, localToday()) : tmpl::Value(tmpl::List{});
  data["History"] = history(r, models::kAuditOrder, order->ID);
  render(w, {"layout.html", "orders/detail.html", "history.html"}, tmpl::Value(std::move(data)));
}

void Handler::OrderEdit(http::Response& w, http::Request& r) {
  auto order = models::OrderGetByID(DB, pathID(r));
  if (!order) {
    logReadFailure(r, order.error());
    return http::Error(w, "Order not found", 404);
  }
  if (order->Status != "draft") return http::Error(w, "Only draft orders can be edited", 400);
  renderOrderForm(*this, w, r, "Edit Order #" + std::to_string(order->ID), *order, false, nullptr);
}

void Handler::OrderUpdate(http::Response& w, http::Request& r) {
  models::Order order;
  order.ID = pathID(r);
  readOrderFields(r, order);
  if (refuseOrderTexts(*this, w, r, "Edit Order #" + std::to_string(order.ID), order, false)) {
    return;
  }
  // No status check: the form is offered for drafts only, the store takes any order.
  auto stored =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto before = models::OrderGetByIDWithoutLines(tx, order.ID);
        if (!before) return before.error().IsNotFound() ? base::Ok() : base::Fail(before.error());
        if (auto s = models::OrderUpdate(tx, order); !s) return s;
        rows.push_back({"updated", models::kAuditOrder, order.ID, orderChanges(*before, order)});
        return base::Ok();
      });
  if (!stored) return answerFailure(w, r, stored.error());
  flash(w, r, "Order #" + std::to_string(order.ID) + " updated");
  http::RedirectAfterChange(w, r, orderPath(order.ID));
}

void Handler::OrderDelete(http::Response& w, http::Request& r) {
  const int64_t id = pathID(r);
  auto deleted =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto before = models::OrderGetByIDWithoutLines(tx, id);
        if (auto s = models::OrderDelete(tx, id); !s) return s;
        if (before) {
          rows.push_back({"deleted", models::kAuditOrder, id,
                          fmt::format("customer #{}, status \"{}\", total {}", before->CustomerID,
                                      before->Status, formatMoney(before->TotalAmount))});
        }
        return base::Ok();
      });
  if (!deleted) return answerFailure(w, r, deleted.error());
  flash(w, r, "Order #" + std::to_string(id) + " deleted");
  http::RedirectAfterChange(w, r, "/orders");
}

void Handler::OrderConfirm(http::Response& w, http::Request& r) {
  moveOrder(*this, w, r, "confirmed", false);
}

void Handler::OrderFulfill(http::Response& w, http::Request& r) {
  moveOrder(*this, w, r, "fulfilled", true);
}

void Handler::OrderCancel(http::Response& w, http::Request& r) {
  moveOrder(*this, w, r, "cancelled", false);
}

void Handler::OrderLineAdd(http::Response& w, http::Request& r) {
  models::OrderLine line;
  line.OrderID = pathID(r);
  line.Quantity = ParseNumber(r.FormValue("quantity"));
  line.UnitPrice = ParseNumber(r.FormValue("unit_price"));
  line.Description = r.FormValue("description");
  const TextField texts[] = {{"Description", line.Description, kLongText}};
  if (auto refused = CheckTexts(texts)) return http::Error(w, refused->message, 400);
  // Amounts the books cannot hold (NaN and the infinities among them) are named first; a
  // quantity that is a number but not above 0 is a missing one.
  if (auto refused = models::OrderLineProblem(line)) return http::Error(w, *refused, 400);
  if (line.Description.empty() || !(line.Quantity > 0)) {
    return http::Error(w, "Description and quantity are required", 400);
  }
  std::optional<models::Order> order;
  // The line, the new total, the read of the order for the answer and the audit row: one
  // transaction.
  auto stored =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        if (auto s = models::OrderLineInsert(tx, line, &order); !s) return s;
        rows.push_back({"line added", models::kAuditOrder, line.OrderID,
                        lineText(line) + "; order total now " + formatMoney(order->TotalAmount)});
        return base::Ok();
      });
  if (!stored) {
    if (models::IsOrderTotalTooLarge(stored.error())) {
      return http::Error(w, stored.error().Message(), 400);
    }
    return answerFailure(w, r, stored.error());
  }
  renderPartial(w, kDetailFile, "order-lines", ToValue(*order));
}

void Handler::OrderLineDelete(http::Response& w, http::Request& r) {
  int64_t order_id = pathID(r);
  // A line of another order is left alone (the records match both ids), so every order's
  // total stays the sum of its lines; the answer is the block of the order in the path.
  std::optional<models::Order> order;
  const int64_t line_id = pathID(r, "lineID");
  auto removed =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto line = models::OrderLineDelete(tx, line_id, order_id, &order);
        if (!line) return base::Result<void>(base::Fail(line.error()));
        if (*line) {
          rows.push_back(
              {"line deleted", models::kAuditOrder, order_id,
               lineText(**line) + "; order total now " + formatMoney(order->TotalAmount)});
        }
        return base::Ok();
      });
  if (!removed) {
    return answerFailure(w, r, removed.error());
  }
  renderPartial(w, kDetailFile, "order-lines", ToValue(*order));
}

}  // namespace handlers
