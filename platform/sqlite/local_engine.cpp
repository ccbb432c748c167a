#include "platform/sqlite/local_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqlite/errors.h"

namespace sqlite {

using base::Fail;
using base::Ok;

namespace {

constexpr int kBusyTimeoutMs = 5000;

bool breaksConnection(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_NOMEM;
}

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') return false;
  }
  return true;
}

// Creates the database file readable by its owner alone, whatever the umask, before SQLite
// opens it (SQLite would create it 0644 and give the -wal and -shm files the same mode). An
// existing file is left as it is.
Result<void> createPrivate(const std::string& path) {
  if (path == ":memory:" || path.starts_with("file:")) return Ok();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // An existing file is left alone; any other failure is SQLite's to report as it opens.
  if (fd < 0) return Ok();
  int rc = ::fchmod(fd, 0600);  // a umask such as 0277 would have taken the owner's write
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(base::Errorf("creating {}: {}", path, std::strerror(err)));
  return Ok();
}

int traceStatement(unsigned type, void* context, void* p, void* x) {
  if (type != SQLITE_TRACE_STMT) return 0;
  const char* text = static_cast<const char*>(x);
  // A statement of a trigger comes as a comment naming the trigger: it is no caller's text.
  if (text != nullptr && std::string_view(text).starts_with("--")) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (sql != nullptr) (*static_cast<const std::function<void(std::string_view)>*>(context))(sql);
  return 0;
}

class LocalConnection;

class LocalStatement final : public Statement {
 public:
  LocalStatement(LocalConnection& conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  ~LocalStatement() override { sqlite3_finalize(stmt_); }

  int ParamCount() const override { return sqlite3_bind_parameter_count(stmt_); }
  bool ReadOnly() const override { return sqlite3_stmt_readonly(stmt_) != 0; }
  Result<void> Bind(const Arg* args, size_t count) override;
  Result<ExecResult> Run() override;
  Result<bool> Step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(ConnectionError(sqlite3_db_handle(stmt_), rc));
  }
  void Reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int ColumnCount() override { return sqlite3_column_count(stmt_); }
  std::string ColumnName(int col) override {
    const char* name = sqlite3_column_name(stmt_, col);
    return name != nullptr ? name : "";
  }
  ValueType ColumnType(int col) override {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_INTEGER:
        return ValueType::kInteger;
      case SQLITE_FLOAT:
        return ValueType::kFloat;
      case SQLITE_NULL:
        return ValueType::kNull;
      case SQLITE_BLOB:
        return ValueType::kBlob;
      default:
        return ValueType::kText;
    }
  }
  Value Column(int col) override {
    Value v;
    v.type = ColumnType(col);
    switch (v.type) {
      case ValueType::kInteger:
        v.integer = sqlite3_column_int64(stmt_, col);
        break;
      case ValueType::kFloat:
        v.real = sqlite3_column_double(stmt_, col);
        break;
      case ValueType::kNull:
        break;
      default: {
        // Blobs as text too, as SQLite converts them.
        const unsigned char* p = sqlite3_column_text(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        if (p != nullptr) v.text = std::string_view(reinterpret_cast<const char*>(p), n);
      }
    }
    return v;
  }

 private:
  LocalConnection& conn_;
  sqlite3_stmt* stmt_;
};

class LocalConnection final : public EngineConnection {
 public:
  LocalConnection(const std::string& path, bool writer) : path_(path), writer_(writer) {}
  ~LocalConnection() override { Close(); }

  bool Usable() const override { return db_ != nullptr && !broken_; }

