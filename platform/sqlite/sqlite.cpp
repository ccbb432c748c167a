#include "platform/sqlite/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace sqlite {

using base::Fail;
using base::Ok;

namespace {

// The bound of a connection's statement cache (Connection::cache): keeps a caller that builds texts
// dynamically from growing it without limit.
constexpr size_t kStatementCacheLimit = 256;
constexpr int kBusyTimeoutMs = 5000;

Error errorFromCode(int extended, std::string_view message) {
  int primary = extended & 0xff;
  std::string general = sqlite3_errstr(primary);
  std::string text;
  if (message.empty() || message == general) {
    text = fmt::format("{} ({})", general, extended);
  } else {
    text = fmt::format("{}: {} ({})", general, message, extended);
  }
  if (primary == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return Error::New(std::move(text));
}

Error connError(sqlite3* db, int rc) {
  if (db == nullptr) return errorFromCode(rc, "");
  int extended = sqlite3_extended_errcode(db);
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  return errorFromCode(extended, sqlite3_errmsg(db));
}

Error heldError() {
  return Error::New(
      "sqlite: the connection is still held by this caller (an open result set or "
      "transaction); close it before issuing another statement");
}

bool breaksConnection(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_NOMEM;
}

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
// A prepared statement, finalized on every way out.
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

// Ready for the statement's next use: no row in progress, no value bound.
void resetStatement(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') return false;
  }
  return true;
}

// One statement of a text, ready to bind and step. A text of one statement is borrowed from
// the connection's cache, which owns it, and is reset for its next use when this ends; the
// first statement of a longer text is owned here and finalized when this ends, since the
// cache keys statements by their whole text and must never hand out a part of one.
class Prepared {
 public:
  static Prepared Borrowed(sqlite3_stmt* cached) {
    Prepared p;
    p.borrowed_ = cached;
    return p;
  }
  static Prepared Owned(Stmt stmt, std::string_view rest) {
    Prepared p;
    p.owned_ = std::move(stmt);
    p.rest_ = rest;
    return p;
  }
  Prepared(Prepared&& other) noexcept
      : borrowed_(std::exchange(other.borrowed_, nullptr)),
        owned_(std::move(other.owned_)),
        rest_(other.rest_) {}
  Prepared& operator=(Prepared&&) = delete;
  ~Prepared() {
    if (borrowed_ != nullptr) resetStatement(borrowed_);
  }

  sqlite3_stmt* get() const { return owned_ ? owned_.get() : borrowed_; }
  // True for a statement that is the whole text.
  bool Whole() const { return !owned_; }
  // The statements after this one (Whole() is false).
  std::string_view Rest() const { return rest_; }
  // Hands a cached statement to a result set, which resets it when it closes.
  sqlite3_stmt* Lend() { return std::exchange(borrowed_, nullptr); }

 private:
  Prepared() = default;
  sqlite3_stmt* borrowed_ = nullptr;
  Stmt owned_;
  std::string_view rest_;
};

// Lets the statement cache be searched with the caller's text as it is: a lookup is made while
// the connection is held, and copying the text into a key first cost an allocation there.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// The scope of what a Tx lends out: the statement of its open result set, and whether it has
// ended (then what it lent is finished, and must not touch the connection again).
struct Scope {
  sqlite3_stmt* open_rows = nullptr;
  bool ended = false;

  // Finishes the open result set, if any, and marks the scope ended.
  void End() {
    if (open_rows != nullptr) resetStatement(open_rows);
    open_rows = nullptr;
    ended = true;
  }
};

// One SQLite connection, the writer or a reader, and its statement cache. Only the caller
// holding it (through a Lease) touches it.
struct Connection {
  explicit Connection(bool w) : writer(w) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Close() {
    cache.clear();
    if (conn != nullptr) sqlite3_close_v2(conn);
    conn = nullptr;
  }

