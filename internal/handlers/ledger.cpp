// Ledger pages: the chart of accounts, the journal, manual entries and the trial balance.
#include "internal/models/ledger.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/handlers/exports.h"
#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/journal_file.h"
#include "internal/handlers/report_exports.h"
#include "internal/handlers/report_values.h"
#include "internal/handlers/values.h"
#include "internal/handlers/view_functions.h"
#include "internal/models/amounts.h"
#include "internal/models/invoice.h"
#include "internal/models/reports.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

constexpr const char* kEntryForm = "ledger/journal_entry_form.html";

// The lines a person filled in on the entry form. The n-th values of the three repeated
// fields belong to the n-th line; a line counts when it names an account and carries a debit
// or a credit (NaN counts as an amount). Values beyond the account list are ignored; a debit
// or credit list shorter than the account list reads the missing values as 0, so a line whose
// account and one amount arrived is kept. A kept line whose debit or credit the books cannot
// hold sets `refusal`, naming the line by its place on the form (blank lines counted).
std::vector<models::JournalLine> filledLines(http::Request& r,
                                             std::optional<std::string>& refusal) {
  const std::vector<std::string> accounts = r.FormValues("account_id");
  const std::vector<std::string> debits = r.FormValues("debit");
  const std::vector<std::string> credits = r.FormValues("credit");
  std::vector<models::JournalLine> lines;
  for (size_t i = 0; i < accounts.size(); ++i) {
    models::JournalLine line;
    line.AccountID = http::ParseID(accounts[i]);
    line.Debit = i < debits.size() ? ParseNumber(debits[i]) : 0;
    line.Credit = i < credits.size() ? ParseNumber(credits[i]) : 0;
    // != is true for NaN, which is what keeps such a line.
    if (line.AccountID != 0 && (line.Debit != 0 || line.Credit != 0)) {
      const std::string place = " of line " + std::to_string(i + 1);
      if (!refusal) refusal = models::AmountProblem("Debit" + place, line.Debit);
      if (!refusal) refusal = models::AmountProblem("Credit" + place, line.Credit);
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// The entry form, new or after a refusal (then `error` is the reason). It never carries the
// values a refused form sent: it comes back blank, dated today.
void renderEntryForm(Handler& h, http::Response& w, http::Request& r, const std::string* error) {
  tmpl::Map data = h.pageData(r, "New Journal Entry", "ledger");
  auto accounts = models::GLAccountGetAll(h.DB);
  // Without the chart the form still shows, with an empty account list.
  if (!accounts) logReadFailure(r, accounts.error());
  data["Accounts"] = accounts ? ToValue(*accounts) : tmpl::Value(tmpl::List{});
  data["Today"] = localToday();
  if (error) data["Error"] = *error;
  h.render(w, {"layout.html", kEntryForm}, tmpl::Value(std::move(data)));
}

// The columns of the journal download: the list's, an entry a row.
std::vector<tabular::Column> journalColumns() {
  using tabular::Kind;
  return {{"Entry", Kind::kInteger},  {"Date", Kind::kDate},   {"Description", Kind::kText},
          {"Reference", Kind::kText}, {"Debit", Kind::kMoney}, {"Credit", Kind::kMoney}};
}

base::Result<void> writeJournalRows(models::JournalEntryCursor& entries, const RowWriter& row) {
  while (true) {
    auto next = entries.Next();
    if (!next) return base::Fail(next.error());
    if (!*next) return base::Ok();
    const models::JournalEntry& e = **next;
    const tabular::Cell cells[] = {e.ID,
                                   std::string_view(e.EntryDate),
                                   std::string_view(e.Description),
                                   std::string_view(e.Reference),
                                   e.TotalDebit,
                                   e.TotalCredit};
    if (auto ok = row(cells); !ok) return ok;
  }
}

// The journal of the period as a file for hledger and Ledger (journal_file.h), oldest entry
// first, streamed as it is read.
void journalFile(Handler& h, http::Response& w, http::Request& r,
                 const models::ListPeriod& period) {
  setDownloadHeaders(w, "text/plain; charset=utf-8",
                     downloadName({"journal", "", period.From, period.To}, "journal"));
  w.Write(fmt::format(
      "; The journal of Ostrell{}, written {} (UTC).\n; Amounts are debits minus "
      "credits, without a commodity.\n\n",
      period.Whole()
          ? std::string()
          : fmt::format(" from {} to {}", period.From.empty() ? "the start" : period.From,
                        period.To.empty() ? "the end" : period.To),
      models::UtcDate(std::chrono::system_clock::now())));
  auto walked = models::JournalEntryEach(h.DB, period, [&](const models::JournalEntry& e) {
    w.Write(JournalTransaction(e));
    return base::Ok();
  });
  if (!walked) failDownload(w, r, walked.error());
}

}  // namespace

void Handler::ChartOfAccounts(http::Response& w, http::Request& r) {
  auto accounts = models::GLAccountGetAll(DB);
  if (!accounts) return answerFailure(w, r, accounts.error());
  tmpl::Map data = pageData(r, "Chart of Accounts", "ledger");
  data["Accounts"] = ToValue(*accounts);
  render(w, {"layout.html", "ledger/chart_of_accounts.html"}, tmpl::Value(std::move(data)));
}

void Handler::JournalEntries(http::Response& w, http::Request& r) {
  std::optional<ListFormat> format = readFormat(w, r, true);
  if (!format) return;
  std::optional<models::ListPeriod> period = readPeriod(w, r);
  if (!period) return;
  if (*format == ListFormat::kLedger) return journalFile(*this, w, r, *period);
  // The first batch is read here, so that a failure is still a clean 500; the rest is read
  // batch by batch as the page is written, never holding the connection while it is sent.
  auto entries = models::JournalEntryScan(DB, models::kJournalBatchSize, *period);
  if (!entries) return answerFailure(w, r, entries.error());
  if (*format != ListFormat::kPage) {
    return exportTable(*this, w, r, *format, {"journal", "", period->From, period->To}, "Journal",
                       journalColumns(),
                       [&](const RowWriter& row) { return writeJournalRows(*entries, row); });
  }
  tmpl::Map data = pageData(r, "Journal Entries", "ledger");
  data["Entries"] = SequenceValue(std::move(*entries));
  data["Period"] = periodValue("/ledger/journal", *period, {});
  data["Downloads"] =
      downloadsValue("/ledger/journal", {{"from", period->From}, {"to", period->To}}, true);
  render(w, {"layout.html", "parts/period.html", "ledger/journal_entries.html"},
         tmpl::Value(std::move(data)));
}

void Handler::JournalEntryNew(http::Response& w, http::Request& r) {
  renderEntryForm(*this, w, r, nullptr);
}

void Handler::JournalEntryCreate(http::Response& w, http::Request& r) {
  // The entry's single fields are read like its lines: a multipart body gives none of them.
  auto single = [&r](std::string_view name) {
    std::vector<std::string> values = r.FormValues(name);
    return values.empty() ? std::string() : std::move(values.front());
  };
  models::JournalEntry entry;
  entry.EntryDate = single("entry_date");
  entry.Description = single("description");
  entry.Reference = single("reference");
  const TextField texts[] = {{"Entry date", entry.EntryDate, kShortText},
                             {"Description", entry.Description, kLongText},
                             {"Reference", entry.Reference, kShortText}};
  if (auto refused = CheckTexts(texts)) {
    if (refused->bad_encoding) return http::Error(w, refused->message, 400);
    return renderEntryForm(*this, w, r, &refused->message);
  }
  if (auto number = RefuseNumberAsDate("Entry date", entry.EntryDate)) {
    return renderEntryForm(*this, w, r, &*number);
  }
  // Reversals and closings are found by these references: a manual entry may not pose as one.
  if (models::IsReservedReference(entry.Reference)) {
    const std::string reason =
        "A reference starting with REV- or CLOSE- is kept for reversals and closings";
    return renderEntryForm(*this, w, r, &reason);
  }
  std::optional<std::string> refused_amount;
  entry.Lines = filledLines(r, refused_amount);
  if (entry.Lines.size() < 2) {
    const std::string reason = "At least two lines are required";
    return renderEntryForm(*this, w, r, &reason);
  }
  if (refused_amount) return renderEntryForm(*this, w, r, &*refused_amount);
  // The totals, the balance and the accounts' balances are JournalEntryInsert's to judge; a
  // refusal there writes nothing.
  double debits = 0;
  for (const models::JournalLine& l : entry.Lines) debits += l.Debit;
  auto stored =
      change(r, [&](sqlite::Tx& tx, std::vector<models::AuditRecord>& rows) -> base::Result<void> {
        if (auto s = models::JournalEntryInsert(tx, entry); !s) return s;
        rows.push_back({"posted", models::kAuditEntry, entry.ID,
                        fmt::format("\"{}\" dated {}, reference \"{}\", {} lines, debits {}",
                                    entry.Description, entry.EntryDate, entry.Reference,
                                    entry.Lines.size(), formatMoney(debits))});
        return base::Ok();
      });
  if (!stored) {
    // Out of reach, or perhaps saved: the form would invite posting the entry twice.
    if (stored.error().IsUnavailable() || stored.error().IsOutcomeUnknown()) {
      return answerFailure(w, r, stored.error());
    }
    const std::string reason = stored.error().Message();
    return renderEntryForm(*this, w, r, &reason);
  }
  // The journal heads with the new entry; the message links to it and marks its row.
  const std::string id = std::to_string(entry.ID);
  flash(w, r, "Journal entry #" + id + " posted", "/ledger/journal/" + id);
  http::RedirectAfterChange(w, r, "/ledger/journal");
}

void Handler::JournalEntryDetail(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  auto entry = models::JournalEntryGetByID(DB, id);
  if (!entry) {
    logReadFailure(r, entry.error());
    return http::Error(w, "Journal entry not found", 404);
  }
  tmpl::Map data = pageData(r, "Journal Entry #" + std::to_string(id), "ledger");
  data["Entry"] = ToValue(*entry);
  // An invoice's postings carry its number as their reference: the entry links back to it.
  if (!entry->Reference.empty()) {
    // A reference that names no invoice is the common case: only other failures are logged.
    if (auto invoice = models::InvoiceGetByNumber(DB, entry->Reference); invoice) {
      data["Invoice"] = ToValue(*invoice);
    } else {
      logReadFailure(r, invoice.error());
    }
  }
  // A reversal and the entry it reverses name each other.
  if (auto reversed_by = models::JournalEntryReversedBy(DB, id); reversed_by) {
    if (*reversed_by) data["ReversedBy"] = **reversed_by;
  } else {
    logReadFailure(r, reversed_by.error());
  }
  if (auto reverses = models::ReversedEntryID(*entry)) data["Reverses"] = *reverses;
  data["IsClosing"] = entry->Reference.starts_with(models::kClosingPrefix);
  data["Today"] = localToday();
  data["History"] = history(r, models::kAuditEntry, id);
  render(w, {"layout.html", "ledger/journal_entry_detail.html", "history.html"},
         tmpl::Value(std::move(data)));
}

void Handler::TrialBalance(http::Response& w, http::Request& r) {
  const std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  DayQuery asked = DayFromQuery(r, "as_of");
  if (auto* message = std::get_if<std::string>(&asked)) return http::Error(w, *message, 400);
  const std::optional<base::Date> as_of = std::get<std::optional<base::Date>>(asked);
  auto report = models::TrialBalanceAsOf(DB, as_of);
  if (!report) return answerFailure(w, r, report.error());
  if (*format != ListFormat::kPage) return exportTrialBalance(*this, w, r, *format, *report);
  tmpl::Map data = pageData(r, "Trial Balance", "ledger");
  tmpl::List rows;
  for (const models::TrialBalanceLine& row : report->Rows) rows.push_back(ToValue(row));
  data["Rows"] = tmpl::Value(std::move(rows));
  data["TotalDebit"] = report->TotalDebit;
  data["TotalCredit"] = report->TotalCredit;
  // Without a day it is the whole journal's page, with the keys it always had; a day adds it,
  // the entries left out, and the seller's name for the printed report.
  if (as_of) {
    data["AsOf"] = base::FormatDate(*as_of);
    tmpl::List undated;
    for (const models::UndatedEntry& e : report->Undated) undated.push_back(ToValue(e));
    data["Undated"] = tmpl::Value(std::move(undated));
    data["BusinessName"] = business.Name;
    data["Downloads"] =
        downloadsValue("/ledger/trial-balance", {{"as_of", base::FormatDate(*as_of)}});
  }
  render(w, {"layout.html", "parts/period.html", "reports/parts.html", "ledger/trial_balance.html"},
         tmpl::Value(std::move(data)));
}

void Handler::AccountLedger(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  const std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  OpenPeriodQuery asked = OpenPeriodFromQuery(r);
  if (auto* message = std::get_if<std::string>(&asked)) return http::Error(w, *message, 400);
  const std::optional<base::Date> f = std::get<OpenPeriod>(asked).from;
  const std::optional<base::Date> t = std::get<OpenPeriod>(asked).to;
  // The summary is read here, so that a missing account or a failure is still a clean answer;
  // the lines follow batch by batch as the page is written.
  auto ledger = models::AccountLedgerOpen(DB, id, f, t);
  if (!ledger) {
    if (ledger.error().IsNotFound()) return http::Error(w, "Account not found", 404);
    return answerFailure(w, r, ledger.error());
  }
  if (*format != ListFormat::kPage) return exportAccountLedger(*this, w, r, *format, *ledger);
  const models::AccountLedgerSummary& summary = ledger->Summary();
  tmpl::Map data =
      pageData(r, "Ledger of " + summary.Account.Code + " " + summary.Account.Name, "ledger");
  data["Summary"] = ToValue(summary);
  data["AccountLedger"] = true;
  const base::Date today = base::LocalToday();
  data["Periods"] = PeriodChoices(
      today, base::Period{f.value_or(base::Date{0, 0, 0}), t.value_or(base::Date{0, 0, 0})});
  data["PickerPath"] = "/ledger/accounts/" + std::to_string(id);
  data["PickerFrom"] = f ? base::FormatDate(*f) : std::string();
  data["PickerTo"] = t ? base::FormatDate(*t) : std::string();
  const std::string path = "/ledger/accounts/" + std::to_string(id);
  const models::ListPeriod shown{f ? base::FormatDate(*f) : std::string(),
                                 t ? base::FormatDate(*t) : std::string()};
  data["Period"] = periodValue(path, shown, {});
  data["Downloads"] = downloadsValue(path, {{"from", shown.From}, {"to", shown.To}});
  data["BusinessName"] = business.Name;
  data["Lines"] = SequenceValue(std::move(*ledger),
                                [](const models::AccountLedgerLine& l) { return ToValue(l); });
  render(w,
         {"layout.html", "parts/period.html", "reports/parts.html", "ledger/accounts_ledger.html"},
         tmpl::Value(std::move(data)));
}

}  // namespace handlers
