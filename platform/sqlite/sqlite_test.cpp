#include "platform/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sqlite_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = DB::Open((dir_ / "t.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Ping().has_value());
    ASSERT_TRUE(db_->Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT "
                          "NOT NULL UNIQUE, at DATETIME)")
                    .has_value());
    ASSERT_TRUE(db_->Exec("CREATE TABLE child (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id "
                          "INTEGER NOT NULL, note TEXT, FOREIGN KEY (parent_id) REFERENCES "
                          "parent(id))")
                    .has_value());
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(SqliteTest, ConnectionSettingsApply) {
  std::string mode;
  int64_t fk = 0, timeout = 0;
  ASSERT_TRUE(db_->QueryRow("PRAGMA journal_mode", {}, mode).has_value());
  ASSERT_TRUE(db_->QueryRow("PRAGMA foreign_keys", {}, fk).has_value());
  ASSERT_TRUE(db_->QueryRow("PRAGMA busy_timeout", {}, timeout).has_value());
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(timeout, 5000);
}

TEST_F(SqliteTest, ErrorTextsFollowTheFormat) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES (?)", {"A"}).has_value());
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"INSERT INTO child (parent_id) VALUES (99)",
       "constraint failed: FOREIGN KEY constraint failed (787)"},
      {"INSERT INTO parent (code) VALUES ('A')",
       "constraint failed: UNIQUE constraint failed: parent.code (2067)"},
      {"INSERT INTO parent (code) VALUES (NULL)",
       "constraint failed: NOT NULL constraint failed: parent.code (1299)"},
      {"SELEC 1", "SQL logic error: near \"SELEC\": syntax error (1)"},
  };
  for (const auto& c : cases) {
    auto r = db_->Exec(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(SqliteTest, ExecReportsInsertIdAndAutoincrementNeverReuses) {
  auto a = db_->Exec("INSERT INTO parent (code) VALUES (?)", {"a"});
  auto b = db_->Exec("INSERT INTO parent (code) VALUES (?)", {"b"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->last_insert_id, 1);
  EXPECT_EQ(b->last_insert_id, 2);
  ASSERT_TRUE(db_->Exec("DELETE FROM parent WHERE id = ?", {2}).has_value());
  auto c = db_->Exec("INSERT INTO parent (code) VALUES (?)", {"c"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->last_insert_id, 3);
}

TEST_F(SqliteTest, ExecRunsEveryStatementOfATextAgainAndAgain) {
  // The second and third runs find the texts' statements in the cache.
  for (int run = 1; run <= 3; ++run) {
    // fmt::format rather than "a" + std::to_string(run): GCC 12 at -O3 reports a false
    // -Wrestrict overlap inside operator+(const char*, std::string&&).
    const std::string a = fmt::format("a{}", run), b = fmt::format("b{}", run);
    auto r = db_->Exec("INSERT INTO parent (code) VALUES (?); INSERT INTO parent (code) VALUES (?)",
                       {a, b});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->last_insert_id, 2 * run);
  }
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n));
  EXPECT_EQ(n, 6);
}

// A query gives the rows of one statement, so a text of two is refused rather than run in
// part; and a refused query must leave nothing behind that a later Exec of the same text
// would take for a single statement (it would then run the first alone and report success).
TEST_F(SqliteTest, AQueryOfTwoStatementsIsRefusedAndExecStillRunsBoth) {
  constexpr const char* kTwo =
      "INSERT INTO parent (code) VALUES ('first'); INSERT INTO parent (code) VALUES ('second')";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rows = db_->Query(kTwo);
    EXPECT_FALSE(rows.has_value()) << "a query of two statements must be refused";
    if (!rows) {
      EXPECT_EQ(rows.error().Message(), "sqlite: a query must be one statement");
    }
  }
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n));
  EXPECT_EQ(n, 0) << "the refused query ran a statement";

  auto r = db_->Exec(kTwo);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n));
  EXPECT_EQ(n, 2) << "Exec ran only part of the text";

  // A trailing comment is no second statement, for a query or for Exec.
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent; -- how many", {}, n));
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('third'); /* one */").has_value());
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n));
  EXPECT_EQ(n, 3);

  // The same in a transaction, which prepares through the same cache.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  EXPECT_FALSE(tx->Query("SELECT 1; SELECT 2").has_value());
  ASSERT_TRUE(tx->Exec("DELETE FROM parent WHERE code = 'first'; DELETE FROM parent").has_value());
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n));
  EXPECT_EQ(n, 0);
}

