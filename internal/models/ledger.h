// The general ledger: the chart of accounts (`gl_accounts`), the journal (`journal_entries`
// with their `journal_lines`), the trial balance and this month's revenue.
//
// The journal only grows: nothing changes or deletes an entry or a line once stored. An
// account's stored `balance` is a running figure, never recomputed from the lines: a manual
// entry (JournalEntryInsert) moves each line's account by debit minus credit whatever its type;
// the invoice postings (posting.h) raise the sales revenue account 4000 by its credit. Amounts
// are doubles, stored unrounded; a line may carry both a debit and a credit, and amounts may be
// negative, within the limits of amounts.h.
//
// The readers take a sqlite::Conn (the handle or a transaction). JournalEntryInsert takes the
// handle because it begins the transaction that makes a manual entry atomic.
//
// Thread safety: the functions may be called from any number of threads at once on the same
// sqlite::DB (the handle serialises its statements); a sqlite::Tx belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/period.h"
#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// One row of `gl_accounts`.
struct GLAccount {
  int64_t ID = 0;
  std::string Code;
  std::string Name;
  std::string Type;  // "asset", "liability", "equity", "revenue" or "expense" in the seeded chart
  double Balance = 0;
  sqlite::Time CreatedAt{};
};

// One row of `journal_lines` with its account's code and name (filled when read; empty in a
// line that a caller builds).
struct JournalLine {
  int64_t ID = 0;
  int64_t JournalEntryID = 0;
  int64_t AccountID = 0;
  std::string AccountCode;
  std::string AccountName;
  double Debit = 0;
  double Credit = 0;
};

// One row of `journal_entries`, with its lines (from JournalEntryGetByID, or built by the caller
// for JournalEntryInsert) and the sums of its lines' debits and credits (0 without lines).
// EntryDate is the stored text unchanged.
struct JournalEntry {
  int64_t ID = 0;
  std::string EntryDate;
  std::string Description;
  std::string Reference;
  sqlite::Time CreatedAt{};
  std::vector<JournalLine> Lines;
  double TotalDebit = 0;
  double TotalCredit = 0;
};

// One account's line of the trial balance: the gross sums of the debits and of the credits of
// every journal line on the account (not netted).
struct TrialBalanceRow {
  std::string Code;
  std::string Name;
  std::string Type;
  double Debit = 0;
  double Credit = 0;
};

// The chart of accounts in code order (text order). Failure of the query, of a row read or of
// stepping to the next row: the error, and never a partial list.
[[nodiscard]] base::Result<std::vector<GLAccount>> GLAccountGetAll(sqlite::Conn& db);

// Every journal entry, the most recently stored first, each with TotalDebit/TotalCredit and
// empty Lines: JournalEntryScan read to its end. "Most recently stored" is by id, which grows
// with every entry stored: the order of created_at, and within one second the later entry
// first (created_at has one-second steps). Totals as JournalEntryScan gives them. Any failure:
// the error, and never a partial list.
[[nodiscard]] base::Result<std::vector<JournalEntry>> JournalEntryGetAll(sqlite::Conn& db);

// How many entries a JournalEntryCursor reads with one statement: the first batch, so that a
// page can begin at once, and the largest, which each batch doubles towards. A batch holds the
// connection for the time it takes to read its rows, and every batch must wait for its turn:
// on a busy server each turn leaves the connection idle until the waiting thread runs, and
// batches of a few hundred entries halved the journal's pages per second at 64 connections
// (measured at 50,000 entries). Batches of 8192 hand the connection over as seldom as the
// whole list did; the records of one take about 1.6 MB.
inline constexpr size_t kJournalFirstBatch = 256;
inline constexpr size_t kJournalBatchSize = 8192;

// The journal read in batches, for a list too long to hold whole (the journal page). Each
// batch is one statement ("... WHERE id < last ORDER BY id DESC LIMIT n", a walk down the
// table's own key, never a scan of the whole table) that takes the connection and releases it
// before Next hands out its entries: a caller may take its time between two calls, writing a
// page to a client, without holding the connection.
//
// The entries listed are those stored when JournalEntryScan read its first batch, in the order
// of JournalEntryGetAll, each with its totals. Nothing changes or deletes an entry or a line
// once stored, and a later entry has a higher id than every listed one, so entries stored while
// the list is read are left out, and the list is what JournalEntryGetAll gave at that moment:
// no entry twice, none missing, none with a partial total.
//
// Thread safety: a cursor belongs to one thread; the connection it reads is shared as usual.
// The sqlite::Conn must outlive the cursor.
class JournalEntryCursor {
 public:
  // The next entry; std::nullopt after the last. A batch that cannot be read (its query, a
  // row read or a step fails) gives its error, and so does every later call: the entries
  // handed out before it were only part of the list.
  [[nodiscard]] base::Result<std::optional<JournalEntry>> Next();

