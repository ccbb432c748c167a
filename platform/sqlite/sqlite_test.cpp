/*
 * Runs the SQLite wrapper against real database files, checking what callers rely on: connection
 * settings, error texts, value conversion, and who may use the one connection at a given moment.
 * The fixture gives a test a fresh file with a parent and a child table, and the bodies reach it
 * through one shared handle. Direct calls, transactions, open result sets and Run works compete
 * for that handle's connection, so several tests start threads and depend on a strict order of
 * queueing, release and join. The time parser is tested last, without a database.
 */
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

// Owns a directory and an open handle for the length of one test. The two tables carry the
// constraints that the tests provoke: UNIQUE and NOT NULL on code, and a foreign key from child to
// parent.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together form the directory name, so tests running at once
    // in separate processes do not share a file.
    dir_ = fs::temp_directory_path() /
           ("sqlite_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory under the same name; its rows
    // would upset the exact ids and counts expected below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = DB::Open((dir_ / "t.db").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body but still call TearDown, which
    // copes with a null db_.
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
    // The handle goes first, so that the connection is closed before its files are deleted from
    // under it.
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
  // Gives the second case below a row to collide with; without it that insert would succeed.
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES (?)", {"A"}).has_value());
  // The number closing a constraint message is SQLite's extended result code, which keeps the
  // primary code 19 in its low byte. The foreign key case is 19 + 3 * 256 = 787, UNIQUE is 19 + 8
  // * 256 = 2067 and NOT NULL is 19 + 5 * 256 = 1299.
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
    // The whole message is compared, so a change of prefix, punctuation or code shows up here.
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(SqliteTest, ExecReportsInsertIdAndAutoincrementNeverReuses) {
  auto a = db_->Exec("INSERT INTO parent (code) VALUES (?)", {"a"});
  auto b = db_->Exec("INSERT INTO parent (code) VALUES (?)", {"b"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->last_insert_id, 1);
  EXPECT_EQ(b->last_insert_id, 2);
  // Deletes the highest id on purpose. A plain INTEGER PRIMARY KEY would hand out the largest
  // remaining id plus one, which is 2 again; AUTOINCREMENT remembers 2 as used and gives 3.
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
    // The two arguments are spread over the two statements, one placeholder each. Were both
    // inserts given the same value, the UNIQUE constraint on code would fail the call.
    auto r = db_->Exec("INSERT INTO parent (code) VALUES (?); INSERT INTO parent (code) VALUES (?)",
                       {a, b});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The id reported is that of the text's last insert: run 1 adds ids 1 and 2 and reports 2, run
    // 3 adds 5 and 6 and reports 6.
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
  // The second attempt meets whatever the first refusal left in the statement cache, and must be
  // refused with the same message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rows = db_->Query(kTwo);
    EXPECT_FALSE(rows.has_value()) << "a query of two statements must be refused";
    if (!rows) {
      EXPECT_EQ(rows.error().Message(), "sqlite: a query must be one statement");
    }
  }
  // Starts at -1 so that a count which was not written cannot pass for the expected 0.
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
  // Three rows exist here. The first DELETE alone would leave two, so the count of 0 after the
  // commit proves that the second ran as well. It also shows that the refused query above did not
  // end the transaction.
  ASSERT_TRUE(tx->Exec("DELETE FROM parent WHERE code = 'first'; DELETE FROM parent").has_value());
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent", {}, n));
  EXPECT_EQ(n, 0);
}

TEST_F(SqliteTest, ScanConvertsAndRefusesNull) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code, at) VALUES ('x', NULL)").has_value());
  ASSERT_TRUE(db_->Exec("INSERT INTO child (parent_id, note) VALUES (1, NULL)").has_value());
  // Holds a value beforehand, so the check below proves that NULL clears the optional instead of
  // leaving it untouched.
  std::optional<std::string> note = "stale";
  std::optional<int64_t> parent;
  ASSERT_TRUE(db_->QueryRow("SELECT note, parent_id FROM child", {}, note, parent).has_value());
  EXPECT_FALSE(note.has_value());
  // The parent was the first row of a new table and so has id 1, which the child insert above
  // relies on.
  EXPECT_EQ(parent, 1);

  std::string text;
  // The same NULL that an optional accepts is an error for a plain string, and the message must
  // name the column by index and by name.
  auto r = db_->QueryRow("SELECT note FROM child", {}, text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("column index 0, name \"note\""), std::string::npos);

  Time t;
  EXPECT_FALSE(db_->QueryRow("SELECT at FROM parent", {}, t).has_value());
  double d = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT 3 * 0.1", {}, d).has_value());
  // Exact equality is intended: 3 * 0.1 in double arithmetic is 0.30000000000000004, and a trip
  // through text of 15 digits would bring back 0.3.
  EXPECT_EQ(d, 0.30000000000000004);
  int64_t n = 0;
  // Two columns for one target must fail rather than drop the second value.
  EXPECT_FALSE(db_->QueryRow("SELECT 1, 2", {}, n).has_value()) << "column count mismatch";
}

