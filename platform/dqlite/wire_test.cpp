#include "platform/dqlite/wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace dqlite::wire {
namespace {

// Builds answer bodies word by word, as a node would.
class Body {
 public:
  Body& U64(uint64_t v) {
    char b[8];
    std::memcpy(b, &v, 8);
    bytes_.append(b, 8);
    return *this;
  }
  Body& U32s(uint32_t a, uint32_t b) { return U64(uint64_t{a} | (uint64_t{b} << 32)); }
  Body& Text(std::string_view t) {
    bytes_.append(t);
    bytes_.push_back('\0');
    while (bytes_.size() % 8 != 0) bytes_.push_back('\0');
    return *this;
  }
  Body& Raw(std::string_view b) {
    bytes_.append(b);
    return *this;
  }
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(WireMessage, HeaderCountsWordsAndCarriesTypeAndSchema) {
  wire::Message m(Request::kPrepare, 1);
  m.Uint64(0);
  ASSERT_TRUE(m.Text("SELECT 1"));  // 8 bytes + the zero: two words
  std::string out = m.Finish();
  ASSERT_EQ(out.size(), 8u + 24u);
  Header h = DecodeHeader(bytesOf(out));
  EXPECT_EQ(h.body_bytes, 24u);
  EXPECT_EQ(h.type, 4);
  EXPECT_EQ(h.schema, 1);
  EXPECT_EQ(out.substr(16), std::string("SELECT 1\0\0\0\0\0\0\0\0", 16));
}

TEST(WireMessage, ParamsTuplePadsItsHeaderWithTheCountByte) {
  // Count byte + one code byte per parameter, padded to whole words together.
  struct Case {
    size_t params;
    size_t header_bytes;
  };
  for (Case c : {Case{0, 8}, Case{1, 8}, Case{7, 8}, Case{8, 16}, Case{15, 16}, Case{16, 24}}) {
    SCOPED_TRACE(c.params);
    std::vector<Param> params(c.params, Param(int64_t{-2}));
    wire::Message m(Request::kExec);
    ASSERT_TRUE(m.Params(params));
    std::string out = m.Finish();
    ASSERT_EQ(out.size(), 8 + c.header_bytes + 8 * c.params);
    EXPECT_EQ(static_cast<uint8_t>(out[8]), c.params);
    for (size_t i = 0; i < c.params; ++i) EXPECT_EQ(out[9 + i], 1);
    for (size_t i = 9 + c.params; i < 8 + c.header_bytes; ++i) EXPECT_EQ(out[i], 0);
    if (c.params > 0) {
      int64_t v;
      std::memcpy(&v, out.data() + 8 + c.header_bytes, 8);
      EXPECT_EQ(v, -2);
    }
  }
}

TEST(WireMessage, ParamsOfEveryKindAreCodedInOrder) {
  std::vector<Param> params{nullptr, int64_t{INT64_MIN}, 2.5, std::string_view("héllo")};
  wire::Message m(Request::kExecSql);
  ASSERT_TRUE(m.Params(params));
  std::string out = m.Finish();
  Body want;
  want.Raw(std::string("\x04\x05\x01\x02\x03\0\0\0", 8))
      .U64(0)
      .U64(static_cast<uint64_t>(INT64_MIN))
      .U64(std::bit_cast<uint64_t>(2.5))
      .Text("héllo");
  EXPECT_EQ(out.substr(8), want.str());
  EXPECT_EQ(DecodeHeader(bytesOf(out)).schema, 0);
}

TEST(WireMessage, MoreThan255ParamsUseTheFourByteCount) {
  std::vector<Param> params(300, Param(nullptr));
  wire::Message m(Request::kExec);
  ASSERT_TRUE(m.Params(params));
  std::string out = m.Finish();
  EXPECT_EQ(DecodeHeader(bytesOf(out)).schema, 1);
  uint32_t count;
  std::memcpy(&count, out.data() + 8, 4);
  EXPECT_EQ(count, 300u);
  // 4 count bytes + 300 codes = 304 bytes, a whole number of words; then 300 null words.
  EXPECT_EQ(out.size(), 8u + 304u + 300u * 8u);
}

TEST(WireMessage, TextsHoldingAZeroByteAreRefused) {
  wire::Message m(Request::kExecSql);
  EXPECT_FALSE(m.Text(std::string_view("a\0b", 3)));
  std::vector<Param> params{std::string_view("x\0", 2)};
  EXPECT_FALSE(m.Params(params));
}

TEST(WireAnswers, RowsOfEveryTypeWithTheNibbleOrder) {
  // Seven columns: codes 1 2 | 3 4 | 5 9 | 10 (low nibble first).
  Body b;
  b.U64(7);
  for (const char* name : {"i", "f", "t", "b", "n", "u", "d"}) b.Text(name);
  b.Raw(std::string("\x21\x43\x95\x0a\0\0\0\0", 8))
      .U64(static_cast<uint64_t>(-7))
      .U64(std::bit_cast<uint64_t>(-0.5))
      .Text("text")
      .U64(3)
      .Raw(std::string("ab\0\0\0\0\0\0", 8))
      .U64(0)
      .U64(1700000000)
      .Text("2026-01-02 03:04:05");
  // A second row: a boolean column would be code 11; here an empty ISO-8601 text (a NULL).
  b.Raw(std::string("\x55\x55\x55\x0a\0\0\0\0", 8));
  for (int i = 0; i < 6; ++i) b.U64(0);
  b.Text("");
  b.U64(kRowsPart);

  Rows rows;
  auto more = DecodeRows(b.span(), rows);
  ASSERT_TRUE(more) << more.error().Message();
  EXPECT_TRUE(*more);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"i", "f", "t", "b", "n", "u", "d"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  const auto& r = rows.rows[0];
  EXPECT_EQ(r[0], (Value{Value::Type::kInteger, -7, 0, ""}));
  EXPECT_EQ(r[1], (Value{Value::Type::kFloat, 0, -0.5, ""}));
  EXPECT_EQ(r[2], (Value{Value::Type::kText, 0, 0, "text"}));
  EXPECT_EQ(r[3], (Value{Value::Type::kBlob, 0, 0, std::string("ab\0", 3)}));
  EXPECT_EQ(r[4], (Value{Value::Type::kNull, 0, 0, ""}));
  EXPECT_EQ(r[5], (Value{Value::Type::kUnixTime, 1700000000, 0, ""}));
  EXPECT_EQ(r[6], (Value{Value::Type::kIso8601, 0, 0, "2026-01-02 03:04:05"}));
  EXPECT_EQ(rows.rows[1][6], (Value{Value::Type::kIso8601, 0, 0, ""}));

  // The last batch ends with the done marker, and adds to the rows already read.
  Body last;
  last.U64(1).Text("x").Raw(std::string("\x0b\0\0\0\0\0\0\0", 8)).U64(1).U64(kRowsDone);
  Rows one;
  auto done = DecodeRows(last.span(), one);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(*done);
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0][0], (Value{Value::Type::kBoolean, 1, 0, ""}));
}