TEST_F(SqliteTest, ScanConvertsAndRefusesNull) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code, at) VALUES ('x', NULL)").has_value());
  ASSERT_TRUE(db_->Exec("INSERT INTO child (parent_id, note) VALUES (1, NULL)").has_value());
  std::optional<std::string> note = "stale";
  std::optional<int64_t> parent;
  ASSERT_TRUE(db_->QueryRow("SELECT note, parent_id FROM child", {}, note, parent).has_value());
  EXPECT_FALSE(note.has_value());
  EXPECT_EQ(parent, 1);

  std::string text;
  auto r = db_->QueryRow("SELECT note FROM child", {}, text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("column index 0, name \"note\""), std::string::npos);

  Time t;
  EXPECT_FALSE(db_->QueryRow("SELECT at FROM parent", {}, t).has_value());
  double d = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT 3 * 0.1", {}, d).has_value());
  EXPECT_EQ(d, 0.30000000000000004);
  int64_t n = 0;
  EXPECT_FALSE(db_->QueryRow("SELECT 1, 2", {}, n).has_value()) << "column count mismatch";
}

TEST_F(SqliteTest, ScanReadsEachKindRequiredAndOptional) {
  int i = 0;
  bool b = false;
  std::optional<double> d;
  std::optional<Time> t = Time();
  std::optional<int> oi;
  ASSERT_TRUE(db_->QueryRow("SELECT '-7', 2, 1.5, NULL, 12", {}, i, b, d, t, oi).has_value());
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(t.has_value()) << "NULL empties an optional";
  EXPECT_EQ(oi, 12);
  ASSERT_TRUE(db_->QueryRow("SELECT '2024-05-01 10:00:00'", {}, t).has_value());
  EXPECT_EQ(t, sys_days(year_month_day{year(2024), month(5), day(1)}) + hours(10));

  // Refused into an int and, but for NULL, into an optional int alike.
  struct Case {
    const char* sql;
    const char* want;  // part of the error
  } refused[] = {
      {"SELECT 2147483648", "converting 2147483648 to int: out of range"},
      {"SELECT 'x1'", "converting \"x1\" to int64: invalid syntax"},
      {"SELECT 1.5", "converting 1.5 to int64 is unsupported"},
      {"SELECT NULL", "converting NULL to int64 is unsupported"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.sql);
    auto r = db_->QueryRow(c.sql, {}, i);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    oi = 1;
    auto o = db_->QueryRow(c.sql, {}, oi);
    EXPECT_EQ(o.has_value(), std::string_view(c.sql) == "SELECT NULL");
  }
  std::optional<Time> when;
  EXPECT_FALSE(db_->QueryRow("SELECT 'soon'", {}, when).has_value());
  EXPECT_FALSE(db_->QueryRow("SELECT 20240501", {}, when).has_value());
}

TEST_F(SqliteTest, QueryRowWithoutRowIsNotFound) {
  int64_t id = 0;
  auto r = db_->QueryRow("SELECT id FROM parent WHERE id = ?", {42}, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsNotFound());
  EXPECT_TRUE(r.error().Wrap("reading").IsNotFound());
  EXPECT_EQ(r.error().Message(), "sql: no rows in result set");
}

