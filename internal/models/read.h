// Reading records out of result sets, and running plain writes, the same way for every record
// family.
//
// A failing query, row read or step from one row to the next gives that error and no list: a
// list that could not be read to its end is never returned as if it were whole. The result set
// is closed on every way out, before the caller's next statement.
//
// Thread safety: the functions keep no state; the result set they read belongs to the calling
// thread, as every sqlite::Rows does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models::internal {

// Every row of `rows`, each read into a new record by `scan(sqlite::Rows&, T&)`; the error of
// the query, of a scan or of a step when any fails.
template <typename T, typename Scan>
base::Result<std::vector<T>> readAll(base::Result<sqlite::Rows> rows, Scan scan) {
  if (!rows) return base::Fail(rows.error());
  std::vector<T> list;
  while (rows->Next()) {
    T record;
    if (auto s = scan(*rows, record); !s) return base::Fail(s.error());
    list.push_back(std::move(record));
  }
  // Next() is false both at the end and when a step failed part-way.
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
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

// The ids of a query's rows (its one column), in order; the error of the query or of a row.
inline base::Result<std::vector<int64_t>> readIDs(base::Result<sqlite::Rows> rows) {
  return readAll<int64_t>(std::move(rows), [](sqlite::Rows& r, int64_t& id) { return r.Scan(id); });
}

// Walks a list too long to hold whole: `ids` are its rows' ids in the list's order (8 bytes a
// row, read by one sorted statement), and `fetch(json)` reads the records whose ids a JSON
// array text names (for "... WHERE id IN (SELECT value FROM json_each(?))"), in any order, in a
// result set it closes before it returns. `each(T&)` then runs for the records of a batch in
// the order of `ids`, with the connection free. A record that is gone by the time its batch is
// read (deleted meanwhile) is left out. The error of a fetch or of an `each` ends the walk.
// T: a record with an int64_t ID; fetch: base::Result<std::vector<T>>(const std::string&);
// each: base::Result<void>(T&).
template <typename T, typename Fetch, typename Each>
base::Result<void> eachByID(const std::vector<int64_t>& ids, const Fetch& fetch, const Each& each,
                            size_t batch) {
  for (size_t start = 0; start < ids.size(); start += batch) {
    const size_t end = std::min(ids.size(), start + batch);
    std::string json = "[";
    for (size_t k = start; k < end; ++k) {
      if (k != start) json += ',';
      json += std::to_string(ids[k]);
    }
    json += ']';
    base::Result<std::vector<T>> records = fetch(json);
    if (!records) return base::Fail(records.error());
    std::sort(records->begin(), records->end(), [](const T& a, const T& b) { return a.ID < b.ID; });
    for (size_t k = start; k < end; ++k) {
      auto it = std::lower_bound(records->begin(), records->end(), ids[k],
                                 [](const T& r, int64_t id) { return r.ID < id; });
      if (it == records->end() || it->ID != ids[k]) continue;
      if (auto done = each(*it); !done) return done;
    }
  }
  return base::Ok();
}

// How many records eachByID reads with one statement where a list is exported.
inline constexpr int64_t kExportBatch = 4096;

// Runs one statement whose new row id and count of changed rows the caller does not need: its
// error, unchanged, or success.
inline base::Result<void> exec(sqlite::Conn& db, std::string_view sql, sqlite::Args args = {}) {
  auto r = db.Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace models::internal
