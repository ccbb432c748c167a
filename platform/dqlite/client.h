// A client of dqlite's wire protocol (version 1): one TCP connection to one node, and finding
// the cluster's leader.
//
// A Connection runs one request at a time, each to its end (every batch of a query's rows is
// read before the call returns), with a deadline: a peer that stops answering gives a
// transport failure after the connection's timeout, never a hang. Statements run only on the
// leader; any other node answers them with the not-leader failure (kNotLeader), and the
// caller finds the leader with FindLeader. Cluster requests (Leader, Cluster) are answered by
// any voter; Add, Assign, Remove need the leader.
//
// Failures come in three kinds (Failure::kind):
//   - kServer: the node's failure answer, with its code (an SQLite extended result code such
//     as 787 for a refused foreign key, 1555 for a duplicate primary key, or kNotLeader,
//     kLeadershipLost; or one of dqlite's own). The connection stays usable.
//   - kTransport: the connection could not be made, was closed, timed out, or carried an
//     answer that does not parse. The connection is broken from then on: every later request
//     on it fails at once, and the caller makes a new one.
//   - kRequest: the request cannot be put into the format (a text holding a zero byte); it
//     was not sent and the connection stays usable.
// Every Failure::error is a base::Error whose text has the database layer's form,
// "<general>: <message> (<code>)", or "<general> (<code>)" when the two are equal, so that
// "constraint failed: FOREIGN KEY constraint failed (787)" reads as from a local SQLite file;
// transport failures read "dqlite <address>: <what>".
//
// What a failure means for a write (Exec or ExecSQL of a statement that changes data, COMMIT
// included):
//   - kServer with kNotLeader: the node was not the leader; nothing ran.
//   - kServer with kLeadershipLost: the node lost its leadership while the change was being
//     replicated. Raft may still commit it through the next leader: the change may or may not
//     have been saved.
//   - kTransport during the request: the answer was lost; the change may or may not have been
//     saved.
//   - any other kServer code: the statement failed and changed nothing (a transaction it was
//     part of stays open on the connection, as with SQLite).
//
// Values: parameters are null, 64-bit integers, doubles and texts (Param, the same variant
// as sqlite::Arg::value()). Row values are those plus what dqlite sends for columns declared
// DATETIME, DATE or TIMESTAMP (kIso8601 for a text, kUnixTime for an integer) and BOOLEAN
// (kBoolean, 0 or 1), and blobs. dqlite sends a NULL of a DATETIME column as an empty
// ISO-8601 text, the same as an empty text stored there: kIso8601 with an empty text stands
// for either, and is given as it came. A NULL of a BOOLEAN column arrives as false.
// Beware: libdqlite (1.11 and 1.18 alike) aborts the node's whole process when a query reads
// a REAL or a BLOB from a column declared DATETIME, DATE or TIMESTAMP, or a TEXT, REAL or BLOB
// from one declared BOOLEAN (an assertion in its row encoder). Such columns must hold only
// texts, integers and NULLs; mind that DATETIME's numeric affinity stores a text such as
// '2026.5' as a REAL.
//
// Server versions: libdqlite 1.11 (Debian 12) and 1.18 (Debian 13) both speak protocol 1.
// Prepare asks for the offset of the text's tail, which 1.18 gives; 1.11 prepares the first
// statement of a longer text without saying where it ends, and the offset is then found here
// (with SQLite's own sqlite3_complete). 1.18 refuses a QuerySQL of more than one statement;
// 1.11 runs the first. Only ExecSQL runs every statement of a text, and binds `params` to the
// first of them only.
//
// Writes go through Exec or ExecSQL only, never Query or QuerySQL (INSERT ... RETURNING has
// no safe form on the wire). Measured with a row inserted through Query: 1.11 answers its
// rows but leaves the change uncommitted outside a transaction (other readers do not see it;
// it lands with the connection's next COMMIT); 1.18 answers the failure "another row
// available: rows yielded when none expected for EXEC request (100)" and still keeps the
// change in the open transaction, which the next COMMIT saves. Where a write must give back
// what it wrote, Exec it in a transaction and read it back by ExecResult::last_insert_id.
//
// Thread safety: a Connection belongs to one thread at a time (it may be moved between
// threads). FindLeader may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace dqlite {

