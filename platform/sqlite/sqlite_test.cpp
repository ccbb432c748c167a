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

#include "platform/dqlite/client.h"
#include "platform/dqlite/testing/local_cluster.h"

namespace sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Where a test's handle runs: a file, or a cluster of one or three dqlite nodes in this
// process. The cases below run on each (TEST_P); what differs is said where it does.
enum class Backend { kFile, kOneNode, kThreeNodes };

constexpr milliseconds kClusterTimeout{20000};

// The clusters the cases share, started at their first use and stopped at exit; each test
// has a database of its own on them.
dqlite::testing::LocalCluster* sharedCluster(int size) {
  static std::unique_ptr<dqlite::testing::LocalCluster> clusters[4];
  auto& c = clusters[size];
  if (!c) {
    auto started = dqlite::testing::LocalCluster::Start(size);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return nullptr;
    }
    c = std::move(*started);
  }
  return c.get();
}

class SqliteTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = fmt::format("{}_{}", info->name(), static_cast<int>(GetParam()));
    std::replace(name_.begin(), name_.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("sqlite_test_" + std::to_string(::getpid()) + "_" + name_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (cluster()) {
      cluster_ = sharedCluster(GetParam() == Backend::kOneNode ? 1 : 3);
      ASSERT_NE(cluster_, nullptr);
    }
    db_ = OpenAnother(DB::DefaultReaders());
    ASSERT_NE(db_, nullptr);
    auto ping = db_->Ping();
    ASSERT_TRUE(ping.has_value()) << ping.error().Message();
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

  bool cluster() const { return GetParam() != Backend::kFile; }

  // Another handle on the test's database, with `readers` readers.
  std::unique_ptr<DB> OpenAnother(int readers) {
    auto db = cluster() ? DB::OpenCluster({.addresses = cluster_->Addresses(),
                                           .database = name_,
                                           .readers = readers,
                                           .timeout = kClusterTimeout})
                        : DB::Open((dir_ / "t.db").string(), readers);
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }

  // Runs `sql` on a connection that is none of the handle's: another process's, for a file.
  void ExecElsewhere(const char* sql) {
    if (cluster()) {
      auto other = OpenAnother(0);
      ASSERT_NE(other, nullptr);
      auto r = other->Exec(sql);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      return;
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "t.db").string().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }

  std::string name_;
  fs::path dir_;
  dqlite::testing::LocalCluster* cluster_ = nullptr;
  std::unique_ptr<DB> db_;
};

INSTANTIATE_TEST_SUITE_P(File, SqliteTest, ::testing::Values(Backend::kFile));
INSTANTIATE_TEST_SUITE_P(OneNodeCluster, SqliteTest, ::testing::Values(Backend::kOneNode));
INSTANTIATE_TEST_SUITE_P(ThreeNodeCluster, SqliteTest, ::testing::Values(Backend::kThreeNodes));

// A cluster's leader cannot wait for a lock (it serves every connection on one thread): the
// busy timeout is the file's alone, and the cluster's handle waits out a lock itself.
TEST_P(SqliteTest, ConnectionSettingsApply) {
  int64_t fk = 0, timeout = 0;
  if (!cluster()) {  // a cluster's log is the node's own (a newer node does not report it)
    std::string mode;
    ASSERT_TRUE(db_->QueryRow("PRAGMA journal_mode", {}, mode).has_value());
    EXPECT_EQ(mode, "wal");
  }
  ASSERT_TRUE(db_->QueryRow("PRAGMA foreign_keys", {}, fk).has_value());
  ASSERT_TRUE(db_->QueryRow("PRAGMA busy_timeout", {}, timeout).has_value());
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(timeout, cluster() ? 0 : 5000);
}

TEST_P(SqliteTest, ErrorTextsFollowTheFormat) {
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

TEST_P(SqliteTest, ExecReportsInsertIdAndAutoincrementNeverReuses) {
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

TEST_P(SqliteTest, ExecRunsEveryStatementOfATextAgainAndAgain) {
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
TEST_P(SqliteTest, AQueryOfTwoStatementsIsRefusedAndExecStillRunsBoth) {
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

TEST_P(SqliteTest, ScanConvertsAndRefusesNull) {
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

TEST_P(SqliteTest, ScanReadsEachKindRequiredAndOptional) {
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

// A long result (a cluster sends it in many batches, and keeps it compactly): every row in
// order, each column with its own value and type, texts of every length and NULLs among them.
TEST_P(SqliteTest, ALongResultGivesEveryRowAndValueInOrder) {
  constexpr int kRows = 5000;
  ASSERT_TRUE(db_->Exec(
      "CREATE TABLE many (id INTEGER PRIMARY KEY, word TEXT, half REAL, maybe INTEGER); "
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
      "INSERT INTO many SELECT i, substr('abcdefghijklmnopqrstuvwxyz', 1, i % 27), i / 2.0, "
      "CASE WHEN i % 3 = 0 THEN NULL ELSE -i END FROM k",
      {kRows}));
  auto rows = db_->Query("SELECT id, word, half, maybe FROM many ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  int64_t want = 0;
  while (rows->Next()) {
    ++want;
    int64_t id = 0;
    std::string word;
    double half = 0;
    std::optional<int64_t> maybe;
    ASSERT_TRUE(rows->Scan(id, word, half, maybe)) << want;
    ASSERT_EQ(id, want);
    ASSERT_EQ(word, std::string("abcdefghijklmnopqrstuvwxyz").substr(0, want % 27)) << want;
    ASSERT_EQ(half, static_cast<double>(want) / 2) << want;
    ASSERT_EQ(maybe, want % 3 == 0 ? std::nullopt : std::optional<int64_t>(-want)) << want;
  }
  ASSERT_TRUE(rows->Err()) << rows->Err().error().Message();
  EXPECT_EQ(want, kRows);
}

// A DELETE ... RETURNING gives back the rows it removed, inside a transaction and alone,
// and removes exactly those; one that matches nothing gives no row and removes nothing.
TEST_P(SqliteTest, ADeleteReturningGivesBackWhatItRemoved) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('a'), ('b'), ('c'), ('d')"));
  auto removed = [](Result<Rows> rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    if (!rows) return out;
    while (rows->Next()) {
      int64_t id = 0;
      std::string code;
      EXPECT_TRUE(rows->Scan(id, code));
      out.push_back(fmt::format("{}:{}", id, code));
    }
    EXPECT_TRUE(rows->Err());
    return out;
  };
  constexpr const char* kDelete = "DELETE FROM parent WHERE code IN (?, ?) RETURNING id, code";
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(removed(tx->Query(kDelete, {"b", "zz"})), std::vector<std::string>{"2:b"});
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(removed(db_->Query(kDelete, {"a", "d"})), (std::vector<std::string>{"1:a", "4:d"}));
  EXPECT_TRUE(removed(db_->Query(kDelete, {"a", "b"})).empty());
  std::string left;
  ASSERT_TRUE(db_->QueryRow("SELECT group_concat(code) FROM parent", {}, left));
  EXPECT_EQ(left, "c");
}

TEST_P(SqliteTest, QueryRowWithoutRowIsNotFound) {
  int64_t id = 0;
  auto r = db_->QueryRow("SELECT id FROM parent WHERE id = ?", {42}, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsNotFound());
  EXPECT_TRUE(r.error().Wrap("reading").IsNotFound());
  EXPECT_EQ(r.error().Message(), "sql: no rows in result set");
}

TEST_P(SqliteTest, CallerHoldingTheConnectionGetsAnErrorNotADeadlock) {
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
TEST_P(SqliteTest, ReadsRunBesideAnOpenWriteAndSeeItOnceCommitted) {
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
TEST_P(SqliteTest, AnOpenResultSetHoldsUpNoWrite) {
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
TEST_P(SqliteTest, ReadersOnlyReadAndAQueryThatWritesGoesToTheWriter) {
  ASSERT_TRUE(db_->Exec("SELECT 1").has_value());  // the writer opened: reads now use readers
  {
    auto tx = db_->BeginRead();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    int64_t map = 0, cache = 0, fk = 0;
    ASSERT_TRUE(tx->QueryRow("PRAGMA foreign_keys", {}, fk).has_value());
    EXPECT_EQ(fk, 1);
    if (!cluster()) {  // a cluster's memory is the leader's to set
      ASSERT_TRUE(tx->QueryRow("PRAGMA mmap_size", {}, map).has_value());
      ASSERT_TRUE(tx->QueryRow("PRAGMA cache_size", {}, cache).has_value());
      EXPECT_EQ(map, DB::kReaderMapBytes);
      EXPECT_EQ(cache, -DB::kReaderCacheKiB);
    }
    auto write = tx->Exec("INSERT INTO parent (code) VALUES ('no')");
    ASSERT_FALSE(write.has_value());
    EXPECT_NE(write.error().Message().find("readonly"), std::string::npos)
        << write.error().Message();
  }
  // On a file the writer runs it; a cluster refuses it before anything runs (a DELETE ...
  // RETURNING is the one write that gives rows there).
  int64_t id = 0;
  auto returning = db_->QueryRow("INSERT INTO parent (code) VALUES ('yes') RETURNING id", {}, id);
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
  if (cluster()) {
    ASSERT_FALSE(returning.has_value());
    EXPECT_NE(returning.error().Message().find("only a DELETE may give rows back"),
              std::string::npos)
        << returning.error().Message();
    EXPECT_EQ(n, 0);
  } else {
    ASSERT_TRUE(returning.has_value()) << returning.error().Message();
    EXPECT_EQ(id, 1);
    EXPECT_EQ(n, 1);
  }
}

// A reader comes back to the pool clean: a transaction a caller began on it through a query
// is rolled back, so the next caller does not read an old snapshot.
TEST_P(SqliteTest, AReaderGivenBackInsideATransactionIsRolledBack) {
  auto one = OpenAnother(1);
  ASSERT_NE(one, nullptr);
  DB& db = *one;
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
TEST_P(SqliteTest, ReadsWaitForAHeldReaderAndGetItWhenItIsGivenBack) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('a'), ('b')").has_value());
  auto two = OpenAnother(2);
  ASSERT_NE(two, nullptr);
  DB& db = *two;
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
TEST_P(SqliteTest, WritesTakeTurnsAndReadsKeepUpUnderManyThreads) {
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

// Another handle's write transaction (another process's on a file, another member's on a
// cluster) holds the database: a write waits for its commit, as a file's busy timeout does,
// and then succeeds, rather than failing with "database is locked".
TEST_P(SqliteTest, AWriteWaitsOutAnotherHandlesWriteTransaction) {
  auto other = OpenAnother(0);
  ASSERT_NE(other, nullptr);
  auto tx = other->Begin(TxMode::kImmediate);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  ASSERT_TRUE(tx->Exec("INSERT INTO parent (code) VALUES ('theirs')"));
  std::atomic<bool> started = false;
  Result<ExecResult> mine;
  std::thread writer([&] {
    started = true;
    mine = db_->Exec("INSERT INTO parent (code) VALUES ('mine')");
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(100));  // lets the write meet the lock first
  ASSERT_TRUE(tx->Commit());
  writer.join();
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n));
  EXPECT_EQ(n, 2);
}

TEST_P(SqliteTest, TransactionRollsBackOnDestruction) {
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
TEST_P(SqliteTest, DataVersionMovesWithEveryChangeToTheFile) {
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

  ExecElsewhere("INSERT INTO parent (code) VALUES ('theirs')");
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
  ExecElsewhere("DELETE FROM parent WHERE code = 'theirs'");
  EXPECT_NE(handle(), after_write) << "a commit by another process";
}

TEST_P(SqliteTest, ReadsTextBackAsStoredAndTimesFromColumns) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code, at) VALUES ('2024-05-01', CURRENT_TIMESTAMP)")
                  .has_value());
  std::string code;
  Time at;
  ASSERT_TRUE(db_->QueryRow("SELECT code, at FROM parent", {}, code, at).has_value());
  EXPECT_EQ(code, "2024-05-01");
  auto age = system_clock::now() - at;
  EXPECT_LT(abs(duration_cast<seconds>(age).count()), 5) << "CURRENT_TIMESTAMP reads as UTC";
}

// What a DATETIME column holds reads into a Time alike from a file and from a cluster, which
// sends such a column's values under types of its own (a text as ISO-8601, an integer as Unix
// time, a NULL as an empty text). An integer is seconds since 1970 on a cluster; a file's
// values carry no such type, and a number there is refused as before.
TEST_P(SqliteTest, ADatetimeColumnReadsIntoATimeInEachStoredForm) {
  const Time may1 = sys_days(year_month_day{year(2024), month(5), day(1)}) + hours(10);
  struct Case {
    Arg stored;
    std::optional<Time> want;  // empty: NULL
    bool refused_from_a_file = false;
  } cases[] = {
      {"2024-05-01 10:00:00", may1},     {"2024-05-01T12:00:00.5+02:00", may1 + milliseconds(500)},
      {"2024-05-01", may1 - hours(10)},  {nullptr, std::nullopt},
      {int64_t{1714557600}, may1, true},
  };
  int64_t n = 0;
  for (const auto& c : cases) {
    const std::string code = fmt::format("c{}", n++);
    ASSERT_TRUE(db_->Exec("INSERT INTO parent (code, at) VALUES (?, ?)", {code, c.stored}));
    std::optional<Time> at = Time();
    auto r = db_->QueryRow("SELECT at FROM parent WHERE code = ?", {code}, at);
    if (c.refused_from_a_file && !cluster()) {
      ASSERT_FALSE(r.has_value()) << code;
      EXPECT_NE(r.error().Message().find("non-text value to a time"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error().Message();
    EXPECT_EQ(at, c.want) << code;
  }
  // The column's text is the text stored, whichever type carried it; an empty text too,
  // which a cluster sends as it sends a NULL there (a text target reads it as the empty text,
  // an optional one as NULL).
  std::string text;
  ASSERT_TRUE(db_->QueryRow("SELECT at FROM parent WHERE code = 'c1'", {}, text));
  EXPECT_EQ(text, "2024-05-01T12:00:00.5+02:00");
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code, at) VALUES ('empty', '')"));
  text = "stale";
  auto empty = db_->QueryRow("SELECT at FROM parent WHERE code = 'empty'", {}, text);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(text, "");
}

// ---- On a cluster alone: the leader stops, or the majority is lost ----------------------

// A cluster of three of its own for each case, since each stops nodes.
class ClusterFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = dqlite::testing::LocalCluster::Start(3);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
  }

  std::unique_ptr<DB> Open(milliseconds timeout, int readers = 1) {
    auto db = DB::OpenCluster({.addresses = cluster_->Addresses(),
                               .database = "failover",
                               .readers = readers,
                               .timeout = timeout});
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }

  // The id of the node that leads now.
  uint64_t LeaderId() {
    auto leader = dqlite::FindLeader(cluster_->Addresses(), kClusterTimeout);
    EXPECT_TRUE(leader.has_value());
    if (!leader) return 0;
    const auto& addresses = cluster_->Addresses();
    auto at = std::find(addresses.begin(), addresses.end(), leader->Address());
    return at == addresses.end() ? 0 : static_cast<uint64_t>(at - addresses.begin()) + 1;
  }

  std::unique_ptr<dqlite::testing::LocalCluster> cluster_;
};

// A transaction whose leader stops between two of its statements saves nothing: the next
// statement and the commit give the unavailable error, and the handle goes on with the new
// leader, where none of the transaction's rows are.
TEST_F(ClusterFailoverTest, ALeaderStoppedInsideATransactionSavesNothing) {
  auto db = Open(kClusterTimeout);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (note) VALUES ('before')"));
  {
    auto tx = db->Begin(TxMode::kImmediate);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO t (note) VALUES ('first')"));
    const uint64_t leader = LeaderId();
    ASSERT_NE(leader, 0u);
    cluster_->Stop(leader);
    auto second = tx->Exec("INSERT INTO t (note) VALUES ('second')");
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().IsUnavailable()) << second.error().Message();
    EXPECT_FALSE(second.error().IsOutcomeUnknown());
    auto commit = tx->Commit();
    ASSERT_FALSE(commit.has_value()) << "a transaction whose leader went must not commit";
    EXPECT_TRUE(commit.error().IsUnavailable()) << commit.error().Message();
  }
  std::vector<std::string> notes;
  auto rows = db->Query("SELECT note FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  while (rows->Next()) {
    std::string note;
    ASSERT_TRUE(rows->Scan(note));
    notes.push_back(note);
  }
  ASSERT_TRUE(rows->Err()) << rows->Err().error().Message();
  rows->Close();
  EXPECT_EQ(notes, std::vector<std::string>{"before"});
  auto after = db->Exec("INSERT INTO t (note) VALUES ('after')");
  EXPECT_TRUE(after.has_value()) << after.error().Message();
}

// A read on a connection to a leader that has stopped is asked again of the new leader, and
// sees every acknowledged write; the data version moves, since the numbers are another node's.
TEST_F(ClusterFailoverTest, AReadIsTriedAgainOnTheNewLeader) {
  auto db = Open(kClusterTimeout);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->Exec("INSERT INTO t (note) VALUES (?)", {i}));
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM t", {}, n));  // the reader is connected
  auto before = db->DataVersion();
  ASSERT_TRUE(before.has_value());

  cluster_->Stop(LeaderId());
  n = 0;
  auto read = db->QueryRow("SELECT COUNT(*) FROM t", {}, n);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(n, 20);
  {
    auto in_read_tx = db->BeginRead();  // the same reader, now on the new leader
    ASSERT_TRUE(in_read_tx.has_value()) << in_read_tx.error().Message();
    ASSERT_TRUE(in_read_tx->QueryRow("SELECT MAX(id) FROM t", {}, n));
    EXPECT_EQ(n, 20);
  }
  auto after = db->DataVersion();
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_NE(*after, *before);
}

// A connection left idle while its leader stopped is found dead before a write is sent on
// it: the first write after a failover succeeds on the new leader, rather than failing as
// one that may or may not have been saved.
TEST_F(ClusterFailoverTest, TheFirstWriteAfterAFailoverIsNotInDoubt) {
  auto db = Open(kClusterTimeout);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)"));
  // The same text both times: the write after the failover is prepared already, so that no
  // Prepare request on the dead connection finds it dead first.
  constexpr const char* kInsert = "INSERT INTO t (note) VALUES (?)";
  ASSERT_TRUE(db->Exec(kInsert, {"before"}));
  cluster_->Stop(LeaderId());
  ASSERT_NE(LeaderId(), 0u);  // a new leader, elected after seconds of the writer's idleness
  auto write = db->Exec(kInsert, {"after"});
  ASSERT_TRUE(write.has_value()) << write.error().Message();
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM t", {}, n));
  EXPECT_EQ(n, 2);
}

// A write run as a query (the DELETE ... RETURNING a cluster runs as a read and a delete)
// is replicated like any write: the new leader has its changes once the old one stops.
TEST_F(ClusterFailoverTest, WritesRunAsQueriesReachTheNewLeader) {
  auto db = Open(kClusterTimeout);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (note) VALUES ('a'), ('b'), ('alone')"));
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value());
    std::string removed;
    ASSERT_TRUE(tx->QueryRow("DELETE FROM t WHERE note = 'a' RETURNING note", {}, removed));
    EXPECT_EQ(removed, "a");
    ASSERT_TRUE(tx->Commit());
  }
  cluster_->Stop(LeaderId());
  std::string notes;
  auto read = db->QueryRow("SELECT group_concat(note, ',') FROM (SELECT note FROM t ORDER BY id)",
                           {}, notes);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(notes, "b,alone");
}

// A lock that outlasts the wait (another member's transaction left open) is answered as
// unavailable, nothing saved, not as a plain failure; once the lock is gone the write goes.
TEST_F(ClusterFailoverTest, ALockThatOutlastsTheWaitIsUnavailable) {
  auto db = Open(milliseconds(1000));
  auto other = Open(milliseconds(1000));
  ASSERT_NE(db, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)"));
  auto tx = other->Begin(TxMode::kImmediate);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  ASSERT_TRUE(tx->Exec("INSERT INTO t (note) VALUES ('theirs')"));
  auto blocked = db->Exec("INSERT INTO t (note) VALUES ('mine')");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().IsUnavailable()) << blocked.error().Message();
  ASSERT_TRUE(tx->Commit());
  auto later = db->Exec("INSERT INTO t (note) VALUES ('mine')");
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  std::string notes;
  ASSERT_TRUE(db->QueryRow("SELECT group_concat(note, ',') FROM (SELECT note FROM t ORDER BY id)",
                           {}, notes));
  EXPECT_EQ(notes, "theirs,mine");
}

// Without a majority nothing is saved, and nothing hangs: a write fails within a bound of the
// timeout (it may have reached the leader's log, so it is either kind, but never success);
// once the leader has given up its leadership, reads fail as unavailable too; and with no
// node left, a new handle's first statement is unavailable.
TEST_F(ClusterFailoverTest, WithoutAMajorityStatementsFailWithinTheTimeout) {
  constexpr milliseconds kTimeout{2000};
  auto db = Open(kTimeout);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM t", {}, n));
  const uint64_t leader = LeaderId();
  for (uint64_t id = 1; id <= 3; ++id) {
    if (id != leader) cluster_->Stop(id);
  }
  // Finding the leader and one request, twice at most, with room to spare on a loaded
  // machine: the bound tells a timeout from a hang.
  const auto bound = 5 * kTimeout + seconds(10);
  auto timed = [&](auto call) {
    const auto start = steady_clock::now();
    auto r = call();
    EXPECT_LT(steady_clock::now() - start, bound);
    return r;
  };
  auto write = timed([&] { return db->Exec("INSERT INTO t DEFAULT VALUES"); });
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().IsUnavailable() || write.error().IsOutcomeUnknown())
      << write.error().Message();

  // A leader cut off answers reads from what it has (nothing can have been committed
  // without it) until it notices it has no majority and steps down.
  std::optional<Error> read_failure;
  for (const auto until = steady_clock::now() + seconds(60);
       !read_failure && steady_clock::now() < until;) {
    auto read = timed([&] { return db->QueryRow("SELECT COUNT(*) FROM t", {}, n); });
    if (read) {
      EXPECT_EQ(n, 0);
      std::this_thread::sleep_for(milliseconds(20));
    } else {
      read_failure = read.error();
    }
  }
  ASSERT_TRUE(read_failure.has_value()) << "the cut-off leader never stepped down";
  EXPECT_TRUE(read_failure->IsUnavailable()) << read_failure->Message();

  cluster_->Stop(leader);
  auto fresh = Open(kTimeout);
  ASSERT_NE(fresh, nullptr);
  auto ping = timed([&] { return fresh->Ping(); });
  ASSERT_FALSE(ping.has_value());
  EXPECT_TRUE(ping.error().IsUnavailable()) << ping.error().Message();
}

TEST(ParseTimeTest, AcceptsTheListedFormsOnly) {
  // Builds the expected instant in UTC. The cast brings it to the resolution of Time, so it can be
  // compared with the parser's result directly.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
    return time_point_cast<Time::duration>(sys_days(year_month_day{year(y), month(mo), day(d)}) +
                                           hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
  };
  // An offset is subtracted to reach UTC: 10:20:30+02:00 is 08:20:30, and 10:20:30.5-01:30 is
  // 11:50:30.5. A fraction is scaled to nanoseconds, so .25 means 250000000. The hour may have a
  // single digit but the month may not, and 29 February depends on the year.
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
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
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace sqlite
