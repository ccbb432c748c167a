#include "internal/models/ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/models/amounts.h"
#include "internal/models/read.h"
#include "platform/base/calendar.h"

namespace models {
namespace {

// Formats like printf's "%.2f", so that infinities and NaNs read "inf", "-inf", "nan", "-nan".
std::string twoDecimals(double v) {
  char buf[512];  // the widest finite double printed with two decimals needs under 320
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// One account of the trial balance while its lines are summed.
struct Account {
  int64_t id = 0;
  CompensatedSum debit, credit;
};

// Finds an account by id, once per journal line: by position for the small ids a chart has,
// through a map for any others.
class AccountSlots {
 public:
  explicit AccountSlots(std::vector<Account>& accounts) {
    for (Account& a : accounts) {
      if (a.id >= 0 && a.id < kDirect) {
        if (static_cast<size_t>(a.id) >= direct_.size()) direct_.resize(a.id + 1, nullptr);
        direct_[a.id] = &a;
      } else {
        others_.emplace(a.id, &a);
      }
    }
  }
  Account* Find(int64_t id) const {
    if (id >= 0 && static_cast<uint64_t>(id) < direct_.size()) return direct_[id];
    auto it = others_.find(id);
    return it == others_.end() ? nullptr : it->second;
  }

 private:
  static constexpr int64_t kDirect = 4096;
  std::vector<Account*> direct_;
  std::unordered_map<int64_t, Account*> others_;
};

constexpr std::string_view kSelectEntries =
    "SELECT id, entry_date, description, reference, created_at FROM journal_entries";

base::Result<void> scanEntry(sqlite::Rows& rows, JournalEntry& e) {
  return rows.Scan(e.ID, e.EntryDate, e.Description, e.Reference, e.CreatedAt);
}

// The lines that `where` picks (with its ORDER BY), each with its account's code and name.
base::Result<std::vector<JournalLine>> readLines(sqlite::Conn& db, std::string_view where,
                                                 sqlite::Args args) {
  std::string sql(
      "SELECT jl.id, jl.journal_entry_id, jl.account_id, a.code, a.name, jl.debit, jl.credit "
      "FROM journal_lines jl JOIN gl_accounts a ON jl.account_id = a.id ");
  sql += where;
  return internal::readAll<JournalLine>(
      db.Query(sql, args), [](sqlite::Rows& rows, JournalLine& l) {
        return rows.Scan(l.ID, l.JournalEntryID, l.AccountID, l.AccountCode, l.AccountName, l.Debit,
                         l.Credit);
      });
}

// How an entry is totalled, wherever it is read: its lines' debits and credits added one by
// one in stored order, so a list, an entry's page and a look-up by reference show the same
// figures to the last bit. (SQLite's SUM may differ in the last bits: since 3.43 it sums with
// compensation.)
void addToTotals(double& total_debit, double& total_credit, double debit, double credit) {
  total_debit += debit;
  total_credit += credit;
}

// Hands each of `entries` (in id order) its lines of `lines` (in entry order, each entry's in
// stored order) with their totals; a line of no entry there is dropped.
void attachLines(std::span<JournalEntry> entries, std::vector<JournalLine>& lines) {
  size_t next_line = 0;
  for (JournalEntry& e : entries) {
    while (next_line < lines.size() && lines[next_line].JournalEntryID < e.ID) ++next_line;
    while (next_line < lines.size() && lines[next_line].JournalEntryID == e.ID) {
      JournalLine& l = lines[next_line++];
      addToTotals(e.TotalDebit, e.TotalCredit, l.Debit, l.Credit);
      e.Lines.push_back(std::move(l));
    }
  }
}

}  // namespace

base::Result<std::vector<GLAccount>> GLAccountGetAll(sqlite::Conn& db) {
  return internal::readAll<GLAccount>(
      db.Query("SELECT id, code, name, type, balance, created_at FROM gl_accounts ORDER BY code"),
      [](sqlite::Rows& rows, GLAccount& a) {
        return rows.Scan(a.ID, a.Code, a.Name, a.Type, a.Balance, a.CreatedAt);
      });
}

base::Result<std::vector<JournalEntry>> JournalEntryGetAll(sqlite::Conn& db) {
  auto cursor = JournalEntryScan(db);
  if (!cursor) return base::Fail(cursor.error());
  std::vector<JournalEntry> list;
  while (true) {
    auto entry = cursor->Next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) return list;
    list.push_back(std::move(**entry));
  }
}

base::Result<JournalEntryCursor> JournalEntryScan(sqlite::Conn& db, size_t batch_size,
                                                  ListPeriod period) {
  JournalEntryCursor cursor(db, std::max<size_t>(batch_size, 1), std::move(period));
  if (auto first = cursor.readBatch(); !first) return base::Fail(first.error());
  if (!cursor.newest_) return cursor;
  // Every entry listed is at most the newest of the first batch; one stored later has a higher
  // id and is left out of the ids and of the sums alike.
  const int64_t newest = *cursor.newest_;
  std::vector<JournalEntryCursor::Totals> totals;
  auto ids = db.Query("SELECT id FROM journal_entries WHERE id <= ? ORDER BY id", {newest});
  if (!ids) return cursor;
  while (ids->Next()) {
    int64_t id = 0;
    if (!ids->Scan(id)) return cursor;
    totals.push_back({.id = id});
  }
  if (!ids->Err()) return cursor;
  ids->Close();
  totals.shrink_to_fit();
  cursor.totals_ = std::move(totals);

  // Read in rowid order, each entry's lines are added in stored order, as attachLines adds
  // them, so the list and the entry's page show the same totals.
  auto lines = db.Query("SELECT journal_entry_id, debit, credit FROM journal_lines");
  bool read = lines.has_value();
  while (read && lines->Next()) {
    int64_t id = 0;
    double debit = 0, credit = 0;
    if (!lines->Scan(id, debit, credit)) {
      read = false;
      break;
    }
    if (JournalEntryCursor::Totals* t = cursor.totalsOf(id)) {
      addToTotals(t->debit, t->credit, debit, credit);
    }
  }
  if (!read || !lines->Err()) {
    cursor.totals_.clear();  // every total 0
    return cursor;
  }
  cursor.addTotals();
  return cursor;
}

JournalEntryCursor::Totals* JournalEntryCursor::totalsOf(int64_t id) {
  if (totals_.empty()) return nullptr;
  // Ids are dense unless entries were removed by hand: the place is then id - first id.
  const uint64_t offset = static_cast<uint64_t>(id) - static_cast<uint64_t>(totals_.front().id);
  if (offset < totals_.size() && totals_[offset].id == id) return &totals_[offset];
  auto it = std::lower_bound(totals_.begin(), totals_.end(), id,
                             [](const Totals& t, int64_t want) { return t.id < want; });
  return it != totals_.end() && it->id == id ? &*it : nullptr;
}

base::Result<void> JournalEntryCursor::readBatch() {
  std::string sql(kSelectEntries);
  const size_t asked = next_batch_;
  next_batch_ = std::min(batch_size_, 2 * next_batch_);
  const int64_t limit = static_cast<int64_t>(asked);
  // The result set is closed when readAll returns, before any entry is handed out.
  auto read =
      !last_id_
          ? internal::readAll<JournalEntry>(db_->Query(sql + " ORDER BY id DESC LIMIT ?", {limit}),
                                            scanEntry)
          : internal::readAll<JournalEntry>(
                db_->Query(sql + " WHERE id < ? ORDER BY id DESC LIMIT ?", {*last_id_, limit}),
                scanEntry);
  if (!read) return base::Fail(read.error());
  batch_ = std::move(*read);
  next_ = 0;
  last_batch_ = batch_.size() < asked;
  if (!batch_.empty()) {
    if (!newest_) newest_ = batch_.front().ID;
    last_id_ = batch_.back().ID;
  }
  if (!period_.Whole()) {
    std::erase_if(batch_, [&](const JournalEntry& e) { return !period_.Contains(e.EntryDate); });
  }
  addTotals();
  return {};
}

void JournalEntryCursor::addTotals() {
  for (JournalEntry& e : batch_) {
    if (const Totals* t = totalsOf(e.ID)) {
      e.TotalDebit = t->debit;
      e.TotalCredit = t->credit;
    }
  }
}

base::Result<std::optional<JournalEntry>> JournalEntryCursor::Next() {
  if (failed_) return base::Fail(*failed_);
  // A batch of which the period keeps nothing is followed by the next.
  while (next_ == batch_.size()) {
    if (last_batch_) return std::nullopt;
    if (auto read = readBatch(); !read) {
      failed_ = read.error();
      return base::Fail(read.error());
    }
  }
  return std::move(batch_[next_++]);
}

base::Result<std::vector<JournalEntry>> JournalEntryGetByReference(sqlite::Conn& db,
                                                                   std::string_view reference) {
  auto entries = internal::readAll<JournalEntry>(
      db.Query(std::string(kSelectEntries) + " WHERE reference = ? ORDER BY id", {reference}),
      scanEntry);
  if (!entries) return entries;
  // The lines of the few entries named in one pass, as journal_lines has no index on
  // journal_entry_id.
  auto lines = readLines(db,
                         "WHERE jl.journal_entry_id IN (SELECT id FROM journal_entries WHERE "
                         "reference = ?) ORDER BY jl.journal_entry_id, jl.id",
                         {reference});
  if (!lines) return base::Fail(lines.error());
  attachLines(*entries, *lines);
  for (JournalEntry& e : *entries) e.Lines.clear();  // the totals are what is asked for
  return entries;
}

base::Result<void> JournalEntryEach(
    sqlite::Conn& db, const ListPeriod& period,
    const std::function<base::Result<void>(const JournalEntry&)>& each) {
  int64_t newest = 0;
  if (auto r = db.QueryRow("SELECT COALESCE(MAX(id), 0) FROM journal_entries", {}, newest); !r) {
    return base::Fail(r.error());
  }
  const int64_t limit = static_cast<int64_t>(kJournalBatchSize);
  int64_t after = 0;
  while (after < newest) {
    auto entries = internal::readAll<JournalEntry>(
        db.Query(std::string(kSelectEntries) + " WHERE id > ? AND id <= ? ORDER BY id LIMIT ?",
                 {after, newest, limit}),
        scanEntry);
    if (!entries) return base::Fail(entries.error());
    if (entries->empty()) break;
    const int64_t first = entries->front().ID;
    const int64_t last = entries->back().ID;
    // One pass over the lines per batch: journal_lines has no index on journal_entry_id. The
    // lines come in entry order, each entry's in stored order, as JournalEntryGetByID reads them.
    auto lines = readLines(
        db, "WHERE jl.journal_entry_id BETWEEN ? AND ? ORDER BY jl.journal_entry_id, jl.id",
        {first, last});
    if (!lines) return base::Fail(lines.error());
    attachLines(*entries, *lines);
    for (JournalEntry& e : *entries) {
      if (!period.Contains(e.EntryDate)) continue;
      if (auto done = each(e); !done) return done;
    }
    after = last;
  }
  return base::Ok();
}

base::Result<JournalEntry> JournalEntryGetByID(sqlite::Conn& db, int64_t id) {
  std::string sql(kSelectEntries);
  sql += " WHERE id = ?";
  auto e = internal::readOne<JournalEntry>(db.Query(sql, {id}), scanEntry);
  if (!e) return e;

  auto lines = readLines(db, "WHERE jl.journal_entry_id = ? ORDER BY jl.id", {id});
  if (!lines) return base::Fail(lines.error());
  attachLines(std::span(&*e, 1), *lines);
  return e;
}

namespace {

// The refusals JournalEntryInsert judges before it touches anything.
base::Result<void> judgeEntry(const JournalEntry& je) {
  // Each amount is judged before any sum is formed, and the sums are exact: with doubles added
  // in turn, 1000 vanishes beside 1e300 and comes back as 0 once -1e300 is added.
  ExactSum total_debit, total_credit;
  for (size_t i = 0; i < je.Lines.size(); ++i) {
    const JournalLine& l = je.Lines[i];
    if (auto p = AmountProblem(fmt::format("Debit of line {}", i + 1), l.Debit)) {
      return base::Fail(*p);
    }
    if (auto p = AmountProblem(fmt::format("Credit of line {}", i + 1), l.Credit)) {
      return base::Fail(*p);
    }
    total_debit.Add(l.Debit);
    total_credit.Add(l.Credit);
  }
  if (!total_debit.WithinOf(total_credit, 0.01)) {
    return base::Fail("debits (" + twoDecimals(total_debit.Value()) + ") must equal credits (" +
                      twoDecimals(total_credit.Value()) + ")");
  }
  if (auto p = AmountProblem("Total debits", total_debit.Value(), kMaxBalance)) {
    return base::Fail(*p);
  }
  if (auto p = AmountProblem("Total credits", total_credit.Value(), kMaxBalance)) {
    return base::Fail(*p);
  }
  return base::Ok();
}

// Stores the judged entry on `tx`: the header, then each line and its balance move.
base::Result<void> storeEntry(sqlite::Tx& tx, JournalEntry& je) {
  if (auto open = internal::CheckBooksOpen(tx, je.EntryDate); !open) return open;
  auto entry =
      tx.Exec("INSERT INTO journal_entries (entry_date, description, reference) VALUES (?, ?, ?)",
              {je.EntryDate, je.Description, je.Reference});
  if (!entry) return base::Fail(entry.error());
  // The caller's record takes the id as soon as the header is stored, before the lines; a later
  // failure rolls the row back but leaves the id in the record.
  const int64_t entry_id = entry->last_insert_id;
  je.ID = entry_id;

  for (const JournalLine& l : je.Lines) {
    if (auto s = internal::exec(tx,
                                "INSERT INTO journal_lines (journal_entry_id, account_id, debit, "
                                "credit) VALUES (?, ?, ?, ?)",
                                {entry_id, l.AccountID, l.Debit, l.Credit});
        !s) {
      return s;
    }
    const double delta = l.Debit - l.Credit;
    if (auto s = internal::exec(tx, "UPDATE gl_accounts SET balance = balance + ? WHERE id = ?",
                                {delta, l.AccountID});
        !s) {
      return s;
    }
    if (auto s = internal::CheckBalanceMove(tx, l.AccountID, delta); !s) return s;
  }
  return base::Ok();
}

// A closing entry that no reversal has taken back, found by its reference.
constexpr std::string_view kLiveClosings =
    "FROM journal_entries c WHERE c.reference >= 'CLOSE-' AND c.reference < 'CLOSE.' "
    "AND NOT EXISTS (SELECT 1 FROM journal_entries r WHERE r.reference = 'REV-' || c.id)";

}  // namespace

base::Result<void> JournalEntryInsert(sqlite::DB& db, JournalEntry& je) {
  if (auto judged = judgeEntry(je); !judged) return judged;
  auto tx = db.Begin();
  if (!tx) return base::Fail(tx.error());
  // Every early return below destroys the Tx, which rolls the whole entry back.
  if (auto stored = storeEntry(*tx, je); !stored) return stored;
  return tx->Commit();
}

base::Result<void> JournalEntryInsert(sqlite::Tx& tx, JournalEntry& je) {
  if (auto judged = judgeEntry(je); !judged) return judged;
  return storeEntry(tx, je);
}

bool IsReservedReference(std::string_view reference) {
  return reference.starts_with(kReversalPrefix) || reference.starts_with(kClosingPrefix);
}

base::Result<std::optional<std::string>> BooksClosedThrough(sqlite::Conn& db) {
  std::optional<std::string> through;
  if (auto s = db.QueryRow(std::string("SELECT MAX(c.entry_date) ") + std::string(kLiveClosings),
                           {}, through);
      !s) {
    return base::Fail(s.error());
  }
  return through;
}

namespace internal {

base::Result<void> CheckBooksOpen(sqlite::Conn& tx, std::optional<std::string_view> date) {
  std::optional<std::string> through;
  int64_t closed = 0;
  // No date: the database's today, the date of the postings.
  if (auto s =
          tx.QueryRow(std::string("SELECT MAX(c.entry_date), COALESCE(COALESCE(?, date('now')) <= "
                                  "MAX(c.entry_date), 0) ") +
                          std::string(kLiveClosings),
                      {date ? sqlite::Arg(*date) : sqlite::Arg(nullptr)}, through, closed);
      !s) {
    return base::Fail(s.error());
  }
  if (closed != 0 && through) {
    return base::Fail(
        base::Error::Refused(fmt::format("The books are closed through {}", *through)));
  }
  return base::Ok();
}

}  // namespace internal

base::Result<JournalEntry> JournalEntryReverse(sqlite::Tx& tx, int64_t id, std::string date) {
  if (!base::IsCalendarDate(date))
    return base::Fail(base::Error::Refused("The date of a reversal must be a day, as YYYY-MM-DD."));
  auto original = JournalEntryGetByID(tx, id);
  if (!original) return original;
  auto already = JournalEntryReversedBy(tx, id);
  if (!already) return base::Fail(already.error());
  if (*already) {
    return base::Fail(base::Error::Refused(
        fmt::format("Entry #{} was already reversed by entry #{}.", id, **already)));
  }
  JournalEntry reversal;
  reversal.EntryDate = std::move(date);
  reversal.Description = fmt::format("Reversal of entry #{}: {}", id, original->Description);
  reversal.Reference = fmt::format("{}{}", kReversalPrefix, id);
  for (const JournalLine& l : original->Lines) {
    JournalLine swapped;
    swapped.AccountID = l.AccountID;
    swapped.Debit = l.Credit;
    swapped.Credit = l.Debit;
    reversal.Lines.push_back(swapped);
  }
  if (auto stored = JournalEntryInsert(tx, reversal); !stored) return base::Fail(stored.error());
  return reversal;
}

base::Result<std::optional<int64_t>> JournalEntryReversedBy(sqlite::Conn& db, int64_t id) {
  int64_t by = 0;
  auto s =
      db.QueryRow("SELECT MIN(id) FROM journal_entries WHERE reference = ? HAVING COUNT(*) > 0",
                  {fmt::format("{}{}", kReversalPrefix, id)}, by);
  if (!s) {
    if (s.error().IsNotFound()) return std::nullopt;
    return base::Fail(s.error());
  }
  return by;
}

std::optional<int64_t> ReversedEntryID(const JournalEntry& e) {
  if (!e.Reference.starts_with(kReversalPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(e.Reference).substr(kReversalPrefix.size());
  int64_t id = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (err != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  return id;
}

base::Result<JournalEntry> CloseBooks(sqlite::Tx& tx, std::string through, std::string_view today) {
  if (!base::IsCalendarDate(through))
    return base::Fail(
        base::Error::Refused("The last day of the period must be a day, as YYYY-MM-DD."));
  if (through >= today) return base::Fail(base::Error::Refused("Only a past day can be closed."));
  auto closed = BooksClosedThrough(tx);
  if (!closed) return base::Fail(closed.error());
  if (*closed && through <= **closed) {
    return base::Fail(
        base::Error::Refused(fmt::format("The books are closed through {}", **closed)));
  }
  int64_t retained = 0;
  if (auto s = tx.QueryRow("SELECT id FROM gl_accounts WHERE code = '3100'", {}, retained); !s) {
    if (s.error().IsNotFound())
      return base::Fail(base::Error::Refused("There is no account 3100 Retained Earnings."));
    return base::Fail(s.error());
  }
  // Every revenue and expense account's balance from its lines up to the day, earlier closings
  // (and their reversals) included, so that each closing moves only what is still open.
  struct Open {
    int64_t account = 0;
    double net = 0;
  };
  auto open = internal::readAll<Open>(
      tx.Query("SELECT a.id, COALESCE(SUM(jl.debit - jl.credit), 0) FROM gl_accounts a "
               "JOIN journal_lines jl ON jl.account_id = a.id "
               "JOIN journal_entries je ON je.id = jl.journal_entry_id "
               "WHERE a.type IN ('revenue', 'expense') AND je.entry_date <= ? "
               "GROUP BY a.id ORDER BY a.code",
               {through}),
      [](sqlite::Rows& rows, Open& o) { return rows.Scan(o.account, o.net); });
  if (!open) return base::Fail(open.error());
  JournalEntry closing;
  closing.EntryDate = through;
  closing.Description = fmt::format("Closing of the books through {}", through);
  closing.Reference = fmt::format("{}{}", kClosingPrefix, through);
  ExactSum to_retained;
  for (const Open& o : *open) {
    if (o.net == 0) continue;
    JournalLine l;
    l.AccountID = o.account;
    // A debit balance (expenses) is taken out by a credit, a credit balance by a debit.
    if (o.net > 0) {
      l.Credit = o.net;
    } else {
      l.Debit = -o.net;
    }
    to_retained.Add(o.net);
    closing.Lines.push_back(l);
  }
  if (!closing.Lines.empty()) {
    JournalLine l;
    l.AccountID = retained;
    const double net = to_retained.Value();
    // Profit (a credit balance overall) goes to the credit of 3100, a loss to its debit.
    if (net > 0) {
      l.Debit = net;
    } else {
      l.Credit = -net;
    }
    closing.Lines.push_back(l);
  }
  if (auto stored = JournalEntryInsert(tx, closing); !stored) return base::Fail(stored.error());
  return closing;
}

base::Result<std::vector<Closing>> ClosingsGetAll(sqlite::Conn& db) {
  return internal::readAll<Closing>(
      db.Query("SELECT je.id, je.entry_date, je.description, je.reference, je.created_at, "
               "(SELECT MIN(r.id) FROM journal_entries r WHERE r.reference = 'REV-' || je.id) "
               "FROM journal_entries je "
               "WHERE je.reference >= 'CLOSE-' AND je.reference < 'CLOSE.' ORDER BY je.id DESC"),
      [](sqlite::Rows& rows, Closing& c) {
        JournalEntry& e = c.Entry;
        return rows.Scan(e.ID, e.EntryDate, e.Description, e.Reference, e.CreatedAt, c.ReversedBy);
      });
}

base::Result<std::vector<TrialBalanceRow>> GetTrialBalance(sqlite::Conn& db) {
  std::vector<Account> accounts;
  auto rows = internal::readAll<TrialBalanceRow>(
      db.Query("SELECT id, code, name, type FROM gl_accounts ORDER BY code"),
      [&](sqlite::Rows& rows, TrialBalanceRow& r) {
        Account& a = accounts.emplace_back();
        return rows.Scan(a.id, r.Code, r.Name, r.Type);
      });
  if (!rows) return rows;
  // The lines are summed per account here, in one pass in stored order: journal_lines has no
  // index on account_id, so SQL's GROUP BY would sort every line first, which took three times
  // as long as the pass itself (and joining the lines to the chart had SQLite build a
  // throw-away index over them on each call). The sums are compensated as SQLite's own SUM is
  // since 3.43, so they keep their cents however many lines there are.
  auto lines = db.Query("SELECT account_id, debit, credit FROM journal_lines");
  if (!lines) return base::Fail(lines.error());
  AccountSlots slots(accounts);
  while (lines->Next()) {
    int64_t id = 0;
    double debit = 0, credit = 0;
    if (auto s = lines->Scan(id, debit, credit); !s) return base::Fail(s.error());
    // A line of an account missing from the chart (only with foreign keys once off) is in no
    // row, as a join would drop it.
    if (Account* a = slots.Find(id)) {
      a->debit.Add(debit);
      a->credit.Add(credit);
    }
  }
  if (auto done = lines->Err(); !done) return base::Fail(done.error());
  for (size_t i = 0; i < accounts.size(); ++i) {
    (*rows)[i].Debit = accounts[i].debit.Value();
    (*rows)[i].Credit = accounts[i].credit.Value();
  }
  return rows;
}

double RevenueThisMonth(sqlite::Conn& db) {
  double sum = 0;
  if (!db.QueryRow("SELECT COALESCE(SUM(jl.credit), 0) FROM journal_lines jl "
                   "JOIN gl_accounts a ON jl.account_id = a.id "
                   "JOIN journal_entries je ON jl.journal_entry_id = je.id "
                   "WHERE a.type = 'revenue' AND je.entry_date >= date('now', 'start of month')",
                   {}, sum)) {
    return 0;
  }
  return sum;
}

}  // namespace models
