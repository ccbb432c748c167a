#include "platform/sqlite/sqlite.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/sqlite/cluster_engine.h"
#include "platform/sqlite/engine.h"
#include "platform/sqlite/local_engine.h"

namespace sqlite {

using base::Fail;
using base::Ok;

namespace {

// The bound of a connection's statement cache (Connection::cache): keeps a caller that builds texts
// dynamically from growing it without limit.
constexpr size_t kStatementCacheLimit = 256;

Error heldError() {
  return Error::New(
      "sqlite: the connection is still held by this caller (an open result set or "
      "transaction); close it before issuing another statement");
}

// One statement of a text, ready to bind and step. A text of one statement is borrowed from
// the connection's cache, which owns it, and is reset for its next use when this ends; the
// first statement of a longer text is owned here and finalized when this ends, since the
// cache keys statements by their whole text and must never hand out a part of one.
class Prepared {
 public:
  static Prepared Borrowed(Statement* cached) {
    Prepared p;
    p.borrowed_ = cached;
    return p;
  }
  static Prepared Owned(std::unique_ptr<Statement> stmt, std::string_view rest) {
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
    if (borrowed_ != nullptr) borrowed_->Reset();
  }

  Statement* get() const { return owned_ ? owned_.get() : borrowed_; }
  // True for a statement that is the whole text.
  bool Whole() const { return !owned_; }
  // The statements after this one (Whole() is false).
  std::string_view Rest() const { return rest_; }
  // Hands a cached statement to a result set, which resets it when it closes.
  Statement* Lend() { return std::exchange(borrowed_, nullptr); }

 private:
  Prepared() = default;
  Statement* borrowed_ = nullptr;
  std::unique_ptr<Statement> owned_;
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
  Statement* open_rows = nullptr;
  bool ended = false;

  // Finishes the open result set, if any, and marks the scope ended.
  void End() {
    if (open_rows != nullptr) open_rows->Reset();
    open_rows = nullptr;
    ended = true;
  }
};

// One connection of the engine, the writer or a reader, and its statement cache. Only the
// caller holding it (through a Lease) touches it.
struct Connection {
  Connection(std::unique_ptr<EngineConnection> e, bool w) : writer(w), engine(std::move(e)) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Close() {
    cache.clear();
    engine->Close();
    traced = false;
  }

  // Opens it if it is not open, or opens it again if it broke.
  Result<void> EnsureOpen() {
    if (engine->Usable()) return Ok();
    Close();
    return engine->Open();
  }

  const bool writer;
  const std::unique_ptr<EngineConnection> engine;
  bool traced = false;  // the handle's statement trace is installed
  // Statements of one statement each, keyed by their text: record functions use a small fixed
  // set of texts, so this saves a parse per call. Never touched while one of its statements
  // is lent to an open result set (that holds the connection).
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache;

  // The first statement of `sql`, with no bindings. A text of one statement comes from the
  // cache (prepared and kept there on first use); the first of several is prepared alone.
  Result<Prepared> Prepare(std::string_view sql) {
    if (auto it = cache.find(sql); it != cache.end()) {
      return Prepared::Borrowed(it->second.get());
    }
    std::string_view after;
    auto stmt = engine->Prepare(sql, after);
    if (!stmt) return Fail(stmt.error());
    if (*stmt == nullptr) return Fail(Error::New("sqlite: empty statement"));
    if (engine->HoldsStatement(after)) return Prepared::Owned(std::move(*stmt), after);
    if (cache.size() >= kStatementCacheLimit) cache.clear();
    Statement* kept = stmt->get();
    cache.emplace(std::string(sql), std::move(*stmt));
    return Prepared::Borrowed(kept);
  }
};

// The connections of one handle and who waits for them.
struct Shared {
  Shared(std::unique_ptr<Engine> e, int readers)
      : engine(std::move(e)), reader_count(readers), writer(engine->NewConnection(true), true) {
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

  const std::unique_ptr<Engine> engine;
  const int reader_count;
  std::function<void(std::string_view)> trace;  // set while no other thread uses the handle

  std::mutex mu;  // guards everything below but the connections themselves
  Connection writer;
  std::vector<std::unique_ptr<Connection>> readers;  // opened as they are first needed
  std::vector<Connection*> idle_writer, idle_readers;
  std::deque<Waiter*> writer_queue, reader_queue;
  // The writer has opened the database once: it exists (a file in WAL mode), and readers may
  // open it.
  bool writer_ready = false;
  // The threads holding a connection, each at most one.
  std::vector<std::thread::id> holders;

  Result<void> EnsureOpen(Connection& c) {
    if (auto r = c.EnsureOpen(); !r) return r;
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
        s.readers.push_back(std::make_unique<Connection>(s.engine->NewConnection(false), false));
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
      conn->engine->Trace(&s.trace);
      conn->traced = true;
    }
    return lease;
  }