TEST_F(SqliteTest, CallerHoldingTheConnectionGetsAnErrorNotADeadlock) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('a'), ('b')").has_value());
  {
    auto rows = db_->Query("SELECT id FROM parent");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->Next());
    auto second = db_->Exec("UPDATE parent SET code = code");
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Message().find("still held"), std::string::npos);
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value());
    EXPECT_FALSE(db_->Query("SELECT 1").has_value());
    auto rows = tx->Query("SELECT id FROM parent");
    ASSERT_TRUE(rows.has_value());
    EXPECT_FALSE(tx->Exec("SELECT 1").has_value())
        << "a tx refuses a statement while its rows are open";
    rows->Close();
    EXPECT_TRUE(tx->Exec("SELECT 1").has_value());
  }
  {
    // A read transaction holds a reader: the writer is refused to this thread as well.
    auto read = db_->BeginRead();
    ASSERT_TRUE(read.has_value());
    auto write = db_->Begin();
    ASSERT_FALSE(write.has_value());
    EXPECT_NE(write.error().Message().find("still held"), std::string::npos);
  }
  // Everything was released on the way out.
  EXPECT_TRUE(db_->Exec("SELECT 1").has_value());
}

// Reads run on the readers, beside a write transaction on the writer: they neither wait for it
// nor see it before its commit, and the first read after the commit sees it. A second write
// waits for the first.
TEST_F(SqliteTest, ReadsRunBesideAnOpenWriteAndSeeItOnceCommitted) {
  auto tx = db_->Begin(TxMode::kImmediate);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec("INSERT INTO parent (code) VALUES ('in-tx')").has_value());
  int64_t seen = -1;
  std::thread reader([&] {
    // Dropped: `seen` stays -1 on failure, which the check after the join catches.
    (void)db_->QueryRow("SELECT COUNT(*) FROM parent", {}, seen);
  });
  reader.join();  // would hang here if reads waited for the transaction
  EXPECT_EQ(seen, 0) << "a read sees only what was committed";

  std::atomic<bool> wrote = false;
  std::thread writer([&] {
    (void)db_->Exec("INSERT INTO parent (code) VALUES ('after')");
    wrote = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(wrote.load()) << "a write waits while the transaction holds the writer";
  ASSERT_TRUE(tx->Commit().has_value());
  writer.join();
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, seen).has_value());
  EXPECT_EQ(seen, 2) << "the read after both commits sees both";
}

// A result set held open while its rows are written out, as a long page streams, holds a
// reader only: writes on other threads go on meanwhile, and the result set reads on from the
// snapshot it began with.
TEST_F(SqliteTest, AnOpenResultSetHoldsUpNoWrite) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('a'), ('b'), ('c')").has_value());
  auto rows = db_->Query("SELECT code FROM parent ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());
  std::thread writer([&] {
    EXPECT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('d')").has_value());
    EXPECT_TRUE(db_->Exec("DELETE FROM parent WHERE code = 'b'").has_value());
  });
  writer.join();  // would hang here if the open result set held the writer
  std::vector<std::string> codes;
  do {
    std::string code;
    ASSERT_TRUE(rows->Scan(code).has_value());
    codes.push_back(code);
  } while (rows->Next());
  ASSERT_TRUE(rows->Err().has_value());
  EXPECT_EQ(codes, (std::vector<std::string>{"a", "b", "c"}));
}

// What a reader is: read-only, memory-mapped, with its own small cache; a statement that
// writes, asked for as a query, runs on the writer instead.
TEST_F(SqliteTest, ReadersOnlyReadAndAQueryThatWritesGoesToTheWriter) {
  ASSERT_TRUE(db_->Exec("SELECT 1").has_value());  // the writer opened: reads now use readers
  {
    auto tx = db_->BeginRead();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    int64_t map = 0, cache = 0, fk = 0;
    ASSERT_TRUE(tx->QueryRow("PRAGMA mmap_size", {}, map).has_value());
    ASSERT_TRUE(tx->QueryRow("PRAGMA cache_size", {}, cache).has_value());
    ASSERT_TRUE(tx->QueryRow("PRAGMA foreign_keys", {}, fk).has_value());
    EXPECT_EQ(map, DB::kReaderMapBytes);
    EXPECT_EQ(cache, -DB::kReaderCacheKiB);
    EXPECT_EQ(fk, 1);
    auto write = tx->Exec("INSERT INTO parent (code) VALUES ('no')");
    ASSERT_FALSE(write.has_value());
    EXPECT_NE(write.error().Message().find("readonly"), std::string::npos)
        << write.error().Message();
  }
  int64_t id = 0;
  ASSERT_TRUE(
      db_->QueryRow("INSERT INTO parent (code) VALUES ('yes') RETURNING id", {}, id).has_value());
  EXPECT_EQ(id, 1);
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
  EXPECT_EQ(n, 1);
}

