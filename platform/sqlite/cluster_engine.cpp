#include "platform/sqlite/cluster_engine.h"

#include <sqlite3.h>

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dqlite/client.h"
#include "platform/sqlite/statement_text.h"

namespace sqlite {

using base::Fail;
using base::Ok;

namespace {

// How long "database is locked" (another connection's write transaction on the leader) is
// waited out at least, as a file's busy timeout does; the leader cannot wait itself, since it
// runs every connection's statements on one thread. A cluster's request timeout, when longer,
// is waited instead: a leader just elected can hold its lock for seconds while it takes over.
// A lock that outlasts the wait answers as unavailable (the statement did not run).
constexpr std::chrono::milliseconds kBusyWait{5000};

// How long a connection may have been idle before a write outside a transaction first asks
// the leader whether it still leads. A write whose answer is lost may have been saved; one
// that is never sent certainly was not, and a connection idle while its leader died would
// otherwise turn the first write after every failover into one in doubt.
constexpr std::chrono::milliseconds kIdleBeforeWrite{1000};

Error unavailable(const Error& cause) {
  return Error::Unavailable("the database cluster is unavailable, nothing was saved: " +
                            cause.Message());
}

Error outcomeUnknown(const Error& cause) {
  return Error::OutcomeUnknown(
      "the database cluster lost the answer to a commit, so the change may or may not have "
      "been saved: " +
      cause.Message());
}

// A failure after which the connection no longer reaches a working leader. A node that gave up
// its leadership also forgets the databases its connections had open, and answers their
// statements "no database opened" (SQLITE_NOTFOUND) from then on: that connection must be made
// anew too.
bool losesTheLeader(const dqlite::Failure& f) {
  return f.IsTransport() || f.IsNotLeader() || f.IsLeadershipLost() ||
         f.IsServer(SQLITE_NOTFOUND) ||
         (f.kind == dqlite::Failure::Kind::kServer && (f.code & 0xff) == SQLITE_IOERR);
}

// "database is locked", which waiting may end (a snapshot that went stale never does).
bool isBusy(const dqlite::Failure& f) {
  return f.kind == dqlite::Failure::Kind::kServer && (f.code & 0xff) == SQLITE_BUSY &&
         f.code != SQLITE_BUSY_SNAPSHOT;
}

class ClusterStatement;

class ClusterConnection final : public EngineConnection {
 public:
  ClusterConnection(const ClusterOptions& options, bool writer)
      : options_(options), writer_(writer) {}

  bool Usable() const override { return conn_.has_value() && !conn_->Broken(); }

  Result<void> Open() override {
    Close();
    return connect();
  }

  void Close() override {
    conn_.reset();
    in_tx_ = false;
  }

  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql, std::string_view& rest) override;

  bool HoldsStatement(std::string_view text) override { return sqlite::HoldsStatement(text); }

  bool InTransaction() override { return in_tx_; }

  // Nothing steps on the leader between calls (a query's rows are all read at once): only a
  // transaction can be left open.
  void Clean() override { RollbackQuietly(); }

  void RollbackQuietly() override {
    if (!in_tx_ || !Usable()) return;
    auto r = conn_->ExecSQL("ROLLBACK");
    in_tx_ = false;
    if (!r && losesTheLeader(r.error())) conn_.reset();
  }

  Result<uint32_t> DataVersion() override {
    static const StatementKind kRead{.read_only = true};
    auto rows = Request<dqlite::Rows>(
        kRead, nullptr, [](dqlite::Connection&) -> dqlite::Result<void> { return {}; },
        [](dqlite::Connection& c) { return c.QuerySQL("PRAGMA data_version"); });
    if (!rows) return Fail(rows.error());
    if (rows->rows.size() != 1 || rows->rows[0].size() != 1) {
      return Fail("sqlite: PRAGMA data_version gave no number");
    }
    const auto seen = std::make_tuple(generation_, rows->rows[0][0].integer, own_writes_);
    if (seen != last_seen_) {
      last_seen_ = seen;
      ++version_;
    }
    return version_;
  }
  bool DataVersionNeedsRead() const override { return false; }

  void Trace(const std::function<void(std::string_view)>* trace) override { trace_ = trace; }