TEST_F(SqliteTest, ScanReadsEachKindRequiredAndOptional) {
  int i = 0;
  bool b = false;
  std::optional<double> d;
  // Engaged at the start, so that the NULL in the fourth column has something to empty.
  std::optional<Time> t = Time();
  std::optional<int> oi;
  // Columns fill the targets from left to right: the text '-7' becomes an int, the integer 2 a
  // true bool, and 12 lands in the optional int.
  ASSERT_TRUE(db_->QueryRow("SELECT '-7', 2, 1.5, NULL, 12", {}, i, b, d, t, oi).has_value());
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(t.has_value()) << "NULL empties an optional";
  EXPECT_EQ(oi, 12);
  ASSERT_TRUE(db_->QueryRow("SELECT '2024-05-01 10:00:00'", {}, t).has_value());
  // A text without an offset is read as UTC, hence the comparison with a time built from sys_days.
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
    // Among the four cases NULL alone is a legal value for an optional; the other three must fail
    // there too, and not turn into an empty optional.
    EXPECT_EQ(o.has_value(), std::string_view(c.sql) == "SELECT NULL");
  }
  std::optional<Time> when;
  EXPECT_FALSE(db_->QueryRow("SELECT 'soon'", {}, when).has_value());
  // An integer is not taken for a date, even when its digits look like one.
  EXPECT_FALSE(db_->QueryRow("SELECT 20240501", {}, when).has_value());
}

TEST_F(SqliteTest, QueryRowWithoutRowIsNotFound) {
  int64_t id = 0;
  auto r = db_->QueryRow("SELECT id FROM parent WHERE id = ?", {42}, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsNotFound());
  // Wrapping adds context to the message but must keep the kind of error, so that callers can
  // still tell a missing row from a failure further up.
  EXPECT_TRUE(r.error().Wrap("reading").IsNotFound());
  EXPECT_EQ(r.error().Message(), "sql: no rows in result set");
}

TEST_F(SqliteTest, CallerHoldingTheConnectionGetsAnErrorNotADeadlock) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('a'), ('b')").has_value());
  {
    auto rows = db_->Query("SELECT id FROM parent");
    ASSERT_TRUE(rows.has_value());
    // Stops on the first of two rows, so the result set is still open and keeps the connection
    // while the next call is made.
    ASSERT_TRUE(rows->Next());
    // The same thread already holds the connection, so waiting for it would mean waiting for
    // itself for good. The call has to return an error at once.
    auto second = db_->Exec("UPDATE parent SET code = code");
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Message().find("still held"), std::string::npos);
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value());
    EXPECT_FALSE(db_->Query("SELECT 1").has_value());
    // The transaction holds the connection, so its own query goes through where the handle's query
    // just failed.
    auto rows = tx->Query("SELECT id FROM parent");
    ASSERT_TRUE(rows.has_value());
    EXPECT_FALSE(tx->Exec("SELECT 1").has_value())
        << "a tx refuses a statement while its rows are open";
    // Closing the rows ends the statement but not the transaction, which accepts statements again
    // straight away.
    rows->Close();
    EXPECT_TRUE(tx->Exec("SELECT 1").has_value());
    auto run = db_->Run([](Held&) -> Result<void> { return base::Ok(); });
    ASSERT_FALSE(run.has_value()) << "a Run while this thread holds the connection";
    EXPECT_NE(run.error().Message().find("still held"), std::string::npos);
  }
  // Everything was released on the way out.
  EXPECT_TRUE(db_->Exec("SELECT 1").has_value());
}