// SQLite's SQLITE_IOERR_NOT_LEADER and SQLITE_IOERR_LEADERSHIP_LOST, as dqlite answers them.
inline constexpr uint64_t kNotLeader = 10250;
inline constexpr uint64_t kLeadershipLost = 10506;

// Why a request failed (see the file comment).
struct Failure {
  enum class Kind { kServer, kTransport, kRequest };
  Kind kind = Kind::kTransport;
  uint64_t code = 0;  // the server's code; 0 for the other kinds
  base::Error error;  // the text in the database layer's form

  [[nodiscard]] bool IsTransport() const { return kind == Kind::kTransport; }
  [[nodiscard]] bool IsServer(uint64_t c) const { return kind == Kind::kServer && code == c; }
  [[nodiscard]] bool IsNotLeader() const { return IsServer(kNotLeader); }
  [[nodiscard]] bool IsLeadershipLost() const { return IsServer(kLeadershipLost); }
};

// A value or a Failure; the caller cannot ignore it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
 public:
  using std::expected<T, Failure>::expected;
  Result(std::expected<T, Failure> other) : std::expected<T, Failure>(std::move(other)) {}
};

// A statement parameter. Texts are not copied: they must outlive the call.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

// One value of a row.
struct Value {
  // The codes of dqlite's row format.
  enum class Type : uint8_t {
    kInteger = 1,
    kFloat = 2,
    kText = 3,
    kBlob = 4,
    kNull = 5,
    kUnixTime = 9,  // an integer in a DATETIME/DATE/TIMESTAMP column: seconds since 1970
    kIso8601 = 10,  // a text in a DATETIME/DATE/TIMESTAMP column, as stored
    kBoolean = 11,  // a BOOLEAN column: 0 or 1
  };
  Type type = Type::kNull;
  int64_t integer = 0;  // kInteger, kUnixTime, kBoolean
  double real = 0;      // kFloat
  std::string text;     // kText, kIso8601; the bytes of a kBlob

  friend bool operator==(const Value&, const Value&) = default;
};

// The rows of a query, every batch of them: the column names, and each row's values in
// column order.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct ExecResult {
  int64_t last_insert_id = 0;  // rowid of the last row inserted on this connection
  int64_t rows_affected = 0;   // rows changed by the statement
};

// A prepared statement on the connection that prepared it.
struct Stmt {
  uint32_t id = 0;
  uint64_t params = 0;  // the number of parameters it takes
  // The offset in the prepared text just past the first statement: where the next one
  // begins, or the text's size when only blanks, comments and semicolons follow.
  size_t tail = 0;
};

enum class Role : uint64_t { kVoter = 0, kStandby = 1, kSpare = 2 };

// A member of the cluster.
struct NodeInfo {
  uint64_t id = 0;
  std::string address;
  Role role = Role::kVoter;
};

// One file of a database's copy (Dump): the main file and its write-ahead log.
struct File {
  std::string name;
  std::string data;
};

