#include "bench/soak/soak_parts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace soak {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HistogramTest, QuantilesStayWithinHalfABucketOfTheExactValue) {
  Histogram h;
  EXPECT_EQ(h.QuantileMs(0.99), 0);
  // Every microsecond from 1 us to 2 s once: the exact q-quantile is q * 2,000,000 us.
  constexpr uint64_t kCount = 2'000'000;
  for (uint64_t us = 1; us <= kCount; ++us) h.Add(us);
  EXPECT_EQ(h.Count(), kCount);
  for (double q : {0.001, 0.01, 0.5, 0.9, 0.99, 1.0}) {
    SCOPED_TRACE(q);
    const double exact_ms = q * kCount / 1000.0;
    EXPECT_NEAR(h.QuantileMs(q), exact_ms, exact_ms / 64 + 0.001);
  }
}

TEST(HistogramTest, SmallValuesAreExactAndMergingAddsTheCounts) {
  Histogram low;
  Histogram high;
  for (uint64_t us = 1; us <= 63; ++us) low.Add(us);
  EXPECT_DOUBLE_EQ(low.QuantileMs(0.5), 0.032);  // the 32nd of 63
  EXPECT_DOUBLE_EQ(low.QuantileMs(1.0), 0.063);
  for (int i = 0; i < 63; ++i) high.Add(1'000'000);
  low.Merge(high);
  EXPECT_EQ(low.Count(), 126);
  EXPECT_DOUBLE_EQ(low.QuantileMs(0.5), 0.063);
  EXPECT_NEAR(low.QuantileMs(0.51), 1000, 1000.0 / 64);
}

TEST(HistogramTest, ValuesBeyondTheTopCountInTheLastBucket) {
  Histogram h;
  h.Add(5);
  h.Add(uint64_t{1} << 45);
  h.Add(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(h.Count(), 3);
  EXPECT_DOUBLE_EQ(h.QuantileMs(0.3), 0.005);
  // The last bucket lies just below 2^41 us.
  EXPECT_GT(h.QuantileMs(1.0), static_cast<double>(uint64_t{1} << 40) / 1000);
  EXPECT_LT(h.QuantileMs(1.0), static_cast<double>(uint64_t{1} << 41) / 1000);
}

TEST(FitLineTest, GivesTheTrendAtBothEnds) {
  using Points = std::vector<std::pair<double, double>>;
  // A straight line comes back exactly; a flat series with one high last point barely moves;
  // one point, or one x, is its mean.
  const Points line = {{30, 100}, {90, 106}, {150, 112}, {210, 118}};
  EXPECT_NEAR(FitLine(line).first, 100, 1e-9);
  EXPECT_NEAR(FitLine(line).last, 118, 1e-9);
  Points flat;
  for (int i = 0; i < 28; ++i) flat.emplace_back(90 + 60 * i, i % 2 ? 690 : 700);
  flat.emplace_back(90 + 60 * 28, 780);
  const LineEnds trend = FitLine(flat);
  EXPECT_NEAR(trend.last / trend.first, 1.0, 0.06);
  EXPECT_GT(trend.last, trend.first);
  EXPECT_DOUBLE_EQ(FitLine(Points{{5, 42}}).last, 42);
  EXPECT_DOUBLE_EQ(FitLine(Points{{5, 40}, {5, 44}}).first, 42);
  EXPECT_DOUBLE_EQ(FitLine(Points{}).first, 0);
}

TEST(IDAfterTest, TakesOnlyAPrefixFollowedByDigits) {
  struct Case {
    const char* path;
    int64_t id;
  };
  const Case cases[] = {
      {"/customers/42", 42},
      {"/customers/", 0},
      {"/customers/42/edit", 0},
      {"/customers/-4", 0},
      {"/customers/4x", 0},
      {"/orders/42", 0},
      {"", 0},
      {"/customers/99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IDAfter(c.path, "/customers/"), c.id);
  }
}

TEST(IDsAfterTest, FindsTheLinksOfOnePageInOrder) {
  // Shaped like the order's lines block: delete buttons per line, and the add form whose
  // target has no id.
  const char* lines = R"(<tr><td>A</td><td><button hx-delete="/orders/12/lines/7"
    hx-target="#order-lines">Remove</button></td></tr>
    <tr><td><button hx-delete="/orders/12/lines/31">Remove</button></td></tr>
    <a href="/orders/123/lines/8">another order</a>
    <form hx-post="/orders/12/lines" hx-target="#order-lines">)";
  EXPECT_THAT(IDsAfter(lines, "/orders/12/lines/"), ElementsAre(7, 31));

  // The customer's page: the invoice link counts, its pay action and the list link do not.
  const char* customer = R"(<a href="/invoices">All</a> <a href="/invoices/305" class="link">
    INV-00305</a> <form action="/invoices/305/pay"> <a href="/invoices/">)";
  EXPECT_THAT(IDsAfter(customer, "/invoices/"), ElementsAre(305));
  EXPECT_THAT(IDsAfter("no links", "/invoices/"), IsEmpty());
  EXPECT_THAT(IDsAfter(R"(cut off "/invoices/9)", "/invoices/"), IsEmpty());
}

}  // namespace
}  // namespace soak
