// Sales orders and their lines: the rows of `orders` and `order_lines`.
//
// An order's total is derived data: a line's total is Quantity * UnitPrice (unrounded double),
// fixed when the line is stored, and the order's total_amount is recomputed from all its stored
// lines whenever a line is added or removed here. OrderLineInsert and OrderLineDelete store the
// line change and the re-total in one transaction, so the stored total always equals the sum of
// the lines; they therefore take a handle that can begin the transaction (the database
// handle). Every other
// function takes a sqlite::Conn, the handle or a transaction, and runs one or two statements.
// Statuses are plain text here: any status may follow any status.
//
// Thread safety: the functions may be called from any number of threads at once on the same
// sqlite::DB (the handle serialises its writes on one connection); a sqlite::Tx belongs to one
// thread.
#pragma once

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

// One row of `order_lines`. LineTotal is Quantity * UnitPrice, set by OrderLineInsert.
struct OrderLine {
  int64_t ID = 0;
  int64_t OrderID = 0;
  std::string Description;
  double Quantity = 0;
  double UnitPrice = 0;
  double LineTotal = 0;
};

// One row of `orders`, with its customer's current name (read through the join, never written)
// and, from OrderGetByID only, its lines in storing order. OrderDate is the stored text
// (YYYY-MM-DD as the pages write it). CreatedAt/UpdatedAt are filled by the database (UTC).
struct Order {
  int64_t ID = 0;
  int64_t CustomerID = 0;
  std::string CustomerName;
  std::string Status;
  std::string OrderDate;
  double TotalAmount = 0;
  std::string Notes;
  sqlite::Time CreatedAt{};
  sqlite::Time UpdatedAt{};
  std::vector<OrderLine> Lines;
};

// All orders (or, when `status` is not empty, those whose status equals it exactly, case
// included), newest created first; Lines empty in every record. Orders created within the same
// second come newest stored (highest id) first, as OrderEach gives them. Failure of the query, of a
// row read or of stepping to the next row: the error, and never a partial list. With a period, only
// the orders whose OrderDate it contains (period.h: an order without a calendar date is in no
// period).
[[nodiscard]] base::Result<std::vector<Order>> OrderGetAll(sqlite::Conn& db,
                                                           std::string_view status,
                                                           const ListPeriod& period = {});

// The orders OrderGetAll lists, handed one at a time to `each` (newest created first, ties by
// id, newest first), read in batches (read.h eachByID) so that a list of any length is
// never held whole: for a download. Orders stored during the walk, after it began, are left
// out. The error of a read or of `each` ends the walk (what `each` had was part of the list).
[[nodiscard]] base::Result<void> OrderEach(sqlite::Conn& db, std::string_view status,
                                           const ListPeriod& period,
                                           const std::function<base::Result<void>(Order&)>& each);

// The order with this id and its lines, oldest line first. No such order: the not-found error.
// Other failures, including reading the lines: their error.
[[nodiscard]] base::Result<Order> OrderGetByID(sqlite::Conn& db, int64_t id);

// The order with this id like OrderGetByID, but without reading its lines (Lines stays empty):
// one query instead of two. order_lines has no index on order_id, so reading the lines scans
// every line; callers that need only the order's own columns use this.
[[nodiscard]] base::Result<Order> OrderGetByIDWithoutLines(sqlite::Conn& db, int64_t id);

// Stores CustomerID, Status, OrderDate, TotalAmount and Notes of `o` as a new row and sets o.ID.
// A CustomerID that names no customer is refused with the foreign-key error. On failure `o` is
// unchanged.
[[nodiscard]] base::Result<void> OrderInsert(sqlite::Conn& db, Order& o);

// Overwrites customer_id, order_date and notes of row o.ID and moves updated_at; status and
// total are left alone whatever `o` holds. An id that names no row is a success. A CustomerID
// that names no customer is refused with the foreign-key error.
[[nodiscard]] base::Result<void> OrderUpdate(sqlite::Conn& db, const Order& o);

// Sets the status (any text, from any status) and moves updated_at. An id that names no row is
// a success.
[[nodiscard]] base::Result<void> OrderUpdateStatus(sqlite::Conn& db, int64_t id,
                                                   std::string_view status);