  const bool writer;
  sqlite3* conn = nullptr;
  bool broken = false;
  bool traced = false;  // the handle's statement trace is installed
  // Statements of one statement each, keyed by their text: record functions use a small fixed
  // set of texts, so this saves a parse per call. Never touched while one of its statements
  // is lent to an open result set (that holds the connection).
  std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>> cache;

  // Remembers that the connection broke, so the next holder opens a new one.
  Error Fail(int rc) {
    Error e = connError(conn, rc);
    if (breaksConnection(rc)) broken = true;
    return e;
  }

  // The first statement of `sql`, with no bindings. A text of one statement comes from the
  // cache (prepared and kept there on first use); the first of several is prepared alone.
  Result<Prepared> Prepare(std::string_view sql) {
    if (auto it = cache.find(sql); it != cache.end()) {
      return Prepared::Borrowed(it->second.get());
    }
    sqlite3_stmt* raw = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, &rest);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return base::Fail(Fail(rc));
    if (stmt == nullptr) return base::Fail(Error::New("sqlite: empty statement"));
    std::string_view after = rest == nullptr
                                 ? std::string_view()
                                 : std::string_view(rest, sql.data() + sql.size() - rest);
    if (holdsStatement(after)) return Prepared::Owned(std::move(stmt), after);
    if (cache.size() >= kStatementCacheLimit) cache.clear();
    sqlite3_stmt* kept = stmt.get();
    cache.emplace(std::string(sql), std::move(stmt));
    return Prepared::Borrowed(kept);
  }

  // Ready for its next holder: no statement left stepping (a stepping statement keeps its
  // snapshot, and a reader would go on seeing old data), no transaction left open.
  void Clean() {
    if (conn == nullptr) return;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn, nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn, s)) {
      if (sqlite3_stmt_busy(s) != 0) sqlite3_reset(s);
    }
    if (sqlite3_get_autocommit(conn) == 0) {
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

 private:
  // True when `text` holds a statement beyond blanks, semicolons and comments (a text that
  // does not parse counts as one: running it reports the error).
  bool holdsStatement(std::string_view text) {
    if (isBlank(text)) return false;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(conn, text.data(), static_cast<int>(text.size()), &raw, nullptr);
    Stmt stmt(raw);
    return rc != SQLITE_OK || stmt != nullptr;
  }
};

namespace {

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
  if (sql != nullptr) (*static_cast<std::function<void(std::string_view)>*>(context))(sql);
  return 0;
}

}  // namespace

// The connections of one handle and who waits for them.
struct Shared {
  Shared(std::string p, int readers) : path(std::move(p)), reader_count(readers), writer(true) {
    idle_writer.push_back(&writer);
  }
  ~Shared() {
    readers.clear();  // the writer closes last: the last connection checkpoints the log
    writer.Close();
  }

  // A caller waiting for a connection of one kind, woken when one is freed for it.
  struct Waiter {
    std::condition_variable woken;
    bool called = false;  // a connection was freed since it last looked
  };

  const std::string path;
  const int reader_count;
  std::function<void(std::string_view)> trace;  // set while no other thread uses the handle

  std::mutex mu;  // guards everything below but the connections themselves
  Connection writer;
  std::vector<std::unique_ptr<Connection>> readers;  // opened as they are first needed
  std::vector<Connection*> idle_writer, idle_readers;
  std::deque<Waiter*> writer_queue, reader_queue;
  // The writer has opened the file once: it exists, in WAL mode, and readers may open it.
  bool writer_ready = false;
  // The threads holding a connection, each at most one.
  std::vector<std::thread::id> holders;