  ~Lease() {
    conn_->engine->Clean();
    // A reader that broke is closed at once; the writer is opened again by its next holder.
    if (!conn_->writer && !conn_->engine->Usable()) conn_->Close();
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

Result<void> bindArgs(Statement& stmt, const Arg* args, size_t count) {
  int want = stmt.ParamCount();
  if (static_cast<size_t>(want) != count) {
    return Fail(base::Errorf("sql: expected {} arguments, got {}", want, count));
  }
  if (count == 0) return Ok();
  return stmt.Bind(args, count);
}

// Runs every statement of `sql` to completion. Parameters are consumed in order: each
// statement takes as many as it has placeholders, the last one all that remain.
Result<ExecResult> execOn(Connection& conn, std::string_view sql, Args args) {
  const Arg* next_arg = args.begin();
  size_t left = args.size();
  std::string_view rest = sql;
  while (true) {
    auto stmt = conn.Prepare(rest);
    if (!stmt) return Fail(stmt.error());
    bool last = stmt->Whole();
    size_t want = static_cast<size_t>(stmt->get()->ParamCount());
    size_t take = last ? left : std::min(want, left);
    if (auto bound = bindArgs(*stmt->get(), next_arg, take); !bound) {
      return Fail(bound.error());
    }
    next_arg += take;
    left -= take;
    auto ran = stmt->get()->Run();
    if (!ran) return Fail(ran.error());
    if (last) return *ran;
    rest = stmt->Rest();
  }
}

// Binds a query's statement and lends it to the result set that will step it. A text of more
// than one statement is refused: its rows would be those of the first alone, and the rest
// would never run.
Result<Statement*> bindQuery(Prepared stmt, Args args) {
  if (!stmt.Whole()) return Fail(Error::New("sqlite: a query must be one statement"));
  if (auto b = bindArgs(*stmt.get(), args.begin(), args.size()); !b) return Fail(b.error());
  return stmt.Lend();
}

Result<Statement*> queryOn(Connection& conn, std::string_view sql, Args args) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  return bindQuery(std::move(*stmt), args);
}

}  // namespace

// ---- Rows ------------------------------------------------------------------------------

Rows::Rows(Statement* stmt, std::unique_ptr<Lease> lease, std::shared_ptr<Scope> scope)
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
  if (!scope_ || !scope_->ended) stmt_->Reset();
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
  auto row = stmt_->Step();
  if (row && *row) {
    if (columns_ < 0) columns_ = stmt_->ColumnCount();
    return true;
  }
  if (!row) err_ = std::make_shared<const Error>(row.error());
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
  return columns_ >= 0 ? columns_ : stmt_->ColumnCount();
}

Result<void> Rows::scanCountError(int given) const {
  return Fail(
      base::Errorf("sql: expected {} destination arguments in Scan, not {}", columnCount(), given));
}

namespace {

Error scanError(Statement& stmt, int col, std::string_view why) {
  return base::Errorf("sql: Scan error on column index {}, name \"{}\": {}", col,
                      stmt.ColumnName(col), why);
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

Result<int64_t> readInt(Statement& stmt, int col, const Value& v) {
  switch (v.type) {
    case ValueType::kInteger:
    case ValueType::kUnixTime:
      return v.integer;
    case ValueType::kFloat: {
      double d = v.real;
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
      return Fail(scanError(stmt, col, fmt::format("converting {} to int64 is unsupported", d)));
    }
    case ValueType::kNull:
      return Fail(scanError(stmt, col, "converting NULL to int64 is unsupported"));
    default: {
      if (auto parsed = parseInt(v.text)) return *parsed;
      return Fail(
          scanError(stmt, col, fmt::format("converting \"{}\" to int64: invalid syntax", v.text)));
    }
  }
}

Result<double> readDouble(Statement& stmt, int col, const Value& v) {
  switch (v.type) {
    case ValueType::kInteger:
    case ValueType::kUnixTime:
      return static_cast<double>(v.integer);
    case ValueType::kFloat:
      return v.real;
    case ValueType::kNull:
      return Fail(scanError(stmt, col, "converting NULL to float64 is unsupported"));
    default: {
      if (auto parsed = parseDouble(v.text)) return *parsed;
      return Fail(scanError(stmt, col,
                            fmt::format("converting \"{}\" to float64: invalid syntax", v.text)));
    }
  }
}

Result<std::string> readText(Statement& stmt, int col, const Value& v) {
  switch (v.type) {
    case ValueType::kInteger:
    case ValueType::kUnixTime:
      return std::to_string(v.integer);
    case ValueType::kFloat:
      return fmt::format("{}", v.real);
    case ValueType::kNull:
      return Fail(scanError(stmt, col, "converting NULL to string is unsupported"));
    default:
      return std::string(v.text);
  }
}

Result<Time> readTime(Statement& stmt, int col, const Value& v) {
  switch (v.type) {
    case ValueType::kNull:
      return Fail(scanError(stmt, col, "converting NULL to a time is unsupported"));
    case ValueType::kText:
    case ValueType::kEmptyTime:
      break;
    case ValueType::kUnixTime:
      return Time(std::chrono::seconds(v.integer));
    default:
      return Fail(scanError(stmt, col, "converting a non-text value to a time is unsupported"));
  }
  auto t = ParseTime(v.text);
  if (!t) return Fail(scanError(stmt, col, fmt::format("cannot read \"{}\" as a time", v.text)));
  return *t;
}

// The reader of each ColumnType.
template <ColumnType T>
Result<T> readColumn(Statement& stmt, int col, const Value& v) {
  if constexpr (std::same_as<T, int64_t>) {
    return readInt(stmt, col, v);
  } else if constexpr (std::same_as<T, int>) {
    auto wide = readInt(stmt, col, v);
    if (!wide) return Fail(wide.error());
    if (*wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
      return Fail(scanError(stmt, col, fmt::format("converting {} to int: out of range", *wide)));
    }
    return static_cast<int>(*wide);
  } else if constexpr (std::same_as<T, bool>) {
    auto i = readInt(stmt, col, v);
    if (!i) return Fail(i.error());
    return *i != 0;
  } else if constexpr (std::same_as<T, double>) {
    return readDouble(stmt, col, v);
  } else if constexpr (std::same_as<T, std::string>) {
    return readText(stmt, col, v);
  } else {
    return readTime(stmt, col, v);
  }
}

}  // namespace

template <ColumnType T>
Result<void> Rows::scanColumn(int col, T& out) {
  if (col >= columnCount()) return scanCountError(col + 1);
  auto v = readColumn<T>(*stmt_, col, stmt_->Column(col));
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return Ok();
}

template <ColumnType T>
Result<void> Rows::scanColumn(int col, std::optional<T>& out) {
  if (col >= columnCount()) {
    out.emplace();
    return scanCountError(col + 1);
  }
  const Value v = stmt_->Column(col);
  if (v.type == ValueType::kNull || v.type == ValueType::kEmptyTime) {
    out.reset();
    return Ok();
  }
  auto read = readColumn<T>(*stmt_, col, v);
  if (!read) {
    out.emplace();  // as a failed read into a required target leaves it: set, unread
    return Fail(read.error());
  }
  out = std::move(*read);
  return Ok();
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
  if (!r) conn_->engine->RollbackQuietly();
  finish();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> Tx::Rollback() {
  if (!live()) return Fail("sql: transaction has already been committed or rolled back");
  Result<void> out = Ok();
  scope_->End();  // an open result set of this transaction ends with it
  if (conn_->engine->InTransaction()) {
    auto r = execOn(*conn_, "ROLLBACK", {});
    if (!r) out = Fail(r.error());
  }
  finish();
  return out;
}

Result<uint32_t> Tx::DataVersion() {
  if (auto u = usable(); !u) return Fail(u.error());
  return conn_->engine->DataVersion();
}

// ---- DB --------------------------------------------------------------------------------

int DB::DefaultReaders() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

Result<std::unique_ptr<DB>> DB::Open(std::string path, int readers) {
  if (path.empty()) return Fail("sqlite: empty database path");
  if (readers < 0) return Fail("sqlite: a negative number of readers");
  return std::unique_ptr<DB>(
      new DB(std::make_shared<Shared>(NewLocalEngine(std::move(path)), readers)));
}

Result<std::unique_ptr<DB>> DB::OpenCluster(ClusterOptions options) {
  if (options.addresses.empty()) return Fail("sqlite: no cluster address to ask for the leader");
  if (options.database.empty()) return Fail("sqlite: empty database name");
  if (options.readers < 0) return Fail("sqlite: a negative number of readers");
  if (options.timeout <= std::chrono::milliseconds(0)) {
    return Fail("sqlite: the cluster's timeout must be positive");
  }
  const int readers = options.readers;
  return std::unique_ptr<DB>(
      new DB(std::make_shared<Shared>(NewClusterEngine(std::move(options)), readers)));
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
      if (stmt->get()->ReadOnly()) {
        auto bound = bindQuery(std::move(*stmt), args);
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
  if (conn.engine->DataVersionNeedsRead()) {
    auto r = execOn(conn, "SELECT 1 FROM sqlite_schema LIMIT 1", {});
    if (!r) return Fail(r.error());
  }
  return conn.engine->DataVersion();
}

}  // namespace sqlite