// Well-formed bodies of each answer, for the truncation and trailing-bytes tests.
struct Sample {
  const char* name;
  Body body;
  std::function<bool(std::span<const uint8_t>)> decodes;
  bool fixed = true;  // false where later fields are optional (nothing beyond them is checked)
};

std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({"failure", Body().U64(1555).Text("UNIQUE constraint failed: t.id"),
               [](auto b) { return DecodeFailure(b).has_value(); }, false});
  s.push_back({"leader", Body().U64(2).Text("127.0.0.1:9002"),
               [](auto b) { return DecodeLeader(b).has_value(); }});
  s.push_back({"cluster",
               Body().U64(2).U64(1).Text("127.0.0.1:9001").U64(0).U64(2).Text("h:2").U64(1),
               [](auto b) { return DecodeCluster(b).has_value(); }});
  s.push_back({"db", Body().U32s(0, 0), [](auto b) { return DecodeDb(b).has_value(); }});
  s.push_back(
      {"stmt", Body().U32s(0, 3).U64(2), [](auto b) { return DecodeStmt(b).has_value(); }, false});
  s.push_back(
      {"result", Body().U64(10).U64(1), [](auto b) { return DecodeResult(b).has_value(); }});
  s.push_back({"rows",
               Body()
                   .U64(2)
                   .Text("a")
                   .Text("b")
                   .Raw(std::string("\x31\0\0\0\0\0\0\0", 8))
                   .U64(5)
                   .Text("x")
                   .U64(kRowsDone),
               [](auto b) {
                 Rows r;
                 return DecodeRows(b, r).has_value();
               }});
  s.push_back({"files", Body().U64(2).Text("db").U64(8).Raw("SQLite f").Text("db-wal").U64(0),
               [](auto b) { return DecodeFiles(b).has_value(); }});
  return s;
}