// Sets total_amount to the sum of the order's stored line totals (0 without lines) and moves
// updated_at. An id that names no row is a success.
[[nodiscard]] base::Result<void> OrderRecalcTotal(sqlite::Conn& db, int64_t orderID);

// Deletes the order and, by cascade, its lines. An id that names no row is a success. An order
// that an invoice names is refused with the foreign-key error; it and its lines stay.
[[nodiscard]] base::Result<void> OrderDelete(sqlite::Conn& db, int64_t id);

// The number of orders whose status equals `status`; 0 when the count fails.
int64_t OrderCountByStatus(sqlite::Conn& db, std::string_view status);

// The lines of the order, oldest first; empty for an order without lines or an unknown id.
// Failure rules as OrderGetAll.
[[nodiscard]] base::Result<std::vector<OrderLine>> OrderLinesGetByOrderID(sqlite::Conn& db,
                                                                          int64_t orderID);

// Why a line cannot enter the books, or empty: its Quantity, UnitPrice or their product (the line
// total) is not a finite number within kMaxAmount either way (amounts.h). The text names the
// field: "Unit price must be a number from -1,000,000,000 to 1,000,000,000". Rules that are the
// pages' (a description, a quantity above 0) are not checked here.
[[nodiscard]] std::optional<std::string> OrderLineProblem(const OrderLine& line);

// True for the refusal of OrderLineInsert when the line would carry its order's total beyond
// kMaxAmount either way ("Order total must be a number from -1,000,000,000 to ...").
[[nodiscard]] bool IsOrderTotalTooLarge(const base::Error& e);

// Sets line.LineTotal to Quantity * UnitPrice (always, even on failure). A line that
// OrderLineProblem refuses fails with that text. Otherwise, in one transaction, stores the line
// and re-totals line.OrderID; a total then beyond kMaxAmount fails (IsOrderTotalTooLarge).
// On success sets line.ID. An OrderID that names no order is refused with the foreign-key
// error. On any failure nothing is stored (neither the line nor a total change) and line.ID is
// unchanged.
// When `after` is given, it receives the order as OrderGetByID reads it once the change is
// stored (its lines, this one included, and the new total), read inside the same transaction:
// a caller that answers with the order takes the connection once, not three times. A failure
// of that read fails the call, and nothing is stored. `after` is left alone on any failure.
[[nodiscard]] base::Result<void> OrderLineInsert(sqlite::Handle& db, OrderLine& line,
                                                 Order* after = nullptr);

// In one transaction deletes line `lineID` if it belongs to order `orderID`, and re-totals
// `orderID` (its updated_at moves even when no line was deleted). A lineID that names no line,
// or a line of another order, deletes nothing: an order's total never goes stale. On failure
// nothing changes.
// `after` as for OrderLineInsert: the order `orderID` after the change; an order that does not
// exist fails with the not-found error (and the transaction, which changed nothing, is
// rolled back).
[[nodiscard]] base::Result<void> OrderLineDelete(sqlite::Handle& db, int64_t lineID,
                                                 int64_t orderID, Order* after = nullptr);

// The same two changes as one step of the caller's transaction (which commits them or rolls
// them back), with the order as it then stands in `after` when that is given. OrderLineDelete
// gives the line it removed, or none when no line of that order had the id.
[[nodiscard]] base::Result<void> OrderLineInsert(sqlite::Tx& tx, OrderLine& line,
                                                 std::optional<Order>* after);
[[nodiscard]] base::Result<std::optional<OrderLine>> OrderLineDelete(sqlite::Tx& tx, int64_t lineID,
                                                                     int64_t orderID,
                                                                     std::optional<Order>* after);

// The orders of one customer, newest created first, with the columns and the order of
// OrderGetAll: the same rows as OrderGetAll(db, "") filtered by CustomerID, read with one
// query that touches only this customer's rows. Lines empty in every record. A customer
// without orders, or an id that names no customer, gives an empty list. Failure rules as
// OrderGetAll.
[[nodiscard]] base::Result<std::vector<Order>> OrderGetByCustomerID(sqlite::Conn& db,
                                                                    int64_t customerID);

}  // namespace models
