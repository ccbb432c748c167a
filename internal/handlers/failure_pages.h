// The pages of a database that is out of reach (a cluster without a majority, or between
// leaders) and of a change whose saving could not be confirmed.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace handlers {

// Where a user checks whether a change landed: the page that shows it.
struct CheckPage {
  std::string path;   // "/invoices/7", "/customers", ...
  std::string label;  // "the record's page" or "the list"
};

// The page of the record a write names, for a change of one record: the path up to its first
// id ("/invoices/7" for POST /invoices/7/pay, "/orders/3" for DELETE /orders/3/lines/9); the
// list for a new record or a deleted one ("/customers" for POST /customers and for DELETE
// /customers/4); and the closing page for the closing of the books. `path` is the request's
// decoded path.
[[nodiscard]] CheckPage CheckPageFor(std::string_view method, std::string_view path);

}  // namespace handlers
