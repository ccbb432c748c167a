#include "internal/models/order.h"

#include <limits>
#include <optional>
#include <utility>

#include "internal/models/amounts.h"
#include "internal/models/read.h"

namespace models {
namespace {

constexpr std::string_view kSelectOrders =
    "SELECT o.id, o.customer_id, c.name, o.status, o.order_date, o.total_amount, o.notes, "
    "o.created_at, o.updated_at FROM orders o JOIN customers c ON o.customer_id = c.id";

constexpr std::string_view kOrderTotal = "Order total";
constexpr double kInfinity = std::numeric_limits<double>::infinity();

base::Result<void> scanOrder(sqlite::Rows& rows, Order& o) {
  return rows.Scan(o.ID, o.CustomerID, o.CustomerName, o.Status, o.OrderDate, o.TotalAmount,
                   o.Notes, o.CreatedAt, o.UpdatedAt);
}

// The order's lines, oldest first, with their sum as SQLite's SUM adds them (0 without lines),
// in one pass over order_lines: it has no index on order_id, so each statement that picks an
// order's lines out reads the whole table, and a separate SUM for the re-total would read it
// twice. The window's sum steps through the lines in the same scan order as SUM over the same
// WHERE, so the stored total is the same double.
base::Result<double> linesAndTotal(sqlite::Conn& db, int64_t orderID,
                                   std::vector<OrderLine>* lines) {
  auto rows = db.Query(
      "SELECT id, order_id, description, quantity, unit_price, line_total, "
      "SUM(line_total) OVER () FROM order_lines WHERE order_id = ? ORDER BY id",
      {orderID});
  if (!rows) return base::Fail(rows.error());
  double total = 0;
  while (rows->Next()) {
    OrderLine l;
    if (auto s =
            rows->Scan(l.ID, l.OrderID, l.Description, l.Quantity, l.UnitPrice, l.LineTotal, total);
        !s) {
      return base::Fail(s.error());
    }
    if (lines != nullptr) lines->push_back(std::move(l));
  }
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
  return total;
}

// Stores the sum of the order's lines as its total and moves updated_at, inside the caller's
// transaction, and gives that total. With `after`, also reads the order as it now stands into
// it, its lines from the same pass: an order that does not exist is then the not-found error.
base::Result<double> retotal(sqlite::Tx& tx, int64_t orderID, std::optional<Order>* after) {
  std::vector<OrderLine> lines;
  auto total = linesAndTotal(tx, orderID, after != nullptr ? &lines : nullptr);
  if (!total) return total;
  if (auto s = internal::exec(tx,
                              "UPDATE orders SET total_amount = ?, updated_at = CURRENT_TIMESTAMP "
                              "WHERE id = ?",
                              {*total, orderID});
      !s) {
    return base::Fail(s.error());
  }
  if (after != nullptr) {
    auto o = OrderGetByIDWithoutLines(tx, orderID);
    if (!o) return base::Fail(o.error());
    o->Lines = std::move(lines);
    *after = std::move(*o);
  }
  return total;
}

}  // namespace

base::Result<std::vector<Order>> OrderGetAll(sqlite::Conn& db, std::string_view status,
                                             const ListPeriod& period) {
  std::string sql(kSelectOrders);
  auto rows = [&] {
    if (status.empty()) {
      sql += " ORDER BY o.created_at DESC, o.id DESC";
      return db.Query(sql);
    }
    sql += " WHERE o.status = ? ORDER BY o.created_at DESC, o.id DESC";
    return db.Query(sql, {status});
  }();
  auto orders = internal::readAll<Order>(std::move(rows), scanOrder);
  // The dates are judged here, by the one rule of what a calendar date is, not by SQL's text
  // comparison (which would take "2025-1-5" for a day of 2025).
  if (orders && !period.Whole()) {
    std::erase_if(*orders, [&](const Order& o) { return !period.Contains(o.OrderDate); });
  }
  return orders;
}

base::Result<void> OrderEach(sqlite::Conn& db, std::string_view status, const ListPeriod& period,
                             const std::function<base::Result<void>(Order&)>& each) {
  // The order of the list, read once as ids; the records follow batch by batch by their key.
  auto ids = internal::readIDs(
      db.Query("SELECT o.id FROM orders o JOIN customers c ON o.customer_id = c.id "
               "WHERE ?1 = '' OR o.status = ?1 ORDER BY o.created_at DESC, o.id DESC",
               {status}));
  if (!ids) return base::Fail(ids.error());
  return internal::eachByID<Order>(
      *ids,
      [&](const std::string& json) {
        return internal::readAll<Order>(
            db.Query(std::string(kSelectOrders) + " WHERE o.id IN (SELECT value FROM json_each(?))",
                     {json}),
            scanOrder);
      },
      [&](Order& o) -> base::Result<void> {
        if (!period.Contains(o.OrderDate)) return base::Ok();
        return each(o);
      },
      internal::kExportBatch);
}

base::Result<Order> OrderGetByIDWithoutLines(sqlite::Conn& db, int64_t id) {
  std::string sql(kSelectOrders);
  sql += " WHERE o.id = ?";
  return internal::readOne<Order>(db.Query(sql, {id}), scanOrder);
}

base::Result<Order> OrderGetByID(sqlite::Conn& db, int64_t id) {
  // The order's result set is closed when the read returns, so the lines can be read next
  // (on a transaction a second statement is refused while a result set is open).
  auto o = OrderGetByIDWithoutLines(db, id);
  if (!o) return o;
  auto lines = OrderLinesGetByOrderID(db, id);
  if (!lines) return base::Fail(lines.error());
  o->Lines = std::move(*lines);
  return o;
}

base::Result<void> OrderInsert(sqlite::Conn& db, Order& o) {
  auto r = db.Exec(
      "INSERT INTO orders (customer_id, status, order_date, total_amount, notes) "
      "VALUES (?, ?, ?, ?, ?)",
      {o.CustomerID, o.Status, o.OrderDate, o.TotalAmount, o.Notes});
  if (!r) return base::Fail(r.error());
  o.ID = r->last_insert_id;
  return base::Ok();
}

base::Result<void> OrderUpdate(sqlite::Conn& db, const Order& o) {
  return internal::exec(db,
                        "UPDATE orders SET customer_id = ?, order_date = ?, notes = ?, "
                        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {o.CustomerID, o.OrderDate, o.Notes, o.ID});
}

base::Result<void> OrderUpdateStatus(sqlite::Conn& db, int64_t id, std::string_view status) {
  return internal::exec(db,
                        "UPDATE orders SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {status, id});
}

base::Result<void> OrderRecalcTotal(sqlite::Conn& db, int64_t orderID) {
  return internal::exec(
      db,
      "UPDATE orders SET total_amount = (SELECT COALESCE(SUM(line_total), 0) FROM order_lines "
      "WHERE order_id = ?), updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {orderID, orderID});
}

base::Result<void> OrderDelete(sqlite::Conn& db, int64_t id) {
  return internal::exec(db, "DELETE FROM orders WHERE id = ?", {id});
}

int64_t OrderCountByStatus(sqlite::Conn& db, std::string_view status) {
  int64_t n = 0;
  if (!db.QueryRow("SELECT COUNT(*) FROM orders WHERE status = ?", {status}, n)) return 0;
  return n;
}

base::Result<std::vector<OrderLine>> OrderLinesGetByOrderID(sqlite::Conn& db, int64_t orderID) {
  return internal::readAll<OrderLine>(
      db.Query("SELECT id, order_id, description, quantity, unit_price, line_total FROM "
               "order_lines WHERE order_id = ? ORDER BY id",
               {orderID}),
      [](sqlite::Rows& rows, OrderLine& l) {
        return rows.Scan(l.ID, l.OrderID, l.Description, l.Quantity, l.UnitPrice, l.LineTotal);
      });
}

bool IsOrderTotalTooLarge(const base::Error& e) {
  // The refusal's text is the same for every total beyond the limit.
  return e.Cause() == nullptr && e.Message() == AmountProblem(kOrderTotal, kInfinity);
}

std::optional<std::string> OrderLineProblem(const OrderLine& line) {
  if (auto p = AmountProblem("Quantity", line.Quantity)) return p;
  if (auto p = AmountProblem("Unit price", line.UnitPrice)) return p;
  return AmountProblem("Line total (quantity times unit price)", line.Quantity * line.UnitPrice);
}

base::Result<void> OrderLineInsert(sqlite::Handle& db, OrderLine& line, Order* after) {
  line.LineTotal = line.Quantity * line.UnitPrice;
  if (auto refused = OrderLineProblem(line)) return base::Fail(*refused);
  auto tx = db.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  // The order is read back before the commit, on the same lease: the transaction sees its own
  // change, and the connection is not given up and waited for again.
  std::optional<Order> read;
  if (auto s = OrderLineInsert(*tx, line, after != nullptr ? &read : nullptr); !s) return s;
  if (auto c = tx->Commit(); !c) {
    line.ID = 0;
    return c;
  }
  if (read) *after = std::move(*read);
  return base::Ok();
}

base::Result<void> OrderLineInsert(sqlite::Tx& tx, OrderLine& line, std::optional<Order>* after) {
  line.LineTotal = line.Quantity * line.UnitPrice;
  if (auto refused = OrderLineProblem(line)) return base::Fail(*refused);
  auto r = tx.Exec(
      "INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) "
      "VALUES (?, ?, ?, ?, ?)",
      {line.OrderID, line.Description, line.Quantity, line.UnitPrice, line.LineTotal});
  if (!r) return base::Fail(r.error());  // the caller's Tx rolls back
  // The total is judged as it will be stored: the sum of every line, this one included.
  auto total = retotal(tx, line.OrderID, after);
  if (!total) return base::Fail(total.error());
  if (auto refused = AmountProblem(kOrderTotal, *total)) return base::Fail(*refused);
  line.ID = r->last_insert_id;
  return base::Ok();
}

base::Result<void> OrderLineDelete(sqlite::Handle& db, int64_t lineID, int64_t orderID,
                                   Order* after) {
  auto tx = db.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  std::optional<Order> read;
  if (auto s = OrderLineDelete(*tx, lineID, orderID, after != nullptr ? &read : nullptr); !s) {
    return base::Fail(s.error());
  }
  if (auto c = tx->Commit(); !c) return c;
  if (read) *after = std::move(*read);
  return base::Ok();
}

base::Result<std::optional<OrderLine>> OrderLineDelete(sqlite::Tx& tx, int64_t lineID,
                                                       int64_t orderID,
                                                       std::optional<Order>* after) {
  std::optional<OrderLine> removed;
  // Matching the order too means a line of another order is never removed while a different
  // order is re-totalled, which would leave the line's own order with a stale total.
  auto rows = tx.Query(
      "DELETE FROM order_lines WHERE id = ? AND order_id = ? "
      "RETURNING id, order_id, description, quantity, unit_price, line_total",
      {lineID, orderID});
  if (!rows) return base::Fail(rows.error());
  if (rows->Next()) {
    OrderLine l;
    if (auto s = rows->Scan(l.ID, l.OrderID, l.Description, l.Quantity, l.UnitPrice, l.LineTotal);
        !s) {
      return base::Fail(s.error());
    }
    removed = std::move(l);
  }
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
  rows->Close();
  if (auto total = retotal(tx, orderID, after); !total) return base::Fail(total.error());
  return removed;
}

base::Result<std::vector<Order>> OrderGetByCustomerID(sqlite::Conn& db, int64_t customerID) {
  std::string sql(kSelectOrders);
  sql += " WHERE o.customer_id = ? ORDER BY o.created_at DESC";
  return internal::readAll<Order>(db.Query(sql, {customerID}), scanOrder);
}

}  // namespace models
