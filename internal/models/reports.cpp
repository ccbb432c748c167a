#include "internal/models/reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "internal/models/amounts.h"
#include "internal/models/read.h"

namespace models {
namespace {

// What the reports need of each entry: its day, or none.
constexpr int32_t kNoDay = std::numeric_limits<int32_t>::min();

struct EntryInfo {
  int32_t day = kNoDay;  // base::DayNumber of entry_date; kNoDay when it is not a date
  bool closing = false;  // reference begins with kClosingReference
  bool known = false;    // the entry was read (false in the gaps of the dense table)
};

// Every entry's day, found by id once per line: by position while ids run densely (they grow
// by one per entry stored), through a map for the rest. The undated entries are kept whole.
class EntryTable {
 public:
  // Reads every entry of `db`: its date, and whether it closes a year; the description and
  // reference of the undated ones alone (a second statement), as the texts of the others are not
  // needed. Errors: a query's, a row's or a step's.
  base::Result<void> Read(sqlite::Conn& db) {
    std::string ids = "[";  // the undated entries, for their texts
    {
      auto rows = db.Query(
          "SELECT id, entry_date, substr(reference, 1, length(?1)) = ?1 FROM journal_entries "
          "ORDER BY id",
          {kClosingReference});
      if (!rows) return base::Fail(rows.error());
      int64_t id = 0;
      std::string date;  // reused: no allocation per row
      bool closing = false;
      while (rows->Next()) {
        if (auto s = rows->Scan(id, date, closing); !s) return base::Fail(s.error());
        EntryInfo info{.closing = closing, .known = true};
        if (auto d = base::ParseDate(date)) {
          info.day = static_cast<int32_t>(base::DayNumber(*d));
        } else {
          UndatedEntry& u = undated_[id];
          u.ID = id;
          u.EntryDate = date;
          if (ids.size() > 1) ids += ',';
          ids += std::to_string(id);
        }
        put(id, info);
      }
      if (auto done = rows->Err(); !done) return done;
    }
    if (undated_.empty()) return base::Ok();
    ids += ']';
    auto texts = db.Query(
        "SELECT je.id, je.description, je.reference FROM json_each(?) AS k "
        "JOIN journal_entries je ON je.id = k.value",
        {ids});
    if (!texts) return base::Fail(texts.error());
    while (texts->Next()) {
      int64_t id = 0;
      std::string description, reference;
      if (auto s = texts->Scan(id, description, reference); !s) return base::Fail(s.error());
      if (UndatedEntry* u = Undated(id)) {
        u->Description = std::move(description);
        u->Reference = std::move(reference);
      }
    }
    return texts->Err();
  }

  const EntryInfo* Find(int64_t id) const {
    if (!dense_.empty()) {
      const uint64_t offset = static_cast<uint64_t>(id) - static_cast<uint64_t>(first_);
      if (offset < dense_.size()) return dense_[offset].known ? &dense_[offset] : nullptr;
    }
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }

  // The undated entry `id` (null when the entry has a date), to add the lines a report left out.
  UndatedEntry* Undated(int64_t id) {
    auto it = undated_.find(id);
    return it == undated_.end() ? nullptr : &it->second;
  }

  // The undated entries that `keep` accepts, by id.
  template <typename Keep>
  std::vector<UndatedEntry> UndatedList(Keep keep) {
    std::vector<UndatedEntry> out;
    for (auto& [id, e] : undated_) {
      if (keep(e)) out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(),
              [](const UndatedEntry& a, const UndatedEntry& b) { return a.ID < b.ID; });
    return out;
  }

 private:
  // Gaps in the ids up to this size are filled in the dense table.
  static constexpr int64_t kMaxGap = 1024;

  void put(int64_t id, const EntryInfo& info) {
    if (dense_.empty()) {
      first_ = id;
      dense_.push_back(info);
      return;
    }
    const int64_t next = first_ + static_cast<int64_t>(dense_.size());
    if (id >= next && id - next <= kMaxGap) {
      dense_.resize(static_cast<size_t>(id - first_), EntryInfo{});
      dense_.push_back(info);
    } else {
      sparse_.emplace(id, info);
    }
  }

