// Corrections the accountant's way: an invoice voided, a payment undone, an entry reversed,
// and periods closed. Nothing is edited or deleted: each correction posts an entry that takes
// back what an earlier one did, and writes its audit rows in the same transaction.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/handlers/view_functions.h"
#include "internal/models/audit.h"
#include "internal/models/ledger.h"
#include "internal/models/posting.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

// The answer to a correction that did not happen: the rule's sentence (409), the record's
// absence (404), or the failure (Handler::answerFailure).
void refuse(Handler& h, http::Response& w, http::Request& r, const base::Error& e,
            std::string_view not_found) {
  if (e.IsNotFound()) return http::Error(w, not_found, 404);
  if (e.IsRefused()) return http::Error(w, e.Message(), 409);
  h.answerFailure(w, r, e);
}

models::AuditRecord entryPosted(int64_t entry_id, std::string summary) {
  return {"posted", models::kAuditEntry, entry_id, std::move(summary)};
}

std::string invoicePath(int64_t id) { return "/invoices/" + std::to_string(id); }

}  // namespace

void Handler::InvoiceVoid(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  models::InvoicePosted done;
  auto voided =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto v = models::InvoiceVoid(tx, id);
        if (!v) return base::Result<void>(base::Fail(v.error()));
        done = std::move(*v);
        rows.push_back({"voided", models::kAuditInvoice, id,
                        fmt::format("{}; {}; amount {}", done.InvoiceNumber,
                                    models::AuditChange("status", done.StatusBefore, "void"),
                                    formatMoney(done.Amount))});
        rows.push_back(entryPosted(
            done.EntryID,
            fmt::format("Void of invoice {}: 4000 debit {}, "
                        "1100 credit {}",
                        done.InvoiceNumber, formatMoney(done.Amount), formatMoney(done.Amount))));
        return base::Ok();
      });
  if (!voided) return refuse(*this, w, r, voided.error(), "Invoice not found");
  flash(w, r, "Invoice " + done.InvoiceNumber + " voided",
        "/ledger/journal/" + std::to_string(done.EntryID));
  http::RedirectAfterChange(w, r, invoicePath(id));
}

void Handler::InvoicePaymentReverse(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  models::InvoicePosted done;
  auto undone =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto u = models::InvoicePaymentReverse(tx, id);
        if (!u) return base::Result<void>(base::Fail(u.error()));
        done = std::move(*u);
        rows.push_back({"payment undone", models::kAuditInvoice, id,
                        fmt::format("{}; {}; amount {}", done.InvoiceNumber,
                                    models::AuditChange("status", done.StatusBefore, "pending"),
                                    formatMoney(done.Amount))});
        rows.push_back(entryPosted(
            done.EntryID,
            fmt::format("Payment reversed for {}: 1100 debit {}, 1000 credit {}",
                        done.InvoiceNumber, formatMoney(done.Amount), formatMoney(done.Amount))));
        return base::Ok();
      });
  if (!undone) return refuse(*this, w, r, undone.error(), "Invoice not found");
  flash(w, r, "Payment of " + formatMoney(done.Amount) + " undone for " + done.InvoiceNumber);
  http::RedirectAfterChange(w, r, invoicePath(id));
}

void Handler::JournalEntryReverse(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  std::string date = r.FormValue("entry_date");
  if (date.empty()) date = localToday();
  models::JournalEntry reversal;
  auto reversed =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto made = models::JournalEntryReverse(tx, id, date);
        if (!made) return base::Result<void>(base::Fail(made.error()));
        reversal = std::move(*made);
        rows.push_back({"reversed", models::kAuditEntry, id,
                        fmt::format("by entry #{} dated {}", reversal.ID, reversal.EntryDate)});
        rows.push_back(entryPosted(reversal.ID, reversal.Description));
        return base::Ok();
      });
  if (!reversed) return refuse(*this, w, r, reversed.error(), "Journal entry not found");
  const std::string new_id = std::to_string(reversal.ID);
  flash(w, r, "Entry #" + std::to_string(id) + " reversed by entry #" + new_id,
        "/ledger/journal/" + new_id);
  http::RedirectAfterChange(w, r, "/ledger/journal/" + new_id);
}

void Handler::ClosingPage(http::Response& w, http::Request& r) {
  auto closings = models::ClosingsGetAll(DB);
  if (!closings) return answerFailure(w, r, closings.error());
  auto through = models::BooksClosedThrough(DB);
  if (!through) return answerFailure(w, r, through.error());
  tmpl::List list;
  for (const models::Closing& c : *closings) {
    tmpl::Value entry = ToValue(c.Entry);
    tmpl::Map m{{"Entry", std::move(entry)}};
    m["ReversedBy"] = c.ReversedBy ? tmpl::Value(*c.ReversedBy) : tmpl::Value();
    list.push_back(tmpl::Value(std::move(m)));
  }
  // The next period to close ends on the last day of the year before this one, unless that is
  // already closed; the form takes any past day.
  const std::string today = localToday();
  std::string suggested = fmt::format("{:04}-12-31", std::stoi(today.substr(0, 4)) - 1);
  if (*through && suggested <= **through) suggested.clear();
  tmpl::Map data = pageData(r, "Closing", "ledger");
  data["Closings"] = tmpl::Value(std::move(list));
  data["ClosedThrough"] = *through ? tmpl::Value(**through) : tmpl::Value();
  data["Suggested"] = suggested;
  data["Today"] = today;
  render(w, {"layout.html", "ledger/closing.html"}, tmpl::Value(std::move(data)));
}

void Handler::CloseBooks(http::Response& w, http::Request& r) {
  const std::string through = r.FormValue("through");
  models::JournalEntry closing;
  auto closed =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        auto made = models::CloseBooks(tx, through, localToday());
        if (!made) return base::Result<void>(base::Fail(made.error()));
        closing = std::move(*made);
        rows.push_back({"closed", models::kAuditEntry, closing.ID,
                        fmt::format("the books through {}: {} lines to 3100 Retained Earnings",
                                    through, closing.Lines.size())});
        return base::Ok();
      });
  if (!closed) return refuse(*this, w, r, closed.error(), "Journal entry not found");
  flash(w, r, "The books are closed through " + formatDate(through),
        "/ledger/journal/" + std::to_string(closing.ID));
  http::RedirectAfterChange(w, r, "/ledger/closing");
}

}  // namespace handlers
