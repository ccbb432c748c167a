// The database handle: one SQLite connection shared by the whole process.
//
// A DB admits one user of its connection at a time. Exec and QueryRow take the connection for
// the duration of the call; a Rows obtained from DB::Query and a Tx obtained from DB::Begin
// hold it until they are closed, committed or rolled back (or destroyed: RAII closes result
// sets and rolls transactions back). Callers that find it held queue in the order they asked;
// when it is freed the first of them is woken to take it, unless a caller that asks just then
// takes it first. A thread that still holds the connection and calls the DB again gets an
// error instead of waiting for ever: that misuse would otherwise stall every later request.
//
// DB::Run hands a piece of database work to whoever holds the connection: when the holder is
// itself a Run, it runs the queued works one after another before it lets the connection go,
// and each waiting caller is woken only with its result. The connection then never idles while
// a woken thread waits to be scheduled, which on a busy machine costs as much as a short query.
//
// Record functions take a Conn&, which DB, Tx and Held all provide, so the same function can
// run alone, as one step of a transaction, or inside a Run; a function that begins its own
// transaction takes a Handle& (DB or Held). Statements through a Tx run on the transaction's
// connection; a Tx refuses a new statement while one of its own result sets is still open.
//
// Every value reaches SQLite as a bound parameter. Error texts follow one format:
//   "<general text>: <sqlite message> (<extended code>)[ (SQLITE_BUSY)]"
// and, when the general text and the message are equal, "<general text> (<code>)...".
// A refused foreign key reads "constraint failed: FOREIGN KEY constraint failed (787)".
//
// Thread safety: DB is safe to use from any number of threads. Rows, Tx and Held belong to the
// thread that obtained them (for a Held, the thread running the work it was given to).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/base/error.h"

struct sqlite3_stmt;

namespace sqlite {

using base::Error;
using base::Result;

// A point in time read from a DATETIME column (UTC).
using Time = std::chrono::system_clock::time_point;

// One bound parameter: null, a 64-bit integer, a double or a text.
class Arg {
 public:
  Arg(std::nullptr_t) : v_(nullptr) {}
  Arg(int v) : v_(static_cast<int64_t>(v)) {}
  Arg(long v) : v_(static_cast<int64_t>(v)) {}
  Arg(long long v) : v_(static_cast<int64_t>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(std::string_view v) : v_(v) {}
  Arg(const std::string& v) : v_(std::string_view(v)) {}
  Arg(const char* v) : v_(std::string_view(v)) {}
  template <typename T>
  Arg(const std::optional<T>& v) : v_(nullptr) {
    if (v) *this = Arg(*v);
  }
  // Texts are not copied: the referenced text must outlive the statement call.
  const std::variant<std::nullptr_t, int64_t, double, std::string_view>& value() const {
    return v_;
  }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string_view> v_;
};
using Args = std::initializer_list<Arg>;

struct ExecResult {
  int64_t last_insert_id = 0;  // rowid of the last row inserted on this connection
  int64_t rows_affected = 0;
};

class Conn;
class Lease;
struct Scope;
struct Shared;  // the connection and the state of whose turn it is; defined in sqlite.cpp

// The kinds of value a column is read into by Rows::Scan (each also inside std::optional).
template <typename T>
concept ColumnType = std::same_as<T, int64_t> || std::same_as<T, int> || std::same_as<T, double> ||
                     std::same_as<T, bool> || std::same_as<T, std::string> || std::same_as<T, Time>;

// A result set. Move-only; holds the connection (or its transaction's statement slot) until
// Close() or destruction.
//
//   auto rows = db.Query("SELECT id, name FROM customers ORDER BY name", {});
//   if (!rows) return Fail(rows.error());
//   while (rows->Next()) {
//     Customer c;
//     if (auto s = rows->Scan(c.ID, c.Name); !s) return Fail(s.error());
//   }
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Steps to the next row. False when the rows run out or stepping fails (see Err()).
  bool Next();
  // The error that ended Next(), if stepping failed rather than running out.
  [[nodiscard]] Result<void> Err() const;
  // Steps to the first row of a query expected to have one: no row gives the not-found error
  // (Error::IsNotFound()), a stepping failure its own error.
  [[nodiscard]] Result<void> First();

  // Reads the current row's columns, in order, into the targets. Supported targets: the
  // ColumnTypes (int64_t, int, double, bool, std::string, Time) and std::optional of each,
  // which NULL leaves empty. NULL into a non-optional target, a text that does not convert, a
  // number out of an int's range, or a DATETIME text in no accepted form fails the whole row.
  template <typename... T>
  [[nodiscard]] Result<void> Scan(T&... out) {
    if (auto live = usable(); !live) return live;
    int col = 0;
    Result<void> r;
    ((r = r ? scanColumn(col++, out) : r), ...);
    if (r && col != columnCount()) return scanCountError(col);
    return r;
  }

  // Finishes the statement and releases the connection. Idempotent. A result set of a Tx or a
  // Held is finished by its owner's end too: stepping or scanning it afterwards gives an error.
  void Close();

