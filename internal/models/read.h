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

#include <cstdint>
#include <optional>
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

// Walks a list too long to hold whole, batch by batch: `read(after, limit)` gives at most
// `limit` records that follow the key `after` in the list's order (all from the start when
// `after` is empty), each with its key, in a result set it closes before it returns; `each(T&)`
// then runs for every record of the batch, with the connection free. A batch shorter than
// `limit` is the last. The error of a read or of an `each` ends the walk.
// Key: a copyable value; read: base::Result<std::vector<std::pair<Key, T>>>(const
// std::optional<Key>&, int64_t); each: base::Result<void>(T&).
template <typename Key, typename T, typename Read, typename Each>
base::Result<void> eachInBatches(const Read& read, const Each& each, int64_t limit) {
  std::optional<Key> after;
  while (true) {
    base::Result<std::vector<std::pair<Key, T>>> batch = read(after, limit);
    if (!batch) return base::Fail(batch.error());
    for (auto& [key, record] : *batch) {
      if (auto done = each(record); !done) return done;
    }
    if (static_cast<int64_t>(batch->size()) < limit) return base::Ok();
    after = std::move(batch->back().first);
  }
}

// How many records eachInBatches reads with one statement where a list is exported.
inline constexpr int64_t kExportBatch = 4096;

// Runs one statement whose new row id and count of changed rows the caller does not need: its
// error, unchanged, or success.
inline base::Result<void> exec(sqlite::Conn& db, std::string_view sql, sqlite::Args args = {}) {
  auto r = db.Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace models::internal
