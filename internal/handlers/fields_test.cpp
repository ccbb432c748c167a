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

TEST(FormFields, GivesEveryValueBodyFirstThenQuery) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfrom-multipart\r\n--b--\r\n";
  constexpr size_t kLimit = 10485760;
  // A form body of exactly the limit, and one byte more: "a=1&pad=xxx...".
  const std::string at_limit = "a=1&pad=" + std::string(kLimit - 8, 'x');
  const std::string over_limit = at_limit + "x";
  const std::string urlencoded = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string method;
    std::string content_type;
    std::string body;
    std::string query;
    std::vector<std::string> want;  // all values of "a"
  } cases[] = {
      {"repeated in order", "POST", urlencoded, "a=3&b=x&a=1&a=", "", {"3", "1", ""}},
      {"body before query", "POST", urlencoded, "a=2", "a=9&a=8", {"2", "9", "8"}},
      {"media type in any case, with parameters",
       "POST",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       "a=1",
       "",
       {"1"}},
      {"escapes decoded, bad pairs left out",
       "POST",
       urlencoded,
       "a=%31+2&a=%zz&a=%2B",
       "",
       {"1 2", "+"}},
      {"multipart contributes nothing",
       "POST",
       "multipart/form-data; boundary=b",
       multipart,
       "a=q",
       {"q"}},
      {"a body of the limit is read", "POST", urlencoded, at_limit, "", {"1"}},
      {"a body over the limit is not, the query is", "POST", urlencoded, over_limit, "a=q", {"q"}},
      {"no content type: query only", "POST", "", "a=1", "a=q", {"q"}},
      {"a GET body is not read", "GET", urlencoded, "a=1", "", {}},
      {"nothing sent", "POST", urlencoded, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = c.method;
    if (!c.content_type.empty()) r.headers.emplace("content-type", c.content_type);
    r.body = c.body;
    r.raw_query = c.query;
    FormFields form(r);
    EXPECT_EQ(form.All("a"), c.want);
    EXPECT_EQ(form.First("a"), c.want.empty() ? "" : c.want.front());
  }
}

}  // namespace
}  // namespace handlers
