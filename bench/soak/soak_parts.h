// The parts of the soak's load driver that hold its figures and read the server's answers: the
// latency histogram, the memory trend, and the ids picked out of redirects and pages.
//
// Thread safety: a Histogram is a plain value (the driver guards its own); the functions keep
// no state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

// Latencies in microseconds, in fixed memory however many are added: exact below 64 us, then
// 32 buckets per power of two (each at most 1/32 = 3.1% wide) up to 2^41 us; larger values
// count in the last bucket.
class Histogram {
 public:
  void Add(uint64_t us);
  void Merge(const Histogram& other);
  uint64_t Count() const { return count_; }
  // The q-quantile (0 < q <= 1) in milliseconds: the middle of the bucket that holds the
  // ceil(q * Count())-th smallest value, so within half a bucket of the exact one. 0 when
  // empty.
  double QuantileMs(double q) const;

 private:
  static constexpr int kExact = 64;  // 2^6: below this every microsecond has its bucket
  static constexpr int kSub = 32;    // buckets per power of two above it
  static constexpr int kTopPower = 40;
  static constexpr size_t kBuckets = kExact + (kTopPower - 6 + 1) * kSub;

  static size_t index(uint64_t us);
  static double middle(size_t i);

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t count_ = 0;
};

// The least-squares straight line through the points (x, y), given at the first and the last
// point's x. One point, or points that share one x, give their mean y at both ends; no points
// give zeros.
struct LineEnds {
  double first = 0;
  double last = 0;
};
LineEnds FitLine(std::span<const std::pair<double, double>> points);

// The id of `path` when it is `prefix` followed by decimal digits and nothing else (as in
// "/orders/" and "/orders/42"); 0 otherwise.
int64_t IDAfter(std::string_view path, std::string_view prefix);

// Every id in `text` that follows `prefix` and ends at a double quote (the links and htmx
// attributes of a page, as in href="/invoices/12"), in the order of the text. "/invoices/12/pay"
// gives nothing for the prefix "/invoices/".
std::vector<int64_t> IDsAfter(std::string_view text, std::string_view prefix);

}  // namespace soak