  // Opens `c` if it is not open, or opens it again if it broke.
  Result<void> EnsureOpen(Connection& c) {
    if (c.conn != nullptr && !c.broken) return Ok();
    c.Close();
    c.broken = false;
    int flags = SQLITE_OPEN_NOMUTEX;  // one holder at a time uses a connection
    if (c.writer) {
      if (auto r = createPrivate(path); !r) return r;
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
      flags |= SQLITE_OPEN_READONLY;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error e = connError(db, rc);
      sqlite3_close_v2(db);
      return Fail(e);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The writer's page cache is raised from SQLite's 2 MB so that the pages its writes touch
    // stay in memory as the books grow. A reader maps the file instead: every reader then reads
    // the kernel's one copy of it, without copying pages into a cache of its own.
    const std::string cache = fmt::format("PRAGMA cache_size = -{}",
                                          c.writer ? DB::kWriterCacheKiB : DB::kReaderCacheKiB);
    const std::string map = fmt::format("PRAGMA mmap_size = {}", DB::kReaderMapBytes);
    std::vector<std::string> pragmas = {"PRAGMA foreign_keys = ON", cache};
    if (c.writer) pragmas.insert(pragmas.begin(), "PRAGMA journal_mode = WAL");
    if (!c.writer) pragmas.push_back(map);
    for (const std::string& pragma : pragmas) {
      rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        Error e = connError(db, rc);
        sqlite3_close_v2(db);
        return Fail(e);
      }
    }
    c.conn = db;
    c.traced = false;
    if (c.writer) {
      std::lock_guard lock(mu);
      writer_ready = true;
    }
    return Ok();
  }
};

// The right to use one connection, held by one caller at a time: the connection of a DB's
// Rows or Tx, or of one call, given back (to the first waiter) when it ends.
class Lease {
 public:
  enum class Kind { kWriter, kReader };

  static Result<std::unique_ptr<Lease>> Acquire(const std::shared_ptr<Shared>& shared, Kind kind) {
    Shared& s = *shared;
    const std::thread::id self = std::this_thread::get_id();
    Connection* conn = nullptr;
    {
      std::unique_lock lock(s.mu);
      if (std::find(s.holders.begin(), s.holders.end(), self) != s.holders.end()) {
        return Fail(heldError());
      }
      if (kind == Kind::kReader && (s.reader_count == 0 || !s.writer_ready)) kind = Kind::kWriter;
      auto& idle = kind == Kind::kWriter ? s.idle_writer : s.idle_readers;
      auto& queue = kind == Kind::kWriter ? s.writer_queue : s.reader_queue;
      if (kind == Kind::kReader && idle.empty() &&
          s.readers.size() < static_cast<size_t>(s.reader_count)) {
        s.readers.push_back(std::make_unique<Connection>(false));
        idle.push_back(s.readers.back().get());
      }
      // A free connection is taken at once, even with callers queued: they were called as it
      // was freed and may not run for a while yet (handing it to them would leave it idle
      // until then). One that was called and finds none free keeps its place at the head.
      if (idle.empty()) {
        Shared::Waiter me;
        queue.push_back(&me);
        while (true) {
          me.woken.wait(lock, [&] { return me.called; });
          me.called = false;
          if (!idle.empty()) break;
        }
        queue.erase(std::find(queue.begin(), queue.end(), &me));
      }
      conn = idle.back();
      idle.pop_back();
      s.holders.push_back(self);
    }
    std::unique_ptr<Lease> lease(new Lease(shared, conn, self));
    if (auto r = s.EnsureOpen(*conn); !r) return Fail(r.error());
    if (s.trace && !conn->traced) {
      sqlite3_trace_v2(conn->conn, SQLITE_TRACE_STMT, traceStatement, &s.trace);
      conn->traced = true;
    }
    return lease;
  }

  ~Lease() {
    conn_->Clean();
    if (!conn_->writer && conn_->broken) conn_->Close();
    Shared& s = *shared_;
    std::lock_guard lock(s.mu);
    std::erase(s.holders, thread_);
    (conn_->writer ? s.idle_writer : s.idle_readers).push_back(conn_);
    // The first waiter not called yet, in the order they asked.
    auto& queue = conn_->writer ? s.writer_queue : s.reader_queue;
    auto next = std::find_if(queue.begin(), queue.end(), [](auto* w) { return !w->called; });
    if (next != queue.end()) {
      (*next)->called = true;
      (*next)->woken.notify_one();  // under the lock: the waiter stays until it has run
    }
  }

  Connection& conn() const { return *conn_; }