  Result<void> Open() override {
    Close();
    broken_ = false;
    int flags = SQLITE_OPEN_NOMUTEX;  // one holder at a time uses a connection
    if (writer_) {
      if (auto r = createPrivate(path_); !r) return r;
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
      flags |= SQLITE_OPEN_READONLY;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      base::Error e = ConnectionError(db, rc);
      sqlite3_close_v2(db);
      return Fail(e);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The writer's page cache is raised from SQLite's 2 MB so that the pages its writes touch
    // stay in memory as the books grow. A reader maps the file instead: every reader then reads
    // the kernel's one copy of it, without copying pages into a cache of its own.
    const std::string cache =
        fmt::format("PRAGMA cache_size = -{}", writer_ ? DB::kWriterCacheKiB : DB::kReaderCacheKiB);
    const std::string map = fmt::format("PRAGMA mmap_size = {}", DB::kReaderMapBytes);
    std::vector<std::string> pragmas = {"PRAGMA foreign_keys = ON", cache};
    if (writer_) pragmas.insert(pragmas.begin(), "PRAGMA journal_mode = WAL");
    if (!writer_) pragmas.push_back(map);
    for (const std::string& pragma : pragmas) {
      rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        base::Error e = ConnectionError(db, rc);
        sqlite3_close_v2(db);
        return Fail(e);
      }
    }
    db_ = db;
    return Ok();
  }

  void Close() override {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql,
                                             std::string_view& rest) override {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    std::unique_ptr<Statement> stmt;
    if (raw != nullptr) stmt = std::make_unique<LocalStatement>(*this, raw);
    if (rc != SQLITE_OK) return Fail(Failure(rc));
    rest = tail == nullptr ? std::string_view()
                           : std::string_view(tail, sql.data() + sql.size() - tail);
    return stmt;
  }

  bool HoldsStatement(std::string_view text) override {
    if (isBlank(text)) return false;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &raw, nullptr);
    sqlite3_finalize(raw);
    return rc != SQLITE_OK || raw != nullptr;
  }

  bool InTransaction() override { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  void Clean() override {
    if (db_ == nullptr) return;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr;
         s = sqlite3_next_stmt(db_, s)) {
      if (sqlite3_stmt_busy(s) != 0) sqlite3_reset(s);
    }
    RollbackQuietly();
  }

  void RollbackQuietly() override {
    if (InTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  Result<uint32_t> DataVersion() override {
    unsigned int version = 0;
    int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (rc != SQLITE_OK) return Fail(Failure(rc));
    return uint32_t{version};
  }
  bool DataVersionNeedsRead() const override { return true; }

  void Trace(const std::function<void(std::string_view)>* trace) override {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, traceStatement,
                     const_cast<std::function<void(std::string_view)>*>(trace));
  }

  // The error of a failed call, remembering that the connection broke (I/O error) so that
  // its next holder opens a new one.
  base::Error Failure(int rc) {
    base::Error e = ConnectionError(db_, rc);
    if (breaksConnection(rc)) broken_ = true;
    return e;
  }
  sqlite3* db() const { return db_; }

 private:
  const std::string& path_;
  const bool writer_;
  sqlite3* db_ = nullptr;
  bool broken_ = false;
};

Result<void> LocalStatement::Bind(const Arg* args, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    int pos = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(stmt_, pos);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(stmt_, pos, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt_, pos, v);
          } else {
            // Copied: a result set may be stepped after the caller's text is gone.
            return sqlite3_bind_text64(stmt_, pos, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          }
        },
        args[i].value());
    if (rc != SQLITE_OK) return Fail(conn_.Failure(rc));
  }
  return Ok();
}

Result<ExecResult> LocalStatement::Run() {
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(conn_.Failure(rc));
  return ExecResult{sqlite3_last_insert_rowid(conn_.db()), sqlite3_changes64(conn_.db())};
}

class LocalEngine final : public Engine {
 public:
  explicit LocalEngine(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<EngineConnection> NewConnection(bool writer) override {
    return std::make_unique<LocalConnection>(path_, writer);
  }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<Engine> NewLocalEngine(std::string path) {
  return std::make_unique<LocalEngine>(std::move(path));
}

}  // namespace sqlite
