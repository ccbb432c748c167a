// The accountant's reports, computed from the journal lines (never from gl_accounts.balance):
// the income statement of a period beside the period before it, the balance sheet and the trial
// balance as at a day, and one account's ledger over a period.
//
// Rules shared by every report:
//   - A line belongs to the day of its entry's entry_date, the stored text. An entry whose date
//     is not a calendar date "YYYY-MM-DD" (base::IsCalendarDate: empty text, "2026-02-30",
//     "1/3/2026") counts in no period and on no day: each report lists such entries in
//     Undated instead, those whose lines it would otherwise have counted.
//   - Figures stand on the account's normal side: assets and expenses as debits minus credits,
//     liabilities, equity and revenue as credits minus debits (NormalSide). An account of any
//     other type reads as debits minus credits.
//   - Entries whose reference begins with kClosingReference are year-end closing entries: the
//     income statement leaves them out (they would cancel the year's earnings), the balance
//     sheet and the trial balance count them like any other.
//   - Each report reads the journal once: one pass over the entries (their dates and
//     references) and one over the lines, inside one read transaction so that both see the
//     same books; no query per account.
//
// The records are plain structs, so that a page, a CSV or a spreadsheet writes the same rows.
//
// Errors: a failing query, row read or step gives its error, never a partial report.
// Thread safety: the functions keep no state; they may run on any number of threads at once on
// the same database (the handle serialises the statements). An AccountLedgerCursor belongs to
// one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/ledger.h"
#include "platform/base/calendar.h"
#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// The reference prefix of a year-end closing entry.
inline constexpr std::string_view kClosingReference = "CLOSE-";

// +1 when the account's balance is debits minus credits (asset, expense and any unknown type),
// -1 when it is credits minus debits (liability, equity, revenue).
[[nodiscard]] int NormalSide(std::string_view type);

// An entry that a report could not place on a day, with the sums of its lines the report left
// out (all its lines, for the balance sheet and the trial balance; those on revenue and expense
// accounts, for the income statement).
struct UndatedEntry {
  int64_t ID = 0;
  std::string EntryDate;  // the stored text, as it is
  std::string Description;
  std::string Reference;
  double Debit = 0;
  double Credit = 0;
  int64_t LineCount = 0;  // the lines left out
};

// One account's figure in a report.
struct ReportAccount {
  int64_t AccountID = 0;
  std::string Code;
  std::string Name;
  std::string Type;
  double Amount = 0;    // on the normal side, over the report's period or up to its day
  double Previous = 0;  // the income statement: the same over the previous period
};

// ---- Income statement ----

struct IncomeStatement {
  base::Period Period;    // the period asked for
  base::Period Previous;  // base::PreviousPeriod(Period)
  // Every account of type "revenue", then every one of type "expense", in code order, with its
  // amount (credits minus debits for revenue, debits minus credits for expenses) over each
  // period; accounts without lines show 0.
  std::vector<ReportAccount> Revenue;
  std::vector<ReportAccount> Expenses;
  double TotalRevenue = 0, TotalExpenses = 0, NetIncome = 0;
  double PreviousRevenue = 0, PreviousExpenses = 0, PreviousNetIncome = 0;
  // Entries without a valid date that carry lines on revenue or expense accounts (closing
  // entries excluded, as they are in every period), by id.
  std::vector<UndatedEntry> Undated;
};

// The income statement of `period` (from <= to, both included) beside base::PreviousPeriod of it.
[[nodiscard]] base::Result<IncomeStatement> IncomeStatementFor(sqlite::DB& db,
                                                               const base::Period& period);

// ---- Balance sheet ----

struct BalanceSheet {
  base::Date AsOf;
  // Accounts of type "asset", "liability", "equity" in code order, from every line dated on or
  // before AsOf, on their normal side.
  std::vector<ReportAccount> Assets;
  std::vector<ReportAccount> Liabilities;
  std::vector<ReportAccount> Equity;
  // Accounts of types other than the five, as debits minus credits, counted with the assets
  // (empty in the seeded chart).
  std::vector<ReportAccount> Other;
  // The revenue minus the expenses of every line up to AsOf (closing entries included, which
  // have moved the closed years into Retained Earnings): the earnings not yet closed.
  double UnclosedEarnings = 0;
  double TotalAssets = 0;                // Assets and Other
  double TotalLiabilities = 0;           // Liabilities
  double TotalEquity = 0;                // Equity and UnclosedEarnings
  double TotalLiabilitiesAndEquity = 0;  // the two above
  double Difference = 0;                 // TotalAssets - TotalLiabilitiesAndEquity
  std::vector<UndatedEntry> Undated;     // every undated entry with lines, by id
};

