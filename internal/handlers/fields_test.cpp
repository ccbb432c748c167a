#include "internal/handlers/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace handlers {
namespace {

TEST(ParseNumber, ReadsTheUsualNotationAndNothingElse) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"12.50", 12.5},
      {"-3", -3},
      {"+4", 4},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"2.5e+1", 25},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"-0x.8p0", -0.5},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"1e999", kInf},
      {"-1e999", -kInf},
      {"1e-400", 0},
      {"007", 7},
      // Not a number as a whole: 0.
      {"", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1,000.00", 0},
      {"$5", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"1e", 0},
      {"e3", 0},
      {".", 0},
      {"+", 0},
      {"--1", 0},
      {"0x", 0},
      {"1.2.3", 0},
      {"infinit", 0},
      {"+nan", 0},
      {"12abc", 0},
      {"nan(1)", 0},
      {"1e+", 0},
      {"0xp1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNumber(c.text), c.want);
  }
  EXPECT_TRUE(std::isnan(ParseNumber("NaN")));
  EXPECT_TRUE(std::isnan(ParseNumber("nan")));
}

TEST(WantsPartial, NeedsHtmxAndPartialExactly) {
  struct Case {
    const char* hx;
    const char* query;
    bool want;
  } cases[] = {
      {"true", "partial=true", true},
      {"true", "search=a&partial=true", true},
      {"true", "", false},
      {"", "partial=true", false},
      {"True", "partial=true", false},
      {"true", "partial=True", false},
      {"true", "partial=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hx) + " " + c.query);
    http::Request r;
    if (*c.hx) r.headers.emplace("hx-request", c.hx);
    r.raw_query = c.query;
    EXPECT_EQ(wantsPartial(r), c.want);
  }
}

}  // namespace
}  // namespace handlers