  int64_t first_ = 0;
  std::vector<EntryInfo> dense_;
  std::unordered_map<int64_t, EntryInfo> sparse_;
  std::unordered_map<int64_t, UndatedEntry> undated_;
};

// The chart, with a slot per account that its lines add into.
struct ChartAccount {
  GLAccount account;
  CompensatedSum debit, credit;                    // the lines counted
  CompensatedSum previous_debit, previous_credit;  // the income statement's previous period
};

class Chart {
 public:
  base::Result<void> Read(sqlite::Conn& db) {
    auto accounts = GLAccountGetAll(db);
    if (!accounts) return base::Fail(accounts.error());
    accounts_.reserve(accounts->size());
    for (GLAccount& a : *accounts) accounts_.emplace_back().account = std::move(a);
    for (size_t i = 0; i < accounts_.size(); ++i) {
      const int64_t id = accounts_[i].account.ID;
      if (id >= 0 && id < kDirect) {
        if (static_cast<size_t>(id) >= direct_.size()) direct_.resize(id + 1, nullptr);
        direct_[id] = &accounts_[i];
      } else {
        others_.emplace(id, &accounts_[i]);
      }
    }
    return base::Ok();
  }
  // The account of a line; null for a line whose account is not in the chart (possible only
  // with foreign keys once switched off), which no report counts, as a join would drop it.
  ChartAccount* Find(int64_t id) {
    if (id >= 0 && static_cast<uint64_t>(id) < direct_.size()) return direct_[id];
    auto it = others_.find(id);
    return it == others_.end() ? nullptr : it->second;
  }
  std::vector<ChartAccount>& Accounts() { return accounts_; }