  // Runs one request for a statement of `kind` (its text `traced`, when the handle traces),
  // `prepare` first readying what `send` needs on the connection (a statement prepared again
  // after the connection was made anew). Maps failures as sqlite.h says for a cluster: waits
  // out "database is locked", tries once more on the new leader what cannot have written, and
  // tells a lost commit from a call that saved nothing.
  template <typename T, typename Prepare, typename Send>
  Result<T> Request(const StatementKind& kind, const std::string* traced, Prepare&& prepare,
                    Send&& send) {
    const auto busy_until =
        std::chrono::steady_clock::now() + std::max(kBusyWait, options_.timeout);
    auto pause = std::chrono::milliseconds(1);
    bool retried = false;
    while (true) {
      if (!Usable()) return Fail(unavailable(lostError()));
      const bool in_tx = in_tx_;
      if (auto p = prepare(*conn_); !p) {
        const dqlite::Failure& f = p.error();
        if (!losesTheLeader(f)) return Fail(f.error);
        conn_.reset();
        in_tx_ = false;
        if (!in_tx && !retried) {
          retried = true;
          if (auto c = connect(); !c) return Fail(c.error());
          continue;
        }
        return Fail(unavailable(f.error));
      }
      // A commit whose answer is lost may have happened: a COMMIT, or a write outside a
      // transaction (which commits by itself).
      const bool commits = kind.commits || (!kind.read_only && !in_tx);
      if (commits && !in_tx && !retried &&
          std::chrono::steady_clock::now() - last_used_ > kIdleBeforeWrite && !stillLeads()) {
        retried = true;
        if (auto c = connect(); !c) return Fail(c.error());
        continue;
      }
      if (!kind.read_only) ++own_writes_;
      if (traced != nullptr && trace_ != nullptr) (*trace_)(*traced);
      auto r = send(*conn_);
      last_used_ = std::chrono::steady_clock::now();
      if (r) {
        if (kind.begins) in_tx_ = true;
        if (kind.commits || kind.rolls_back) in_tx_ = false;
        return std::move(*r);
      }
      const dqlite::Failure& f = r.error();
      if (isBusy(f) && !kind.commits) {
        if (std::chrono::steady_clock::now() >= busy_until) return Fail(unavailable(f.error));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        continue;
      }
      if (!losesTheLeader(f)) return Fail(f.error);
      conn_.reset();
      in_tx_ = false;
      // Not the leader: nothing ran. A statement that cannot write changed nothing either.
      if (!in_tx && !retried && (kind.read_only || f.IsNotLeader())) {
        retried = true;
        if (auto c = connect(); !c) return Fail(c.error());
        continue;
      }
      if (commits && !f.IsNotLeader()) return Fail(outcomeUnknown(f.error));
      return Fail(unavailable(f.error));
    }
  }

  // Runs a text of one statement that takes no parameters.
  Result<void> ExecText(const StatementKind& kind, const char* sql) {
    auto r = Request<dqlite::ExecResult>(
        kind, nullptr, [](dqlite::Connection&) -> dqlite::Result<void> { return {}; },
        [sql](dqlite::Connection& c) { return c.ExecSQL(sql); });
    if (!r) return Fail(r.error());
    return Ok();
  }

  // Counts the connections made: a statement prepared under another count is prepared again.
  uint64_t generation() const { return generation_; }
  // What the last exec on this connection gave: a statement that runs as a query reports it,
  // as SQLite's last rowid and change count stand still over a query.
  ExecResult last_exec() const { return last_exec_; }
  void set_last_exec(ExecResult r) { last_exec_ = r; }
  dqlite::Connection* client() { return conn_ ? &*conn_ : nullptr; }

 private:
  Error lostError() const {
    return Error::New("the connection to the leader was lost (its transaction with it)");
  }

  // True when the connection's node answers that it leads. A connection that fails to ask is
  // dropped.
  bool stillLeads() {
    auto leader = conn_->Leader();
    last_used_ = std::chrono::steady_clock::now();
    if (!leader) {
      if (losesTheLeader(leader.error())) conn_.reset();
      return false;
    }
    return leader->address == conn_->Address();
  }

