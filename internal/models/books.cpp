#include "internal/models/books.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "internal/models/payment.h"

namespace models {
namespace {

// The most that rounding can move a sum of `n` doubles whose magnitudes add up to
// `magnitude`, taken once as a running figure and once in another order (or exactly): each
// addition errs by at most half an ulp of the partial sum, which is never above `magnitude`.
double roundingSlack(int64_t n, double magnitude) {
  return 2.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon() * magnitude;
}

bool sameSum(double stored, double computed, int64_t n, double magnitude) {
  return std::abs(stored - computed) <= 1e-6 + roundingSlack(n, magnitude);
}

std::string money(double v) { return fmt::format("{:.2f}", v); }

// Runs one rule: `query`'s rows go to `row`, which gives the example text of a row that breaks
// the rule, or nothing for a row that keeps it.
using RowCheck = std::function<base::Result<std::optional<std::string>>(sqlite::Rows&)>;

BooksFault runRule(sqlite::Conn& tx, std::string kind, std::string_view query,
                   const RowCheck& row) {
  BooksFault fault;
  fault.Kind = std::move(kind);
  auto rows = tx.Query(query);
  if (!rows) {
    fault.Error = rows.error().Message();
    return fault;
  }
  while (rows->Next()) {
    auto example = row(*rows);
    if (!example) {
      fault.Error = example.error().Message();
      return fault;
    }
    if (!*example) continue;
    ++fault.Count;
    if (fault.Examples.size() < kBooksExamples) fault.Examples.push_back(std::move(**example));
  }
  if (auto done = rows->Err(); !done) fault.Error = done.error().Message();
  return fault;
}

// An invoice posting, told apart from a manual entry on 4000 by naming its invoice exactly; so is
// the void of an invoice, whose debit lowers 4000 as the invoice's credit raised it.
constexpr std::string_view kAccountSums = R"(
SELECT a.code, a.balance, COALESCE(s.net, 0), COALESCE(s.posted, 0), COALESCE(s.n, 0),
       COALESCE(s.magnitude, 0)
FROM gl_accounts a LEFT JOIN (
  SELECT jl.account_id AS account_id,
         SUM(jl.debit - jl.credit) AS net,
         SUM(CASE WHEN i.id IS NOT NULL THEN jl.credit
                  WHEN v.id IS NOT NULL THEN -jl.debit
                  ELSE jl.debit - jl.credit END) AS posted,
         COUNT(*) AS n,
         SUM(ABS(jl.debit) + ABS(jl.credit)) AS magnitude
  FROM journal_lines jl
  LEFT JOIN journal_entries je ON je.id = jl.journal_entry_id
  LEFT JOIN invoices i ON i.invoice_number = je.reference
    AND je.description = 'Invoice ' || i.invoice_number || ' - Order #' || i.order_id
                         || ' fulfilled'
  LEFT JOIN invoices v ON v.invoice_number = je.reference
    AND je.description = 'Void of invoice ' || v.invoice_number
  GROUP BY jl.account_id) s ON s.account_id = a.id
ORDER BY a.code)";

constexpr std::string_view kOrderSums = R"(
SELECT o.id, o.total_amount, COALESCE(s.total, 0), COALESCE(s.n, 0), COALESCE(s.magnitude, 0)
FROM orders o LEFT JOIN (
  SELECT order_id, SUM(line_total) AS total, COUNT(*) AS n, SUM(ABS(line_total)) AS magnitude
  FROM order_lines GROUP BY order_id) s ON s.order_id = o.id
ORDER BY o.id)";

}  // namespace