 private:
  static constexpr int64_t kDirect = 4096;
  std::vector<ChartAccount> accounts_;  // in code order; never resized after Read
  std::vector<ChartAccount*> direct_;
  std::unordered_map<int64_t, ChartAccount*> others_;
};

// Reads every line, handing each to `add(account, entry, entry_id, debit, credit)`; without
// `entries`, every line with an entry that has no day.
template <typename Add>
base::Result<void> eachLine(sqlite::Conn& db, Chart& chart, const EntryTable* entries, Add add) {
  static const EntryInfo kAnyEntry{.day = kNoDay, .closing = false, .known = true};
  auto lines = db.Query("SELECT journal_entry_id, account_id, debit, credit FROM journal_lines");
  if (!lines) return base::Fail(lines.error());
  int64_t entry_id = 0, account_id = 0;
  double debit = 0, credit = 0;
  while (lines->Next()) {
    if (auto s = lines->Scan(entry_id, account_id, debit, credit); !s) {
      return base::Fail(s.error());
    }
    ChartAccount* account = chart.Find(account_id);
    const EntryInfo* entry = entries ? entries->Find(entry_id) : &kAnyEntry;
    if (account == nullptr || entry == nullptr) continue;
    add(*account, *entry, entry_id, debit, credit);
  }
  return lines->Err();
}

// Reads the chart and the entries, then the lines, in one read transaction. Without
// `with_entries` the entries are not read and every line counts as of an entry without a date
// (the whole journal's trial balance, which places no line on a day).
template <typename Add>
base::Result<void> readBooks(sqlite::DB& db, Chart& chart, EntryTable& entries, Add add,
                             bool with_entries = true) {
  auto tx = db.BeginRead();
  if (!tx) return base::Fail(tx.error());
  if (auto s = chart.Read(*tx); !s) return s;
  if (with_entries) {
    if (auto s = entries.Read(*tx); !s) return s;
  }
  if (auto s = eachLine(*tx, chart, with_entries ? &entries : nullptr, add); !s) return s;
  // Only read: the transaction ends as it goes out of scope.
  return base::Ok();
}

ReportAccount reportAccount(const GLAccount& a) {
  return ReportAccount{.AccountID = a.ID, .Code = a.Code, .Name = a.Name, .Type = a.Type};
}

void addUndated(EntryTable& entries, int64_t entry_id, double debit, double credit) {
  if (UndatedEntry* u = entries.Undated(entry_id)) {
    u->Debit += debit;
    u->Credit += credit;
    ++u->LineCount;
  }
}

// An amount on the side `side` (+1 or -1); a nil balance reads 0, never -0.
double onSide(int side, double v) { return side * v + 0.0; }

bool hasLines(const UndatedEntry& e) { return e.LineCount > 0; }

bool isIncomeType(std::string_view type) { return type == "revenue" || type == "expense"; }

}  // namespace

int NormalSide(std::string_view type) {
  return type == "liability" || type == "equity" || type == "revenue" ? -1 : 1;
}

base::Result<IncomeStatement> IncomeStatementFor(sqlite::DB& db, const base::Period& period) {
  IncomeStatement report;
  report.Period = period;
  report.Previous = base::PreviousPeriod(period);
  const int64_t from = base::DayNumber(period.from), to = base::DayNumber(period.to);
  const int64_t prev_from = base::DayNumber(report.Previous.from);
  const int64_t prev_to = base::DayNumber(report.Previous.to);

  Chart chart;
  EntryTable entries;
  auto read = readBooks(
      db, chart, entries,
      [&](ChartAccount& a, const EntryInfo& e, int64_t entry_id, double debit, double credit) {
        if (e.closing || !isIncomeType(a.account.Type)) return;
        if (e.day == kNoDay) {
          addUndated(entries, entry_id, debit, credit);
        } else if (e.day >= from && e.day <= to) {
          a.debit.Add(debit);
          a.credit.Add(credit);
        } else if (e.day >= prev_from && e.day <= prev_to) {
          a.previous_debit.Add(debit);
          a.previous_credit.Add(credit);
        }
      });
  if (!read) return base::Fail(read.error());

  CompensatedSum revenue, expenses, prev_revenue, prev_expenses;
  for (ChartAccount& a : chart.Accounts()) {
    const std::string& type = a.account.Type;
    if (!isIncomeType(type)) continue;
    const int side = NormalSide(type);
    ReportAccount row = reportAccount(a.account);
    row.Amount = onSide(side, a.debit.Value() - a.credit.Value());
    row.Previous = onSide(side, a.previous_debit.Value() - a.previous_credit.Value());
    if (type == "revenue") {
      revenue.Add(row.Amount);
      prev_revenue.Add(row.Previous);
      report.Revenue.push_back(std::move(row));
    } else {
      expenses.Add(row.Amount);
      prev_expenses.Add(row.Previous);
      report.Expenses.push_back(std::move(row));
    }
  }
  report.TotalRevenue = revenue.Value();
  report.TotalExpenses = expenses.Value();
  report.NetIncome = report.TotalRevenue - report.TotalExpenses;
  report.PreviousRevenue = prev_revenue.Value();
  report.PreviousExpenses = prev_expenses.Value();
  report.PreviousNetIncome = report.PreviousRevenue - report.PreviousExpenses;
  // Only lines on revenue and expense accounts were added: an entry with lines elsewhere alone
  // stays out of this report's list.
  report.Undated = entries.UndatedList(hasLines);
  return report;
}

base::Result<BalanceSheet> BalanceSheetAsOf(sqlite::DB& db, const base::Date& as_of) {
  BalanceSheet report;
  report.AsOf = as_of;
  const int64_t last = base::DayNumber(as_of);
  Chart chart;
  EntryTable entries;
  auto read = readBooks(
      db, chart, entries,
      [&](ChartAccount& a, const EntryInfo& e, int64_t entry_id, double debit, double credit) {
        if (e.day == kNoDay) {
          addUndated(entries, entry_id, debit, credit);
        } else if (e.day <= last) {
          a.debit.Add(debit);
          a.credit.Add(credit);
        }
      });
  if (!read) return base::Fail(read.error());

  CompensatedSum assets, liabilities, equity, earnings;
  for (ChartAccount& a : chart.Accounts()) {
    const std::string& type = a.account.Type;
    const double net = a.debit.Value() - a.credit.Value();
    if (isIncomeType(type)) {
      earnings.Add(onSide(-1, net));  // revenue's credits minus debits, less the expenses' debits
      continue;
    }
    ReportAccount row = reportAccount(a.account);
    row.Amount = onSide(NormalSide(type), net);
    if (type == "asset") {
      assets.Add(row.Amount);
      report.Assets.push_back(std::move(row));
    } else if (type == "liability") {
      liabilities.Add(row.Amount);
      report.Liabilities.push_back(std::move(row));
    } else if (type == "equity") {
      equity.Add(row.Amount);
      report.Equity.push_back(std::move(row));
    } else {
      assets.Add(row.Amount);
      report.Other.push_back(std::move(row));
    }
  }
  report.UnclosedEarnings = earnings.Value();
  equity.Add(report.UnclosedEarnings);
  report.TotalAssets = assets.Value();
  report.TotalLiabilities = liabilities.Value();
  report.TotalEquity = equity.Value();
  report.TotalLiabilitiesAndEquity = report.TotalLiabilities + report.TotalEquity;
  report.Difference = report.TotalAssets - report.TotalLiabilitiesAndEquity;
  report.Undated = entries.UndatedList(hasLines);
  return report;
}

base::Result<TrialBalanceReport> TrialBalanceAsOf(sqlite::DB& db, std::optional<base::Date> as_of) {
  TrialBalanceReport report;
  report.AsOf = as_of;
  const int64_t last = as_of ? base::DayNumber(*as_of) : 0;
  Chart chart;
  EntryTable entries;
  auto read = readBooks(
      db, chart, entries,
      [&](ChartAccount& a, const EntryInfo& e, int64_t entry_id, double debit, double credit) {
        if (!as_of || (e.day != kNoDay && e.day <= last)) {
          a.debit.Add(debit);
          a.credit.Add(credit);
        } else if (e.day == kNoDay) {
          addUndated(entries, entry_id, debit, credit);
        }
      },
      as_of.has_value());
  if (!read) return base::Fail(read.error());
  // The totals add the rows in code order, as the page always has.
  double total_debit = 0, total_credit = 0;
  for (ChartAccount& a : chart.Accounts()) {
    TrialBalanceLine row{.AccountID = a.account.ID,
                         .Code = a.account.Code,
                         .Name = a.account.Name,
                         .Type = a.account.Type,
                         .Debit = a.debit.Value(),
                         .Credit = a.credit.Value()};
    row.Net = row.Debit - row.Credit;
    total_debit += row.Debit;
    total_credit += row.Credit;
    report.Rows.push_back(std::move(row));
  }
  report.TotalDebit = total_debit;
  report.TotalCredit = total_credit;
  if (as_of) report.Undated = entries.UndatedList(hasLines);
  return report;
}

base::Result<AccountLedgerCursor> AccountLedgerOpen(sqlite::DB& db, int64_t account_id,
                                                    std::optional<base::Date> from,
                                                    std::optional<base::Date> to) {
  AccountLedgerCursor cursor(db);
  AccountLedgerSummary& s = cursor.summary_;
  s.From = from;
  s.To = to;
  const int64_t first = from ? base::DayNumber(*from) : std::numeric_limits<int64_t>::min();
  const int64_t last = to ? base::DayNumber(*to) : std::numeric_limits<int64_t>::max();

  // The order key of a line of the period: its day, its entry, itself.
  struct Key {
    int32_t day;
    int64_t entry;
    int64_t line;
  };
  std::vector<Key> keys;
  auto read = [&]() -> base::Result<void> {
    auto tx = db.BeginRead();
    if (!tx) return base::Fail(tx.error());
    auto account = internal::readOne<GLAccount>(
        tx->Query("SELECT id, code, name, type, balance, created_at FROM gl_accounts WHERE id = ?",
                  {account_id}),
        [](sqlite::Rows& rows, GLAccount& a) {
          return rows.Scan(a.ID, a.Code, a.Name, a.Type, a.Balance, a.CreatedAt);
        });
    if (!account) return base::Fail(account.error());
    s.Account = std::move(*account);
    s.Side = NormalSide(s.Account.Type);
    EntryTable entries;
    if (auto r = entries.Read(*tx); !r) return r;
    auto lines = tx->Query(
        "SELECT id, journal_entry_id, debit, credit FROM journal_lines WHERE account_id = ?",
        {account_id});
    if (!lines) return base::Fail(lines.error());
    CompensatedSum opening, debits, credits;
    int64_t line_id = 0, entry_id = 0;
    double debit = 0, credit = 0;
    while (lines->Next()) {
      if (auto r = lines->Scan(line_id, entry_id, debit, credit); !r) return r;
      const EntryInfo* e = entries.Find(entry_id);
      if (e == nullptr) continue;
      if (e->day == kNoDay) {
        const UndatedEntry* u = entries.Undated(entry_id);
        s.UndatedLines.push_back(AccountLedgerLine{.LineID = line_id,
                                                   .EntryID = entry_id,
                                                   .EntryDate = u->EntryDate,
                                                   .Description = u->Description,
                                                   .Reference = u->Reference,
                                                   .Debit = debit,
                                                   .Credit = credit});
      } else if (e->day < first) {
        opening.Add(onSide(s.Side, debit - credit));
      } else if (e->day <= last) {
        debits.Add(debit);
        credits.Add(credit);
        keys.push_back({e->day, entry_id, line_id});
      }
    }
    if (auto r = lines->Err(); !r) return r;
    s.Opening = opening.Value();
    s.PeriodDebit = debits.Value();
    s.PeriodCredit = credits.Value();
    return base::Ok();
  }();
  if (!read) return base::Fail(read.error());
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.day, a.entry, a.line) < std::tie(b.day, b.entry, b.line);
  });
  std::sort(s.UndatedLines.begin(), s.UndatedLines.end(),
            [](const AccountLedgerLine& a, const AccountLedgerLine& b) {
              return std::tie(a.EntryID, a.LineID) < std::tie(b.EntryID, b.LineID);
            });
  s.LineCount = static_cast<int64_t>(keys.size());
  s.Closing = s.Opening + onSide(s.Side, s.PeriodDebit - s.PeriodCredit);
  cursor.line_ids_.reserve(keys.size());
  for (const Key& k : keys) cursor.line_ids_.push_back(k.line);
  cursor.running_ = s.Opening;
  return cursor;
}