 private:
  Lease(std::shared_ptr<Shared> shared, Connection* conn, std::thread::id thread)
      : shared_(std::move(shared)), conn_(conn), thread_(thread) {}
  std::shared_ptr<Shared> shared_;
  Connection* conn_;
  std::thread::id thread_;
};

namespace {

Result<void> bindArgs(Connection& shared, sqlite3_stmt* stmt, const Arg* args, size_t count) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != count) {
    return Fail(base::Errorf("sql: expected {} arguments, got {}", want, count));
  }
  for (size_t i = 0; i < count; ++i) {
    int pos = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, pos);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(stmt, pos, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt, pos, v);
          } else {
            // Copied: a result set may be stepped after the caller's text is gone.
            return sqlite3_bind_text64(stmt, pos, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          }
        },
        args[i].value());
    if (rc != SQLITE_OK) return Fail(shared.Fail(rc));
  }
  return Ok();
}

// Runs every statement of `sql` to completion. Parameters are consumed in order: each
// statement takes as many as it has placeholders, the last one all that remain.
Result<ExecResult> execOn(Connection& shared, std::string_view sql, Args args) {
  const Arg* next_arg = args.begin();
  size_t left = args.size();
  std::string_view rest = sql;
  while (true) {
    auto stmt = shared.Prepare(rest);
    if (!stmt) return Fail(stmt.error());
    bool last = stmt->Whole();
    size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(stmt->get()));
    size_t take = last ? left : std::min(want, left);
    if (auto bound = bindArgs(shared, stmt->get(), next_arg, take); !bound) {
      return Fail(bound.error());
    }
    next_arg += take;
    left -= take;
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(shared.Fail(rc));
    if (last) break;
    rest = stmt->Rest();
  }
  return ExecResult{sqlite3_last_insert_rowid(shared.conn), sqlite3_changes64(shared.conn)};
}

// Binds a query's statement and lends it to the result set that will step it. A text of more
// than one statement is refused: its rows would be those of the first alone, and the rest
// would never run.
Result<sqlite3_stmt*> bindQuery(Connection& conn, Prepared stmt, Args args) {
  if (!stmt.Whole()) return Fail(Error::New("sqlite: a query must be one statement"));
  if (auto b = bindArgs(conn, stmt.get(), args.begin(), args.size()); !b) return Fail(b.error());
  return stmt.Lend();
}

Result<sqlite3_stmt*> queryOn(Connection& conn, std::string_view sql, Args args) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  return bindQuery(conn, std::move(*stmt), args);
}

}  // namespace

// ---- Rows ------------------------------------------------------------------------------

Rows::Rows(sqlite3_stmt* stmt, std::unique_ptr<Lease> lease, std::shared_ptr<Scope> scope)
    : stmt_(stmt), lease_(std::move(lease)), scope_(std::move(scope)) {
  if (scope_) scope_->open_rows = stmt_;
}

