// The cost of one password check at the stored hashes' cost, and what the machine can do: the
// same check run by one thread per core at once. A login cannot go faster than the second
// figure (cores divided by the time of one check, as far as the cores are really free), which
// is what the login route is measured against.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/crypto/bcrypt.h"

namespace {

const std::string& storedHash() {
  static const std::string hash = [] {
    auto h = crypto::BcryptHash("bench-password");
    if (!h) std::abort();
    return *h;
  }();
  return hash;
}

void BM_BcryptVerify(benchmark::State& state) {
  const std::string& hash = storedHash();
  for (auto _ : state) {
    auto ok = crypto::BcryptVerify("bench-password", hash);
    if (!ok || !*ok) return state.SkipWithError("the password did not match its hash");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BcryptVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_BcryptVerify)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()));

}  // namespace

BENCHMARK_MAIN();