 private:
  friend class DB;
  friend class Tx;
  friend class Held;
  Rows(sqlite3_stmt* stmt, std::unique_ptr<Lease> lease, std::shared_ptr<Scope> scope);

  Result<void> usable() const;
  int columnCount() const;
  Result<void> scanCountError(int given) const;
  // One column into a target that NULL fails, and into one that NULL leaves empty. Defined
  // (and instantiated for every ColumnType) in sqlite.cpp.
  template <ColumnType T>
  Result<void> scanColumn(int col, T& out);
  template <ColumnType T>
  Result<void> scanColumn(int col, std::optional<T>& out);

  sqlite3_stmt* stmt_ = nullptr;  // lent by the connection's statement cache, its owner
  // The statement's column count, read at the first row: a statement is prepared again on its
  // first step if the schema changed, and keeps its columns from then on.
  int columns_ = -1;
  std::unique_ptr<Lease> lease_;      // null for rows of a transaction or a Held
  std::shared_ptr<Scope> scope_;      // the owning Tx's or Held's, which may end first
  std::shared_ptr<const Error> err_;  // set when stepping failed
};

// What record functions run on: the handle itself or a transaction.
class Conn {
 public:
  virtual ~Conn() = default;

  // Runs every statement of `sql` to completion, in order, and stops at the first that fails
  // (the ones before it stay done unless a transaction undoes them). Each statement takes as
  // many of `args` as it has placeholders, the last one all that remain. The ExecResult is
  // that of the last statement.
  [[nodiscard]] virtual Result<ExecResult> Exec(std::string_view sql, Args args = {}) = 0;
  // Runs a query of one statement; the caller reads the rows and closes them before its next
  // statement. A text of more than one statement fails with
  // "sqlite: a query must be one statement" and runs nothing.
  [[nodiscard]] virtual Result<Rows> Query(std::string_view sql, Args args = {}) = 0;

  // Runs a query, scans its first row into the targets and closes it. No row gives the
  // not-found error (Error::IsNotFound()); other failures give their own error.
  template <typename... T>
  [[nodiscard]] Result<void> QueryRow(std::string_view sql, Args args, T&... out) {
    auto rows = Query(sql, args);
    if (!rows) return base::Fail(rows.error());
    if (auto first = rows->First(); !first) return first;
    return rows->Scan(out...);
  }
};

enum class TxMode { kDeferred, kImmediate };

// A transaction. Move-only; holds the connection until Commit(), Rollback() or destruction
// (which rolls back). One begun on a Held runs on the connection its Run holds, and is rolled
// back when that work returns, if it is still open then.
class Tx : public Conn {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx() override;

  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Rows> Query(std::string_view sql, Args args = {}) override;

  // Commits. After a failed commit the transaction is rolled back and finished.
  [[nodiscard]] Result<void> Commit();
  // Rolls back; a finished transaction gives an error.
  Result<void> Rollback();

  // A number that changes whenever the main database changes, through this connection or any
  // other (another process included). Read it after the transaction's first query: the
  // number belongs to the snapshot that query began, and the same number later means the
  // same data (unless 2^32 changes came between). A cache of figures read from the database
  // keys its entries on it.
  [[nodiscard]] Result<uint32_t> DataVersion();

 private:
  friend class DB;
  friend class Held;
  Tx(Shared* conn, std::unique_ptr<Lease> lease, std::shared_ptr<Scope> parent);
  bool live() const;
  Result<void> usable() const;
  // Ends the transaction's result set (if open) and gives the connection back.
  void finish();

  Shared* conn_ = nullptr;         // null once finished
  std::unique_ptr<Lease> lease_;   // null for a transaction begun on a Held
  std::shared_ptr<Scope> parent_;  // the Held's scope, for a transaction begun on one
  // Shared with the Tx's open result set, which outlives a move of the Tx.
  std::shared_ptr<Scope> scope_;
};

// What a transaction can be begun on: the handle itself, or the connection as a Run lends it.
class Handle : public Conn {
 public:
  // Begins a transaction ("BEGIN" or "BEGIN IMMEDIATE") that holds the connection.
  [[nodiscard]] virtual Result<Tx> Begin(TxMode mode = TxMode::kDeferred) = 0;
};

// The connection as lent to one work of DB::Run: its statements run at once, on the connection
// the Run holds. Only the work it is given to may use it, and only until the work returns
// (when what it opened ends: an open result set is finished, an open transaction rolled back).
// While one of its result sets or its transaction is open, it refuses statements of its own
// with an error: those go through the transaction, after the result set is closed.
class Held : public Handle {
 public:
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() override;

  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Rows> Query(std::string_view sql, Args args = {}) override;
  Result<Tx> Begin(TxMode mode = TxMode::kDeferred) override;

 private:
  friend struct Shared;
  explicit Held(Shared* conn);
  Result<void> usable() const;

