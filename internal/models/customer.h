// Customer records: the rows of the `customers` table.
//
// Every function takes the connection to run on first: the database handle, or a transaction
// when the caller wants the call to be one step of a larger unit. The functions hold no state;
// each runs one statement and closes every result set it opens before it returns. Texts are
// stored exactly as given (no trimming, no change of case).
//
// Thread safety: the functions may be called from any number of threads at once on the same
// sqlite::DB (the handle serialises its statements); a sqlite::Tx belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// One row of `customers`. ID is 0 in a record that was never stored. CreatedAt and UpdatedAt
// are filled by the database (UTC) and never written from a record.
struct Customer {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Address;
  sqlite::Time CreatedAt{};
  sqlite::Time UpdatedAt{};
};

// Every customer ordered by name (byte order; equal names by id), or, when `search` is not empty,
// those whose name or e-mail contains it (SQL LIKE "%search%": ASCII letters match in either case,
// and '%' and
// '_' in `search` keep their pattern meaning).
// Failure of the query, of reading a row or of stepping to the next row: the error, and never a
// partial list.
[[nodiscard]] base::Result<std::vector<Customer>> CustomerGetAll(sqlite::Conn& db,
                                                                 std::string_view search);

// The customers CustomerGetAll lists for `search`, in its order (ties by id), handed one at a
// time to `each`, read in batches (read.h eachByID) so that a list of any length is never
// held whole: for a download. Customers stored after the walk began are left out. The error of
// a read or of `each` ends the walk.
[[nodiscard]] base::Result<void> CustomerEach(
    sqlite::Conn& db, std::string_view search,
    const std::function<base::Result<void>(Customer&)>& each);

// A customer as the customer list shows them: the record, and what they owe now (what is still
// owed on their "pending" invoices, Invoice::Owed; 0 without any).
struct CustomerWithOwed {
  Customer Record;
  double Owed = 0;
};

// The customers of CustomerGetAll(db, search), in the same order, each with what they owe, read
// by the same one statement (the invoices summed per customer and joined to the list, not a
// query per customer). Failure rules as CustomerGetAll.
[[nodiscard]] base::Result<std::vector<CustomerWithOwed>> CustomerGetAllWithOwed(
    sqlite::Conn& db, std::string_view search);

// What each customer of CustomerGetAll(db, search) owes now, by id, as CustomerWithOwed's Owed:
// only customers with a pending invoice are in the map (the others owe 0). One grouped
// statement over the invoices, 16 bytes a customer who owes: so a download that walks the
// customers with CustomerEach gets their sums without holding the records. Failure: the error.
[[nodiscard]] base::Result<std::unordered_map<int64_t, double>> CustomerOwedByID(
    sqlite::Conn& db, std::string_view search);

// The customer with this id. No such row: the not-found error (Error::IsNotFound()). Other
// failures: their error.
[[nodiscard]] base::Result<Customer> CustomerGetByID(sqlite::Conn& db, int64_t id);

// Stores Name, Email, Phone and Address of `c` as a new row and sets c.ID to its id.
// On failure returns the database error and leaves `c` unchanged. CreatedAt/UpdatedAt of `c`
// are not touched (read the row again to see the stored times).
[[nodiscard]] base::Result<void> CustomerInsert(sqlite::Conn& db, Customer& c);

// Overwrites the four texts of row c.ID and sets its updated_at to now. An id that names no row
// is a success that changes nothing. Failure: the database error.
[[nodiscard]] base::Result<void> CustomerUpdate(sqlite::Conn& db, const Customer& c);

// Deletes the row. An id that names no row is a success. A customer that an order or invoice
// still names is refused with the foreign-key error
// ("constraint failed: FOREIGN KEY constraint failed (787)") and stays.
[[nodiscard]] base::Result<void> CustomerDelete(sqlite::Conn& db, int64_t id);

// The number of customers; 0 when the count fails (never reports an error).
int64_t CustomerCount(sqlite::Conn& db);

}  // namespace models