// A reader comes back to the pool clean: a transaction a caller began on it through a query
// is rolled back, so the next caller does not read an old snapshot.
TEST_F(SqliteTest, AReaderGivenBackInsideATransactionIsRolledBack) {
  auto one = DB::Open((dir_ / "t.db").string(), 1);
  ASSERT_TRUE(one.has_value());
  DB& db = **one;
  ASSERT_TRUE(db.Ping().has_value());
  int64_t n = -1;
  EXPECT_TRUE(db.QueryRow("BEGIN", {}, n).error().IsNotFound()) << "ran, on the one reader";
  ASSERT_TRUE(db.QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(db.Exec("INSERT INTO parent (code) VALUES ('new')").has_value());
  ASSERT_TRUE(db.QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
  EXPECT_EQ(n, 1) << "the reader kept the snapshot of a transaction left open on it";
}

// When every reader is held, a read waits for one to be given back (and gets it), rather than
// failing or opening more; a thread never waits for a connection while it holds one.
TEST_F(SqliteTest, ReadsWaitForAHeldReaderAndGetItWhenItIsGivenBack) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('a'), ('b')").has_value());
  auto two = DB::Open((dir_ / "t.db").string(), 2);
  ASSERT_TRUE(two.has_value());
  DB& db = **two;
  ASSERT_TRUE(db.Ping().has_value());
  auto mine = db.Query("SELECT id FROM parent");
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(mine->Next());
  std::atomic<bool> release = false, third_done = false;
  std::atomic<int> holding = 0;
  std::thread second([&] {
    auto rows = db.Query("SELECT id FROM parent");
    if (rows && rows->Next()) ++holding;
    while (!release) std::this_thread::sleep_for(microseconds(200));
  });
  while (holding == 0) std::this_thread::sleep_for(microseconds(200));
  int64_t n = -1;
  std::thread third([&] {
    (void)db.QueryRow("SELECT COUNT(*) FROM parent", {}, n);
    third_done = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(third_done.load()) << "both readers are held";
  EXPECT_TRUE(db.Exec("SELECT 1").error().Message().find("still held") != std::string::npos)
      << "this thread holds a reader: a write from it is refused, not waited for";
  mine->Close();
  third.join();
  EXPECT_EQ(n, 2);
  release = true;
  second.join();
}

// Many threads at once: writes in transactions (each reads the counter and writes it back one
// higher, so two at once would read the same value) and reads beside them. Every value is
// written once, and the reads of each thread never go back in time.
TEST_F(SqliteTest, WritesTakeTurnsAndReadsKeepUpUnderManyThreads) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0)")
                  .has_value());
  constexpr int kThreads = 8, kEach = 150;
  std::mutex mu;  // guards seen, failures
  std::vector<int64_t> seen;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int64_t last_read = 0;
      for (int i = 0; i < kEach; ++i) {
        int64_t read = -1;
        auto r = db_->QueryRow("SELECT n FROM counter", {}, read);
        auto step = [&]() -> Result<int64_t> {
          auto tx = db_->Begin((t + i) % 2 == 0 ? TxMode::kImmediate : TxMode::kDeferred);
          if (!tx) return base::Fail(tx.error());
          int64_t n = -1;
          if (auto q = tx->QueryRow("SELECT n FROM counter", {}, n); !q)
            return base::Fail(q.error());
          if (auto e = tx->Exec("UPDATE counter SET n = ?", {n + 1}); !e) {
            return base::Fail(e.error());
          }
          if (auto c = tx->Commit(); !c) return base::Fail(c.error());
          return n;
        };
        Result<int64_t> wrote = step();
        std::lock_guard lock(mu);
        if (!r) failures.push_back(r.error().Message());
        if (r && read < last_read) failures.push_back("a read went back in time");
        if (r) last_read = read;
        if (wrote) {
          seen.push_back(*wrote);
          // This thread's own write is seen by its next read.
          last_read = *wrote + 1;
        } else {
          failures.push_back(wrote.error().Message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::sort(seen.begin(), seen.end());
  std::vector<int64_t> want(kThreads * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(seen, want);
}

TEST_F(SqliteTest, TransactionRollsBackOnDestruction) {
  {
    auto tx = db_->Begin(TxMode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO parent (code) VALUES ('lost')").has_value());
  }
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
  EXPECT_EQ(n, 0);
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec("INSERT INTO parent (code) VALUES ('kept')").has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_FALSE(tx->Exec("SELECT 1").has_value()) << "a finished tx refuses statements";
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
  EXPECT_EQ(n, 1);
}

// The version read in a read transaction: equal while nothing changes, different after a
// write through this handle and after one by another connection to the file.
TEST_F(SqliteTest, DataVersionMovesWithEveryChangeToTheFile) {
  auto version = [&]() -> uint32_t {
    auto tx = db_->Begin();
    EXPECT_TRUE(tx.has_value());
    int64_t n = 0;
    EXPECT_TRUE(tx->QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
    auto v = tx->DataVersion();
    EXPECT_TRUE(v.has_value());
    return v.value_or(0);
  };
  uint32_t start = version();
  EXPECT_EQ(version(), start) << "reads change nothing";

  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('ours')").has_value());
  uint32_t after_ours = version();
  EXPECT_NE(after_ours, start);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "t.db").string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "INSERT INTO parent (code) VALUES ('theirs')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(other);
  EXPECT_NE(version(), after_ours) << "a commit by another connection";

  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_FALSE(tx->DataVersion().has_value()) << "a finished transaction has no snapshot";

  // The handle's own number, read on the writer, moves the same way whichever connection
  // committed, and stands still over reads on the readers.
  auto handle = [&] {
    auto v = db_->DataVersion();
    EXPECT_TRUE(v.has_value());
    return v.value_or(0);
  };
  const uint32_t before = handle();
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
  EXPECT_EQ(handle(), before);
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('ours again')").has_value());
  const uint32_t after_write = handle();
  EXPECT_NE(after_write, before);
  ASSERT_EQ(sqlite3_open((dir_ / "t.db").string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "DELETE FROM parent WHERE code = 'theirs'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(other);
  EXPECT_NE(handle(), after_write) << "a commit by another process";
}

TEST_F(SqliteTest, ReadsTextBackAsStoredAndTimesFromColumns) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code, at) VALUES ('2024-05-01', CURRENT_TIMESTAMP)")
                  .has_value());
  std::string code;
  Time at;
  ASSERT_TRUE(db_->QueryRow("SELECT code, at FROM parent", {}, code, at).has_value());
  EXPECT_EQ(code, "2024-05-01");
  auto age = system_clock::now() - at;
  EXPECT_LT(abs(duration_cast<seconds>(age).count()), 5) << "CURRENT_TIMESTAMP reads as UTC";
}

TEST(ParseTimeTest, AcceptsTheListedFormsOnly) {
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
    return time_point_cast<Time::duration>(sys_days(year_month_day{year(y), month(mo), day(d)}) +
                                           hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
  };
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2024-05-01 10:20:30", at(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01T10:20:30", at(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01 10:20:30Z", at(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01 10:20:30.25", at(2024, 5, 1, 10, 20, 30, 250000000)},
      {"2024-05-01 10:20:30.123456789", at(2024, 5, 1, 10, 20, 30, 123456789)},
      {"2024-05-01 10:20:30+02:00", at(2024, 5, 1, 8, 20, 30)},
      {"2024-05-01T10:20:30.5-01:30", at(2024, 5, 1, 11, 50, 30, 500000000)},
      {"2024-05-01 10:20", at(2024, 5, 1, 10, 20, 0)},
      {"2024-05-01T10:20", at(2024, 5, 1, 10, 20, 0)},
      {"2024-05-01 9:05:00", at(2024, 5, 1, 9, 5, 0)},
      {"2024-05-01", at(2024, 5, 1, 0, 0, 0)},
      {"2024-02-29", at(2024, 2, 29, 0, 0, 0)},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-5-01", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 10:20:30 +02:00", std::nullopt},
      {"2024-05-01 10", std::nullopt},
      {"2024-05-01ZZ", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace sqlite
