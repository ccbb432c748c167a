// Invoice pages: the list, the printable invoice and its payments.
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
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/payment.h"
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

// The columns of the invoice download: what the list shows, with the ids behind it.
std::vector<tabular::Column> invoiceColumns() {
  using tabular::Kind;
  return {{"Number", Kind::kText},    {"Customer ID", Kind::kInteger}, {"Customer", Kind::kText},
          {"Order", Kind::kInteger},  {"Created", Kind::kDate},        {"Due date", Kind::kDate},
          {"Paid date", Kind::kDate}, {"Status", Kind::kText},         {"Overdue", Kind::kText},
          {"Amount", Kind::kMoney}};
}

base::Result<void> writeInvoiceRow(const models::Invoice& i, const std::string& today,
                                   const RowWriter& row) {
  const std::string created = models::UtcDate(i.CreatedAt);
  const tabular::Cell cells[] = {
      std::string_view(i.InvoiceNumber),
      i.CustomerID,
      std::string_view(i.CustomerName),
      i.OrderID ? tabular::Cell(*i.OrderID) : tabular::Cell(),
      std::string_view(created),
      std::string_view(i.DueDate),
      i.PaidDate ? tabular::Cell(std::string_view(*i.PaidDate)) : tabular::Cell(),
      std::string_view(i.Status),
      std::string_view(models::InvoiceIsOverdue(i, today) ? "yes" : ""),
      i.Amount};
  return row(cells);
}

// The tabs above the list, each keeping the period: {.Label .Href .PartialHref .Current}.
tmpl::Value invoiceTabs(const std::string& status, bool overdue, const models::ListPeriod& p) {
  struct Tab {
    std::string_view label, status, overdue;
  };
  static constexpr Tab kTabs[] = {{"All", "", ""},
                                  {"Pending", "pending", ""},
                                  {"Paid", "paid", ""},
                                  {"Void", "void", ""},
                                  {"Overdue", "", "1"}};
  tmpl::List tabs;
  for (const Tab& tab : kTabs) {
    std::string href = listHref("/invoices", {{"status", std::string(tab.status)},
                                              {"overdue", std::string(tab.overdue)},
                                              {"from", p.From},
                                              {"to", p.To}});
    std::string partial = href + (href.find('?') == std::string::npos ? "?" : "&") + "partial=true";
    const bool current = tab.overdue.empty() ? (!overdue && status == tab.status) : overdue;
    tabs.push_back(tmpl::Map{{"Label", tab.label},
                             {"Href", std::move(href)},
                             {"PartialHref", std::move(partial)},
                             {"Current", current},
                             {"Overdue", !tab.overdue.empty()}});
  }
  return tabs;
}

}  // namespace