  // Finds the leader and opens the database there with the connection's settings.
  Result<void> connect() {
    conn_.reset();
    in_tx_ = false;
    auto c = dqlite::FindLeader(options_.addresses, options_.timeout);
    if (!c) return Fail(unavailable(c.error().error));
    c->SetTimeout(options_.timeout);
    auto setUp = [&]() -> dqlite::Result<void> {
      if (auto o = c->Open(options_.database); !o) return std::unexpected(o.error());
      if (auto fk = c->ExecSQL("PRAGMA foreign_keys = ON"); !fk) {
        return std::unexpected(fk.error());
      }
      if (!writer_) {
        if (auto q = c->ExecSQL("PRAGMA query_only = ON"); !q) return std::unexpected(q.error());
      }
      return {};
    };
    if (auto s = setUp(); !s) {
      if (losesTheLeader(s.error())) return Fail(unavailable(s.error().error));
      return Fail(s.error().error);
    }
    conn_ = std::move(*c);
    ++generation_;
    last_exec_ = {};
    last_used_ = std::chrono::steady_clock::now();
    return Ok();
  }

  const ClusterOptions& options_;
  const bool writer_;
  std::optional<dqlite::Connection> conn_;
  bool in_tx_ = false;
  uint64_t generation_ = 0;
  ExecResult last_exec_;
  std::chrono::steady_clock::time_point last_used_;  // of the last request answered or not
  const std::function<void(std::string_view)>* trace_ = nullptr;
  // DataVersion: statements run that may have written, the last state seen, its number.
  uint64_t own_writes_ = 0;
  std::tuple<uint64_t, int64_t, uint64_t> last_seen_{0, 0, 0};
  uint32_t version_ = 0;
};

// The rows of a query, kept as they arrive in a compact form: a query's rows are all read
// before its first row is handed on (the connection serves one request at a time), and a
// long list held as the client's values would take several times its size.
class ResultSet {
 public:
  std::vector<std::string> columns;

  size_t Rows() const { return columns.empty() ? 0 : cells_.size() / columns.size(); }

  void Add(const std::vector<dqlite::Value>& row) {
    using T = dqlite::Value::Type;
    for (size_t col = 0; col < columns.size(); ++col) {
      Cell cell;
      if (col < row.size()) {
        const dqlite::Value& d = row[col];
        switch (d.type) {
          case T::kInteger:
          case T::kBoolean:
            cell.type = ValueType::kInteger;
            cell.integer = d.integer;
            break;
          case T::kUnixTime:
            cell.type = ValueType::kUnixTime;
            cell.integer = d.integer;
            break;
          case T::kFloat:
            cell.type = ValueType::kFloat;
            cell.real = d.real;
            break;
          case T::kIso8601:
            if (d.text.empty()) {
              cell.type = ValueType::kEmptyTime;
              break;
            }
            [[fallthrough]];
          case T::kText:
          case T::kBlob:
            cell.type = d.type == T::kBlob ? ValueType::kBlob : ValueType::kText;
            cell.offset = text_.size();
            cell.size = static_cast<uint32_t>(d.text.size());
            text_ += d.text;
            break;
          case T::kNull:
            break;
        }
      }
      cells_.push_back(cell);
    }
  }

  Value At(size_t row, size_t col) const {
    const Cell& cell = cells_[row * columns.size() + col];
    Value v;
    v.type = cell.type;
    if (cell.type == ValueType::kFloat) {
      v.real = cell.real;
    } else if (cell.type == ValueType::kText || cell.type == ValueType::kBlob) {
      v.text = std::string_view(text_).substr(cell.offset, cell.size);
    } else {
      v.integer = cell.integer;
    }
    return v;
  }

  void Clear() {
    columns.clear();
    std::vector<Cell>().swap(cells_);
    std::string().swap(text_);
  }

 private:
  struct Cell {  // 16 bytes
    ValueType type = ValueType::kNull;
    uint32_t size = 0;  // of a text
    union {
      int64_t integer = 0;
      double real;
      size_t offset;  // of a text's bytes in text_
    };
  };
  std::vector<Cell> cells_;  // row by row
  std::string text_;         // every text's bytes, one after the other
};

class ClusterStatement final : public Statement {
 public:
  ClusterStatement(ClusterConnection& conn, std::string text)
      : conn_(conn), text_(std::move(text)), kind_(KindOf(text_)) {}