base::Result<void> AccountLedgerCursor::readBatch() {
  const size_t end = std::min(line_ids_.size(), next_id_ + kLedgerBatch);
  // The batch's line ids travel as one bound text, a JSON array that json_each lists in order.
  std::string ids = "[";
  for (size_t i = next_id_; i < end; ++i) {
    if (i > next_id_) ids += ',';
    ids += std::to_string(line_ids_[i]);
  }
  ids += ']';
  auto read = internal::readAll<AccountLedgerLine>(
      db_->Query("SELECT jl.id, je.id, je.entry_date, je.description, je.reference, jl.debit, "
                 "jl.credit FROM json_each(?) AS k JOIN journal_lines jl ON jl.id = k.value "
                 "JOIN journal_entries je ON je.id = jl.journal_entry_id ORDER BY k.key",
                 {ids}),
      [](sqlite::Rows& rows, AccountLedgerLine& l) {
        return rows.Scan(l.LineID, l.EntryID, l.EntryDate, l.Description, l.Reference, l.Debit,
                         l.Credit);
      });
  if (!read) return base::Fail(read.error());
  if (read->size() != end - next_id_) {
    return base::Fail(fmt::format("reading the ledger of account {}: {} of {} lines found",
                                  summary_.Account.Code, read->size(), end - next_id_));
  }
  batch_ = std::move(*read);
  next_ = 0;
  next_id_ = end;
  return base::Ok();
}

