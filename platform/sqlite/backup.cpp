// Backup: SQLite's online backup of a local file into a checked, synced copy (see sqlite.h).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sqlite/errors.h"
#include "platform/sqlite/sqlite.h"

namespace sqlite {

using base::Fail;
using base::Ok;

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string_view columnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt, col);
  int n = sqlite3_column_bytes(stmt, col);
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), n);
}

Error systemError(std::string_view step, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", step, path, std::strerror(err));
}

// A connection of the backup's own, closed on every way out.
struct BackupConn {
  sqlite3* db = nullptr;
  ~BackupConn() { sqlite3_close_v2(db); }
};

Result<void> openForBackup(BackupConn& conn, const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &conn.db, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(conn.db, 1);
    rc = sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
  }
  if (rc != SQLITE_OK) return Fail(ConnectionError(conn.db, rc).Wrap("opening " + path));
  return Ok();
}

// The first line "PRAGMA integrity_check" gives: "ok" for a whole database.
Result<std::string> integrityOf(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(stmt, sqlite3_finalize);
  if (rc != SQLITE_OK) return Fail(ConnectionError(db, rc));
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return Fail(ConnectionError(db, rc));
  return std::string(columnText(stmt, 0));
}

// Writes the file's data to the disk, so that the rename below never publishes a copy whose
// pages a power cut could still lose.
Result<void> syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(systemError("opening", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(systemError("syncing", path, err));
  return Ok();
}

// Moves `from` to `to`; without `replace`, fails with EEXIST when `to` exists, atomically.
int moveInto(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Result<BackupStats> Backup(const std::string& source, const std::string& dest, bool replace) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path source_path = fs::weakly_canonical(source, ec);
  const fs::path dest_path = fs::weakly_canonical(dest, ec);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (!source_path.empty() && dest_path == fs::path(source_path.string() + suffix)) {
      return Fail(base::Errorf("{} is the database itself or one of its companion files", dest));
    }
  }
  if (!replace && fs::exists(fs::symlink_status(dest, ec))) {
    return Fail(base::Errorf("{} already exists", dest));
  }

  // Beside the destination, so that the rename stays within one file system.
  std::string temp = dest + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(systemError("creating a temporary file for", dest, errno));
  ::close(fd);
  struct RemoveUnlessKept {
    const std::string& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        ::unlink((path + suffix).c_str());
      }
    }
  } cleanup{temp};

  BackupStats stats;
  {
    BackupConn from, to;
    if (auto r = openForBackup(from, source, SQLITE_OPEN_READWRITE); !r) return Fail(r.error());
    if (auto r = openForBackup(to, temp, SQLITE_OPEN_READWRITE); !r) return Fail(r.error());
    sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (backup == nullptr)
      return Fail(ConnectionError(to.db, sqlite3_errcode(to.db)).Wrap("copying"));
    // All pages in one step: the copy reads one snapshot, and writers on other connections go
    // on meanwhile (WAL). Busy or locked (a checkpoint or recovery at that moment) is retried.
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 100; ++attempt) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stats.pages = sqlite3_backup_pagecount(backup);
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return Fail(ErrorFromCode(rc, sqlite3_errstr(rc)).Wrap("copying"));
    if (finished != SQLITE_OK) return Fail(ConnectionError(to.db, finished).Wrap("copying"));
    auto integrity = integrityOf(to.db);
    if (!integrity) return Fail(integrity.error().Wrap("checking the copy"));
    if (*integrity != "ok") {
      return Fail(base::Errorf("the copy fails its integrity check: {}", *integrity));
    }
  }
  if (auto r = syncPath(temp, O_RDONLY); !r) return Fail(r.error());
  stats.bytes = static_cast<int64_t>(fs::file_size(temp, ec));
  if (int err = moveInto(temp, dest, replace); err != 0) {
    if (err == EEXIST) return Fail(base::Errorf("{} already exists", dest));
    return Fail(systemError("renaming the copy to", dest, err));
  }
  cleanup.keep = true;
  // The rename itself is durable once the directory is synced.
  std::string dir = dest_path.parent_path().empty() ? "." : dest_path.parent_path().string();
  if (auto r = syncPath(dir, O_RDONLY | O_DIRECTORY); !r) return Fail(r.error());
  return stats;
}

}  // namespace sqlite