void Handler::InvoiceList(http::Response& w, http::Request& r) {
  // The filter is compared as sent: "Paid" is not "paid" and lists nothing. "overdue=1"
  // (the Overdue tab) lists the pending invoices past their due date instead.
  std::string status = r.QueryValue("status");
  const bool overdue = r.QueryValue("overdue") == "1";
  std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  std::optional<models::ListPeriod> period = readPeriod(w, r);
  if (!period) return;
  const std::string today = localToday();
  if (overdue) status.clear();
  // The filters every link and download keeps.
  const std::string overdue_key = overdue ? "1" : "";
  if (*format != ListFormat::kPage) {
    // Read batch by batch as the rows go out: a download of any length is never held whole.
    std::optional<std::string_view> overdue_on;
    if (overdue) overdue_on = today;
    return exportTable(
        *this, w, r, *format, {"invoices", overdue ? "overdue" : status, period->From, period->To},
        "Invoices", invoiceColumns(), [&](const RowWriter& row) {
          return models::InvoiceEach(DB, status, overdue_on, *period, [&](models::Invoice& i) {
            return writeInvoiceRow(i, today, row);
          });
        });
  }
  auto invoices = overdue ? models::InvoiceGetOverdue(DB, today, *period)
                          : models::InvoiceGetAll(DB, status, *period);
  if (!invoices) return answerFailure(w, r, invoices.error());

  tmpl::Map data = pageData(r, "Invoices", "invoices");
  data["Invoices"] = SequenceValue(RecordsCursor(std::move(*invoices)),
                                   [today](const models::Invoice& i) { return ToValue(i, today); });
  data["Tabs"] = invoiceTabs(status, overdue, *period);
  data["Period"] =
      periodValue("/invoices", *period, {{"status", status}, {"overdue", overdue_key}});
  data["Downloads"] = downloadsValue(
      "/invoices",
      {{"status", status}, {"overdue", overdue_key}, {"from", period->From}, {"to", period->To}});
  data["FilterStatus"] = overdue ? std::string() : status;
  data["FilterOverdue"] = overdue;
  data["Today"] = today;
  if (wantsPartial(r)) {
    return renderPartial(w, std::vector<std::string>{"parts/period.html", "invoices/list.html"},
                         "invoice-table", tmpl::Value(std::move(data)));
  }
  render(w, {"layout.html", "parts/period.html", "invoices/list.html"},
         tmpl::Value(std::move(data)));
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
  data["MailReady"] = mail.Ready();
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
  // Its payments, each as its entry tells it; without them (a failed read) the page shows what
  // the invoice itself says was paid.
  auto payments = models::InvoicePaymentsGet(DB, invoice->InvoiceNumber);
  if (!payments) logReadFailure(r, payments.error());
  tmpl::List payment_rows;
  const models::InvoicePayment* latest = nullptr;
  if (payments) {
    for (const models::InvoicePayment& p : *payments) {
      payment_rows.push_back(tmpl::Map{{"EntryID", p.EntryID},
                                       {"Date", p.Date},
                                       {"Method", p.Method},
                                       {"Reference", p.Reference},
                                       {"Amount", p.Amount},
                                       {"Undone", p.UndoneBy.has_value()},
                                       {"UndoneOn", p.UndoneOn}});
    }
    latest = models::LatestStanding(*payments);
  }
  const bool pending = invoice->Status == "pending";
  const double owed = pending ? invoice->Owed() : 0;
  data["Payments"] = tmpl::Value(std::move(payment_rows));
  data["PaidToDate"] =
      invoice->Status == "paid" && payments ? models::PaidOf(*payments) : invoice->Paid;
  data["StillOwed"] = owed;
  data["PartPaid"] = pending && invoice->Paid > models::kPaidWithin;
  data["CanPay"] = pending && owed >= models::kPaidWithin;
  data["PayAmount"] = fmt::format("{:.2f}", owed);
  // The undo takes back the latest payment that stands; a void invoice has none to undo.
  if (latest != nullptr && invoice->Status != models::kInvoiceVoid) {
    data["UndoAmount"] = latest->Amount;
  }
  tmpl::List methods;
  for (std::string_view m : models::kPaymentMethods) methods.emplace_back(std::string(m));
  data["PaymentMethods"] = tmpl::Value(std::move(methods));
  data["History"] = history(r, models::kAuditInvoice, invoice->ID);
  render(w, {"layout.html", "invoices/detail.html", "history.html"}, tmpl::Value(std::move(data)));
}

