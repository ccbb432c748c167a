/*
 * Turns a soak run's raw figures and server text into numbers. Histogram's Add and QuantileMs
 * share one bucket layout: index maps a latency to its bucket and middle maps the bucket back to a
 * time, so the two must change together. FitLine reduces a series to its trend's two ends, while
 * IDAfter and IDsAfter read decimal ids from text and treat malformed ones as absent.
 */
#include "bench/soak/soak_parts.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>

namespace soak {

void Histogram::Add(uint64_t us) {
  ++counts_[index(us)];
  ++count_;
}

// Adding bucket by bucket works because the bucket bounds are the same constants in every
// Histogram.
void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
}

double Histogram::QuantileMs(double q) const {
  if (count_ == 0) return 0;
  // A rank of 0 would match the first bucket even when it is empty, hence the minimum of 1.
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * count_)));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return middle(i) / 1000.0;
  }
  return middle(kBuckets - 1) / 1000.0;
}

size_t Histogram::index(uint64_t us) {
  if (us < kExact) return us;
  // For 1000 us the power is 9 and the five bits are 30, giving bucket 64 + 3 * 32 + 30 = 190.
  const int power = 63 - std::countl_zero(us);
  if (power > kTopPower) return kBuckets - 1;
  // The five bits below the leading one pick the bucket within the power of two.
  return kExact + static_cast<size_t>(power - 6) * kSub + ((us >> (power - 5)) & (kSub - 1));
}

// Inverse of index: bucket 190 gives power 9 and width 16, so 512 + 30 * 16 + 8 = 1000 us.
double Histogram::middle(size_t i) {
  if (i < kExact) return static_cast<double>(i);
  const int power = static_cast<int>((i - kExact) / kSub) + 6;
  const double width = std::ldexp(1.0, power - 5);
  return std::ldexp(1.0, power) + static_cast<double>((i - kExact) % kSub) * width + width / 2;
}

LineEnds FitLine(std::span<const std::pair<double, double>> points) {
  if (points.empty()) return {};
  const double n = static_cast<double>(points.size());
  double mean_x = 0, mean_y = 0;
  for (const auto& [x, y] : points) {
    mean_x += x / n;
    mean_y += y / n;
  }
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sxx += (x - mean_x) * (x - mean_x);
    sxy += (x - mean_x) * (y - mean_y);
  }
  const double slope = sxx > 0 ? sxy / sxx : 0;
  // The ends go by position, not by smallest and largest x, so callers pass the points in x order.
  return {mean_y + slope * (points.front().first - mean_x),
          mean_y + slope * (points.back().first - mean_x)};
}

int64_t IDAfter(std::string_view path, std::string_view prefix) {
  // Rejecting a bare prefix here also makes reading *begin below valid.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return 0;
  const char* begin = path.data() + prefix.size();
  const char* end = path.data() + path.size();
  if (!std::isdigit(static_cast<unsigned char>(*begin))) return 0;  // from_chars takes '-'
  int64_t id = 0;
  auto [stop, ec] = std::from_chars(begin, end, id);
  // An id too large for int64_t sets ec and gives 0, as does a trailing character.
  return ec == std::errc() && stop == end ? id : 0;
}

std::vector<int64_t> IDsAfter(std::string_view text, std::string_view prefix) {
  std::vector<int64_t> ids;
  const char* const text_end = text.data() + text.size();
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    const char* begin = text.data() + at + prefix.size();
    if (begin == text_end || !std::isdigit(static_cast<unsigned char>(*begin))) continue;
    int64_t id = 0;
    auto [stop, ec] = std::from_chars(begin, text_end, id);
    // Digits cut off by the end of the text are dropped, since the id may be incomplete; repeated
    // ids are kept.
    if (ec == std::errc() && stop != text_end && *stop == '"') ids.push_back(id);
  }
  return ids;
}

}  // namespace soak
