// Customer pages: the list with its search, the forms, the detail page and the changes.
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/handlers/exports.h"
#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/order.h"
#include "internal/models/receivable.h"
#include "platform/base/calendar.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

constexpr std::string_view kNotFound = "Customer not found";
constexpr std::string_view kNameRequired = "Name is required";

// The four texts of the new and edit forms, exactly as submitted (nothing is trimmed).
models::Customer customerFromForm(http::Request& r, int64_t id) {
  models::Customer c;
  c.ID = id;
  c.Name = r.FormValue("name");
  c.Email = r.FormValue("email");
  c.Phone = r.FormValue("phone");
  c.Address = r.FormValue("address");
  return c;
}

std::string customerPath(int64_t id) { return "/customers/" + std::to_string(id); }

// "name: "A" → "B"; phone: ..." for the fields that differ; the names alone for a new or a
// removed customer (before or after empty).
std::string customerChanges(const models::Customer& before, const models::Customer& after) {
  std::string out;
  for (auto [field, a, b] : {std::tuple{"name", &before.Name, &after.Name},
                             std::tuple{"email", &before.Email, &after.Email},
                             std::tuple{"phone", &before.Phone, &after.Phone},
                             std::tuple{"address", &before.Address, &after.Address}}) {
    std::string one = models::AuditChange(field, *a, *b);
    if (one.empty()) continue;
    if (!out.empty()) out += "; ";
    out += one;
  }
  return out.empty() ? "nothing changed" : out;
}

// The UTC day of a stored time, YYYY-MM-DD: the date the list shows for a customer's creation.
std::string utcDay(sqlite::Time t) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  return base::FormatDate({static_cast<int>(day.year()), static_cast<int>(unsigned(day.month())),
                           static_cast<int>(unsigned(day.day()))});
}

// The new or edit form (is_new says which) showing `c`, with `error` beside it after a refusal.
void renderCustomerForm(Handler& h, http::Response& w, http::Request& r, std::string title,
                        const models::Customer& c, bool is_new, const std::string* error) {
  tmpl::Map data = h.pageData(r, std::move(title), "customers");
  data["Customer"] = ToValue(c);
  data["IsNew"] = is_new;
  if (error) data["Error"] = *error;
  h.render(w, {"layout.html", "customers/form.html"}, tmpl::Value(std::move(data)));
}

// Refuses a customer whose texts cannot be stored: 400 for a text no browser sends, else the
// form again (titled `title`) with what was typed, so nothing has to be entered twice. The
// rule that a name is required comes first. True when it answered.
bool refuseCustomer(Handler& h, http::Response& w, http::Request& r, std::string title,
                    const models::Customer& c, bool is_new) {
  const TextField texts[] = {{"Name", c.Name, kShortText},
                             {"E-mail", c.Email, kShortText},
                             {"Phone", c.Phone, kShortText},
                             {"Address", c.Address, kLongText}};
  std::optional<TextRefusal> refused = CheckTexts(texts);
  if (refused && refused->bad_encoding) {
    http::Error(w, refused->message, 400);
    return true;
  }
  if (c.Name.empty()) refused = TextRefusal{false, std::string(kNameRequired)};
  if (!refused) return false;
  renderCustomerForm(h, w, r, std::move(title), c, is_new, &refused->message);
  return true;
}

// The customer list as a download (exports.h): the columns the list shows, in its order (what
// each customer owes among them), then the rest of each record.
void exportCustomers(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                     const std::string& search) {
  using tabular::Kind;
  // The sums first, in one grouped read; the records then follow batch by batch.
  auto owed = models::CustomerOwedByID(h.DB, search);
  if (!owed) return failDownload(w, r, owed.error());
  exportTable(h, w, r, format, {"customers", search, "", ""}, "Customers",
              {{"ID", Kind::kInteger},
               {"Name", Kind::kText},
               {"E-mail", Kind::kText},
               {"Phone", Kind::kText},
               {"Created", Kind::kDate},
               {"Owed", Kind::kMoney},
               {"Address", Kind::kText}},
              [&](const RowWriter& row) -> base::Result<void> {
                // Read batch by batch as the rows go out: never held whole.
                return models::CustomerEach(h.DB, search, [&](models::Customer& c) {
                  const std::string created = models::UtcDate(c.CreatedAt);
                  const auto sum = owed->find(c.ID);
                  const tabular::Cell cells[] = {c.ID,
                                                 std::string_view(c.Name),
                                                 std::string_view(c.Email),
                                                 std::string_view(c.Phone),
                                                 std::string_view(created),
                                                 sum == owed->end() ? 0.0 : sum->second,
                                                 std::string_view(c.Address)};
                  return row(cells);
                });
              });
}

// The customer the path's id names, for a page that shows it; nullopt once 404 is answered
// (a failed read is logged).
std::optional<models::Customer> customerOfPath(Handler& h, http::Response& w, http::Request& r) {
  auto customer = models::CustomerGetByID(h.DB, http::ParseID(r.PathValue("id")));
  if (!customer) {
    logReadFailure(r, customer.error());
    http::Error(w, kNotFound, 404);
    return std::nullopt;
  }
  return std::move(*customer);
}

}  // namespace

