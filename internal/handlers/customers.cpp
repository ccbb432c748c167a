// Customer pages: the list with its search, the forms, the detail page and the changes.
#include <optional>
#include <string>
#include <utility>

#include "internal/handlers/exports.h"
#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/order.h"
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

// The customer list as a download (exports.h), with the columns the list shows and the rest
// of each record.
void exportCustomers(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                     const std::string& search) {
  using tabular::Kind;
  exportTable(h, w, r, format, {"customers", search, "", ""}, "Customers",
              {{"ID", Kind::kInteger},
               {"Name", Kind::kText},
               {"E-mail", Kind::kText},
               {"Phone", Kind::kText},
               {"Address", Kind::kText},
               {"Created", Kind::kDate}},
              [&](const RowWriter& row) -> base::Result<void> {
                // Read batch by batch as the rows go out: never held whole.
                return models::CustomerEach(h.DB, search, [&](models::Customer& c) {
                  const std::string created = models::UtcDate(c.CreatedAt);
                  const tabular::Cell cells[] = {c.ID,
                                                 std::string_view(c.Name),
                                                 std::string_view(c.Email),
                                                 std::string_view(c.Phone),
                                                 std::string_view(c.Address),
                                                 std::string_view(created)};
                  return row(cells);
                });
              });
}

}  // namespace

void Handler::CustomerList(http::Response& w, http::Request& r) {
  std::string search = r.QueryValue("search");
  std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  if (*format != ListFormat::kPage) return exportCustomers(*this, w, r, *format, search);
  auto customers = models::CustomerGetAll(DB, search);
  if (!customers) {
    http::Error(w, customers.error().Message(), 500);
    return;
  }
  tmpl::Map data = pageData(r, "Customers", "customers");
  data["Customers"] = SequenceValue(RecordsCursor(std::move(*customers)));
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
  if (auto inserted = models::CustomerInsert(DB, c); !inserted) {
    http::Error(w, inserted.error().Message(), 500);
    return;
  }
  flash(w, r, "Customer " + c.Name + " created");
  http::RedirectAfterChange(w, r, customerPath(c.ID));
}

void Handler::CustomerDetail(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  auto customer = models::CustomerGetByID(DB, id);
  if (!customer) {
    logReadFailure(r, customer.error());
    http::Error(w, kNotFound, 404);
    return;
  }
  // The lists are extras on this page: a failed read shows as an empty list rather than
  // hiding the customer.
  auto orders = models::OrderGetByCustomerID(DB, id);
  if (!orders) logReadFailure(r, orders.error());
  auto invoices = models::InvoiceGetByCustomerID(DB, id);
  if (!invoices) logReadFailure(r, invoices.error());

  tmpl::Map data = pageData(r, customer->Name, "customers");
  data["Customer"] = ToValue(*customer);
  data["Orders"] = orders ? ToValue(*orders) : tmpl::Value(tmpl::List{});
  data["Invoices"] = invoices ? ToValue(*invoices, localToday()) : tmpl::Value(tmpl::List{});
  render(w, {"layout.html", "customers/detail.html"}, tmpl::Value(std::move(data)));
}

void Handler::CustomerEdit(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  auto customer = models::CustomerGetByID(DB, id);
  if (!customer) {
    logReadFailure(r, customer.error());
    http::Error(w, kNotFound, 404);
    return;
  }
  renderCustomerForm(*this, w, r, "Edit " + customer->Name, *customer, false, nullptr);
}

void Handler::CustomerUpdate(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  models::Customer c = customerFromForm(r, id);
  if (refuseCustomer(*this, w, r, "Edit Customer", c, false)) return;
  // No existence check: an id that names no row stores nothing, and its page then says so.
  if (auto updated = models::CustomerUpdate(DB, c); !updated) {
    http::Error(w, updated.error().Message(), 500);
    return;
  }
  flash(w, r, "Customer " + c.Name + " updated");
  http::RedirectAfterChange(w, r, customerPath(id));
}

void Handler::CustomerDelete(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  // Read first only for the message: the name is gone once the row is.
  auto customer = models::CustomerGetByID(DB, id);
  // A customer that orders or invoices still name is refused by the foreign keys; the
  // database's text is the answer, and the page's banner explains it.
  if (auto deleted = models::CustomerDelete(DB, id); !deleted) {
    http::Error(w, deleted.error().Message(), 500);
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