TEST_F(SqliteTest, OtherThreadsWaitTheirTurn) {
  auto tx = db_->Begin(TxMode::kImmediate);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec("INSERT INTO parent (code) VALUES ('in-tx')").has_value());
  std::atomic<bool> done = false;
  int64_t seen = -1;
  std::thread other([&] {
    // Dropped: `seen` stays -1 on failure, which the check after the join catches.
    (void)db_->QueryRow("SELECT COUNT(*) FROM parent", {}, seen);
    done = true;
  });
  // Gives the other thread time to reach its query. A slow start cannot fail the check below,
  // because done stays false until the query has returned.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done.load())
      << "the other thread must wait while the transaction holds the connection";
  ASSERT_TRUE(tx->Commit().has_value());
  // The join must come before seen is read: it is a plain integer written by the other thread.
  other.join();
  EXPECT_EQ(seen, 1);
}

// Waits until `n` callers are queued for the connection of `db`.
void waitForWaiting(DB& db, size_t n) {
  const auto until = steady_clock::now() + seconds(10);
  while (db.Waiting() != n) {
    // Bounds the wait, so a caller that fails to queue gives a test failure instead of a hang. A
    // fatal assertion returns from this helper only; the calling test goes on.
    ASSERT_LT(steady_clock::now(), until) << "waiting for " << n << " queued callers";
    std::this_thread::sleep_for(microseconds(200));
  }
}

// Holds the connection inside a Run on a thread of its own until `release_at` callers are
// queued behind it (or Release()), so that its Run then serves them.
class HeldElsewhere {
 public:
  // Returns once the thread is inside its Run. A caller that uses the handle after construction
  // therefore finds the connection taken and has to queue.
  HeldElsewhere(DB& db, size_t release_at) : db_(db), release_at_(release_at) {
    thread_ = std::thread([this] {
      (void)db_.Run([this](Held&) -> Result<void> {
        // Stored before holding_ is set. The constructor waits for that atomic flag, so id() can
        // read the plain field without a lock.
        id_ = std::this_thread::get_id();
        holding_ = true;
        // Ends on a manual release or on enough queued callers. Returning from this work lets the
        // surrounding Run go on to the works waiting behind it.
        while (!release_ && db_.Waiting() < release_at_) {
          std::this_thread::sleep_for(microseconds(200));
        }
        return base::Ok();
      });
    });
    while (!holding_) std::this_thread::sleep_for(microseconds(200));
  }
  // The thread must be joined before its std::thread member is destroyed, or the program would
  // terminate.
  ~HeldElsewhere() { Release(); }
  void Release() {
    release_ = true;
    // The joinable check lets Release be called by hand and then again by the destructor.
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id id() const { return id_; }

 private:
  DB& db_;
  const size_t release_at_;
  std::atomic<bool> holding_ = false, release_ = false;
  std::thread::id id_;
  std::thread thread_;
};

TEST_F(SqliteTest, RunServesQueuedWorksInTheirOrderOnTheHoldersThread) {
  // More than one Run serves: the rest are served by the first caller past the bound.
  const int n = DB::kServedPerTurn + 3;
  // One more than the number of callers started, so the queue cannot reach it and the holder stays
  // until Release.
  HeldElsewhere holder(*db_, static_cast<size_t>(n) + 1);  // released by hand below
  // Needs no mutex although works on different threads append to it: works run one at a time while
  // the connection is held.
  std::vector<int> order;
  std::vector<std::thread::id> ran_on(n), caller(n);
  std::vector<int64_t> ids(n, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs; the
    // vectors are shared by reference, and the joins below come before the test reads them.
    callers.emplace_back([&, i] {
      caller[i] = std::this_thread::get_id();
      auto r = db_->Run([&](Held& held) -> Result<int64_t> {
        order.push_back(i);
        ran_on[i] = std::this_thread::get_id();
        auto e = held.Exec("INSERT INTO parent (code) VALUES (?)", {std::to_string(i)});
        if (!e) return base::Fail(e.error());
        return e->last_insert_id;
      });
      if (r) ids[i] = *r;
    });
    // Waits for this caller to be queued before starting the next; otherwise thread scheduling
    // would decide the order.
    waitForWaiting(*db_, static_cast<size_t>(i) + 1);  // queued in this order
  }
  holder.Release();
  for (auto& t : callers) t.join();

  std::vector<int> want(n);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // The holder serves indices 0 to kServedPerTurn - 1. The caller at index kServedPerTurn then
    // gets the connection, runs its own work and serves the two behind it, which is why n is the
    // bound plus 3.
    const std::thread::id server =
        i < DB::kServedPerTurn ? holder.id() : caller[DB::kServedPerTurn];
    EXPECT_EQ(ran_on[i], server);
    // Differs from the -1 that marks a failed Run in ids, so two failures cannot compare as equal.
    int64_t stored = -2;
    ASSERT_TRUE(db_->QueryRow("SELECT id FROM parent WHERE code = ?", {std::to_string(i)}, stored)
                    .has_value());
    EXPECT_EQ(ids[i], stored) << "each caller gets its own work's result";
  }
  EXPECT_EQ(db_->Waiting(), 0u);
}

