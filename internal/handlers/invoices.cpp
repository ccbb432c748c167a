// Invoice pages: the list, the printable invoice and its payment.
#include <string>
#include <utility>

#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/models/invoice.h"
#include "internal/models/posting.h"
#include "platform/http/answers.h"

namespace handlers {

void Handler::InvoiceList(http::Response& w, http::Request& r) {
  // The filter is compared as sent: "Paid" is not "paid" and lists nothing.
  std::string status = r.QueryValue("status");
  auto invoices = models::InvoiceGetAll(DB, status);
  if (!invoices) return http::Error(w, invoices.error().Message(), 500);

  tmpl::Map data = pageData(r, "Invoices", "invoices");
  data["Invoices"] = ToValue(std::exchange(*invoices, {}));  // held once while it renders
  data["FilterStatus"] = status;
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

  tmpl::Map data = pageData(r, invoice->InvoiceNumber, "invoices");
  data["Invoice"] = ToValue(*invoice);
  render(w, {"layout.html", "invoices/detail.html"}, tmpl::Value(std::move(data)));
}

void Handler::InvoicePay(http::Response& w, http::Request& r) {
  // The status is not looked at here: paying a paid invoice posts the payment again, and the
  // page offers Pay only while the invoice is pending.
  int64_t id = http::ParseID(r.PathValue("id"));
  if (auto paid = models::InvoiceMarkPaid(DB, id); !paid) {
    return http::Error(w, paid.error().Message(), 500);
  }
  http::RedirectAfterChange(w, r, "/invoices/" + std::to_string(id));
}

}  // namespace handlers