Rows::Rows(Rows&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(other.columns_),
      lease_(std::move(other.lease_)),
      scope_(std::move(other.scope_)),
      err_(std::move(other.err_)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    stmt_ = std::exchange(other.stmt_, nullptr);
    columns_ = other.columns_;
    lease_ = std::move(other.lease_);
    scope_ = std::move(other.scope_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Rows::~Rows() { Close(); }

void Rows::Close() {
  if (stmt_ == nullptr) return;
  // The statement is lent by the cache: ready it for its next use, unless the scope it came
  // from ended and did so already (the statement may be another caller's by now).
  if (!scope_ || !scope_->ended) resetStatement(stmt_);
  if (scope_ && !scope_->ended) scope_->open_rows = nullptr;
  stmt_ = nullptr;
  scope_.reset();
  lease_.reset();
}

Result<void> Rows::usable() const {
  if (scope_ && scope_->ended) {
    return Fail("sqlite: a result set used after its transaction ended");
  }
  return Ok();
}

bool Rows::Next() {
  if (stmt_ == nullptr) return false;
  if (auto live = usable(); !live) {
    err_ = std::make_shared<const Error>(live.error());
    Close();
    return false;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    if (columns_ < 0) columns_ = sqlite3_column_count(stmt_);
    return true;
  }
  if (rc != SQLITE_DONE) {
    sqlite3* db = sqlite3_db_handle(stmt_);
    err_ = std::make_shared<const Error>(connError(db, rc));
  }
  Close();
  return false;
}

Result<void> Rows::Err() const {
  if (err_) return Fail(*err_);
  return Ok();
}

Result<void> Rows::First() {
  if (Next()) return Ok();
  if (auto e = Err(); !e) return e;
  return Fail(Error::NotFound());
}

int Rows::columnCount() const {
  if (stmt_ == nullptr) return 0;
  return columns_ >= 0 ? columns_ : sqlite3_column_count(stmt_);
}

Result<void> Rows::scanCountError(int given) const {
  return Fail(
      base::Errorf("sql: expected {} destination arguments in Scan, not {}", columnCount(), given));
}

namespace {

std::string columnName(sqlite3_stmt* stmt, int col) {
  const char* name = sqlite3_column_name(stmt, col);
  return name != nullptr ? name : "";
}

Error scanError(sqlite3_stmt* stmt, int col, std::string_view why) {
  return base::Errorf("sql: Scan error on column index {}, name \"{}\": {}", col,
                      columnName(stmt, col), why);
}

std::string_view columnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt, col);
  int n = sqlite3_column_bytes(stmt, col);
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), n);
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<int64_t> readInt(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, col);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, col);
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
      return Fail(scanError(stmt, col, fmt::format("converting {} to int64 is unsupported", d)));
    }
    case SQLITE_NULL:
      return Fail(scanError(stmt, col, "converting NULL to int64 is unsupported"));
    default: {
      std::string_view text = columnText(stmt, col);
      if (auto v = parseInt(text)) return *v;
      return Fail(
          scanError(stmt, col, fmt::format("converting \"{}\" to int64: invalid syntax", text)));
    }
  }
}

Result<double> readDouble(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_NULL:
      return Fail(scanError(stmt, col, "converting NULL to float64 is unsupported"));
    default: {
      std::string_view text = columnText(stmt, col);
      if (auto v = parseDouble(text)) return *v;
      return Fail(
          scanError(stmt, col, fmt::format("converting \"{}\" to float64: invalid syntax", text)));
    }
  }
}

Result<std::string> readText(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return fmt::format("{}", sqlite3_column_double(stmt, col));
    case SQLITE_NULL:
      return Fail(scanError(stmt, col, "converting NULL to string is unsupported"));
    default:
      return std::string(columnText(stmt, col));
  }
}

Result<Time> readTime(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL:
      return Fail(scanError(stmt, col, "converting NULL to a time is unsupported"));
    case SQLITE_TEXT:
      break;
    default:
      return Fail(scanError(stmt, col, "converting a non-text value to a time is unsupported"));
  }
  std::string_view text = columnText(stmt, col);
  auto t = ParseTime(text);
  if (!t) return Fail(scanError(stmt, col, fmt::format("cannot read \"{}\" as a time", text)));
  return *t;
}

// The reader of each ColumnType.
template <ColumnType T>
Result<T> readColumn(sqlite3_stmt* stmt, int col) {
  if constexpr (std::same_as<T, int64_t>) {
    return readInt(stmt, col);
  } else if constexpr (std::same_as<T, int>) {
    auto wide = readInt(stmt, col);
    if (!wide) return Fail(wide.error());
    if (*wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
      return Fail(scanError(stmt, col, fmt::format("converting {} to int: out of range", *wide)));
    }
    return static_cast<int>(*wide);
  } else if constexpr (std::same_as<T, bool>) {
    auto v = readInt(stmt, col);
    if (!v) return Fail(v.error());
    return *v != 0;
  } else if constexpr (std::same_as<T, double>) {
    return readDouble(stmt, col);
  } else if constexpr (std::same_as<T, std::string>) {
    return readText(stmt, col);
  } else {
    return readTime(stmt, col);
  }
}

}  // namespace