  // Keeps the first statement's text alone, for preparing it again and for the trace.
  void KeepFirst(size_t tail) {
    if (tail < text_.size()) text_.resize(tail);
    split_ = SplitDeleteReturning(text_);
  }
  ~ClusterStatement() override {
    if (generation_ == conn_.generation() && conn_.Usable()) {
      // Dropped: a statement the leader keeps is released with the connection anyway.
      (void)conn_.client()->Finalize(stmt_);
    }
  }

  // Prepares it on the connection as it is now; sets `tail` to the offset in the text after
  // its first statement.
  dqlite::Result<void> PrepareOn(dqlite::Connection& c, size_t* tail) {
    if (generation_ == conn_.generation()) return {};
    auto s = c.Prepare(text_);
    if (!s) return std::unexpected(s.error());
    stmt_ = *s;
    generation_ = conn_.generation();
    if (tail != nullptr) *tail = s->tail;
    return {};
  }

  int ParamCount() const override { return static_cast<int>(stmt_.params); }
  bool ReadOnly() const override { return kind_.read_only; }

  Result<void> Bind(const Arg* args, size_t count) override {
    params_.clear();
    texts_.clear();
    for (size_t i = 0; i < count; ++i) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string_view>) {
              // Copied: a result set may be stepped after the caller's text is gone.
              params_.emplace_back(std::string_view(texts_.emplace_back(v)));
            } else {
              params_.emplace_back(v);
            }
          },
          args[i].value());
    }
    return Ok();
  }

  // A statement that gives rows runs as a query (an exec of it would stop at its first row);
  // every other one as an exec, which the leader replicates.
  Result<ExecResult> Run() override {
    if (kind_.gives_rows) {
      auto r = conn_.Request<dqlite::Rows>(
          kind_, &text_, [this](dqlite::Connection& c) { return PrepareOn(c, nullptr); },
          [this](dqlite::Connection& c) { return c.Query(stmt_, params_); });
      if (!r) return Fail(r.error());
      return conn_.last_exec();
    }
    auto r = conn_.Request<dqlite::ExecResult>(
        kind_, &text_, [this](dqlite::Connection& c) { return PrepareOn(c, nullptr); },
        [this](dqlite::Connection& c) { return c.Exec(stmt_, params_); });
    if (!r) return Fail(r.error());
    conn_.set_last_exec({r->last_insert_id, r->rows_affected});
    return conn_.last_exec();
  }

  Result<bool> Step() override {
    if (!ran_) {
      if (auto r = runQuery(); !r) return Fail(r.error());
      ran_ = true;
      row_ = 0;
    } else if (row_ < result_.Rows()) {
      ++row_;
    }
    return row_ < result_.Rows();
  }

  void Reset() override {
    ran_ = false;
    result_.Clear();
    row_ = 0;
    params_.clear();
    texts_.clear();
  }

  int ColumnCount() override { return static_cast<int>(result_.columns.size()); }
  std::string ColumnName(int col) override {
    return static_cast<size_t>(col) < result_.columns.size() ? result_.columns[col] : "";
  }
  ValueType ColumnType(int col) override { return Column(col).type; }
  Value Column(int col) override {
    if (row_ >= result_.Rows() || col < 0 || static_cast<size_t>(col) >= result_.columns.size()) {
      return Value();
    }
    return result_.At(row_, static_cast<size_t>(col));
  }

 private:
  // Reads the query's rows. A query that writes runs in a transaction of its own when none is
  // open: the leader replicates a change at its commit.
  Result<void> runQuery() {
    // A transaction's bounds give no rows, and the leader keeps track of them through execs.
    if (kind_.begins || kind_.commits || kind_.rolls_back) {
      if (auto r = Run(); !r) return Fail(r.error());
      result_.Clear();
      return Ok();
    }
    // Another write that gives rows back (INSERT or UPDATE ... RETURNING): the wire protocol
    // answers a write with no rows, and servers differ in what they do with one sent as a
    // query (one runs it and keeps it uncommitted, another refuses it after running it), so
    // it is refused here before anything runs.
    if (!kind_.read_only && !split_ && HasReturning(text_)) {
      return Fail(Error::New(
          "sqlite: on a cluster only a DELETE may give rows back (RETURNING): run the write, "
          "then read the rows"));
    }
    const bool own_tx = !kind_.read_only && !kind_.gives_rows && !conn_.InTransaction();
    if (own_tx) {
      if (auto b = conn_.ExecText({.read_only = true, .begins = true}, "BEGIN"); !b) return b;
    }
    auto rows = split_ ? readThenDelete() : queryRows();
    if (!rows) {
      if (own_tx) conn_.RollbackQuietly();
      return Fail(rows.error());
    }
    if (own_tx) {
      if (auto c = conn_.ExecText({.commits = true}, "COMMIT"); !c) {
        conn_.RollbackQuietly();
        return c;
      }
    }
    return Ok();
  }

  // A DELETE ... RETURNING: the rows it will remove, read first, then the delete (the wire
  // protocol gives a write no rows back on every server version).
  Result<void> readThenDelete() {
    static const StatementKind kRead{.read_only = true, .gives_rows = true};
    auto read = conn_.Request<dqlite::Rows>(
        kRead, nullptr, [](dqlite::Connection&) -> dqlite::Result<void> { return {}; },
        [this](dqlite::Connection& c) { return c.QuerySQL(split_->select, params_); });
    if (!read) return Fail(read.error());
    auto del = conn_.Request<dqlite::ExecResult>(
        kind_, &text_, [](dqlite::Connection&) -> dqlite::Result<void> { return {}; },
        [this](dqlite::Connection& c) { return c.ExecSQL(split_->del, params_); });
    if (!del) return Fail(del.error());
    conn_.set_last_exec({del->last_insert_id, del->rows_affected});
    result_.Clear();
    result_.columns = read->columns;
    for (const auto& row : read->rows) result_.Add(row);
    return Ok();
  }

  Result<void> queryRows() {
    auto rows = conn_.Request<bool>(
        kind_, &text_, [this](dqlite::Connection& c) { return PrepareOn(c, nullptr); },
        [this](dqlite::Connection& c) -> dqlite::Result<bool> {
          result_.Clear();  // of an attempt on a leader that went
          auto r = c.QueryEach(
              stmt_, params_,
              [this](const std::vector<std::string>& columns) { result_.columns = columns; },
              [this](const std::vector<dqlite::Value>& row) {
                result_.Add(row);
                return true;
              });
          if (!r) return std::unexpected(r.error());
          return true;
        });
    if (!rows) return Fail(rows.error());
    return Ok();
  }

  ClusterConnection& conn_;
  std::string text_;
  const StatementKind kind_;
  std::optional<SplitDelete> split_;  // a DELETE ... RETURNING, run as a read and a delete
  dqlite::Stmt stmt_;
  uint64_t generation_ = 0;  // of the connection it was prepared on; 0: not prepared
  std::vector<dqlite::Param> params_;
  std::deque<std::string> texts_;  // the bound texts (a deque: growing keeps them in place)
  ResultSet result_;
  size_t row_ = 0;
  bool ran_ = false;
};

