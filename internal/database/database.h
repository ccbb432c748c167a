// Opening the database file and preparing it for use.
//
// Thread safety: Initialize is called once at start-up, before any request is served; the
// handle it gives is safe to share between threads (see platform/sqlite/sqlite.h).
#pragma once

#include <memory>
#include <string>

#include "internal/database/migrations.h"
#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace database {

// Opens (creating when missing, readable by its owner alone) the SQLite file at `path` with
// `readers` read-only connections beside the writer, applies the connection settings, creates
// every missing table and index and seeds first data with `seed` (see seedData). When the
// file or its -wal or -shm companion exists with access for other accounts, logs a warning
// that names the chmod command that fixes it (the server still starts). Logs "Database
// initialized successfully" and gives the handle. Errors: "opening database: ...", "pinging
// database: ...", "running migrations: ...", "seeding data: ...", each wrapping its cause.
[[nodiscard]] base::Result<std::unique_ptr<sqlite::DB>> Initialize(
    const std::string& path, const SeedOptions& seed, int readers = sqlite::DB::DefaultReaders());

}  // namespace database