  // The totals of the listed entries, by id, ascending.
  struct Totals {
    int64_t id = 0;
    double debit = 0;
    double credit = 0;
  };

 private:
  friend base::Result<JournalEntryCursor> JournalEntryScan(sqlite::Conn& db, size_t batch_size,
                                                           ListPeriod period);
  JournalEntryCursor(sqlite::Conn& db, size_t batch_size, ListPeriod period)
      : db_(&db),
        batch_size_(batch_size),
        next_batch_(std::min(batch_size, kJournalFirstBatch)),
        period_(std::move(period)) {}
  base::Result<void> readBatch();
  // The totals of the entry `id`; null when it is not listed (or the totals could not be read).
  Totals* totalsOf(int64_t id);
  // Sets the totals of the entries of batch_.
  void addTotals();

  sqlite::Conn* db_;
  size_t batch_size_;                // the largest batch
  size_t next_batch_;                // the size of the next batch to read
  std::vector<JournalEntry> batch_;  // the current batch, newest first
  size_t next_ = 0;                  // the next entry of batch_ to hand out
  std::optional<int64_t> last_id_;   // the oldest entry read so far; none before the first batch
  std::optional<int64_t> newest_;    // the newest entry of the first batch (listed or not)
  bool last_batch_ = false;          // batch_ was shorter than asked: nothing follows
  std::optional<base::Error> failed_;
  ListPeriod period_;  // the entries handed out are those it contains
  // 24 bytes per listed entry: the one part of the list held whole, since journal_lines has
  // no index on journal_entry_id and a batch's totals would otherwise scan every line.
  std::vector<Totals> totals_;
};

// Opens a cursor over the journal: reads the first batch (kJournalFirstBatch entries, or
// batch_size when that is smaller), each later batch twice the one before up to batch_size
// (at least 1); then reads then the totals of every entry up to the newest listed, in one pass over
// the lines adding each entry's lines in stored order, as JournalEntryGetByID does (journal_lines
// has no index on journal_entry_id: a pass per entry or per batch would read every line again).
// A failure of the first batch is the error, before the caller has anything to show; a
// failure of the totals pass leaves every total 0 and is not reported (the totals are a
// convenience of the list). The cursor then holds the first batch and the totals; later batches
// are read by Next.
// With a period, the cursor hands out only the entries whose EntryDate it contains (period.h:
// an entry without a calendar date is in no period), in the same order; the batches walk the
// whole journal all the same.
[[nodiscard]] base::Result<JournalEntryCursor> JournalEntryScan(
    sqlite::Conn& db, size_t batch_size = kJournalBatchSize, ListPeriod period = {});

// Every entry with its lines and totals, oldest stored first (by id), for an export of the
// whole journal: `each` is called once per entry of the period (every entry when it is
// whole), in id order. The entries are read in batches of kJournalBatchSize with their lines
// (one statement for the entries and one for their lines per batch); the connection is let go
// before `each` runs for a batch, so `each` may take its time (writing to a client). The
// entries are those stored when the call began: one stored meanwhile is left out. A failed
// read or a failed `each` ends the walk with that error (what `each` was given before it is
// only part of the journal).
[[nodiscard]] base::Result<void> JournalEntryEach(
    sqlite::Conn& db, const ListPeriod& period,
    const std::function<base::Result<void>(const JournalEntry&)>& each);

// The entry with its lines in storing order and their totals. No such entry: the not-found
// error. Other failures, including reading the lines: their error.
[[nodiscard]] base::Result<JournalEntry> JournalEntryGetByID(sqlite::Conn& db, int64_t id);

// The entries whose Reference equals `reference` exactly (the invoice postings carry the
// invoice's number there; a manual entry may too), in storing order (by id), each with its
// totals and empty Lines. None: an empty list. Failure of the query or of a row read: the
// error, never a short list.
[[nodiscard]] base::Result<std::vector<JournalEntry>> JournalEntryGetByReference(
    sqlite::Conn& db, std::string_view reference);

// Stores a manual entry: EntryDate, Description, Reference and, for each line in order,
// AccountID, Debit and Credit (the lines' other fields are ignored). Refused, with nothing
// touched and je.ID left as it was:
//   - a Debit or Credit that is not a finite number within kMaxAmount either way (amounts.h):
//     "Debit of line 2 must be a number from -1,000,000,000 to 1,000,000,000" (lines counted
//     from 1 in the order given);
//   - an entry that does not balance: the exact sums of the debits and of the credits differ by
//     more than the double 0.01 either way, "debits (D) must equal credits (C)" with both sums
//     printed as by printf "%.2f";
//   - total debits or total credits beyond kMaxBalance either way: "Total debits must be ...".
// Otherwise, in one transaction, stores the entry, its lines and, per line,
// balance += Debit - Credit on the line's account, then commits; on success je.ID holds the new
// id. A move that carries an account's balance beyond kMaxBalance away from zero fails ("the
// balance of account 1000 would pass 1,000,000,000,000"). Any failing statement (an AccountID
// that names no account gives the foreign-key error) or balance refusal rolls everything back and
// is returned unchanged; je.ID then holds the id the header was given once it was stored (a row
// that no longer exists), and is left as it was when the header itself failed. An entry without
// lines balances and is stored as a bare header.
[[nodiscard]] base::Result<void> JournalEntryInsert(sqlite::DB& db, JournalEntry& je);

