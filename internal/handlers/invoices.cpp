// Invoice pages: the list, the printable invoice and its payment.
#include <string>
#include <utility>

#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/handlers/view_functions.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/posting.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

tmpl::Value businessValue(const Business& b) {
  return tmpl::Map{
      {"Name", b.Name}, {"Address", b.Address}, {"Email", b.Email}, {"Phone", b.Phone}};
}

// Money compared as the invoice prints it: to the cent.
bool sameCents(double a, double b) { return formatMoney(a) == formatMoney(b); }

}  // namespace

void Handler::InvoiceList(http::Response& w, http::Request& r) {
  // The filter is compared as sent: "Paid" is not "paid" and lists nothing. "overdue=1"
  // (the Overdue tab) lists the pending invoices past their due date instead.
  std::string status = r.QueryValue("status");
  const bool overdue = r.QueryValue("overdue") == "1";
  const std::string today = localToday();
  auto invoices =
      overdue ? models::InvoiceGetOverdue(DB, today) : models::InvoiceGetAll(DB, status);
  if (!invoices) return http::Error(w, invoices.error().Message(), 500);

  tmpl::Map data = pageData(r, "Invoices", "invoices");
  data["Invoices"] = SequenceValue(RecordsCursor(std::move(*invoices)),
                                   [today](const models::Invoice& i) { return ToValue(i, today); });
  data["FilterStatus"] = overdue ? std::string() : status;
  data["FilterOverdue"] = overdue;
  data["Today"] = today;
  if (wantsPartial(r)) {
    return renderPartial(w, "invoices/list.html", "invoice-table", tmpl::Value(std::move(data)));
  }
  render(w, {"layout.html", "invoices/list.html"}, tmpl::Value(std::move(data)));
}

void Handler::InvoiceDetail(http::Response& w, http::Request& r) {
  auto invoice = models::InvoiceGetByID(DB, http::ParseID(r.PathValue("id")));
  // A database failure reads as not found too: the page has nothing to show either way.
  if (!invoice) {
    logReadFailure(r, invoice.error());
    return http::Error(w, "Invoice not found", 404);
  }
  const std::string today = localToday();

  tmpl::Map data = pageData(r, invoice->InvoiceNumber, "invoices");
  data["Invoice"] = ToValue(*invoice, today);
  data["Today"] = today;
  data["Business"] = businessValue(business);
  // What the invoice prints beside its amount are extras: a failed read leaves them out (the
  // amount alone, the customer's name alone), never the invoice; the log says why.
  if (auto customer = models::CustomerGetByID(DB, invoice->CustomerID); customer) {
    data["Customer"] = ToValue(*customer);
  } else {
    logReadFailure(r, customer.error());
  }
  if (invoice->OrderID) {
    auto order = models::OrderGetByID(DB, *invoice->OrderID);
    if (!order) logReadFailure(r, order.error());
    if (order) {
      // The lines are the order's as they are now; they may have changed since it was
      // invoiced, and what is printed is what they add up to.
      double lines_total = 0;
      for (const models::OrderLine& line : order->Lines) lines_total += line.LineTotal;
      data["Lines"] = ToValue(order->Lines);
      data["LinesTotal"] = lines_total;
      data["LinesDiffer"] = !sameCents(lines_total, invoice->Amount);
    }
  }
  auto entries = models::JournalEntryGetByReference(DB, invoice->InvoiceNumber);
  if (!entries) logReadFailure(r, entries.error());
  data["Entries"] = entries ? ToValue(*entries) : tmpl::Value(tmpl::List{});
  render(w, {"layout.html", "invoices/detail.html"}, tmpl::Value(std::move(data)));
}

void Handler::InvoicePay(http::Response& w, http::Request& r) {
  // The status is not looked at here: paying a paid invoice posts the payment again, and the
  // page offers Pay only while the invoice is pending.
  int64_t id = http::ParseID(r.PathValue("id"));
  if (auto paid = models::InvoiceMarkPaid(DB, id); !paid) {
    return http::Error(w, paid.error().Message(), 500);
  }
  // The payment is made; without the invoice read back the next page says nothing of it.
  if (auto invoice = models::InvoiceGetByID(DB, id); invoice) {
    flash(w,
          "Payment of " + formatMoney(invoice->Amount) + " recorded for " + invoice->InvoiceNumber);
  } else {
    logReadFailure(r, invoice.error());
  }
  http::RedirectAfterChange(w, r, "/invoices/" + std::to_string(id));
}

}  // namespace handlers
