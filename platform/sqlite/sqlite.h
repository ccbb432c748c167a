// The database handle: one read-write connection and a pool of read-only ones on one file
// (or, opened with DB::OpenCluster, on a dqlite cluster's leader: see DB for what differs).
//
// Which connection a call uses:
//   - DB::Exec, DB::Begin (either mode) and everything run through the Tx it gives: the one
//     read-write connection (the writer). Every write and every transaction runs there, one
//     caller at a time, in the order they asked.
//   - DB::Query and DB::QueryRow: one of the read-only connections (the readers, DB_READERS of
//     them), so reads run beside each other and beside a write. A statement that writes (an
//     INSERT ... RETURNING, say) is sent to the writer instead. Until the writer has been
//     opened once (Ping, or any write), reads use the writer too: it is the connection that
//     creates the file.
//   - DB::BeginRead: a reader, for several reads on one snapshot; its statements must read.
//   - DB::DataVersion: the writer, briefly.
// SQLite runs in WAL mode, so a reader sees every transaction committed before its statement
// (or its BeginRead) began: a read after a write's redirect sees that write, while a reader's
// open result set never holds up the writer.
//
// A caller holds a connection while a Rows it got from the DB or a Tx is open (RAII closes
// result sets and rolls transactions back). A thread holds at most one connection: a thread
// that still holds one (an open Rows or Tx) and calls the DB again gets an error at once,
// whichever connection the call would use, instead of waiting for a connection it may itself
// hold or that others wait for with theirs. Callers that find every connection of their kind
// held queue in the order they asked; as a connection is freed the first of them is woken to
// take it, unless a caller that asks just then takes it first (the woken one then keeps its
// place at the head of the queue).
//
// Before a reader goes back to the pool, every statement still stepping on it is reset and any
// transaction left open rolled back, so the next caller begins a fresh snapshot.
//
// Memory: every connection keeps its own page cache and statement cache. The writer's cache is
// kWriterCacheKiB; readers read the file through memory-mapped I/O (the kernel's one copy of
// the file serves every reader) and keep a small cache of kReaderCacheKiB each.
//
// Record functions take a Conn&, which DB and Tx provide, so the same function can run alone
// or as one step of a transaction; a function that begins its own transaction takes a Handle&.
// Statements through a Tx run on the transaction's connection; a Tx refuses a new statement
// while one of its own result sets is still open.
//
// The database file, when the writer creates it, is made readable by its owner alone (0600,
// whatever the umask); SQLite gives the -wal and -shm files the database file's mode.
//
// Every value reaches SQLite as a bound parameter. Error texts follow one format:
//   "<general text>: <sqlite message> (<extended code>)[ (SQLITE_BUSY)]"
// and, when the general text and the message are equal, "<general text> (<code>)...".
// A refused foreign key reads "constraint failed: FOREIGN KEY constraint failed (787)".
//
// Thread safety: DB is safe to use from any number of threads. Rows and Tx belong to the
// thread that obtained them.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/error.h"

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
class Statement;  // one prepared statement of an engine (engine.h)
struct Scope;
struct Connection;  // one engine connection and its statements; defined in sqlite.cpp
struct Shared;      // the writer, the readers and who waits for them; defined in sqlite.cpp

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

  // Finishes the statement and releases the connection. Idempotent. A result set of a Tx is
  // Tx is finished by the transaction's end too: stepping or scanning it afterwards gives an
  // error.
  void Close();

 private:
  friend class DB;
  friend class Tx;
  Rows(Statement* stmt, std::unique_ptr<Lease> lease, std::shared_ptr<Scope> scope);

  Result<void> usable() const;
  int columnCount() const;
  Result<void> scanCountError(int given) const;
  // One column into a target that NULL fails, and into one that NULL leaves empty. Defined
  // (and instantiated for every ColumnType) in sqlite.cpp.
  template <ColumnType T>
  Result<void> scanColumn(int col, T& out);
  template <ColumnType T>
  Result<void> scanColumn(int col, std::optional<T>& out);

  Statement* stmt_ = nullptr;  // lent by the connection's statement cache, its owner
  // The statement's column count, read at the first row: a statement is prepared again on its
  // first step if the schema changed, and keeps its columns from then on.
  int columns_ = -1;
  std::unique_ptr<Lease> lease_;      // null for rows of a transaction
  std::shared_ptr<Scope> scope_;      // the owning Tx's, which may end first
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
// (which rolls back).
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
  // number belongs to the snapshot that query began. The number is the transaction's
  // connection's own: numbers read on two connections (two readers, a reader and the
  // writer) cannot be compared; DB::DataVersion gives one that every caller can.
  [[nodiscard]] Result<uint32_t> DataVersion();

 private:
  friend class DB;
  Tx(Connection* conn, std::unique_ptr<Lease> lease);
  bool live() const;
  Result<void> usable() const;
  // Ends the transaction's result set (if open) and gives the connection back.
  void finish();

  Connection* conn_ = nullptr;    // null once finished
  std::unique_ptr<Lease> lease_;  // the right to the connection, given back at the end
  // Shared with the Tx's open result set, which outlives a move of the Tx.
  std::shared_ptr<Scope> scope_;
};

// What a transaction can be begun on: the handle itself, or a stand-in of it in a test.
class Handle : public Conn {
 public:
  // Begins a transaction ("BEGIN" or "BEGIN IMMEDIATE") that holds its connection.
  [[nodiscard]] virtual Result<Tx> Begin(TxMode mode = TxMode::kDeferred) = 0;
};