template <ColumnType T>
Result<void> Rows::scanColumn(int col, T& out) {
  if (col >= columnCount()) return scanCountError(col + 1);
  auto v = readColumn<T>(stmt_, col);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return Ok();
}

template <ColumnType T>
Result<void> Rows::scanColumn(int col, std::optional<T>& out) {
  if (col < columnCount() && sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    out.reset();
    return Ok();
  }
  return scanColumn(col, out.emplace());
}

// Every ColumnType, required and optional.
template Result<void> Rows::scanColumn(int col, int64_t& out);
template Result<void> Rows::scanColumn(int col, std::optional<int64_t>& out);
template Result<void> Rows::scanColumn(int col, int& out);
template Result<void> Rows::scanColumn(int col, std::optional<int>& out);
template Result<void> Rows::scanColumn(int col, double& out);
template Result<void> Rows::scanColumn(int col, std::optional<double>& out);
template Result<void> Rows::scanColumn(int col, bool& out);
template Result<void> Rows::scanColumn(int col, std::optional<bool>& out);
template Result<void> Rows::scanColumn(int col, std::string& out);
template Result<void> Rows::scanColumn(int col, std::optional<std::string>& out);
template Result<void> Rows::scanColumn(int col, Time& out);
template Result<void> Rows::scanColumn(int col, std::optional<Time>& out);

// ---- Tx --------------------------------------------------------------------------------

Tx::Tx(Connection* conn, std::unique_ptr<Lease> lease)
    : conn_(conn), lease_(std::move(lease)), scope_(std::make_shared<Scope>()) {}

Tx::Tx(Tx&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      lease_(std::move(other.lease_)),
      scope_(std::exchange(other.scope_, std::make_shared<Scope>())) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // Dropped: a failed rollback cannot be reported from an assignment; the lease still ends.
    if (live()) (void)Rollback();
    finish();
    conn_ = std::exchange(other.conn_, nullptr);
    lease_ = std::move(other.lease_);
    scope_ = std::exchange(other.scope_, std::make_shared<Scope>());
  }
  return *this;
}

Tx::~Tx() {
  // Dropped: a destructor cannot report a failed rollback; the lease is released either way.
  if (live()) (void)Rollback();
  finish();
}

void Tx::finish() {
  scope_->End();
  conn_ = nullptr;
  lease_.reset();
}

bool Tx::live() const { return conn_ != nullptr; }

Result<void> Tx::usable() const {
  if (!live()) return Fail("sql: transaction has already been committed or rolled back");
  if (scope_->open_rows != nullptr) return Fail(heldError());
  return Ok();
}

Result<ExecResult> Tx::Exec(std::string_view sql, Args args) {
  if (auto u = usable(); !u) return Fail(u.error());
  return execOn(*conn_, sql, args);
}

Result<Rows> Tx::Query(std::string_view sql, Args args) {
  if (auto u = usable(); !u) return Fail(u.error());
  auto stmt = queryOn(*conn_, sql, args);
  if (!stmt) return Fail(stmt.error());
  return Rows(*stmt, nullptr, scope_);
}