TEST_F(SqliteTest, RunGivesWhatItsWorkGaveOrThrewAndEndsWhatTheWorkLeftOpen) {
  // These outlive the Run, so a work can move its handle out and the test can use it after the
  // connection has gone to someone else.
  std::optional<Tx> kept_tx;
  std::optional<Rows> kept_rows;
  // Goes through the handle itself, so it also needs the connection to be free by the time it is
  // called.
  auto count = [&](const char* code) {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM parent WHERE code = ?", {code}, n));
    return n;
  };
  struct Case {
    const char* name;
    std::function<Result<int64_t>(Held&)> work;
    const char* error;  // in the error Run gives; null for success
    bool throws;
    std::function<void()> after;  // further checks once Run returned
  } cases[] = {
      {"a value",
       [](Held& held) -> Result<int64_t> {
         auto e = held.Exec("INSERT INTO parent (code) VALUES ('kept')");
         if (!e) return base::Fail(e.error());
         return e->last_insert_id;
       },
       nullptr, false, [&] { EXPECT_EQ(count("kept"), 1); }},
      {"a statement's error",
       [](Held& held) -> Result<int64_t> {
         auto e = held.Exec("SELEC 1");
         if (!e) return base::Fail(e.error());
         return 0;
       },
       "syntax error", false, nullptr},
      {"a throw inside a transaction",
       [](Held& held) -> Result<int64_t> {
         auto tx = held.Begin(TxMode::kImmediate);
         if (!tx) return base::Fail(tx.error());
         // A failed insert returns without throwing, and the case then fails on its expectation of
         // a throw.
         if (!tx->Exec("INSERT INTO parent (code) VALUES ('thrown')")) return 0;
         // Unwinding destroys tx before the exception leaves the work, and the uncommitted insert
         // is rolled back.
         throw std::runtime_error("work failed");
       },
       nullptr, true, [&] { EXPECT_EQ(count("thrown"), 0); }},
      {"a transaction moved out of the work",
       [&](Held& held) -> Result<int64_t> {
         auto tx = held.Begin();
         if (!tx) return base::Fail(tx.error());
         if (auto e = tx->Exec("INSERT INTO parent (code) VALUES ('escaped')"); !e) {
           return base::Fail(e.error());
         }
         // After the move, leaving the work no longer destroys the live transaction, so Run has to
         // end it.
         kept_tx.emplace(std::move(*tx));
         return 0;
       },
       nullptr, false,
       [&] {
         EXPECT_EQ(count("escaped"), 0) << "rolled back as the work returned";
         auto late = kept_tx->Commit();
         ASSERT_FALSE(late.has_value());
         EXPECT_NE(late.error().Message().find("already been committed or rolled back"),
                   std::string::npos);
         // Drops the dead handle, leaving the optional empty for the second round of the cases.
         kept_tx.reset();
       }},
      {"a result set moved out of the work",
       [&](Held& held) -> Result<int64_t> {
         auto rows = held.Query("SELECT id FROM parent");
         if (!rows) return base::Fail(rows.error());
         kept_rows.emplace(std::move(*rows));
         return 0;
       },
       nullptr, false,
       [&] {
         EXPECT_FALSE(kept_rows->Next());
         // The table is empty at this point, so Next would return false for a healthy result set
         // too. Err is what tells an ended Run from the end of the rows.
         auto err = kept_rows->Err();
         ASSERT_FALSE(err.has_value());
         EXPECT_NE(err.error().Message().find("after its transaction or Run ended"),
                   std::string::npos);
         kept_rows.reset();
       }},
      {"the Held while its transaction is open",
       [](Held& held) -> Result<int64_t> {
         auto tx = held.Begin();
         if (!tx) return base::Fail(tx.error());
         // Expected to fail: while tx is open, statements have to go through it. A success would
         // reach the return of 0, and the case would fail for want of an error.
         auto e = held.Exec("SELECT 1");
         if (!e) return base::Fail(e.error());
         return 0;
       },
       "a transaction is open", false, nullptr},
      {"the DB itself inside the work",
       [&](Held&) -> Result<int64_t> {
         auto nested = db_->Run([](Held&) -> Result<int64_t> { return 1; });
         // This message lacks the expected "still held", so a nested Run that succeeds fails the
         // case.
         if (nested) return base::Fail("a nested Run ran");
         auto e = db_->Exec("SELECT 1");
         if (!e) return base::Fail(e.error());
         return 0;
       },
       "still held", false, nullptr},
  };
  // Takes all the cases twice. In the first round this thread gets the connection and runs the
  // work itself; in the second the work is queued and another thread runs it, with the same
  // outcome required.
  for (bool served : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (served ? ", served by another holder" : ", run here"));
      std::optional<HeldElsewhere> holder;
      // A threshold of 1 makes the holder let go as soon as the Run below is queued, so its thread
      // serves that work.
      if (served) holder.emplace(*db_, 1);
      std::optional<Result<int64_t>> got;
      bool threw = false;
      try {
        // Stays empty when Run throws, which is why got is read further down only for cases that
        // do not throw.
        got.emplace(db_->Run(c.work));
      } catch (const std::runtime_error& e) {
        // In the served round the work throws on the holder's thread, yet the exception must
        // arrive here, at the caller whose work it was.
        threw = true;
        EXPECT_STREQ(e.what(), "work failed");
      }
      // Joins the holder, so its Run is over before the checks that use the connection. In the
      // first round there is nothing to reset.
      holder.reset();
      EXPECT_EQ(threw, c.throws);
      if (!c.throws) {
        ASSERT_TRUE(got.has_value());
        if (c.error == nullptr) {
          EXPECT_TRUE(got->has_value()) << got->error().Message();
        } else {
          ASSERT_FALSE(got->has_value());
          EXPECT_NE(got->error().Message().find(c.error), std::string::npos)
              << got->error().Message();
        }
      }
      if (c.after) c.after();
      // The connection is free and clean: no transaction was left open on it.
      auto tx = db_->Begin();
      ASSERT_TRUE(tx.has_value()) << tx.error().Message();
      ASSERT_TRUE(tx->Commit().has_value());
      // Empties the table for the next case. Without this the second round would insert 'kept'
      // again and break the UNIQUE constraint.
      ASSERT_TRUE(db_->Exec("DELETE FROM parent").has_value());
    }
  }
}

