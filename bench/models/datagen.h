// A generator of realistic business data for benchmarks and load tests.
//
// GenerateData fills a freshly initialised database (schema and seeded chart, no business rows)
// with customers, orders with their lines, invoices for the fulfilled orders (most of them
// paid), and manual journal entries, spread over the past year up to now. The rows are written
// with direct SQL in one transaction, and are consistent with what the record functions would
// have written:
//   - every order's total is SQLite's SUM of its lines' totals (Quantity * UnitPrice,
//     unrounded), as the record functions store it;
//   - every invoice is numbered "INV-%05d" from its id, over its order's total, and has its
//     generating entry (1100 debit / 4000 credit); a paid invoice has its payment entry
//     (1000 debit / 1100 credit) and its paid date; about a third of the pending ones have half
//     their amount paid by an entry of the same kind, described with a method and reference;
//   - every manual entry balances exactly, and every stored account balance follows the lines
//     (debit minus credit; 4000 raised by invoice credits, moved by manual debit minus credit);
//   - ids grow with the creation times, as they do when the rows are stored one by one.
// The same seed and scale give the same rows (times are relative to the moment of generation).
//
// Thread safety: GenerateData holds the database's connection for its whole run.
#pragma once

#include <cstdint>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace bench {

// How many rows of each kind to generate.
struct Scale {
  int64_t customers = 0;
  int64_t orders = 0;
  int64_t invoices = 0;  // fulfilled orders, at most `orders`
  int64_t manual_entries = 0;
};

// `factor` times the base scale of 1,000 customers, 5,000 orders, 3,000 invoices and 2,000
// manual journal entries. Orders carry 1 to 7 lines (4 on average).
Scale ScaleOf(int64_t factor);

// What GenerateData wrote.
struct Generated {
  int64_t customers = 0, orders = 0, order_lines = 0, invoices = 0, paid_invoices = 0,
          part_paid_invoices = 0, journal_entries = 0, journal_lines = 0;
};

// Writes the data set described above in one transaction. Fails, writing nothing, when the
// database already holds customers, orders, invoices or journal entries, when an account of
// the seeded chart is missing, or when a statement fails (its error).
[[nodiscard]] base::Result<Generated> GenerateData(sqlite::DB& db, const Scale& scale,
                                                   uint32_t seed = 1);

}  // namespace bench
