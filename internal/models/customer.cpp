#include "internal/models/customer.h"

#include <fmt/format.h>

#include <utility>

#include "internal/models/payment.h"
#include "internal/models/read.h"

namespace models {
namespace {

// Scan fills its targets by position, so this column order must stay in step with scanCustomer's
// arguments.
constexpr std::string_view kSelectCustomers =
    "SELECT id, name, email, phone, address, created_at, updated_at FROM customers";

base::Result<void> scanCustomer(sqlite::Rows& rows, Customer& c) {
  return rows.Scan(c.ID, c.Name, c.Email, c.Phone, c.Address, c.CreatedAt, c.UpdatedAt);
}

}  // namespace

base::Result<std::vector<Customer>> CustomerGetAll(sqlite::Conn& db, std::string_view search) {
  std::string sql(kSelectCustomers);
  std::string pattern;
  auto rows = [&] {
    if (search.empty()) {
      sql += " ORDER BY name, id";
      return db.Query(sql);
    }
    sql += " WHERE name LIKE ? OR email LIKE ? ORDER BY name, id";
    pattern = fmt::format("%{}%", search);
    return db.Query(sql, {pattern, pattern});
  }();
  return internal::readAll<Customer>(std::move(rows), scanCustomer);
}

base::Result<void> CustomerEach(sqlite::Conn& db, std::string_view search,
                                const std::function<base::Result<void>(Customer&)>& each) {
  // The order of the list, read once as ids; the records follow batch by batch by their key.
  const std::string pattern = search.empty() ? std::string() : fmt::format("%{}%", search);
  auto ids = internal::readIDs(
      db.Query("SELECT id FROM customers WHERE ?1 = '' OR name LIKE ?1 OR email LIKE ?1 "
               "ORDER BY name, id",
               {pattern}));
  if (!ids) return base::Fail(ids.error());
  return internal::eachByID<Customer>(
      *ids,
      [&](const std::string& json) {
        return internal::readAll<Customer>(
            db.Query(
                std::string(kSelectCustomers) + " WHERE id IN (SELECT value FROM json_each(?))",
                {json}),
            scanCustomer);
      },
      each, internal::kExportBatch);
}

namespace {

// What is still owed on the pending invoice `i`: its amount less its payments.
const std::string& owedSql() {
  static const std::string sql = "i.amount - " + internal::PaidSql("i.invoice_number");
  return sql;
}

}  // namespace

base::Result<std::vector<CustomerWithOwed>> CustomerGetAllWithOwed(sqlite::Conn& db,
                                                                   std::string_view search) {
  auto scan = [](sqlite::Rows& r, CustomerWithOwed& row) {
    Customer& c = row.Record;
    return r.Scan(c.ID, c.Name, c.Email, c.Phone, c.Address, c.CreatedAt, c.UpdatedAt, row.Owed);
  };
  // The pending invoices are summed per customer in one grouped pass and joined to the list by
  // id. A search sums only the invoices of the customers it finds: the invoices have no index
  // by customer, and summing all of them would cost more than the search itself.
  if (search.empty()) {
    return internal::readAll<CustomerWithOwed>(
        db.Query("SELECT c.id, c.name, c.email, c.phone, c.address, c.created_at, c.updated_at, "
                 "COALESCE(o.owed, 0) FROM customers c LEFT JOIN (SELECT i.customer_id, "
                 "SUM(" +
                 owedSql() +
                 ") AS owed FROM invoices i WHERE i.status = 'pending' "
                 "GROUP BY i.customer_id) o ON o.customer_id = c.id ORDER BY c.name, c.id"),
        scan);
  }
  const std::string pattern = fmt::format("%{}%", search);
  return internal::readAll<CustomerWithOwed>(
      db.Query("WITH m AS MATERIALIZED (SELECT id, name, email, phone, address, created_at, "
               "updated_at FROM customers WHERE name LIKE ? OR email LIKE ?) "
               "SELECT m.id, m.name, m.email, m.phone, m.address, m.created_at, m.updated_at, "
               "COALESCE(o.owed, 0) FROM m LEFT JOIN (SELECT i.customer_id, SUM(" +
                   owedSql() +
                   ") AS owed FROM invoices i WHERE i.status = 'pending' AND i.customer_id IN "
                   "(SELECT id FROM m) GROUP BY i.customer_id) o ON o.customer_id = m.id "
                   "ORDER BY m.name, m.id",
               {pattern, pattern}),
      scan);
}

base::Result<std::unordered_map<int64_t, double>> CustomerOwedByID(sqlite::Conn& db,
                                                                   std::string_view search) {
  const std::string pattern = search.empty() ? std::string() : fmt::format("%{}%", search);
  auto rows = db.Query(
      "SELECT i.customer_id, SUM(" + owedSql() +
          ") FROM invoices i WHERE i.status = 'pending' AND (?1 = '' OR "
          "i.customer_id IN (SELECT id FROM customers WHERE name LIKE ?1 OR email LIKE ?1)) "
          "GROUP BY i.customer_id",
      {pattern});
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<int64_t, double> owed;
  while (rows->Next()) {
    int64_t id = 0;
    double sum = 0;
    if (auto s = rows->Scan(id, sum); !s) return base::Fail(s.error());
    owed.emplace(id, sum);
  }
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
  return owed;
}

base::Result<Customer> CustomerGetByID(sqlite::Conn& db, int64_t id) {
  std::string sql(kSelectCustomers);
  sql += " WHERE id = ?";
  return internal::readOne<Customer>(db.Query(sql, {id}), scanCustomer);
}

base::Result<void> CustomerInsert(sqlite::Conn& db, Customer& c) {
  auto r = db.Exec("INSERT INTO customers (name, email, phone, address) VALUES (?, ?, ?, ?)",
                   {c.Name, c.Email, c.Phone, c.Address});
  if (!r) return base::Fail(r.error());
  // Set after the error check, so a failed insert leaves the caller's ID alone.
  c.ID = r->last_insert_id;
  return base::Ok();
}

base::Result<void> CustomerUpdate(sqlite::Conn& db, const Customer& c) {
  return internal::exec(db,
                        "UPDATE customers SET name = ?, email = ?, phone = ?, address = ?, "
                        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {c.Name, c.Email, c.Phone, c.Address, c.ID});
}

base::Result<void> CustomerDelete(sqlite::Conn& db, int64_t id) {
  return internal::exec(db, "DELETE FROM customers WHERE id = ?", {id});
}

int64_t CustomerCount(sqlite::Conn& db) {
  int64_t n = 0;
  if (!db.QueryRow("SELECT COUNT(*) FROM customers", {}, n)) return 0;
  return n;
}

}  // namespace models