base::Result<std::optional<AccountLedgerLine>> AccountLedgerCursor::Next() {
  if (failed_) return base::Fail(*failed_);
  if (next_ == batch_.size()) {
    if (next_id_ == line_ids_.size()) return std::nullopt;
    if (auto r = readBatch(); !r) {
      failed_ = r.error();
      return base::Fail(r.error());
    }
  }
  AccountLedgerLine line = std::move(batch_[next_++]);
  // Added in ledger order, as a reader adding down the page would.
  running_ += onSide(summary_.Side, line.Debit - line.Credit);
  line.Balance = running_;
  return line;
}

base::Result<std::vector<UndatedEntry>> UndatedEntries(sqlite::Conn& db) {
  // The candidates: texts that SQLite's date arithmetic does not give back unchanged (a day that
  // does not exist, "2026-02-30", comes back as another) and year 0000, which it takes;
  // ParseDate then decides.
  auto rows = internal::readAll<UndatedEntry>(
      db.Query("SELECT je.id, je.entry_date, je.description, je.reference, "
               "COALESCE(t.debit, 0), COALESCE(t.credit, 0), COALESCE(t.n, 0) FROM "
               "journal_entries je LEFT JOIN (SELECT journal_entry_id AS id, SUM(debit) AS debit, "
               "SUM(credit) AS credit, COUNT(*) AS n FROM journal_lines GROUP BY "
               "journal_entry_id) t ON t.id = je.id "
               "WHERE date(je.entry_date, '+0 days') IS NOT je.entry_date "
               "OR je.entry_date LIKE '0000%' "
               "ORDER BY je.id"),
      [](sqlite::Rows& rows, UndatedEntry& e) {
        return rows.Scan(e.ID, e.EntryDate, e.Description, e.Reference, e.Debit, e.Credit,
                         e.LineCount);
      });
  if (!rows) return rows;
  // SQLite's date() and ParseDate may differ at the edges (year 0000): ParseDate decides.
  std::erase_if(*rows, [](const UndatedEntry& e) { return base::IsCalendarDate(e.EntryDate); });
  return rows;
}

}  // namespace models