void Handler::InvoicePay(http::Response& w, http::Request& r) {
  // Whether the invoice is still owed is decided in the posting's transaction: of pays that
  // overlap, one posts and the others are refused.
  int64_t id = http::ParseID(r.PathValue("id"));
  models::InvoicePosted done;
  auto paid =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto p = models::InvoiceMarkPaid(tx, id);
        if (!p) return base::Result<void>(base::Fail(p.error()));
        done = *p;
        rows.push_back({"paid", models::kAuditInvoice, id,
                        p->InvoiceNumber + "; " +
                            models::AuditChange("status", p->StatusBefore, "paid") + "; amount " +
                            formatMoney(p->Amount)});
        rows.push_back({"posted", models::kAuditEntry, p->EntryID,
                        "Payment received for " + p->InvoiceNumber + ": 1000 debit " +
                            formatMoney(p->Amount) + ", 1100 credit " + formatMoney(p->Amount)});
        return base::Ok();
      });
  if (!paid) {
    // A void or paid invoice is refused in words; anything else is the failure it was.
    if (paid.error().IsRefused()) return http::Error(w, paid.error().Message(), 409);
    return answerFailure(w, r, paid.error());
  }
  flash(w, r, "Payment of " + formatMoney(done.Amount) + " recorded for " + done.InvoiceNumber);
  http::RedirectAfterChange(w, r, "/invoices/" + std::to_string(id));
}

void Handler::InvoicePaymentCreate(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  models::PaymentInput input;
  const std::string amount_text = r.FormValue("amount");
  input.Date = r.FormValue("date");
  if (input.Date.empty()) input.Date = localToday();
  input.Method = r.FormValue("method");
  input.Reference = r.FormValue("reference");
  const TextField texts[] = {{"Amount", amount_text, kShortText},
                             {"Date", input.Date, kShortText},
                             {"Method", input.Method, kShortText},
                             {"Reference", input.Reference, kShortText}};
  if (auto refused = CheckTexts(texts)) return http::Error(w, refused->message, 400);
  const std::optional<double> amount = ParsePlainDecimal(amount_text);
  if (!amount) return http::Error(w, "Amount must be a number, such as 125.50", 400);
  input.Amount = *amount;

  models::PaymentMade made;
  auto recorded =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto m = models::InvoicePaymentAdd(tx, id, input, localToday());
        if (!m) return base::Result<void>(base::Fail(m.error()));
        made = std::move(*m);
        const models::InvoicePosted& p = made.Posted;
        std::string summary = fmt::format("{}; payment {} by {}", p.InvoiceNumber,
                                          formatMoney(p.Amount), input.Method);
        if (!input.Reference.empty()) summary += ", ref " + input.Reference;
        summary += " dated " + input.Date;
        // "paid" when it settles the invoice, so that the invoice's last status row names its
        // status, as a pay's does.
        const bool settled = made.StatusAfter == "paid";
        if (settled) {
          summary += "; " + models::AuditChange("status", p.StatusBefore, "paid");
        } else {
          summary += "; still owed " + formatMoney(made.OwedAfter);
        }
        rows.push_back({settled ? "paid" : "payment", models::kAuditInvoice, id, summary});
        rows.push_back({"posted", models::kAuditEntry, p.EntryID,
                        models::PaymentDescription(p.InvoiceNumber, input.Method, input.Reference) +
                            ": 1000 debit " + formatMoney(p.Amount) + ", 1100 credit " +
                            formatMoney(p.Amount)});
        return base::Ok();
      });
  if (!recorded) {
    const base::Error& e = recorded.error();
    if (e.IsNotFound()) return http::Error(w, "Invoice not found", 404);
    // A field the form sent is wrong (400); a void or paid invoice, or closed books, is
    // refused (409); anything else is the failure it was.
    if (e.IsInvalid() || e.IsRefused()) {
      return http::Error(w, e.Message(), e.IsInvalid() ? 400 : 409);
    }
    return answerFailure(w, r, e);
  }
  const models::InvoicePosted& p = made.Posted;
  flash(w, r,
        made.StatusAfter == "paid"
            ? "Payment of " + formatMoney(p.Amount) + " recorded for " + p.InvoiceNumber +
                  ": paid in full"
            : "Payment of " + formatMoney(p.Amount) + " recorded for " + p.InvoiceNumber + ": " +
                  formatMoney(made.OwedAfter) + " still owed");
  http::RedirectAfterChange(w, r, "/invoices/" + std::to_string(id));
}

}  // namespace handlers
