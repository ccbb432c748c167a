// ostrell_cluster_load FILE ADDRESS[,ADDRESS...]: copies the business rows of a database file
// (bench/models' generator writes one) into the database of a running cluster whose nodes
// have made the schema and the first data: customers, orders, their lines, invoices, journal
// entries and lines, with their ids, and the accounts' stored balances. For the benchmarks of
// bench/cluster.sh, which run a cluster and a single file on the same data.
//
// The rows go as literals written by SQLite's own quote() from the file (our generated data,
// never outside input), 500 to a statement and 20 statements to a transaction.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/database/cluster.h"
#include "internal/database/cluster_settings.h"
#include "platform/sqlite/sqlite.h"

namespace {

constexpr const char* kTables[] = {"customers", "orders",          "order_lines",
                                   "invoices",  "journal_entries", "journal_lines"};
constexpr int kRowsPerStatement = 500;
constexpr int kStatementsPerTransaction = 20;

base::Result<std::vector<std::string>> columnsOf(sqlite::DB& db, const std::string& table) {
  auto rows = db.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string name;
    if (auto s = rows->Scan(name); !s) return base::Fail(s.error());
    out.push_back(name);
  }
  if (auto e = rows->Err(); !e) return base::Fail(e.error());
  return out;
}

// Runs the INSERTs of one table's rows in transactions on the cluster.
base::Result<int64_t> copyTable(sqlite::DB& from, sqlite::DB& to, const std::string& table) {
  auto columns = columnsOf(from, table);
  if (!columns) return base::Fail(columns.error());
  std::string select = "SELECT ";
  std::string names;
  for (size_t i = 0; i < columns->size(); ++i) {
    select += (i ? "||','||" : "") + fmt::format("quote(\"{}\")", (*columns)[i]);
    names += (i ? ", " : "") + fmt::format("\"{}\"", (*columns)[i]);
  }
  select += fmt::format(" FROM \"{}\" ORDER BY id", table);
  std::vector<std::string> statements;
  std::string current;
  int in_current = 0;
  int64_t copied = 0;
  auto flush = [&] {
    if (in_current > 0) statements.push_back(std::move(current));
    current.clear();
    in_current = 0;
  };
  {
    auto rows = from.Query(select);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      std::string tuple;
      if (auto s = rows->Scan(tuple); !s) return base::Fail(s.error());
      if (in_current == 0) current = fmt::format("INSERT INTO \"{}\" ({}) VALUES ", table, names);
      current += (in_current ? ",(" : "(") + tuple + ")";
      ++copied;
      if (++in_current == kRowsPerStatement) flush();
    }
    if (auto e = rows->Err(); !e) return base::Fail(e.error());
    flush();
  }
  for (size_t i = 0; i < statements.size(); i += kStatementsPerTransaction) {
    auto tx = to.Begin(sqlite::TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    for (size_t j = i; j < statements.size() && j < i + kStatementsPerTransaction; ++j) {
      if (auto r = tx->Exec(statements[j]); !r) return base::Fail(r.error());
    }
    if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  }
  return copied;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ADDRESS[,ADDRESS...]\n", argv[0]);
    return 2;
  }
  auto members = database::ParseHostPorts(argv[2]);
  if (!members || members->empty()) {
    std::fprintf(stderr, "bad addresses: %s\n", argv[2]);
    return 2;
  }
  auto from = sqlite::DB::Open(argv[1], 0);
  if (!from) {
    std::fprintf(stderr, "%s\n", from.error().Message().c_str());
    return 1;
  }
  auto to = database::OpenClusterDatabase(*members, 0);
  if (!to) {
    std::fprintf(stderr, "%s\n", to.error().Message().c_str());
    return 1;
  }
  for (const char* table : kTables) {
    auto n = copyTable(**from, **to, table);
    if (!n) {
      std::fprintf(stderr, "%s: %s\n", table, n.error().Message().c_str());
      return 1;
    }
    std::printf("%s: %lld rows\n", table, static_cast<long long>(*n));
  }
  // The stored balances, which the copied lines have moved.
  auto accounts = (*from)->Query("SELECT code, balance FROM gl_accounts");
  if (!accounts) {
    std::fprintf(stderr, "%s\n", accounts.error().Message().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, double>> balances;
  while (accounts->Next()) {
    std::string code;
    double balance = 0;
    if (!accounts->Scan(code, balance)) return 1;
    balances.emplace_back(code, balance);
  }
  accounts->Close();
  for (const auto& [code, balance] : balances) {
    auto r = (*to)->Exec("UPDATE gl_accounts SET balance = ? WHERE code = ?", {balance, code});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
  }
  return 0;
}
