#include "internal/database/database.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/database/migrations.h"
#include "platform/base/log.h"

namespace database {

namespace {

// Warns when the file or a companion of it lets other accounts in: they would read the
// password hashes and the books. Files the writer creates are 0600; an older file may not be.
void warnIfLoose(const std::string& path) {
  std::vector<std::string> loose;
  unsigned widest = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path + suffix;
    struct stat st{};
    if (::stat(name.c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    loose.push_back(name);
    widest |= st.st_mode & 0777;
  }
  if (loose.empty()) return;
  std::string names;
  for (const std::string& n : loose) names += (names.empty() ? "" : " ") + n;
  base::Log(fmt::format(
      "Warning: {} can be read or written by other accounts (mode {:04o}); to keep it to this "
      "account, run: chmod 600 {}",
      names, widest, names));
}

}  // namespace

base::Result<std::unique_ptr<sqlite::DB>> Initialize(const std::string& path,
                                                     const SeedOptions& seed, int readers) {
  warnIfLoose(path);
  auto db = sqlite::DB::Open(path, readers);
  if (!db) return base::Fail(db.error().Wrap("opening database"));
  // Pinging opens the writer and creates the file when it is missing.
  if (auto r = (*db)->Ping(); !r) return base::Fail(r.error().Wrap("pinging database"));
  if (auto r = runMigrations(**db); !r) return base::Fail(r.error().Wrap("running migrations"));
  if (auto r = seedData(**db, seed); !r) return base::Fail(r.error().Wrap("seeding data"));
  base::Log("Database initialized successfully");
  return std::move(*db);
}

}  // namespace database
