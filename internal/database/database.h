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

// Opens (creating when missing) the SQLite file at `path`, applies the connection settings,
// creates every missing table and seeds first data with `seed` (see seedData). Logs "Database
// initialized successfully" and gives the handle. Errors: "opening database: ...", "pinging
// database: ...", "running migrations: ...", "seeding data: ...", each wrapping its cause.
[[nodiscard]] base::Result<std::unique_ptr<sqlite::DB>> Initialize(const std::string& path,
                                                                   const SeedOptions& seed);

}  // namespace database