Result<std::unique_ptr<Statement>> ClusterConnection::Prepare(std::string_view sql,
                                                              std::string_view& rest) {
  if (!sqlite::HoldsStatement(sql)) return std::unique_ptr<Statement>();
  auto stmt = std::make_unique<ClusterStatement>(*this, std::string(sql));
  size_t tail = sql.size();
  static const StatementKind kPreparing{.read_only = true};
  auto p = Request<bool>(
      kPreparing, nullptr, [&](dqlite::Connection& c) { return stmt->PrepareOn(c, &tail); },
      [](dqlite::Connection&) -> dqlite::Result<bool> { return true; });
  if (!p) return Fail(p.error());
  tail = std::min(tail, sql.size());
  stmt->KeepFirst(tail);
  rest = sql.substr(tail);
  return std::unique_ptr<Statement>(std::move(stmt));
}

class ClusterEngine final : public Engine {
 public:
  explicit ClusterEngine(ClusterOptions options) : options_(std::move(options)) {}
  std::unique_ptr<EngineConnection> NewConnection(bool writer) override {
    return std::make_unique<ClusterConnection>(options_, writer);
  }

 private:
  const ClusterOptions options_;
};

}  // namespace

std::unique_ptr<Engine> NewClusterEngine(ClusterOptions options) {
  return std::make_unique<ClusterEngine>(std::move(options));
}

}  // namespace sqlite