Result<void> Tx::Commit() {
  if (auto u = usable(); !u) return u;
  auto r = execOn(*conn_, "COMMIT", {});
  // A failed COMMIT may leave the transaction open; end it so the connection is clean.
  if (!r && sqlite3_get_autocommit(conn_->conn) == 0) {
    sqlite3_exec(conn_->conn, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  finish();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> Tx::Rollback() {
  if (!live()) return Fail("sql: transaction has already been committed or rolled back");
  Result<void> out = Ok();
  scope_->End();  // an open result set of this transaction ends with it
  if (sqlite3_get_autocommit(conn_->conn) == 0) {
    auto r = execOn(*conn_, "ROLLBACK", {});
    if (!r) out = Fail(r.error());
  }
  finish();
  return out;
}

Result<uint32_t> Tx::DataVersion() {
  if (auto u = usable(); !u) return Fail(u.error());
  unsigned int version = 0;
  int rc = sqlite3_file_control(conn_->conn, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (rc != SQLITE_OK) return Fail(conn_->Fail(rc));
  return uint32_t{version};
}

// ---- DB --------------------------------------------------------------------------------

int DB::DefaultReaders() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

Result<std::unique_ptr<DB>> DB::Open(std::string path, int readers) {
  if (path.empty()) return Fail("sqlite: empty database path");
  if (readers < 0) return Fail("sqlite: a negative number of readers");
  return std::unique_ptr<DB>(new DB(std::make_shared<Shared>(std::move(path), readers)));
}

DB::~DB() = default;

void DB::TraceStatements(std::function<void(std::string_view sql)> trace) {
  shared_->trace = std::move(trace);
}

Result<void> DB::Ping() {
  auto lease = Lease::Acquire(shared_, Lease::Kind::kWriter);
  if (!lease) return Fail(lease.error());
  auto r = execOn((*lease)->conn(), "SELECT 1", {});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<ExecResult> DB::Exec(std::string_view sql, Args args) {
  auto lease = Lease::Acquire(shared_, Lease::Kind::kWriter);
  if (!lease) return Fail(lease.error());
  return execOn((*lease)->conn(), sql, args);
}

Result<Rows> DB::Query(std::string_view sql, Args args) {
  auto lease = Lease::Acquire(shared_, Lease::Kind::kReader);
  if (!lease) return Fail(lease.error());
  if (!(*lease)->conn().writer) {
    {
      Connection& reader = (*lease)->conn();
      auto stmt = reader.Prepare(sql);
      if (!stmt) return Fail(stmt.error());
      if (sqlite3_stmt_readonly(stmt->get()) != 0) {
        auto bound = bindQuery(reader, std::move(*stmt), args);
        if (!bound) return Fail(bound.error());
        return Rows(*bound, std::move(*lease), nullptr);
      }
    }
    // A statement that writes goes to the writer; the reader is given back first, so that
    // this thread never holds two connections.
    lease->reset();
    lease = Lease::Acquire(shared_, Lease::Kind::kWriter);
    if (!lease) return Fail(lease.error());
  }
  auto stmt = queryOn((*lease)->conn(), sql, args);
  if (!stmt) return Fail(stmt.error());
  return Rows(*stmt, std::move(*lease), nullptr);
}

Result<Tx> DB::begin(bool writer, const char* sql) {
  auto lease = Lease::Acquire(shared_, writer ? Lease::Kind::kWriter : Lease::Kind::kReader);
  if (!lease) return Fail(lease.error());
  Connection& conn = (*lease)->conn();
  auto r = execOn(conn, sql, {});
  if (!r) return Fail(r.error());
  return Tx(&conn, std::move(*lease));
}

Result<Tx> DB::Begin(TxMode mode) {
  return begin(true, mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Result<Tx> DB::BeginRead() { return begin(false, "BEGIN"); }

Result<uint32_t> DB::DataVersion() {
  auto lease = Lease::Acquire(shared_, Lease::Kind::kWriter);
  if (!lease) return Fail(lease.error());
  Connection& conn = (*lease)->conn();
  // A read of the file brings the number up to date with what other processes committed;
  // this handle's own commits all ran on this connection and moved it already.
  if (auto r = execOn(conn, "SELECT 1 FROM sqlite_schema LIMIT 1", {}); !r) return Fail(r.error());
  unsigned int version = 0;
  int rc = sqlite3_file_control(conn.conn, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (rc != SQLITE_OK) return Fail(conn.Fail(rc));
  return uint32_t{version};
}

// ---- Backup ----------------------------------------------------------------------------

namespace {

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
  if (rc != SQLITE_OK) return Fail(connError(conn.db, rc).Wrap("opening " + path));
  return Ok();
}

// The first line "PRAGMA integrity_check" gives: "ok" for a whole database.
Result<std::string> integrityOf(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(stmt, sqlite3_finalize);
  if (rc != SQLITE_OK) return Fail(connError(db, rc));
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return Fail(connError(db, rc));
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
    if (backup == nullptr) return Fail(connError(to.db, sqlite3_errcode(to.db)).Wrap("copying"));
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
    if (rc != SQLITE_DONE) return Fail(errorFromCode(rc, sqlite3_errstr(rc)).Wrap("copying"));
    if (finished != SQLITE_OK) return Fail(connError(to.db, finished).Wrap("copying"));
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

// ---- DATETIME text ----------------------------------------------------------------------

namespace sqlite {
namespace {

// A cursor over the text being parsed; every reader consumes on success only.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  std::optional<int> fixed(int n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // One or two digits.
  std::optional<int> upToTwo() {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    int v = s[i++] - '0';
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    return v;
  }
};

enum class Clock { kSecondsOffset, kSeconds, kMinutes, kNone };

std::optional<Time> parseLayout(std::string_view text, char sep, Clock clock) {
  using namespace std::chrono;
  Cursor c{text};
  auto year = c.fixed(4);
  if (!year || !c.lit('-')) return std::nullopt;
  auto month = c.fixed(2);
  if (!month || !c.lit('-')) return std::nullopt;
  auto day = c.fixed(2);
  if (!day) return std::nullopt;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  if (*month < 1 || *month > 12 || !ymd.ok()) return std::nullopt;
  nanoseconds tod{0};
  if (clock != Clock::kNone) {
    if (!c.lit(sep)) return std::nullopt;
    auto hh = c.upToTwo();
    if (!hh || *hh > 23 || !c.lit(':')) return std::nullopt;
    auto mm = c.fixed(2);
    if (!mm || *mm > 59) return std::nullopt;
    tod = hours(*hh) + minutes(*mm);
    if (clock != Clock::kMinutes) {
      if (!c.lit(':')) return std::nullopt;
      auto ss = c.fixed(2);
      if (!ss || *ss > 59) return std::nullopt;
      tod += seconds(*ss);
      // An optional fraction of any length; digits past nanoseconds are dropped.
      if (c.i + 1 < text.size() && (text[c.i] == '.' || text[c.i] == ',') && text[c.i + 1] >= '0' &&
          text[c.i + 1] <= '9') {
        ++c.i;
        int64_t ns = 0;
        int digits = 0;
        while (!c.done() && text[c.i] >= '0' && text[c.i] <= '9') {
          if (digits < 9) {
            ns = ns * 10 + (text[c.i] - '0');
            ++digits;
          }
          ++c.i;
        }
        for (; digits < 9; ++digits) ns *= 10;
        tod += nanoseconds(ns);
      }
    }
    if (clock == Clock::kSecondsOffset) {
      int sign = c.lit('+') ? 1 : (c.lit('-') ? -1 : 0);
      if (sign == 0) return std::nullopt;
      auto oh = c.fixed(2);
      if (!oh || !c.lit(':')) return std::nullopt;
      auto om = c.fixed(2);
      if (!om || *oh > 24 || *om > 59) return std::nullopt;
      tod -= sign * (hours(*oh) + minutes(*om));
    }
  }
  if (!c.done()) return std::nullopt;
  return time_point_cast<Time::duration>(sys_days(ymd) + tod);
}

}  // namespace

Result<Time> ParseTime(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  static constexpr struct {
    char sep;
    Clock clock;
  } kForms[] = {
      {' ', Clock::kSecondsOffset}, {'T', Clock::kSecondsOffset}, {' ', Clock::kSeconds},
      {'T', Clock::kSeconds},       {' ', Clock::kMinutes},       {'T', Clock::kMinutes},
      {' ', Clock::kNone},
  };
  for (const auto& form : kForms) {
    if (auto t = parseLayout(s, form.sep, form.clock)) return *t;
  }
  return Fail(base::Errorf("sqlite: cannot parse \"{}\" as a time", text));
}

}  // namespace sqlite
