// Reading records out of result sets, the same way for every record family.
//
// A failing query or row read gives that error and no partial list; a failure while stepping
// from one row to the next ends a list there without an error. The result set is closed on
// every way out, before the caller's next statement.
#pragma once

#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models::internal {

// Every row of `rows`, each read into a new record by `scan(sqlite::Rows&, T&)`.
template <typename T, typename Scan>
base::Result<std::vector<T>> readAll(base::Result<sqlite::Rows> rows, Scan scan) {
  if (!rows) return base::Fail(rows.error());
  std::vector<T> list;
  while (rows->Next()) {
    T record;
    if (auto s = scan(*rows, record); !s) return base::Fail(s.error());
    list.push_back(std::move(record));
  }
  return list;
}

// The first row of `rows`, read by `scan`; no row gives the not-found error.
template <typename T, typename Scan>
base::Result<T> readOne(base::Result<sqlite::Rows> rows, Scan scan) {
  if (!rows) return base::Fail(rows.error());
  if (auto first = rows->First(); !first) return base::Fail(first.error());
  T record;
  if (auto s = scan(*rows, record); !s) return base::Fail(s.error());
  return record;
}

}  // namespace models::internal