// The same as one step of the caller's transaction, which commits the entry or rolls it back
// with the rest of its work. Refused as above, and also, before anything is stored, an entry
// dated within a closed period: "The books are closed through YYYY-MM-DD" (see CloseBooks).
[[nodiscard]] base::Result<void> JournalEntryInsert(sqlite::Tx& tx, JournalEntry& je);

// The references that mark a reversal ("REV-<id of the entry reversed>") and a closing
// ("CLOSE-YYYY-MM-DD"). A manual entry may not use them: a reversal is found by its reference,
// and reports leave closings out by theirs.
inline constexpr std::string_view kReversalPrefix = "REV-";
inline constexpr std::string_view kClosingPrefix = "CLOSE-";
[[nodiscard]] bool IsReservedReference(std::string_view reference);

// Reverses entry `id` in the caller's transaction: a new entry dated `date` (YYYY-MM-DD),
// described "Reversal of entry #<id>: <its description>", referenced "REV-<id>", with each
// line's debit and credit swapped, stored by JournalEntryInsert (balances moved by the manual
// rule, which takes back exactly what the manual rule moved). Gives the new entry. Refused,
// with nothing stored: a date that is no day; an unknown entry (the not-found error); an entry
// already reversed ("Entry #<id> was already reversed by entry #<m>."); a date within a closed
// period. Reversing a closing entry reopens the period it closed. Run in an IMMEDIATE
// transaction, two reversals of one entry at once cannot both pass the check.
[[nodiscard]] base::Result<JournalEntry> JournalEntryReverse(sqlite::Tx& tx, int64_t id,
                                                             std::string date);

// The id of the entry that reverses entry `id` (the first, should there be more), or none.
[[nodiscard]] base::Result<std::optional<int64_t>> JournalEntryReversedBy(sqlite::Conn& db,
                                                                          int64_t id);

// The id of the entry that `e` reverses, read off its reference "REV-<id>"; none otherwise.
[[nodiscard]] std::optional<int64_t> ReversedEntryID(const JournalEntry& e);

// The last day of the latest period closed and not reopened (the latest date of a closing entry
// that no reversal has taken back), or none.
[[nodiscard]] base::Result<std::optional<std::string>> BooksClosedThrough(sqlite::Conn& db);

// Closes the books through `through` (YYYY-MM-DD, before `today`), in the caller's
// transaction: one entry dated that day, described "Closing of the books through <day>",
// referenced "CLOSE-<day>", that brings every revenue and expense account's balance from its
// lines dated up to that day (earlier closings included) to zero against 3100 Retained
// Earnings. An account with nothing open gets no line; with nothing open at all the entry has
// no lines and still marks the period closed. Refused: a date that is no day or not in the
// past; a day on or before the latest closing ("The books are closed through <day>"); a chart
// without 3100; the errors of JournalEntryInsert.
[[nodiscard]] base::Result<JournalEntry> CloseBooks(sqlite::Tx& tx, std::string through,
                                                    std::string_view today);

// One closing entry (without lines or totals) and the entry that reversed it, if any.
struct Closing {
  JournalEntry Entry;
  std::optional<int64_t> ReversedBy;
};

// Every closing entry, the latest stored first. Failure: the error, never a short list.
[[nodiscard]] base::Result<std::vector<Closing>> ClosingsGetAll(sqlite::Conn& db);

namespace internal {
// Fails with "The books are closed through <day>" when `date` (none: the database's today) is on
// or before the latest closed day; a failing read gives its error.
[[nodiscard]] base::Result<void> CheckBooksOpen(sqlite::Conn& tx,
                                                std::optional<std::string_view> date);
}  // namespace internal

// One row per account, in code order, with the gross sums of debits and credits over the whole
// journal (0 and 0 for an account without lines). Computed from the lines, never from balance.
// Failure rules as GLAccountGetAll.
[[nodiscard]] base::Result<std::vector<TrialBalanceRow>> GetTrialBalance(sqlite::Conn& db);

// The sum of the credits posted to every account of type "revenue" on entries dated on or after
// the first day of the current month (UTC, text comparison; no upper bound; debits are not
// subtracted). 0 when there are none or the query fails.
double RevenueThisMonth(sqlite::Conn& db);

}  // namespace models