[[nodiscard]] base::Result<BalanceSheet> BalanceSheetAsOf(sqlite::DB& db, const base::Date& as_of);

// ---- Trial balance ----

// One account's line: the gross debits and credits (not netted) and the net balance on the
// side where it falls: Net = Debit - Credit, a debit balance when positive.
struct TrialBalanceLine {
  int64_t AccountID = 0;
  std::string Code;
  std::string Name;
  std::string Type;
  double Debit = 0;
  double Credit = 0;
  double Net = 0;
};

struct TrialBalanceReport {
  std::optional<base::Date> AsOf;          // none: the whole journal
  std::vector<TrialBalanceLine> Rows;      // every account in code order
  double TotalDebit = 0, TotalCredit = 0;  // the rows' sums added in code order
  // With AsOf: the undated entries left out, by id. Without it every line counts, dated or not.
  std::vector<UndatedEntry> Undated;
};

// Every account with the sums of its lines: of the whole journal, or of the lines dated on or
// before `as_of`. The sums are compensated, as SQLite's SUM is since 3.43.
[[nodiscard]] base::Result<TrialBalanceReport> TrialBalanceAsOf(sqlite::DB& db,
                                                                std::optional<base::Date> as_of);

// ---- Account ledger ----

// One line of an account's ledger, with the account's balance after it (on its normal side).
struct AccountLedgerLine {
  int64_t LineID = 0;
  int64_t EntryID = 0;
  std::string EntryDate;
  std::string Description;
  std::string Reference;
  double Debit = 0;
  double Credit = 0;
  double Balance = 0;
};

// The figures of an account's ledger over a period, known before its lines are read.
struct AccountLedgerSummary {
  GLAccount Account;                   // Balance as stored, which the ledger does not use
  std::optional<base::Date> From, To;  // none: open on that side
  int Side = 1;                        // NormalSide(Account.Type)
  double Opening = 0;                  // the lines dated before From (0 without From)
  double PeriodDebit = 0, PeriodCredit = 0;
  double Closing = 0;     // Opening and the lines of the period
  int64_t LineCount = 0;  // lines of the period
  // The account's lines on entries without a valid date (in no balance), by entry and line.
  std::vector<AccountLedgerLine> UndatedLines;
};

class AccountLedgerCursor;

// How many lines one batch of an AccountLedgerCursor reads.
inline constexpr size_t kLedgerBatch = 1000;

// Opens the ledger of account `account_id` over [from, to] (either side may be open): reads the
// account (none: the not-found error), then in one read transaction the dates of every entry and
// the account's lines, and works out the summary and the order of the period's lines: by date,
// then entry, then line. It keeps the line ids alone (8 bytes a line; 24 while they are sorted),
// not the lines: the cursor reads them in batches of kLedgerBatch, each batch one statement by
// line id that holds the connection only while it runs, so that a client taking its time over
// the page holds nothing. Lines are never changed or deleted, so the batches read what the
// first pass saw. Other failures: their error.
[[nodiscard]] base::Result<AccountLedgerCursor> AccountLedgerOpen(sqlite::DB& db,
                                                                  int64_t account_id,
                                                                  std::optional<base::Date> from,
                                                                  std::optional<base::Date> to);

class AccountLedgerCursor {
 public:
  const AccountLedgerSummary& Summary() const { return summary_; }
  // The next line of the period in order, with the running balance; std::nullopt after the
  // last. A batch that cannot be read gives its error, and so does every later call.
  [[nodiscard]] base::Result<std::optional<AccountLedgerLine>> Next();

 private:
  friend base::Result<AccountLedgerCursor> AccountLedgerOpen(sqlite::DB&, int64_t,
                                                             std::optional<base::Date>,
                                                             std::optional<base::Date>);
  explicit AccountLedgerCursor(sqlite::DB& db) : db_(&db) {}
  base::Result<void> readBatch();

  sqlite::DB* db_;
  AccountLedgerSummary summary_;
  std::vector<int64_t> line_ids_;  // the period's lines in ledger order
  size_t next_id_ = 0;             // the first of line_ids_ not yet read
  std::vector<AccountLedgerLine> batch_;
  size_t next_ = 0;
  double running_ = 0;
  std::optional<base::Error> failed_;
};

// ---- Undated entries ----

// Every entry whose entry_date is not a calendar date, by id, with the sums of all its lines.
[[nodiscard]] base::Result<std::vector<UndatedEntry>> UndatedEntries(sqlite::Conn& db);

}  // namespace models
