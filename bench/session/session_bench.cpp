// The cookie codec against its floor: one HMAC-SHA256 of the same bytes, the one step that
// no signed cookie can skip. Report encode and decode as ratios to BM_HmacFloor (key absorbed
// once, as the store does); BM_HmacOneShot shows what absorbing the key at each call costs.
//
//   <build>/bench/session/session_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "platform/session/session.h"

namespace {

const session::Values kTypical = {{"user_id", int64_t{1}}, {"username", std::string("admin")}};

session::Store& store() {
  static session::Store s("a session key of about thirty-two b");
  return s;
}

void BM_Encode(benchmark::State& state) {
  for (auto _ : state) {
    auto value = store().Encode("ostrell-session", kTypical);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  const std::string value = *store().Encode("ostrell-session", kTypical);
  for (auto _ : state) {
    auto values = store().Decode("ostrell-session", value);
    if (!values) std::abort();
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_Decode);

// The floor: HMAC-SHA256 over as many bytes as the encoded cookie value, the key absorbed
// once beforehand (as the store does).
void BM_HmacFloor(benchmark::State& state) {
  const std::string key = "a session key of about thirty-two b";
  const std::string value = *store().Encode("ostrell-session", kTypical);
  state.SetLabel(std::to_string(value.size()) + " bytes");
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_init(&keyed, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  for (auto _ : state) {
    crypto_auth_hmacsha256_state st = keyed;
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(value.data()),
                                  value.size());
    crypto_auth_hmacsha256_final(&st, mac);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_HmacFloor);

// The same with the key set up at every call, as a one-shot crypto_auth_hmacsha256 would.
void BM_HmacOneShot(benchmark::State& state) {
  const std::string key = "a session key of about thirty-two b";
  const std::string value = *store().Encode("ostrell-session", kTypical);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  for (auto _ : state) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(value.data()),
                                  value.size());
    crypto_auth_hmacsha256_final(&st, mac);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_HmacOneShot);

}  // namespace

BENCHMARK_MAIN();
