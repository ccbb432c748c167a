#include "internal/handlers/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace handlers {
namespace {

TEST(ParseNumber, ReadsTheUsualNotationAndNothingElse) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A hexadecimal number needs its p exponent: 0X1.8P1 is 1.5 times 2, so 3, while 0x10 has none
  // and reads as 0. A refused text and a true zero look alike here, since 1e-400 underflows to 0
  // as well.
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
  // NaN compares unequal to itself, so EXPECT_EQ in the table could not pass for it.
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
    // An empty hx leaves the header out, so that row covers a missing header, not an empty one.
    if (*c.hx) r.headers.emplace("hx-request", c.hx);
    r.raw_query = c.query;
    EXPECT_EQ(wantsPartial(r), c.want);
  }
}

// Exactly the texts SQLite keeps as numbers in a date column are refused: each "yes" below is
// stored as an integer or a real by a DATE column, each "no" as text.
TEST(RefuseNumberAsDate, RefusesWhatADateColumnWouldKeepAsANumber) {
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {"2026.5", true},      {"20260105", true}, {" 1e3 ", true},   {"-3", true},
      {".5", true},          {"5.", true},       {"+2.5E-1", true}, {"2026-01-05", false},
      {"", false},           {"soon", false},    {"0x10", false},   {"1e", false},
      {"2026.01.05", false}, {"inf", false},     {"5 5", false},    {".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RefuseNumberAsDate("Order date", c.text).has_value(), c.refused);
    // The column's own judgement, read back from a file.
    std::string got;
    FILE* p = popen(("sqlite3 :memory: \"CREATE TABLE t (d DATE); INSERT INTO t VALUES ('" +
                     std::string(c.text) + "'); SELECT typeof(d) FROM t;\"")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[64];
    while (fgets(buf, sizeof buf, p) != nullptr) got += buf;
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(got != "text\n", c.refused) << got;
  }
  EXPECT_EQ(*RefuseNumberAsDate("Entry date", "2026.5"),
            "Entry date must be a date written YYYY-MM-DD, such as 2026-03-31; got \"2026.5\"");
}

// The refused sequences decode to values just outside the rules: C0 AF gives 0x2F, below the 0x80
// where two-byte forms start, ED A0 80 gives 0xD800, the first surrogate, and F4 90 80 80 gives
// 0x110000, one past the last code point.
TEST(CheckTexts, RefusesWhatIsNotUtf8ThenWhatIsTooLong) {
  struct Case {
    const char* name;
    // A std::string, because the NUL row must give its length of 3; a plain C string would end at
    // the NUL and be accepted as "a".
    std::string value;
    size_t max_chars;
    std::optional<bool> bad_encoding;  // empty: taken
  } cases[] = {
      {"ascii at the limit", "abc", 3, std::nullopt},
      {"one past the limit", "abcd", 3, false},
      {"characters are counted, not bytes", "\u00e9\u20ac\U0001F600", 3, std::nullopt},
      {"empty", "", 0, std::nullopt},
      {"an overlong slash", "\xC0\xAF", 10, true},
      {"an overlong NUL", "\xC0\x80", 10, true},
      {"a three-byte overlong", "\xE0\x80\xAF", 10, true},
      {"a lone continuation byte", "a\x80", 10, true},
      {"0xFF", "\xFF", 10, true},
      {"a cut-off sequence", "\xE2\x82", 10, true},
      {"a lead byte then ASCII", "\xC3(", 10, true},
      {"a surrogate", "\xED\xA0\x80", 10, true},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 10, true},
      {"the last code point", "\xF4\x8F\xBF\xBF", 1, std::nullopt},
      {"NUL", std::string("a\0b", 3), 10, true},
      {"bad bytes win over length", "abcd\xFF", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextField fields[] = {{"Name", c.value, c.max_chars}};
    std::optional<TextRefusal> r = CheckTexts(fields);
    ASSERT_EQ(r.has_value(), c.bad_encoding.has_value());
    if (!r) continue;
    EXPECT_EQ(r->bad_encoding, *c.bad_encoding);
    // The limit is fixed in this text, so a row refused for length must have a max_chars of 3.
    EXPECT_EQ(r->message, *c.bad_encoding ? "Name must be UTF-8 text without NUL characters"
                                          : "Name must be at most 3 characters long");
  }
  // A bad text in a later field wins over a long one before it; of two long ones, the first is
  // named.
  const TextField fields[] = {{"Name", "long", 1}, {"E-mail", "long", 1}, {"Phone", "\xFF", 10}};
  EXPECT_EQ(CheckTexts(fields)->message, "Phone must be UTF-8 text without NUL characters");
  // The span of two leaves out Phone, so the length refusal kept from Name is returned.
  EXPECT_EQ(CheckTexts(std::span(fields, 2))->message, "Name must be at most 1 characters long");
}

}  // namespace
}  // namespace handlers
