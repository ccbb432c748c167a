// The record functions that pages call most, on generated data at two scales (1 and 10 times
// 1,000 customers / 5,000 orders / 3,000 invoices / 2,000 manual entries).
//
// Each benchmark runs at both scales (the argument is the scale factor); the growth from the
// small to the large one should stay at or below the growth of the data (10x). Two floors are
// measured in the same run, to read the figures against: one round trip through the handle
// ("SELECT 1") and one committed one-row write transaction (which costs an fsync:
// synchronous=FULL in WAL mode).
//
// Environment: OSTRELL_BENCH_DIR (where the data sets are built; default the temporary
// directory), OSTRELL_BENCH_CACHE_KIB (SQLite page cache per connection; default SQLite's).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "bench/models/datagen.h"
#include "internal/database/database.h"
#include "internal/models/customer.h"
#include "internal/models/dashboard.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/posting.h"
#include "internal/models/receivable.h"
#include "internal/models/reports.h"
#include "platform/base/calendar.h"
#include "platform/crypto/bcrypt.h"

namespace {

namespace fs = std::filesystem;

struct DataSet {
  fs::path dir;
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<sqlite::DB> scratch;  // for the commit floor
  bench::Generated rows;
};
std::map<int64_t, DataSet> data_sets;  // by scale factor; built before any benchmark runs

sqlite::DB& dbFor(const benchmark::State& state) { return *data_sets.at(state.range(0)).db; }

void BM_Floor_SelectOne(benchmark::State& state) {
  auto& db = dbFor(state);
  for (auto _ : state) {
    int64_t one = 0;
    benchmark::DoNotOptimize(db.QueryRow("SELECT 1", {}, one));
  }
}

// A committed one-row write on a scratch database beside the data set (same file system, same
// connection settings). The row changes at every commit: SQLite writes nothing for an update
// that leaves the bytes as they were, and a commit without a change costs no fsync.
void BM_Floor_CommitOneWrite(benchmark::State& state) {
  auto& db = *data_sets.at(state.range(0)).scratch;
  for (auto _ : state) {
    auto tx = db.Begin(sqlite::TxMode::kImmediate);
    if (!tx) return state.SkipWithError(tx.error().Message().c_str());
    auto r = tx->Exec("UPDATE counter SET n = n + 1");
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    if (auto c = tx->Commit(); !c) return state.SkipWithError(c.error().Message().c_str());
  }
}

void BM_CustomerCount(benchmark::State& state) {
  auto& db = dbFor(state);
  for (auto _ : state) benchmark::DoNotOptimize(models::CustomerCount(db));
}

void BM_OrderCountByStatus(benchmark::State& state, const char* status) {
  auto& db = dbFor(state);
  for (auto _ : state) benchmark::DoNotOptimize(models::OrderCountByStatus(db, status));
}

void BM_InvoiceCountByStatus(benchmark::State& state) {
  auto& db = dbFor(state);
  for (auto _ : state) benchmark::DoNotOptimize(models::InvoiceCountByStatus(db, "pending"));
}

void BM_InvoiceTotalOutstanding(benchmark::State& state) {
  auto& db = dbFor(state);
  for (auto _ : state) benchmark::DoNotOptimize(models::InvoiceTotalOutstanding(db));
}

void BM_RevenueThisMonth(benchmark::State& state) {
  auto& db = dbFor(state);
  for (auto _ : state) benchmark::DoNotOptimize(models::RevenueThisMonth(db));
}

// The dashboard's visit three ways, each run by 1 and by 32 threads taking turns on the one
// connection (as the server's request threads do); visits per second are in wall-clock time,
// so the hand-overs between threads count. OneByOne is the seven statements of the
// single-figure functions, each taking the connection in turn; Read is ReadDashboardFigures
// (one transaction, each table read once); Cached is DashboardCache::Get on unchanged data.
void BM_Dashboard_OneByOne(benchmark::State& state) {
  auto& db = dbFor(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(models::CustomerCount(db));
    benchmark::DoNotOptimize(models::OrderCountByStatus(db, "draft"));
    benchmark::DoNotOptimize(models::OrderCountByStatus(db, "confirmed"));
    benchmark::DoNotOptimize(models::InvoiceCountByStatus(db, "pending"));
    benchmark::DoNotOptimize(models::InvoiceTotalOutstanding(db));
    benchmark::DoNotOptimize(models::RevenueThisMonth(db));
    benchmark::DoNotOptimize(models::OrderCountByStatus(db, "fulfilled"));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Dashboard_Read(benchmark::State& state) {
  auto& db = dbFor(state);
  for (auto _ : state) {
    bool complete = false;
    benchmark::DoNotOptimize(models::ReadDashboardFigures(db, &complete));
    if (!complete) return state.SkipWithError("a statement failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Dashboard_Cached(benchmark::State& state) {
  auto& db = dbFor(state);
  static models::DashboardCache caches[2];
  auto& cache = caches[state.range(0) == 1 ? 0 : 1];
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(db));
  state.SetItemsProcessed(state.iterations());
}

template <typename F>
void listing(benchmark::State& state, F list) {
  size_t rows = 0;
  for (auto _ : state) {
    auto r = list();
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_JournalEntryGetAll(benchmark::State& state) {
  auto& db = dbFor(state);
  listing(state, [&] { return models::JournalEntryGetAll(db); });
}

void BM_GetTrialBalance(benchmark::State& state) {
  auto& db = dbFor(state);
  listing(state, [&] { return models::GetTrialBalance(db); });
}

void BM_CustomerGetAllSearch(benchmark::State& state) {
  auto& db = dbFor(state);
  listing(state, [&] { return models::CustomerGetAll(db, "smith"); });
}

// The customer list with and without what each customer owes (one grouped join).
void BM_CustomerGetAll(benchmark::State& state) {
  auto& db = dbFor(state);
  listing(state, [&] { return models::CustomerGetAll(db, ""); });
}

void BM_CustomerGetAllWithOwed(benchmark::State& state) {
  auto& db = dbFor(state);
  listing(state, [&] { return models::CustomerGetAllWithOwed(db, ""); });
}

void BM_CustomerGetAllWithOwedSearch(benchmark::State& state) {
  auto& db = dbFor(state);
  listing(state, [&] { return models::CustomerGetAllWithOwed(db, "smith"); });
}

// The aged receivables of today: one pass over the invoices that can be outstanding.
void BM_ReceivablesAsOf(benchmark::State& state) {
  auto& db = dbFor(state);
  const base::Date today = base::LocalToday();
  size_t rows = 0;
  for (auto _ : state) {
    auto r = models::ReceivablesAsOf(db, today);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    rows = r->Rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// A statement of this year for a customer picked at random.
void BM_CustomerStatement(benchmark::State& state) {
  auto& db = dbFor(state);
  const int64_t customers = data_sets.at(state.range(0)).rows.customers;
  const base::Date today = base::LocalToday();
  const base::Period year = base::PeriodOf(base::NamedPeriod::kThisYear, today);
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int64_t> id(1, customers);
  for (auto _ : state) {
    auto s = models::CustomerStatement(db, id(rng), {year.from, today});
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    benchmark::DoNotOptimize(s);
  }
}

void BM_OrderGetByID(benchmark::State& state) {
  auto& db = dbFor(state);
  const int64_t orders = data_sets.at(state.range(0)).rows.orders;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> id(1, orders);
  for (auto _ : state) {
    auto o = models::OrderGetByID(db, id(rng));
    if (!o) return state.SkipWithError(o.error().Message().c_str());
    benchmark::DoNotOptimize(o);
  }
}

// The reports, each one pass over the journal: the income statement of this year beside the
// last (the data runs over the year up to today), the balance sheet and the trial balance as at
// today, and the whole ledger of 1000 Cash read to its end.
template <typename F>
void report(benchmark::State& state, F read) {
  for (auto _ : state) {
    auto r = read();
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_IncomeStatement(benchmark::State& state) {
  auto& db = dbFor(state);
  const base::Period year = base::PeriodOf(base::NamedPeriod::kThisYear, base::LocalToday());
  report(state, [&] { return models::IncomeStatementFor(db, year); });
}

void BM_BalanceSheet(benchmark::State& state) {
  auto& db = dbFor(state);
  report(state, [&] { return models::BalanceSheetAsOf(db, base::LocalToday()); });
}

void BM_TrialBalanceAsOf(benchmark::State& state) {
  auto& db = dbFor(state);
  report(state, [&] { return models::TrialBalanceAsOf(db, base::LocalToday()); });
}

void BM_AccountLedgerCash(benchmark::State& state) {
  auto& db = dbFor(state);
  int64_t cash = 0;
  if (!db.QueryRow("SELECT id FROM gl_accounts WHERE code = '1000'", {}, cash)) {
    return state.SkipWithError("no account 1000");
  }
  int64_t lines = 0;
  for (auto _ : state) {
    auto ledger = models::AccountLedgerOpen(db, cash, std::nullopt, std::nullopt);
    if (!ledger) return state.SkipWithError(ledger.error().Message().c_str());
    lines = 0;
    while (true) {
      auto line = ledger->Next();
      if (!line) return state.SkipWithError(line.error().Message().c_str());
      if (!*line) break;
      ++lines;
    }
  }
  state.counters["rows"] = static_cast<double>(lines);
}

// Writes: each iteration posts one more invoice (the data set grows by a negligible amount).
void BM_GenerateInvoiceFromOrder(benchmark::State& state) {
  auto& db = dbFor(state);
  const int64_t orders = data_sets.at(state.range(0)).rows.orders;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int64_t> id(1, orders);
  for (auto _ : state) {
    if (auto r = models::GenerateInvoiceFromOrder(db, id(rng)); !r) {
      return state.SkipWithError(r.error().Message().c_str());
    }
  }
}

#define AT_BOTH_SCALES ->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_Floor_SelectOne) AT_BOTH_SCALES;
BENCHMARK(BM_CustomerCount) AT_BOTH_SCALES;
BENCHMARK_CAPTURE(BM_OrderCountByStatus, draft, "draft") AT_BOTH_SCALES;
BENCHMARK_CAPTURE(BM_OrderCountByStatus, confirmed, "confirmed") AT_BOTH_SCALES;
BENCHMARK_CAPTURE(BM_OrderCountByStatus, fulfilled, "fulfilled") AT_BOTH_SCALES;
BENCHMARK(BM_InvoiceCountByStatus) AT_BOTH_SCALES;
BENCHMARK(BM_InvoiceTotalOutstanding) AT_BOTH_SCALES;
BENCHMARK(BM_RevenueThisMonth) AT_BOTH_SCALES;
BENCHMARK(BM_Dashboard_OneByOne) AT_BOTH_SCALES->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Dashboard_Read) AT_BOTH_SCALES->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Dashboard_Cached) AT_BOTH_SCALES->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_JournalEntryGetAll) AT_BOTH_SCALES;
BENCHMARK(BM_GetTrialBalance) AT_BOTH_SCALES;
BENCHMARK(BM_IncomeStatement) AT_BOTH_SCALES;
BENCHMARK(BM_BalanceSheet) AT_BOTH_SCALES;
BENCHMARK(BM_TrialBalanceAsOf) AT_BOTH_SCALES;
BENCHMARK(BM_AccountLedgerCash) AT_BOTH_SCALES;
BENCHMARK(BM_CustomerGetAllSearch) AT_BOTH_SCALES;
BENCHMARK(BM_CustomerGetAll) AT_BOTH_SCALES;
BENCHMARK(BM_CustomerGetAllWithOwed) AT_BOTH_SCALES;
BENCHMARK(BM_CustomerGetAllWithOwedSearch) AT_BOTH_SCALES;
BENCHMARK(BM_ReceivablesAsOf) AT_BOTH_SCALES;
BENCHMARK(BM_CustomerStatement) AT_BOTH_SCALES;
BENCHMARK(BM_OrderGetByID) AT_BOTH_SCALES;
BENCHMARK(BM_Floor_CommitOneWrite) AT_BOTH_SCALES->UseRealTime();
BENCHMARK(BM_GenerateInvoiceFromOrder) AT_BOTH_SCALES->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The data sets live in a scratch directory (OSTRELL_BENCH_DIR, or the system's temporary
  // directory): the fsync cost of a commit is that of the file system underneath.
  const char* base = ::getenv("OSTRELL_BENCH_DIR");
  const fs::path root = (base && *base ? fs::path(base) : fs::temp_directory_path()) /
                        ("models_bench_" + std::to_string(::getpid()));
  // OSTRELL_BENCH_CACHE_KIB sets SQLite's page cache of the data sets' connections (default
  // 2,000 KiB), to tell the cost of reading pages from the OS apart from the work of a query.
  const char* cache = ::getenv("OSTRELL_BENCH_CACHE_KIB");
  const long cache_kib = cache ? std::strtol(cache, nullptr, 10) : 0;
  for (int64_t factor : {1, 10}) {
    DataSet ds;
    ds.dir = root / ("scale" + std::to_string(factor));
    fs::create_directories(ds.dir);
    // The administrator of a throw-away database; never used to log in.
    auto db = database::Initialize(
        (ds.dir / "ostrell.db").string(),
        {.admin_password = "bench-only", .bcrypt_cost = crypto::kBcryptMinCost});
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().Message().c_str());
      return 1;
    }
    ds.db = std::move(*db);
    const auto start = std::chrono::steady_clock::now();
    auto rows = bench::GenerateData(*ds.db, bench::ScaleOf(factor));
    if (!rows) {
      std::fprintf(stderr, "%s\n", rows.error().Message().c_str());
      return 1;
    }
    ds.rows = *rows;
    if (cache_kib > 0) {
      if (auto r = ds.db->Exec(fmt::format("PRAGMA cache_size = -{}", cache_kib)); !r) {
        std::fprintf(stderr, "%s\n", r.error().Message().c_str());
        return 1;
      }
    }
    auto scratch = sqlite::DB::Open((ds.dir / "scratch.db").string());
    if (!scratch) {
      std::fprintf(stderr, "%s\n", scratch.error().Message().c_str());
      return 1;
    }
    ds.scratch = std::move(*scratch);
    for (const char* sql :
         {"CREATE TABLE counter (n INTEGER NOT NULL)", "INSERT INTO counter (n) VALUES (0)"}) {
      if (auto r = ds.scratch->Exec(sql); !r) {
        std::fprintf(stderr, "%s\n", r.error().Message().c_str());
        return 1;
      }
    }
    std::fprintf(stderr,
                 "scale %lld: %lld customers, %lld orders, %lld lines, %lld invoices, %lld "
                 "entries, %lld journal lines, generated in %.2f s\n",
                 static_cast<long long>(factor), static_cast<long long>(rows->customers),
                 static_cast<long long>(rows->orders), static_cast<long long>(rows->order_lines),
                 static_cast<long long>(rows->invoices),
                 static_cast<long long>(rows->journal_entries),
                 static_cast<long long>(rows->journal_lines),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    data_sets.emplace(factor, std::move(ds));
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  data_sets.clear();
  fs::remove_all(root);
  return 0;
}