class Connection {
 public:
  // Connects to "host:port" and sends the protocol version; every later request (and this
  // connect) must finish within `timeout`, which restarts with each message of an answer.
  // Fails (kTransport) when the address does not parse, the name does not resolve, the
  // connection is refused, or it is not made within `timeout`. Resolving a host name (rather
  // than an IP address) is the system resolver's, and is not bounded by `timeout`.
  [[nodiscard]] static Result<Connection> Connect(std::string_view address,
                                                  std::chrono::milliseconds timeout);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] const std::string& Address() const { return address_; }
  // True after a transport failure: every request fails at once from then on.
  [[nodiscard]] bool Broken() const { return fd_ < 0; }
  // The deadline of each later request (see Connect).
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // --- The cluster (any voter answers Leader and Cluster; the rest need the leader).

  // The leader as this node knows it; id 0 and an empty address while there is none (an
  // election, or a node that is not a voter).
  [[nodiscard]] Result<NodeInfo> Leader();
  // Every member with its role.
  [[nodiscard]] Result<std::vector<NodeInfo>> Cluster();
  // Adds a node as a spare (a member that neither votes nor replicates), to Assign a role to.
  [[nodiscard]] Result<void> Add(uint64_t id, std::string_view address);
  // Gives a member a role; a voter or standby catches up with the log first.
  [[nodiscard]] Result<void> Assign(uint64_t id, Role role);
  [[nodiscard]] Result<void> Remove(uint64_t id);
  // Asks the leader to hand its leadership to member `id` (0: to whichever fits best).
  [[nodiscard]] Result<void> Transfer(uint64_t id);
  // The files of a copy of the database `name` as the node holds it: the main file and the
  // write-ahead log, in that order. Written side by side as NAME and NAME-wal they are an
  // ordinary SQLite database.
  [[nodiscard]] Result<std::vector<File>> Dump(std::string_view name);

  // --- Statements (the leader only).

  // Opens the database `name` (created when missing) for this connection's statements. A
  // connection opens one database, once; a second Open fails.
  [[nodiscard]] Result<void> Open(std::string_view name);
  // Prepares the first statement of `sql`; Stmt::tail says where the rest begins. A text
  // with no statement fails ("empty statement").
  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);
  // Runs a prepared statement with `params` bound in order (as many as Stmt::params).
  [[nodiscard]] Result<ExecResult> Exec(const Stmt& stmt, std::span<const Param> params = {});
  // Runs a prepared query and reads all its rows.
  [[nodiscard]] Result<Rows> Query(const Stmt& stmt, std::span<const Param> params = {});
  // Runs a prepared query and hands its rows to `row` as they arrive, batch by batch, the
  // column names first to `columns`. A `row` that returns false stops the query: the rest is
  // interrupted on the node and the call returns success.
  [[nodiscard]] Result<void> QueryEach(
      const Stmt& stmt, std::span<const Param> params,
      const std::function<void(const std::vector<std::string>& columns)>& columns,
      const std::function<bool(const std::vector<Value>& row)>& row);
  // Releases a prepared statement on the node.
  [[nodiscard]] Result<void> Finalize(const Stmt& stmt);
  // Runs every statement of `sql` in order, binding `params` to the first; stops at the
  // first that fails. The ExecResult is that of the last statement.
  [[nodiscard]] Result<ExecResult> ExecSQL(std::string_view sql,
                                           std::span<const Param> params = {});
  // Runs a query of one statement and reads all its rows.
  [[nodiscard]] Result<Rows> QuerySQL(std::string_view sql, std::span<const Param> params = {});

 private:
  Connection(std::string address, int fd, std::chrono::milliseconds timeout)
      : address_(std::move(address)), fd_(fd), timeout_(timeout) {}

  std::string address_;
  int fd_ = -1;  // owned; -1 once broken
  std::chrono::milliseconds timeout_;
  bool open_ = false;  // Open succeeded; the database id is then 0

  struct Answer {
    uint8_t type = 0;
    std::vector<uint8_t> body;
  };
  // Sends one request and reads the first message of its answer: a failure answer becomes
  // a kServer Failure, any type but `expected` a kTransport one.
  Result<Answer> roundTrip(const std::string& message, uint8_t expected);
  Result<void> send(const std::string& message);
  Result<Answer> receive();
  // Reads the batches of rows that follow a query request, handing each row to `row` until it
  // returns false (after which the rest is drained).
  Result<void> readRows(const std::function<void(const std::vector<std::string>&)>& columns,
                        const std::function<bool(const std::vector<Value>&)>& row);
  // Breaks the connection and gives the kTransport Failure "dqlite <address>: <what>".
  Failure breakWith(std::string_view what);
};

// True for "host:port": a host (a name, an IPv4 address, or an IPv6 address in brackets) and a
// port of 1 to 65535.
[[nodiscard]] bool ValidAddress(std::string_view address);

// Finds the leader: asks each of `addresses` in turn who leads, follows the answer to the
// leader (which need not be among them) and checks that the leader names itself. Keeps
// asking, with short pauses, until `timeout` has passed, so that an election in progress is
// waited out. Each node gets a quarter of `timeout` (0.1 to 2 s) to connect and answer, so
// that one that never answers does not keep the others from being asked. Gives a connection to the
// leader (with `timeout` as its request timeout), or a kTransport failure "no dqlite leader among
// <addresses>: <the last failure>".
[[nodiscard]] Result<Connection> FindLeader(std::span<const std::string> addresses,
                                            std::chrono::milliseconds timeout);

}  // namespace dqlite