TEST_F(SqliteTest, RunAndTheHandlesOwnCallsTakeTurnsUnderManyThreads) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0)")
                  .has_value());
  // Makes 8 * 150 = 1200 steps, so the values read must be exactly 0 to 1199 and the counter must
  // end at 1200.
  constexpr int kThreads = 8, kEach = 150;
  // Read and write back one more, in a transaction: two such steps at once would read the same
  // value. Every value read must therefore come once.
  auto step = [](Conn& tx) -> Result<int64_t> {
    int64_t n = -1;
    if (auto r = tx.QueryRow("SELECT n FROM counter", {}, n); !r) return base::Fail(r.error());
    if (auto e = tx.Exec("UPDATE counter SET n = ?", {n + 1}); !e) return base::Fail(e.error());
    return n;
  };
  std::mutex mu;  // guards seen, failures
  std::vector<int64_t> seen;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Result<int64_t> r;
        // Adding t shifts the pattern between threads: at i = 0, threads 0, 3 and 6 use their own
        // transaction while the others call Run, so both paths compete throughout.
        if ((t + i) % 3 == 0) {  // the handle's own transaction, between the Runs
          auto tx = db_->Begin(TxMode::kImmediate);
          // A failed Begin makes r an error, so the Commit below, which dereferences tx, is
          // reached only with a live transaction.
          r = tx ? step(*tx) : base::Fail(tx.error());
          if (r) {
            if (auto c = tx->Commit(); !c) r = base::Fail(c.error());
          }
        } else {
          r = db_->Run([&](Held& held) -> Result<int64_t> {
            auto tx = held.Begin(TxMode::kImmediate);
            if (!tx) return base::Fail(tx.error());
            auto n = step(*tx);
            if (!n) return n;
            // The commit belongs inside the work: tx is destroyed as the work returns, and an
            // uncommitted update would be rolled back with it.
            if (auto c = tx->Commit(); !c) return base::Fail(c.error());
            return n;
          });
        }
        // By now the transaction or Run has ended, so no thread waits for this mutex while holding
        // the connection.
        std::lock_guard lock(mu);
        if (r) {
          seen.push_back(*r);
        } else {
          failures.push_back(r.error().Message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Threads record their values after giving up the connection, so the order of arrival means
  // nothing; a value read twice or skipped shows after sorting.
  std::sort(seen.begin(), seen.end());
  std::vector<int64_t> want(kThreads * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(seen, want);
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow("SELECT n FROM counter", {}, n).has_value());
  EXPECT_EQ(n, kThreads * kEach);
}

TEST_F(SqliteTest, TransactionRollsBackOnDestruction) {
  {
    auto tx = db_->Begin(TxMode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    // Left uncommitted on purpose: the end of this block destroys tx, and the count below must not
    // see the row.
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
    // Makes the transaction read the file before its version is asked for.
    EXPECT_TRUE(tx->QueryRow("SELECT COUNT(*) FROM parent", {}, n).has_value());
    auto v = tx->DataVersion();
    EXPECT_TRUE(v.has_value());
    // The transaction is dropped without a commit; it has only read, so there is nothing to lose.
    return v.value_or(0);
  };
  uint32_t start = version();
  EXPECT_EQ(version(), start) << "reads change nothing";

  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code) VALUES ('ours')").has_value());
  uint32_t after_ours = version();
  EXPECT_NE(after_ours, start);

  // Opened with the plain SQLite API, so the wrapper has no part in this write and can learn of it
  // only from the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "t.db").string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "INSERT INTO parent (code) VALUES ('theirs')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(other);
  // Compared with the version after our own insert and not with the first one, so that the change
  // seen is the other connection's.
  EXPECT_NE(version(), after_ours) << "a commit by another connection";

  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_FALSE(tx->DataVersion().has_value()) << "a finished transaction has no snapshot";
}

TEST_F(SqliteTest, ReadsTextBackAsStoredAndTimesFromColumns) {
  ASSERT_TRUE(db_->Exec("INSERT INTO parent (code, at) VALUES ('2024-05-01', CURRENT_TIMESTAMP)")
                  .has_value());
  std::string code;
  Time at;
  ASSERT_TRUE(db_->QueryRow("SELECT code, at FROM parent", {}, code, at).has_value());
  // The column is TEXT, so a value that looks like a date must come back as the same characters.
  EXPECT_EQ(code, "2024-05-01");
  auto age = system_clock::now() - at;
  // CURRENT_TIMESTAMP has whole seconds, so a small age is normal. Five seconds allow for a slow
  // machine, yet reading the text as local time an hour from UTC would miss by 3600.
  EXPECT_LT(abs(duration_cast<seconds>(age).count()), 5) << "CURRENT_TIMESTAMP reads as UTC";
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
