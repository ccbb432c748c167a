// engines_bench: the database handle (platform/sqlite) on each of its engines, a local file
// and dqlite clusters of one and three nodes in this process (127.0.0.1, fsync on), for the
// statements the pages make most: a write outside a transaction, a point read, and a
// transaction of a read and two writes. Argument 0 is the file, 1 one node, 2 three nodes.
//
//   build/bench/db/engines_bench [--benchmark_filter=Insert]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dqlite/testing/local_cluster.h"
#include "platform/sqlite/sqlite.h"

namespace {

constexpr int kRows = 1000;

struct Backend {
  std::unique_ptr<dqlite::testing::LocalCluster> cluster;
  std::filesystem::path dir;
  std::unique_ptr<sqlite::DB> db;
  ~Backend() {
    db.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The handle of backend `which`, made (and filled with kRows rows) at its first use.
sqlite::DB* handle(int which, benchmark::State& state) {
  static std::unique_ptr<Backend> backends[3];
  static std::mutex mu;  // the threads of a benchmark with Threads(n) all ask at once
  std::lock_guard lock(mu);
  auto& b = backends[which];
  if (b) return b->db.get();
  b = std::make_unique<Backend>();
  base::Result<std::unique_ptr<sqlite::DB>> db = base::Fail("not opened");
  if (which == 0) {
    b->dir = std::filesystem::temp_directory_path() / "engines_bench";
    std::filesystem::remove_all(b->dir);
    std::filesystem::create_directories(b->dir);
    db = sqlite::DB::Open((b->dir / "bench.db").string());
  } else {
    auto cluster = dqlite::testing::LocalCluster::Start(which == 1 ? 1 : 3);
    if (!cluster) {
      state.SkipWithError(cluster.error().Message().c_str());
      return nullptr;
    }
    b->cluster = std::move(*cluster);
    db = sqlite::DB::OpenCluster(
        {.addresses = b->cluster->Addresses(), .database = "bench", .readers = 8});
  }
  if (!db) {
    state.SkipWithError(db.error().Message().c_str());
    return nullptr;
  }
  b->db = std::move(*db);
  auto made = b->db->Exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT NOT NULL, n INTEGER NOT NULL); "
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
      "INSERT INTO t (note, n) SELECT 'row ' || i, i FROM k",
      {kRows});
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return nullptr;
  }
  return b->db.get();
}

void BM_InsertOne(benchmark::State& state) {
  sqlite::DB* db = handle(static_cast<int>(state.range(0)), state);
  if (db == nullptr) return;
  for (auto _ : state) {
    auto r = db->Exec("INSERT INTO t (note, n) VALUES (?, ?)", {"written", 1});
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertOne)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_ReadOne(benchmark::State& state) {
  sqlite::DB* db = handle(static_cast<int>(state.range(0)), state);
  if (db == nullptr) return;
  int64_t id = 1 + state.thread_index();
  for (auto _ : state) {
    std::string note;
    int64_t n = 0;
    auto r = db->QueryRow("SELECT note, n FROM t WHERE id = ?", {id}, note, n);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    id = id % kRows + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadOne)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Threads(1)->Threads(8);

void BM_Transaction(benchmark::State& state) {
  sqlite::DB* db = handle(static_cast<int>(state.range(0)), state);
  if (db == nullptr) return;
  int64_t id = 1;
  for (auto _ : state) {
    auto step = [&]() -> base::Result<void> {
      auto tx = db->Begin(sqlite::TxMode::kImmediate);
      if (!tx) return base::Fail(tx.error());
      int64_t n = 0;
      if (auto q = tx->QueryRow("SELECT n FROM t WHERE id = ?", {id}, n); !q) return q;
      if (auto u = tx->Exec("UPDATE t SET n = ? WHERE id = ?", {n + 1, id}); !u) {
        return base::Fail(u.error());
      }
      if (auto i = tx->Exec("INSERT INTO t (note, n) VALUES (?, ?)", {"moved", n}); !i) {
        return base::Fail(i.error());
      }
      return tx->Commit();
    };
    if (auto r = step(); !r) state.SkipWithError(r.error().Message().c_str());
    id = id % kRows + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Transaction)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
