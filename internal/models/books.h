// The books check: whether a database file holds together, read without writing anything.
//
// The rules, one kind of fault each, in this order:
//   integrity     SQLite's "PRAGMA integrity_check" gives "ok";
//   foreign keys  "PRAGMA foreign_key_check" finds no row naming a missing row;
//   entries       every journal entry's debits equal its credits within 0.01, the rule
//                 JournalEntryInsert applies to exact sums (an entry without lines balances);
//   balances      every account's stored balance equals its lines: debits minus credits, except
//                 that on 4000 Sales Revenue an invoice posting counts by its credit (see
//                 ledger.h and posting.h). An invoice posting is an entry whose reference is an
//                 invoice's number and whose description is the one GenerateInvoiceFromOrder
//                 writes for that invoice and its order; and the void of an invoice (reference
//                 its number, description "Void of invoice <number>") counts on 4000 by minus
//                 its debit;
//   order totals  every order's total equals the sum of its lines' totals;
//   invoices      every invoice is numbered "INV-%05d" from its own id;
//   payments      what has been paid on each invoice (its payment postings less the undone
//                 ones, payment.h) agrees with its status: a paid invoice's add up to its
//                 amount within half a cent, a pending one's to less than that (or nothing),
//                 and a void one's to nothing.
// Balances and totals are running sums of doubles, so they may differ from a sum taken in
// another order by rounding: a difference counts as a fault only beyond the most that rounding
// of that many additions can make, plus a millionth (10,000 lines of 1,000 each allow 0.000003);
// an entry's 0.01 gets the same rounding allowance, without the millionth.
//
// Thread safety: may run on any thread and beside writers, in this process or another; all
// rules read one snapshot (one read transaction), so a writer's half-done change is never seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// One kind of fault found.
struct BooksFault {
  std::string Kind;                   // e.g. "journal entries not balanced within 0.01"
  int64_t Count = 0;                  // how many records break the rule
  std::vector<std::string> Examples;  // the first few, each naming its record and figures
  std::string Error;                  // when set: the rule could not be checked, and why
};

struct BooksReport {
  std::vector<BooksFault> Faults;  // empty: the books hold
  // What the snapshot held.
  int64_t Entries = 0, Accounts = 0, Orders = 0, Invoices = 0;
};

// How many examples a fault keeps.
inline constexpr size_t kBooksExamples = 5;

// Runs every rule above on one snapshot of `db`. A rule whose query fails (a damaged file)
// becomes a fault with its Error set, and the other rules still run. Errors: only when no
// read transaction can be begun (the database cannot be opened or read at all).
[[nodiscard]] base::Result<BooksReport> BooksCheck(sqlite::DB& db);

}  // namespace models
