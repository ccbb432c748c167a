#include "internal/models/invoice.h"

#include <utility>

#include "internal/models/payment.h"
#include "internal/models/read.h"

namespace models {
namespace {

// Only a pending invoice has its payments looked up: a paid one has been paid its amount and a
// void one nothing (the books check holds the postings to that), so a list of settled invoices
// costs no more than it did.
const std::string& paidColumn() {
  static const std::string column = "CASE i.status WHEN 'pending' THEN " +
                                    internal::PaidSql("i.invoice_number") +
                                    " WHEN 'paid' THEN i.amount ELSE 0 END";
  return column;
}

const std::string kSelectInvoices =
    "SELECT i.id, i.order_id, i.customer_id, c.name, i.invoice_number, i.status, i.amount, "
    "i.due_date, i.paid_date, i.created_at, " +
    paidColumn() + " FROM invoices i JOIN customers c ON i.customer_id = c.id";

base::Result<void> scanInvoice(sqlite::Rows& rows, Invoice& i) {
  return rows.Scan(i.ID, i.OrderID, i.CustomerID, i.CustomerName, i.InvoiceNumber, i.Status,
                   i.Amount, i.DueDate, i.PaidDate, i.CreatedAt, i.Paid);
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
  // The order of the list, read once as ids; the records follow batch by batch by their key.
  // The join keeps to the invoices the list shows (those whose customer exists).
  auto ids = internal::readIDs(
      overdue_on ? db.Query("SELECT i.id FROM invoices i JOIN customers c ON i.customer_id = c.id "
                            "WHERE i.status = 'pending' AND i.due_date < ? "
                            "ORDER BY i.due_date, i.id",
                            {*overdue_on})
                 : db.Query("SELECT i.id FROM invoices i JOIN customers c ON i.customer_id = c.id "
                            "WHERE ?1 = '' OR i.status = ?1 "
                            "ORDER BY i.created_at DESC, i.id DESC",
                            {status}));
  if (!ids) return base::Fail(ids.error());
  return internal::eachByID<Invoice>(
      *ids,
      [&](const std::string& json) {
        return readInvoices(db.Query(
            std::string(kSelectInvoices) + " WHERE i.id IN (SELECT value FROM json_each(?))",
            {json}));
      },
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
  if (!db.QueryRow("SELECT COALESCE(SUM(i.amount - " + internal::PaidSql("i.invoice_number") +
                       "), 0) FROM invoices i WHERE i.status = 'pending'",
                   {}, total)) {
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
  // The comparison is strict: an invoice due 2025-03-31 is not overdue on 2025-03-31 but is on
  // 2025-04-01. The WHERE clauses of InvoiceGetOverdue and InvoiceOverdueRead repeat this rule and
  // must change with it.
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
  if (auto r = db.QueryRow(
          "SELECT COUNT(*), COALESCE(SUM(i.amount - " + internal::PaidSql("i.invoice_number") +
              "), 0) FROM invoices i WHERE i.status = 'pending' AND i.due_date < ?",
          {today}, t.Count, t.Amount);
      !r) {
    return base::Fail(r.error());
  }
  return t;
}

OverdueTotals InvoiceOverdueTotals(sqlite::Conn& db, std::string_view today, bool* ok) {
  auto t = InvoiceOverdueRead(db, today);
  // Only this flag tells a failure from having no overdue invoices, as both return zeros.
  if (ok != nullptr) *ok = t.has_value();
  return t ? *t : OverdueTotals{};
}

}  // namespace models