// Where a handle on a dqlite cluster runs its statements (DB::OpenCluster).
struct ClusterOptions {
  // "host:port" of members to ask who leads (any of them; the leader need not be among them).
  std::vector<std::string> addresses;
  // The database's name on the cluster.
  std::string database = "ostrell";
  // Read connections, as for a file (0: every read on the writer). The leader runs every
  // connection's statements on one thread: more readers overlap the network's round trips,
  // not the leader's work.
  int readers = 4;
  // The longest any one request, or finding the leader, may take: past it the call fails with
  // the unavailable error (or, for a commit, the outcome-unknown one) rather than wait on.
  std::chrono::milliseconds timeout{10000};
};

// The handle. Create it with Open; it opens its connection on first use (or Ping).
//
// On a cluster (OpenCluster) the handle is the same to its callers, with these differences:
//   - every connection (the writer and each reader) is a connection to the cluster's leader;
//     one that broke (the leader died, lost its leadership, or stopped answering) finds the
//     leader again at its next use. Readers are read-only (PRAGMA query_only).
//   - errors: a failure answer of the leader reads as the same statement's error on a file.
//     When no leader answers within the timeout, a request times out, or the connection is
//     lost before a commit, the error is Error::IsUnavailable() (nothing of the call was
//     saved). When the answer to a commit is lost (a COMMIT, or a statement that writes
//     outside a transaction), it is Error::IsOutcomeUnknown(): the change may or may not
//     have been saved. Outside a transaction, a statement that cannot write, and any statement
//     a node refused as not the leader (nothing ran), is tried once more on the new leader
//     before it fails; inside a transaction nothing is tried again. A write outside a
//     transaction on a connection idle for a second first asks whether its node still leads,
//     so that a write is not sent to a leader that died meanwhile (and left in doubt).
//   - a query of a statement that writes, outside a transaction, runs in a transaction of its
//     own (the leader replicates changes at their commit). A DELETE ... RETURNING runs as a
//     read of the rows it will remove and then the delete, since the wire protocol gives no
//     write its rows back on every server version; another write with RETURNING (INSERT or
//     UPDATE) is refused before anything runs ("sqlite: on a cluster only a DELETE may give
//     rows back ..."), since libdqlite 1.11 answers it with rows left uncommitted and 1.18
//     runs it and then refuses it.
//   - a query's rows are all read from the leader at its first Next (the connection serves
//     one request at a time) and kept until the result set closes: about 16 bytes a value
//     and the texts' bytes, where a file's result set holds one row at a time.
//   - "database is locked" (another member's write transaction on the leader) is waited out
//     for 5 seconds or the request timeout, whichever is longer, as a file's busy timeout
//     does; a lock that outlasts it gives Error::IsUnavailable() (the statement did not run).
//   - DataVersion: see there.
class DB : public Handle {
 public:
  // Creates a handle for the file at `path` with `readers` read-only connections (0: every
  // read on the writer). Opens nothing yet; each connection opens at its first use. Fails only
  // on an empty path or a negative count.
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(std::string path,
                                                        int readers = DefaultReaders());
  // Creates a handle on the database `options.database` of a dqlite cluster. Opens nothing
  // yet (the database is created on the cluster, when missing, by the first connection).
  // Fails only on options without an address, an empty name, a negative count of readers or
  // a timeout that is not positive.
  [[nodiscard]] static Result<std::unique_ptr<DB>> OpenCluster(ClusterOptions options);
  ~DB() override;

  // Opens the writer if it is not open (creating the file when missing) and applies the
  // settings: WAL journal, foreign keys on, busy timeout of 5 seconds. A connection that
  // broke (I/O error) is closed and opened again with the same settings on its next use.
  [[nodiscard]] Result<void> Ping();

  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Rows> Query(std::string_view sql, Args args = {}) override;

  // Begins a transaction ("BEGIN" or "BEGIN IMMEDIATE") on the writer, which it holds.
  [[nodiscard]] Result<Tx> Begin(TxMode mode = TxMode::kDeferred) override;

  // A transaction ("BEGIN") on a reader: several reads on one snapshot, beside the writer.
  // Its statements must only read (a write fails: the connection is read-only).
  [[nodiscard]] Result<Tx> BeginRead();

  // A number that changes whenever the main database changes, through any connection of this
  // handle or any other (another process included), read on the writer. A cache of figures
  // read from the database reads it before it reads the figures (on any connection) and keys
  // them on it: the figures are then never older than their key. The same number later means
  // the same data (unless 2^32 changes came between).
  // On a cluster the number is the handle's own count of the states it has seen: it moves
  // when the leader's PRAGMA data_version on the writer moves (another connection's commit,
  // another member's included), when the writer ran a statement that may write (its own
  // commits, which its data_version does not count), and whenever the writer connected anew
  // (a new leader's numbers start elsewhere). Tx::DataVersion on a cluster is the same count,
  // kept by the transaction's connection.
  [[nodiscard]] Result<uint32_t> DataVersion();

  // Calls `trace` with the text of every statement any connection of this handle begins to
  // run (as written, with its placeholders), on the thread that runs it. For tests that look
  // at what a route asks of the database; set it while no other thread uses the handle.
  void TraceStatements(std::function<void(std::string_view sql)> trace);

  // The number of readers a handle gets unless told otherwise: the number of cores, at most 8.
  [[nodiscard]] static int DefaultReaders();

  // The page cache of the writer and of each reader, and the most of the file a reader maps.
  static constexpr int kWriterCacheKiB = 65536;
  static constexpr int kReaderCacheKiB = 8192;
  static constexpr int64_t kReaderMapBytes = int64_t{1} << 30;

 private:
  explicit DB(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // A transaction begun with `sql` on the writer or a reader.
  Result<Tx> begin(bool writer, const char* sql);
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