void Handler::CustomerList(http::Response& w, http::Request& r) {
  std::string search = r.QueryValue("search");
  std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  if (*format != ListFormat::kPage) return exportCustomers(*this, w, r, *format, search);
  auto customers = models::CustomerGetAllWithOwed(DB, search);
  if (!customers) {
    answerFailure(w, r, customers.error());
    return;
  }
  tmpl::Map data = pageData(r, "Customers", "customers");
  data["Customers"] =
      SequenceValue(RecordsCursor(std::move(*customers)), [](const models::CustomerWithOwed& c) {
        // The keys the list's rows read, and no more (it has thousands of rows), the day of
        // creation already as text.
        return tmpl::Value(tmpl::Map{{"ID", c.Record.ID},
                                     {"Name", c.Record.Name},
                                     {"Email", c.Record.Email},
                                     {"Phone", c.Record.Phone},
                                     {"Address", c.Record.Address},
                                     {"Created", utcDay(c.Record.CreatedAt)},
                                     {"Owed", c.Owed}});
      });
  data["Search"] = std::move(search);
  if (wantsPartial(r)) {
    renderPartial(w, "customers/list.html", "customer-table", tmpl::Value(std::move(data)));
    return;
  }
  render(w, {"layout.html", "customers/list.html"}, tmpl::Value(std::move(data)));
}

void Handler::CustomerNew(http::Response& w, http::Request& r) {
  renderCustomerForm(*this, w, r, "New Customer", models::Customer{}, true, nullptr);
}

void Handler::CustomerCreate(http::Response& w, http::Request& r) {
  models::Customer c = customerFromForm(r, 0);
  if (refuseCustomer(*this, w, r, "New Customer", c, true)) return;
  auto inserted =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        if (auto s = models::CustomerInsert(tx, c); !s) return s;
        rows.push_back({"created", models::kAuditCustomer, c.ID, customerChanges({}, c)});
        return base::Ok();
      });
  if (!inserted) {
    answerFailure(w, r, inserted.error());
    return;
  }
  flash(w, r, "Customer " + c.Name + " created");
  http::RedirectAfterChange(w, r, customerPath(c.ID));
}

void Handler::CustomerDetail(http::Response& w, http::Request& r) {
  auto customer = customerOfPath(*this, w, r);
  if (!customer) return;
  const int64_t id = customer->ID;
  // The lists are extras on this page: a failed read shows as an empty list rather than
  // hiding the customer.
  auto orders = models::OrderGetByCustomerID(DB, id);
  if (!orders) logReadFailure(r, orders.error());
  auto invoices = models::InvoiceGetByCustomerID(DB, id);
  if (!invoices) logReadFailure(r, invoices.error());

  const std::string today = localToday();
  tmpl::Map data = pageData(r, customer->Name, "customers");
  data["Customer"] = ToValue(*customer);
  // What they owe now; without the invoices (a failed read) the page does not guess.
  if (invoices) {
    const models::CustomerOwing owing = models::CustomerOwingOf(*invoices, today);
    data["Owing"] = tmpl::Map{{"Outstanding", owing.Outstanding},
                              {"OutstandingInvoices", owing.OutstandingInvoices},
                              {"Overdue", owing.Overdue},
                              {"OverdueInvoices", owing.OverdueInvoices}};
  }
  data["Orders"] = orders ? ToValue(*orders) : tmpl::Value(tmpl::List{});
  data["Invoices"] = invoices ? ToValue(*invoices, today) : tmpl::Value(tmpl::List{});
  data["History"] = history(r, models::kAuditCustomer, id);
  render(w, {"layout.html", "customers/detail.html", "history.html"}, tmpl::Value(std::move(data)));
}

void Handler::CustomerEdit(http::Response& w, http::Request& r) {
  auto customer = customerOfPath(*this, w, r);
  if (!customer) return;
  renderCustomerForm(*this, w, r, "Edit " + customer->Name, *customer, false, nullptr);
}

void Handler::CustomerUpdate(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  models::Customer c = customerFromForm(r, id);
  if (refuseCustomer(*this, w, r, "Edit Customer", c, false)) return;
  // No existence check: an id that names no row stores nothing, and its page then says so.
  auto updated =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto before = models::CustomerGetByID(tx, id);
        if (!before) return before.error().IsNotFound() ? base::Ok() : base::Fail(before.error());
        if (auto s = models::CustomerUpdate(tx, c); !s) return s;
        rows.push_back({"updated", models::kAuditCustomer, id, customerChanges(*before, c)});
        return base::Ok();
      });
  if (!updated) {
    answerFailure(w, r, updated.error());
    return;
  }
  flash(w, r, "Customer " + c.Name + " updated");
  http::RedirectAfterChange(w, r, customerPath(id));
}

void Handler::CustomerDelete(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  // Read first for the message and the audit row: the name is gone once the row is.
  base::Result<models::Customer> customer = base::Fail(base::Error::NotFound());
  // A customer that orders or invoices still name is refused by the foreign keys; the
  // database's text is the answer, and the page's banner explains it.
  auto deleted =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        customer = models::CustomerGetByID(tx, id);
        if (auto s = models::CustomerDelete(tx, id); !s) return s;
        if (customer) {
          rows.push_back({"deleted", models::kAuditCustomer, id,
                          customerChanges(*customer, models::Customer{})});
        }
        return base::Ok();
      });
  if (!deleted) {
    answerFailure(w, r, deleted.error());
    return;
  }
  if (customer) {
    flash(w, r, "Customer " + customer->Name + " deleted");
  } else {
    logReadFailure(r, customer.error());
  }
  http::RedirectAfterChange(w, r, "/customers");
}

}  // namespace handlers