  Shared* conn_;
  std::shared_ptr<Scope> scope_;
};

// The handle. Create it with Open; it opens its connection on first use (or Ping).
class DB : public Handle {
 public:
  // Creates a handle for the file at `path`. Opens nothing yet; fails only on an empty path.
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(std::string path);
  ~DB() override;

  // Opens the connection if none is open (creating the file when missing) and applies the
  // settings: WAL journal, foreign keys on, busy timeout of 5 seconds. A connection that
  // broke (I/O error) is closed and opened again with the same settings on the next use.
  [[nodiscard]] Result<void> Ping();

  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Rows> Query(std::string_view sql, Args args = {}) override;

  // Begins a transaction ("BEGIN" or "BEGIN IMMEDIATE") that holds the connection.
  [[nodiscard]] Result<Tx> Begin(TxMode mode = TxMode::kDeferred) override;

  // Runs `work(Held&)` with the connection held and gives what it returned; `work` returns a
  // Result<T> for some T. When the connection is free the work runs here at once. When another
  // caller holds it, the work is queued (queued works run in the order they were queued) and is
  // run on the thread of a caller of Run that held the connection before it, as that caller lets
  // the connection go; this thread sleeps until then and wakes with the result. Either way the work
  // runs alone on the connection, and what it captures by reference stays valid.
  //
  //   auto rows = db.Run([&](sqlite::Held& held) { return models::GetTrialBalance(held); });
  //
  // So a work must not care which thread runs it (no thread-local state), must not wait for
  // another thread, and must not take a lock that a caller of Run could hold while calling it;
  // before it returns, a caller of Run may run the works queued meanwhile (a bounded number).
  // Errors: the connection cannot be opened (the work does not run); this thread still holds
  // the connection through an open Rows or Tx, or calls Run from inside a work, or a work
  // calls the DB itself instead of its Held (the held error; nothing waits for ever). An
  // exception thrown by the work is caught where it ran and thrown again here, after what the
  // work opened was ended and the connection passed on.
  template <typename Work>
  auto Run(Work&& work) -> std::invoke_result_t<Work&, Held&> {
    using R = std::invoke_result_t<Work&, Held&>;
    static_assert(std::is_constructible_v<R, std::unexpected<Error>>,
                  "a work of Run returns a Result");
    std::optional<R> out;
    auto call = [&](Held& held) { out.emplace(work(held)); };
    using Call = decltype(call);
    Result<void> ran = runHeld(&call, [](void* c, Held& held) { (*static_cast<Call*>(c))(held); });
    if (!ran) return base::Fail(ran.error());
    return std::move(*out);
  }

  // How many queued works one Run serves before it passes the connection on to the next in
  // the queue: bounds how long one caller's answer waits for the others' (at 16 works of a few
  // milliseconds, well under a second), while the hand-over to a sleeping thread is paid once
  // per so many works.
  static constexpr int kServedPerTurn = 16;

  // The number of callers waiting for the connection at this moment (a figure for tests and
  // monitoring; it may change as soon as it is read).
  [[nodiscard]] size_t Waiting() const;

 private:
  explicit DB(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Result<void> runHeld(void* work, void (*call)(void*, Held&));
  std::shared_ptr<Shared> shared_;
};

// What Backup copied: the database's pages and the copy's size in bytes.
struct BackupStats {
  int64_t pages = 0;
  int64_t bytes = 0;
};

// Copies the SQLite database at `source` into the file `dest` with SQLite's online backup API:
// one consistent snapshot of the database (the write-ahead log included) while other
// connections, in this process or another, keep reading and writing it. `source` is opened on
// a connection of its own (never created when missing; the handle's connection is not used),
// so a DB may be in use meanwhile. The copy is written to a temporary file beside `dest`, must
// pass "PRAGMA integrity_check", is synced, and is then renamed to `dest`: on every failure
// `dest` is as it was before and the temporary file is removed. When `replace` is false an
// existing `dest` is refused, atomically (a file created there meanwhile is not replaced).
// The one exception: when syncing the directory after the rename fails, the copy stays at
// `dest` and the error is given, since the rename may not yet survive a power cut.
// Errors: "<dest> already exists"; "<dest> is the database itself or one of its companion
// files"; "opening <path>: <sqlite error>"; "copying: <sqlite error>"; "the copy fails its
// integrity check: <first message>"; "<step> <path>: <system error>" for the file steps.
// Thread safety: may run on any thread; it shares nothing with a DB.
[[nodiscard]] Result<BackupStats> Backup(const std::string& source, const std::string& dest,
                                         bool replace);

// Parses DATETIME text into a point in time. After one trailing "Z" is dropped, tries in order:
//   "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM", the same with "T",
//   "YYYY-MM-DD HH:MM:SS[.fraction]", the same with "T",
//   "YYYY-MM-DD HH:MM", the same with "T", and "YYYY-MM-DD" (midnight).
// Forms without an offset are UTC. Anything else fails.
[[nodiscard]] Result<Time> ParseTime(std::string_view text);

}  // namespace sqlite
