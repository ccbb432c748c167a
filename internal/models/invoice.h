// Invoice records: reading the rows of `invoices` with their customer's current name.
//
// Invoices are written only by the postings (internal/models/posting.h); nothing here writes.
// Each function takes a sqlite::Conn (the handle or a transaction), runs one statement and
// closes its result set before it returns. The join with `customers` is an inner join: an
// invoice whose customer row is missing is neither listed nor found.
//
// Thread safety: the functions may be called from any number of threads at once on the same
// sqlite::DB (the handle serialises its statements); a sqlite::Tx belongs to one thread.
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

// The status of an invoice that was voided: not outstanding, not overdue, not payable.
inline constexpr std::string_view kInvoiceVoid = "void";

// One row of `invoices`. OrderID is absent when the column is NULL; PaidDate is absent until
// the invoice is paid. DueDate and PaidDate hold the stored text (YYYY-MM-DD) unchanged.
// Paid is what has been paid on it (payment.h): for a pending invoice its payments that stand,
// for a paid one its amount, for a void one 0; so Owed() is what is still owed on it.
struct Invoice {
  int64_t ID = 0;
  std::optional<int64_t> OrderID;
  int64_t CustomerID = 0;
  std::string CustomerName;
  std::string InvoiceNumber;
  std::string Status;
  double Amount = 0;
  std::string DueDate;
  std::optional<std::string> PaidDate;
  sqlite::Time CreatedAt{};
  double Paid = 0;

  [[nodiscard]] double Owed() const { return Amount - Paid; }
};

// All invoices (or, when `status` is not empty, those whose status equals it exactly, case
// included), newest created first; invoices created within the same second come newest
// stored (highest id) first, as InvoiceEach gives them. Failure of the query, of a row read or of
// stepping to the next row: the error, and never a partial list. With a period, only the invoices
// whose invoice date (the UTC date of CreatedAt, the date the list shows) it contains.
[[nodiscard]] base::Result<std::vector<Invoice>> InvoiceGetAll(sqlite::Conn& db,
                                                               std::string_view status,
                                                               const ListPeriod& period = {});

// The invoices InvoiceGetAll lists (or, when `overdue_on` is given, those InvoiceGetOverdue
// lists for that day, whatever `status`), in the same order (ties by id), handed one at a time
// to `each`, read in batches as OrderEach reads orders: for a download.
[[nodiscard]] base::Result<void> InvoiceEach(
    sqlite::Conn& db, std::string_view status, std::optional<std::string_view> overdue_on,
    const ListPeriod& period, const std::function<base::Result<void>(Invoice&)>& each);

// The invoice with this id. No such row: the not-found error. Other failures: their error.
[[nodiscard]] base::Result<Invoice> InvoiceGetByID(sqlite::Conn& db, int64_t id);

// The invoices of one customer, newest first; empty for a customer without invoices or an
// unknown id. Failure rules as InvoiceGetAll.
[[nodiscard]] base::Result<std::vector<Invoice>> InvoiceGetByCustomerID(sqlite::Conn& db,
                                                                        int64_t customerID);

// The number of invoices whose status equals `status`; 0 when the count fails.
int64_t InvoiceCountByStatus(sqlite::Conn& db, std::string_view status);

// What is still owed on the "pending" invoices (their amounts less what has been paid on them);
// 0 when none is pending or the query fails.
double InvoiceTotalOutstanding(sqlite::Conn& db);

// The invoices generated from one order (invoices.order_id), oldest first (by id, so in the
// order they were generated); empty for an order never fulfilled or an unknown id. Failure
// rules as InvoiceGetAll.
[[nodiscard]] base::Result<std::vector<Invoice>> InvoiceGetByOrderID(sqlite::Conn& db,
                                                                     int64_t orderID);

// The invoice with this number (numbers are unique). No such invoice: the not-found error.
// Other failures: their error.
[[nodiscard]] base::Result<Invoice> InvoiceGetByNumber(sqlite::Conn& db, std::string_view number);

// True when the invoice is pending and its due date is before `today` (both YYYY-MM-DD, so
// text order is date order). A paid invoice is never overdue, however late it was paid.
[[nodiscard]] bool InvoiceIsOverdue(const Invoice& invoice, std::string_view today);

// The pending invoices due before `today` (YYYY-MM-DD), oldest due first, the same rule as
// InvoiceIsOverdue. Failure rules as InvoiceGetAll; a period as InvoiceGetAll's.
[[nodiscard]] base::Result<std::vector<Invoice>> InvoiceGetOverdue(sqlite::Conn& db,
                                                                   std::string_view today,
                                                                   const ListPeriod& period = {});

// How many invoices are overdue on `today` and what is still owed on them.
struct OverdueTotals {
  int64_t Count = 0;
  double Amount = 0;
  bool operator==(const OverdueTotals&) const = default;
};

// The count and sum of the invoices InvoiceGetOverdue lists, in one statement. A failure gives
// 0 and 0, and sets *ok (when given) to false; *ok is true otherwise. An empty `today` counts
// nothing (no date sorts before it).
OverdueTotals InvoiceOverdueTotals(sqlite::Conn& db, std::string_view today, bool* ok = nullptr);

// The same figures with the error of a failed statement, for a caller that reports it (the
// dashboard's failure log).
[[nodiscard]] base::Result<OverdueTotals> InvoiceOverdueRead(sqlite::Conn& db,
                                                             std::string_view today);

}  // namespace models
