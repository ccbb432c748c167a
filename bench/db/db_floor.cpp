// db_floor <db path> <lines|search|trial> <seconds>: the floor of a route whose time is its SQL.
// Runs the statements that route runs, in a loop, on one connection opened with the server's
// settings (platform/sqlite: WAL, foreign keys, the 64 MB page cache, synchronous left at its
// FULL default, no SQLite mutex), each statement prepared once, every column of every row read.
// Prints "<route> <operations per second> <operations>". No HTTP, no template, no lease: what
// the server cannot beat on one connection (its reads now run on several readers at once, so
// the read routes can pass this floor).
//
//   lines   POST /orders/{id}/lines on a random order: BEGIN IMMEDIATE, the insert, the
//           order's lines with their sum (one pass over order_lines), the total stored, the
//           order read back, COMMIT (one fsync)
//   search  GET /customers?search=acme: the customers whose name or email holds "acme"
//   trial   GET /ledger/trial-balance: the chart, then one pass over the journal's lines
//           summed per account (compensated sums, as the server adds them)
//
// The texts are those of the record functions (internal/models); keep them in step.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "db_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      die(db, sql);
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }

  // Steps to the end, reading every column of every row as the scans do (texts copied);
  // gives the number of rows.
  int64_t Run() {
    int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0, n = sqlite3_column_count(stmt_); c < n; ++c) {
        if (sqlite3_column_type(stmt_, c) == SQLITE_TEXT) {
          const auto* t = sqlite3_column_text(stmt_, c);
          sink_.assign(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, c));
        } else {
          last_ = sqlite3_column_double(stmt_, c);
          sum_ += last_;
        }
      }
    }
    if (rc != SQLITE_DONE) die(db_, sqlite3_sql(stmt_));
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return rows;
  }
  double sum() const { return sum_; }
  // The last column of the last row Run read.
  double last() const { return last_; }

  // Steps to the end, handing each row to `row` (the statement, positioned on it).
  template <typename F>
  void Each(F&& row) {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) row(stmt_);
    if (rc != SQLITE_DONE) die(db_, sqlite3_sql(stmt_));
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sink_;
  double sum_ = 0;
  double last_ = 0;
};

sqlite3* open(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    die(db, "opening");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA cache_size = -65536"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, pragma);
  }
  return db;
}

int64_t maxOrderID(sqlite3* db) {
  Statement s(db, "SELECT MAX(id) FROM orders");
  s.Run();
  return static_cast<int64_t>(s.sum());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <db path> <lines|search|trial> <seconds>\n", argv[0]);
    return 2;
  }
  const std::string_view route = argv[2];
  const double seconds = std::atof(argv[3]);
  sqlite3* db = open(argv[1]);

  Statement select_order(db,
                         "SELECT o.id, o.customer_id, c.name, o.status, o.order_date, "
                         "o.total_amount, o.notes, o.created_at, o.updated_at FROM orders o JOIN "
                         "customers c ON o.customer_id = c.id WHERE o.id = ?");
  Statement begin(db, "BEGIN IMMEDIATE");
  Statement insert(db,
                   "INSERT INTO order_lines (order_id, description, quantity, unit_price, "
                   "line_total) VALUES (?, ?, ?, ?, ?)");
  Statement lines_and_total(db,
                            "SELECT id, order_id, description, quantity, unit_price, line_total, "
                            "SUM(line_total) OVER () FROM order_lines WHERE order_id = ? ORDER "
                            "BY id");
  Statement retotal(db,
                    "UPDATE orders SET total_amount = ?, updated_at = CURRENT_TIMESTAMP WHERE id "
                    "= ?");
  Statement commit(db, "COMMIT");
  Statement search(db,
                   "SELECT id, name, email, phone, address, created_at, updated_at FROM customers "
                   "WHERE name LIKE ? OR email LIKE ? ORDER BY name");
  Statement chart(db, "SELECT id, code, name, type FROM gl_accounts ORDER BY code");
  Statement journal_lines(db, "SELECT account_id, debit, credit FROM journal_lines");

  const int64_t max_order = maxOrderID(db);
  if (route == "lines" && max_order < 1) die(db, "no orders");
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int64_t> order_ids(1, max_order < 1 ? 1 : max_order);
  const std::string pattern = "%acme%";

  // Kahan-Babuska-Neumaier sums per account id, as the trial balance adds the lines.
  struct Sum {
    double sum = 0, error = 0;
    void Add(double v) {
      const double t = sum + v;
      error += std::fabs(sum) > std::fabs(v) ? (sum - t) + v : (v - t) + sum;
      sum = t;
    }
  };
  std::unordered_map<int64_t, std::pair<Sum, Sum>> sums;

  auto once = [&] {
    if (route == "lines") {
      const int64_t id = order_ids(random);
      begin.Run();
      insert.Bind(1, id).Bind(2, std::string_view("Bench line")).Bind(3, 2.0).Bind(4, 9.5);
      insert.Bind(5, 19.0).Run();
      lines_and_total.Bind(1, id).Run();
      retotal.Bind(1, lines_and_total.last()).Bind(2, id).Run();
      select_order.Bind(1, id).Run();
      commit.Run();
    } else if (route == "search") {
      search.Bind(1, std::string_view(pattern)).Bind(2, std::string_view(pattern)).Run();
    } else if (route == "trial") {
      chart.Run();
      sums.clear();
      journal_lines.Each([&](sqlite3_stmt* row) {
        auto& [debit, credit] = sums[sqlite3_column_int64(row, 0)];
        debit.Add(sqlite3_column_double(row, 1));
        credit.Add(sqlite3_column_double(row, 2));
      });
    } else {
      std::fprintf(stderr, "db_floor: unknown route %s\n", argv[2]);
      std::exit(2);
    }
  };

  // A short warm-up fills the page cache, as a running server's would be.
  const auto warm_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < warm_until) once();

  int64_t ops = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < until) {
    once();
    ++ops;
    now = std::chrono::steady_clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("%s %.0f %lld\n", argv[2], ops / elapsed, static_cast<long long>(ops));
  sqlite3_close_v2(db);
  return 0;
}
