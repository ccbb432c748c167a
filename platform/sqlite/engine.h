// What the handle (sqlite.h) runs its statements on: an engine's connections and their
// prepared statements. The handle keeps the pool, the queueing, the leases, the statement
// cache, Rows and Tx; an engine only prepares, binds, runs, steps and reads columns. Two
// engines exist: a local SQLite file (local_engine.h) and a dqlite cluster (cluster_engine.h).
//
// Every call on a connection or its statements comes from the one caller holding the
// connection, so an engine needs no locking of its own for them.
//
// Errors follow the handle's format (see sqlite.h): "<general text>: <message> (<code>)".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace sqlite {

// The type a column's value has in the current row, as SQLite gives it. A cluster gives two
// more apart in a column declared as a time: kUnixTime, an integer of seconds since 1970; and
// kEmptyTime, which stands for a NULL or an empty text (it sends both alike): it reads as
// NULL into an optional target, as the empty text into any other.
enum class ValueType { kInteger, kFloat, kText, kBlob, kNull, kUnixTime, kEmptyTime };

// One column's value in the current row. `text` (for kText and kBlob) stays valid until the
// statement steps again, is reset, or is read again.
struct Value {
  ValueType type = ValueType::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// One prepared statement of one connection.
class Statement {
 public:
  virtual ~Statement() = default;

  // The number of its placeholders.
  virtual int ParamCount() const = 0;
  // True when it cannot write to the database.
  virtual bool ReadOnly() const = 0;
  // Binds `args` to placeholders 1..count (count == ParamCount(), checked by the caller).
  // Texts are copied.
  virtual Result<void> Bind(const Arg* args, size_t count) = 0;
  // Runs it to completion, its rows (if any) dropped: the connection's last inserted rowid
  // and the rows this statement changed.
  virtual Result<ExecResult> Run() = 0;
  // Steps a query: true at a row, false once the rows ran out.
  virtual Result<bool> Step() = 0;
  // Ready for its next use: no row in progress, no value bound.
  virtual void Reset() = 0;

  // The current row's columns (valid after Step() gave true).
  virtual int ColumnCount() = 0;
  virtual std::string ColumnName(int col) = 0;
  virtual Value Column(int col) = 0;
  // The type of the column in the current row, without reading the value.
  virtual ValueType ColumnType(int col) = 0;
};

// One connection of an engine: the writer or one reader of a handle.
class EngineConnection {
 public:
  virtual ~EngineConnection() = default;

  // True while it is open and has not broken (a broken one is opened again on its next use).
  virtual bool Usable() const = 0;
  // Opens it, with the handle's settings; closes it first if it is open but broken. Every
  // statement prepared on it before is then dropped by the caller.
  virtual Result<void> Open() = 0;
  // Closes it. Statements prepared on it must have been destroyed first.
  virtual void Close() = 0;

  // Prepares the first statement of `sql`, setting `rest` to the text after it. A text with no
  // statement (blanks and comments) gives null.
  virtual Result<std::unique_ptr<Statement>> Prepare(std::string_view sql,
                                                     std::string_view& rest) = 0;
  // True when `text` holds a statement beyond blanks, semicolons and comments (a text that does
  // not parse counts as one: running it reports the error).
  virtual bool HoldsStatement(std::string_view text) = 0;

  // True while a transaction is open on it.
  virtual bool InTransaction() = 0;
  // Ready for its next holder: every statement still stepping reset, any open transaction
  // rolled back.
  virtual void Clean() = 0;
  // Rolls back the open transaction, if any, untraced; a failure is dropped (the connection is
  // then marked broken if it is).
  virtual void RollbackQuietly() = 0;

  // A number that changes whenever the main database changes, through this connection or any
  // other, as of the last statement this connection ran (see DataVersionNeedsRead).
  virtual Result<uint32_t> DataVersion() = 0;
  // True when DataVersion() learns of other connections' commits only through a read: the
  // handle then runs one first when it asks outside a transaction.
  virtual bool DataVersionNeedsRead() const = 0;

  // Calls `trace` (owned by the handle, which outlives the connection) with the text of every
  // statement this connection begins to run.
  virtual void Trace(const std::function<void(std::string_view)>* trace) = 0;
};

// Makes the connections of one handle: the writer, or a reader.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::unique_ptr<EngineConnection> NewConnection(bool writer) = 0;
};

}  // namespace sqlite