TEST(WireAnswers, EveryShorterBodyFailsAndNothingIsReadPastIt) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.decodes(s.body.span()));
    // Each prefix is copied into a buffer of its own size, so that a read past it is one
    // that AddressSanitizer (scripts/fuzz) sees.
    for (size_t n = 0; n < s.body.str().size(); ++n) {
      std::vector<uint8_t> prefix(s.body.span().begin(), s.body.span().begin() + n);
      EXPECT_FALSE(s.decodes(prefix)) << "prefix of " << n << " bytes";
    }
  }
}

TEST(WireAnswers, TrailingWordsAreRefusedWhereTheSchemaIsFixed) {
  for (const Sample& s : samples()) {
    if (!s.fixed) continue;
    SCOPED_TRACE(s.name);
    Body longer = s.body;
    longer.U64(0);
    EXPECT_FALSE(s.decodes(longer.span()));
  }
}

TEST(WireAnswers, CountsBeyondWhatTheBodyHoldsAreRefused) {
  Rows rows;
  EXPECT_FALSE(DecodeRows(Body().U64(uint64_t{1} << 60).Text("a").U64(kRowsDone).span(), rows));
  EXPECT_FALSE(DecodeRows(Body().U64(0).U64(1).U64(kRowsDone).span(), rows));
  // No columns and the marker alone: a statement that yields no rows.
  auto none = DecodeRows(Body().U64(0).U64(kRowsDone).span(), rows);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(rows.columns.empty());
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_FALSE(DecodeCluster(Body().U64(1000000).U64(1).Text("a").U64(0).span()));
  EXPECT_FALSE(DecodeFiles(Body().U64(5).Text("a").U64(0).span()));
  // A blob or file whose length runs past the body.
  EXPECT_FALSE(DecodeFiles(Body().U64(1).Text("a").U64(UINT64_MAX).span()));
  EXPECT_FALSE(DecodeRows(Body()
                              .U64(1)
                              .Text("a")
                              .Raw(std::string("\x04\0\0\0\0\0\0\0", 8))
                              .U64(UINT64_MAX - 3)
                              .U64(kRowsDone)
                              .span(),
                          rows));
}

TEST(WireAnswers, UnknownTypeCodesAndRolesAreRefused) {
  Rows rows;
  for (char code : {'\x00', '\x06', '\x07', '\x08', '\x0c', '\x0d'}) {
    SCOPED_TRACE(static_cast<int>(code));
    Body b;
    b.U64(1).Text("a").Raw(std::string(1, code) + std::string(7, '\0')).U64(0).U64(kRowsDone);
    EXPECT_FALSE(DecodeRows(b.span(), rows));
  }
  EXPECT_FALSE(DecodeCluster(Body().U64(1).U64(1).Text("a").U64(3).span()));
}

TEST(WireAnswers, ATextWithoutItsZeroByteIsRefused) {
  EXPECT_FALSE(DecodeLeader(Body().U64(1).Raw("12345678").span()));
}

TEST(WireAnswers, AStatementAnswerGivesTheTailOnlyWhenTheServerSentIt) {
  auto old = DecodeStmt(Body().U32s(0, 4).U64(1).span());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->id, 4u);
  EXPECT_EQ(old->params, 1u);
  EXPECT_FALSE(old->tail.has_value());
  auto with = DecodeStmt(Body().U32s(0, 4).U64(1).U64(17).span());
  ASSERT_TRUE(with);
  EXPECT_EQ(with->tail, 17u);
  EXPECT_FALSE(DecodeStmt(Body().U32s(0, 4).U64(1).U64(17).U64(0).span()));
}

}  // namespace
}  // namespace dqlite::wire
