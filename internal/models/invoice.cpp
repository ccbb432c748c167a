#include "internal/models/invoice.h"

#include <utility>

#include "internal/models/read.h"

namespace models {
namespace {

constexpr std::string_view kSelectInvoices =
    "SELECT i.id, i.order_id, i.customer_id, c.name, i.invoice_number, i.status, i.amount, "
    "i.due_date, i.paid_date, i.created_at FROM invoices i JOIN customers c ON i.customer_id = "
    "c.id";

base::Result<void> scanInvoice(sqlite::Rows& rows, Invoice& i) {
  return rows.Scan(i.ID, i.OrderID, i.CustomerID, i.CustomerName, i.InvoiceNumber, i.Status,
                   i.Amount, i.DueDate, i.PaidDate, i.CreatedAt);
}

base::Result<std::vector<Invoice>> readInvoices(base::Result<sqlite::Rows> rows) {
  return internal::readAll<Invoice>(std::move(rows), scanInvoice);
}

}  // namespace

namespace {

// The invoices of `list` dated (by the UTC date of their creation) within the period.
base::Result<std::vector<Invoice>> inPeriod(base::Result<std::vector<Invoice>> list,
                                            const ListPeriod& period) {
  if (list && !period.Whole()) {
    std::erase_if(*list, [&](const Invoice& i) { return !period.Contains(UtcDate(i.CreatedAt)); });
  }
  return list;
}

}  // namespace

base::Result<std::vector<Invoice>> InvoiceGetAll(sqlite::Conn& db, std::string_view status,
                                                 const ListPeriod& period) {
  std::string sql(kSelectInvoices);
  if (status.empty()) {
    sql += " ORDER BY i.created_at DESC, i.id DESC";
    return inPeriod(readInvoices(db.Query(sql)), period);
  }
  sql += " WHERE i.status = ? ORDER BY i.created_at DESC, i.id DESC";
  return inPeriod(readInvoices(db.Query(sql, {status})), period);
}

base::Result<void> InvoiceEach(sqlite::Conn& db, std::string_view status,
                               std::optional<std::string_view> overdue_on, const ListPeriod& period,
                               const std::function<base::Result<void>(Invoice&)>& each) {
  struct Key {
    std::string date;  // created_at, or due_date for the overdue list
    int64_t id = 0;
  };
  int64_t newest = 0;
  if (auto r = db.QueryRow("SELECT COALESCE(MAX(id), 0) FROM invoices", {}, newest); !r) {
    return base::Fail(r.error());
  }
  const std::string select(kSelectInvoices);
  auto read = [&](const std::optional<Key>& after, int64_t limit) {
    const sqlite::Arg key = after ? sqlite::Arg(after->date) : sqlite::Arg(nullptr);
    const int64_t id = after ? after->id : 0;
    auto rows =
        overdue_on
            ? db.Query("SELECT * FROM (" + select +
                           ") JOIN (SELECT id AS k_id, due_date AS k FROM invoices) ON k_id = id "
                           "WHERE id <= ?1 AND status = 'pending' AND k < ?2 "
                           "AND (?3 IS NULL OR (k, id) > (?3, ?4)) ORDER BY k, id LIMIT ?5",
                       {newest, *overdue_on, key, id, limit})
            : db.Query("SELECT * FROM (" + select +
                           ") JOIN (SELECT id AS k_id, created_at AS k FROM invoices) ON k_id = id "
                           "WHERE id <= ?1 AND (?2 = '' OR status = ?2) "
                           "AND (?3 IS NULL OR (k, id) < (?3, ?4)) ORDER BY k DESC, id DESC "
                           "LIMIT ?5",
                       {newest, status, key, id, limit});
    return internal::readAll<std::pair<Key, Invoice>>(
        std::move(rows), [](sqlite::Rows& r, std::pair<Key, Invoice>& row) {
          Invoice& i = row.second;
          int64_t k_id = 0;
          auto scanned =
              r.Scan(i.ID, i.OrderID, i.CustomerID, i.CustomerName, i.InvoiceNumber, i.Status,
                     i.Amount, i.DueDate, i.PaidDate, i.CreatedAt, k_id, row.first.date);
          row.first.id = i.ID;
          return scanned;
        });
  };
  return internal::eachInBatches<Key, Invoice>(
      read,
      [&](Invoice& i) -> base::Result<void> {
        if (!period.Contains(UtcDate(i.CreatedAt))) return base::Ok();
        return each(i);
      },
      internal::kExportBatch);
}

base::Result<Invoice> InvoiceGetByID(sqlite::Conn& db, int64_t id) {
  std::string sql(kSelectInvoices);
  sql += " WHERE i.id = ?";
  return internal::readOne<Invoice>(db.Query(sql, {id}), scanInvoice);
}

base::Result<std::vector<Invoice>> InvoiceGetByCustomerID(sqlite::Conn& db, int64_t customerID) {
  std::string sql(kSelectInvoices);
  sql += " WHERE i.customer_id = ? ORDER BY i.created_at DESC";
  return readInvoices(db.Query(sql, {customerID}));
}

int64_t InvoiceCountByStatus(sqlite::Conn& db, std::string_view status) {
  int64_t n = 0;
  if (!db.QueryRow("SELECT COUNT(*) FROM invoices WHERE status = ?", {status}, n)) return 0;
  return n;
}

double InvoiceTotalOutstanding(sqlite::Conn& db) {
  double total = 0;
  if (!db.QueryRow("SELECT COALESCE(SUM(amount), 0) FROM invoices WHERE status = 'pending'", {},
                   total)) {
    return 0;
  }
  return total;
}

base::Result<std::vector<Invoice>> InvoiceGetByOrderID(sqlite::Conn& db, int64_t orderID) {
  std::string sql(kSelectInvoices);
  sql += " WHERE i.order_id = ? ORDER BY i.id";
  return readInvoices(db.Query(sql, {orderID}));
}

base::Result<Invoice> InvoiceGetByNumber(sqlite::Conn& db, std::string_view number) {
  std::string sql(kSelectInvoices);
  sql += " WHERE i.invoice_number = ?";
  return internal::readOne<Invoice>(db.Query(sql, {number}), scanInvoice);
}

bool InvoiceIsOverdue(const Invoice& invoice, std::string_view today) {
  return invoice.Status == "pending" && invoice.DueDate < today;
}

base::Result<std::vector<Invoice>> InvoiceGetOverdue(sqlite::Conn& db, std::string_view today,
                                                     const ListPeriod& period) {
  std::string sql(kSelectInvoices);
  sql += " WHERE i.status = 'pending' AND i.due_date < ? ORDER BY i.due_date, i.id";
  return inPeriod(readInvoices(db.Query(sql, {today})), period);
}

base::Result<OverdueTotals> InvoiceOverdueRead(sqlite::Conn& db, std::string_view today) {
  OverdueTotals t;
  if (auto r = db.QueryRow("SELECT COUNT(*), COALESCE(SUM(amount), 0) FROM invoices "
                           "WHERE status = 'pending' AND due_date < ?",
                           {today}, t.Count, t.Amount);
      !r) {
    return base::Fail(r.error());
  }
  return t;
}

OverdueTotals InvoiceOverdueTotals(sqlite::Conn& db, std::string_view today, bool* ok) {
  auto t = InvoiceOverdueRead(db, today);
  if (ok != nullptr) *ok = t.has_value();
  return t ? *t : OverdueTotals{};
}

}  // namespace models