base::Result<BooksReport> BooksCheck(sqlite::DB& db) {
  // Nothing below writes; the transaction only pins one snapshot for all the rules, on a reader.
  auto tx = db.BeginRead();
  if (!tx) return base::Fail(tx.error());
  BooksReport report;
  if (auto s = tx->QueryRow(
          "SELECT (SELECT COUNT(*) FROM journal_entries), (SELECT COUNT(*) FROM gl_accounts), "
          "(SELECT COUNT(*) FROM orders), (SELECT COUNT(*) FROM invoices)",
          {}, report.Entries, report.Accounts, report.Orders, report.Invoices);
      !s) {
    // Counted only for the report; the rules below say what is wrong.
    report.Entries = report.Accounts = report.Orders = report.Invoices = 0;
  }

  std::vector<BooksFault> all;
  all.push_back(runRule(*tx, "integrity check failed", "PRAGMA integrity_check",
                        [](sqlite::Rows& r) -> base::Result<std::optional<std::string>> {
                          std::string message;
                          if (auto s = r.Scan(message); !s) return base::Fail(s.error());
                          if (message == "ok") return std::nullopt;
                          return message;
                        }));
  all.push_back(runRule(*tx, "rows naming a missing row (foreign keys)", "PRAGMA foreign_key_check",
                        [](sqlite::Rows& r) -> base::Result<std::optional<std::string>> {
                          std::string table, parent;
                          std::optional<int64_t> rowid;
                          int64_t fkid = 0;
                          if (auto s = r.Scan(table, rowid, parent, fkid); !s)
                            return base::Fail(s.error());
                          return fmt::format("{} {} -> {}", table,
                                             rowid ? std::to_string(*rowid) : "?", parent);
                        }));
  // JournalEntryInsert judges exact sums; SQL's SUM adds in turn, which beside large amounts can
  // move an entry taken at the edge (0.01 beside 123456789 reads 0.0100000054), so the same
  // rounding allowance as for balances is granted here.
  all.push_back(
      runRule(*tx, "journal entries not balanced within 0.01",
              "SELECT journal_entry_id, SUM(debit), SUM(credit), COUNT(*), "
              "SUM(ABS(debit) + ABS(credit)) FROM journal_lines GROUP BY journal_entry_id "
              "ORDER BY journal_entry_id",
              [](sqlite::Rows& r) -> base::Result<std::optional<std::string>> {
                int64_t id = 0, n = 0;
                std::optional<double> debits, credits, magnitude;
                if (auto s = r.Scan(id, debits, credits, n, magnitude); !s)
                  return base::Fail(s.error());
                if (debits && credits && magnitude &&
                    std::abs(*debits - *credits) <= 0.01 + roundingSlack(n, *magnitude)) {
                  return std::nullopt;
                }
                return fmt::format("entry {}: debits {}, credits {}", id,
                                   money(debits.value_or(NAN)), money(credits.value_or(NAN)));
              }));
  all.push_back(
      runRule(*tx, "accounts whose stored balance does not follow their lines", kAccountSums,
              [](sqlite::Rows& r) -> base::Result<std::optional<std::string>> {
                std::string code;
                double balance = 0, net = 0, posted = 0, magnitude = 0;
                int64_t n = 0;
                if (auto s = r.Scan(code, balance, net, posted, n, magnitude); !s) {
                  return base::Fail(s.error());
                }
                const double want = code == "4000" ? posted : net;
                if (sameSum(balance, want, n, magnitude)) return std::nullopt;
                return fmt::format("{}: stored {}, lines {}", code, money(balance), money(want));
              }));
  all.push_back(runRule(*tx, "orders whose total is not the sum of their lines", kOrderSums,
                        [](sqlite::Rows& r) -> base::Result<std::optional<std::string>> {
                          int64_t id = 0, n = 0;
                          double total = 0, lines = 0, magnitude = 0;
                          if (auto s = r.Scan(id, total, lines, n, magnitude); !s)
                            return base::Fail(s.error());
                          if (sameSum(total, lines, n, magnitude)) return std::nullopt;
                          return fmt::format("order {}: total {}, lines {}", id, money(total),
                                             money(lines));
                        }));
  all.push_back(runRule(*tx, "invoices whose number is not their id",
                        "SELECT id, invoice_number FROM invoices "
                        "WHERE invoice_number IS NOT printf('INV-%05d', id) ORDER BY id",
                        [](sqlite::Rows& r) -> base::Result<std::optional<std::string>> {
                          int64_t id = 0;
                          std::string number;
                          if (auto s = r.Scan(id, number); !s) return base::Fail(s.error());
                          return fmt::format("invoice {}: {}", id, number);
                        }));

  // What has been paid on each invoice, from its payment postings, against its status.
  all.push_back(runRule(*tx, "invoices whose payments do not agree with their status",
                        "SELECT i.id, i.invoice_number, i.status, i.amount, " +
                            internal::PaidSql("i.invoice_number") +
                            " FROM invoices i ORDER BY i.id",
                        [](sqlite::Rows& r) -> base::Result<std::optional<std::string>> {
                          int64_t id = 0;
                          std::string number, status;
                          double amount = 0, paid = 0;
                          if (auto s = r.Scan(id, number, status, amount, paid); !s)
                            return base::Fail(s.error());
                          const bool nothing_paid = std::abs(paid) <= 1e-6;
                          bool holds = true;
                          if (status == "paid") {
                            holds = std::abs(amount - paid) <= kPaidWithin + 1e-6;
                          } else if (status == "pending") {
                            holds = nothing_paid || paid < amount - kPaidWithin;
                          } else if (status == "void") {
                            holds = nothing_paid;
                          }
                          if (holds) return std::nullopt;
                          return fmt::format("{} ({}): amount {}, paid {}", number, status,
                                             money(amount), money(paid));
                        }));

  for (auto& fault : all) {
    if (fault.Count > 0 || !fault.Error.empty()) report.Faults.push_back(std::move(fault));
  }
  return report;
}

}  // namespace models
