#include "internal/database/database.h"

#include "internal/database/migrations.h"
#include "platform/base/log.h"

namespace database {

base::Result<std::unique_ptr<sqlite::DB>> Initialize(const std::string& path,
                                                     const SeedOptions& seed) {
  auto db = sqlite::DB::Open(path);
  if (!db) return base::Fail(db.error().Wrap("opening database"));
  // The handle keeps a single connection by construction; pinging opens it and creates the
  // file when it is missing.
  if (auto r = (*db)->Ping(); !r) return base::Fail(r.error().Wrap("pinging database"));
  if (auto r = runMigrations(**db); !r) return base::Fail(r.error().Wrap("running migrations"));
  if (auto r = seedData(**db, seed); !r) return base::Fail(r.error().Wrap("seeding data"));
  base::Log("Database initialized successfully");
  return std::move(*db);
}

}  // namespace database
