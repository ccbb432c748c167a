#include "internal/models/dashboard.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/models/invoice.h"
#include "internal/models/payment.h"

namespace models {

namespace {

// The first statement of a visit's read transaction: it begins the snapshot (it reads the
// schema table; a statement that reads no table would not). It gives the month the revenue
// counts from.
std::optional<std::string> beginSnapshot(sqlite::Tx& tx) {
  std::string month;
  int64_t has_schema = 0;
  if (!tx.QueryRow("SELECT date('now', 'start of month'), EXISTS (SELECT 1 FROM sqlite_schema)", {},
                   month, has_schema)) {
    return std::nullopt;
  }
  return month;
}

// Every figure, on the transaction's snapshot. True when every statement succeeded; a failed
// one leaves its figures 0, and the first failure goes to `failure` when given.
bool readFigures(sqlite::Tx& tx, DashboardFigures& f, std::string_view today,
                 std::optional<base::Error>* failure) {
  bool ok = true;
  auto failed = [&](const base::Result<void>& r) {
    if (r) return false;
    if (ok && failure != nullptr) *failure = r.error();
    ok = false;
    return true;
  };
  if (failed(tx.QueryRow("SELECT COUNT(*) FROM customers", {}, f.CustomerCount))) {
    f.CustomerCount = 0;
  }
  // One pass over the orders for the three counts (each the same comparison as
  // "WHERE status = ?").
  if (failed(tx.QueryRow("SELECT COUNT(*) FILTER (WHERE status = 'draft'), "
                         "COUNT(*) FILTER (WHERE status = 'confirmed'), "
                         "COUNT(*) FILTER (WHERE status = 'fulfilled') FROM orders",
                         {}, f.DraftOrders, f.ConfirmedOrders, f.FulfilledOrders))) {
    f.DraftOrders = f.ConfirmedOrders = f.FulfilledOrders = 0;
  }
  // One pass over the invoices for the pending count and sum (the sum in the same row order
  // as InvoiceTotalOutstanding's, so the same double).
  if (failed(tx.QueryRow("SELECT COUNT(*), COALESCE(SUM(i.amount - " +
                             internal::PaidSql("i.invoice_number") +
                             "), 0) FROM invoices i WHERE i.status = 'pending'",
                         {}, f.PendingInvoices, f.OutstandingAmount))) {
    f.PendingInvoices = 0;
    f.OutstandingAmount = 0;
  }
  // The revenue accounts are looked up once, not for every line; only a revenue line has its
  // entry's date looked up. The lines are summed in the same order as RevenueThisMonth does.
  if (failed(tx.QueryRow("SELECT COALESCE(SUM(jl.credit), 0) FROM journal_lines jl "
                         "JOIN journal_entries je ON jl.journal_entry_id = je.id "
                         "WHERE jl.account_id IN (SELECT id FROM gl_accounts WHERE type = "
                         "'revenue') AND je.entry_date >= date('now', 'start of month')",
                         {}, f.RevenueThisMonth))) {
    f.RevenueThisMonth = 0;
  }
  if (auto overdue = InvoiceOverdueRead(tx, today); overdue) {
    f.OverdueInvoices = overdue->Count;
    f.OverdueAmount = overdue->Amount;
  } else {
    failed(base::Fail(overdue.error()));
  }
  return ok;
}

}  // namespace

// A read transaction ends by its destructor's rollback: it has nothing to keep.
DashboardFigures ReadDashboardFigures(sqlite::DB& db, bool* complete, std::string_view today) {
  DashboardFigures f;
  bool ok = false;
  if (auto tx = db.BeginRead(); tx) ok = readFigures(*tx, f, today, nullptr);
  if (complete != nullptr) *complete = ok;
  return f;
}

DashboardFigures DashboardCache::Get(sqlite::DB& db, std::string_view today,
                                     std::optional<base::Error>* failure) {
  DashboardFigures f;
  // The version is read on the writer, which every commit of this process goes through, and
  // before the snapshot begins on a reader: the figures are then at least as new as their key
  // (a commit between the two only costs the next visit a read), never older.
  auto version = db.DataVersion();
  auto tx = db.BeginRead();
  if (!tx) {
    if (failure != nullptr) *failure = tx.error();
    return f;
  }
  std::optional<Key> key;
  if (auto month = beginSnapshot(*tx); month && version) {
    key = Key{*version, std::move(*month), std::string(today)};
    std::lock_guard lock(mu_);
    if (valid_ && key_ == *key) return figures_;
  }
  // Without a key (a failed first statement) the figures are read but not kept.
  bool ok = readFigures(*tx, f, today, failure);
  std::lock_guard lock(mu_);
  ++reads_;
  if (ok && key) {
    valid_ = true;
    key_ = std::move(*key);
    figures_ = f;
  }
  return f;
}

uint64_t DashboardCache::Reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace models
