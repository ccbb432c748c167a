#include "platform/http/encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "platform/http/testing/test_client.h"

namespace http::detail {
namespace {

TEST(AcceptsGzip, FollowsTheNamesAndWeights) {
  struct Case {
    std::string_view value;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},  // what browsers send
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"deflate, br", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0.001", true},
      {"gzip;q=0, *", false},  // named and refused: "*" does not bring it back
      {"*", true},
      {"*;q=0", false},
      {"*;q=0, identity", false},
      {"gzip;q=0.5, identity;q=1", false},  // the client prefers it plain
      {"gzip;q=1, identity;q=0.5", true},
      {"gzip;q=1, identity;q=0", true},
      {"gzip;q=0.5, *;q=1", false},  // "*" stands for identity too, above gzip
      {"*;q=0.5, identity;q=1", false},
      {"gzip;q=2", false},  // weights that do not parse allow nothing
      {"gzip;q=abc", false},
      {"gzip;q=0.0001", false},
      {"gzip;level=1", false},
      {" , gzip ;q=0.7 ,", true},
      {"gzipx, gzi", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

TEST(Compressible, IsHtmlOnly) {
  EXPECT_TRUE(Compressible("text/html; charset=utf-8"));
  EXPECT_TRUE(Compressible("TEXT/HTML"));
  EXPECT_FALSE(Compressible("text/plain; charset=utf-8"));
  EXPECT_FALSE(Compressible("text/htmlx"));
  EXPECT_FALSE(Compressible(""));
}

// Each piece decodes, as far as it goes, before the next is written: what a client needs to
// show a page while it streams. Finish ends the member.
TEST(Gzip, EachPieceDecodesUpToItsEnd) {
  Gzip gzip(1);
  ASSERT_TRUE(gzip.ok());
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string plain, decoded, all_coded;
  auto decode = [&](const std::string& coded) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    z.avail_in = static_cast<uInt>(coded.size());
    int rc;
    do {
      char chunk[4096];
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = inflate(&z, Z_SYNC_FLUSH);
      decoded.append(chunk, sizeof chunk - z.avail_out);
    } while (rc == Z_OK && z.avail_in != 0);
    return rc;
  };
  for (int i = 0; i < 40; ++i) {
    std::string piece =
        fmt::format("<tr><td>row {}</td><td>{}</td></tr>\n", i, std::string(i * 97, 'x'));
    plain += piece;
    std::string coded;
    ASSERT_TRUE(gzip.Add(piece, coded));
    all_coded += coded;
    EXPECT_NE(decode(coded), Z_STREAM_END);
    EXPECT_EQ(decoded, plain) << "after piece " << i;
  }
  std::string coded;
  ASSERT_TRUE(gzip.Finish("</table>", coded));
  plain += "</table>";
  all_coded += coded;
  EXPECT_EQ(decode(coded), Z_STREAM_END);
  inflateEnd(&z);
  EXPECT_EQ(decoded, plain);
  EXPECT_EQ(testing::Gunzip(all_coded), plain);
  EXPECT_LT(all_coded.size(), plain.size() / 4);
}

// Text that compresses as a style sheet or a script does: repetitive, but not one byte over.
std::string sheet(int lines, int seed) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += fmt::format(".c{}-{}{{margin:{}px;color:#{:06x}}}\n", seed, i, i % 17,
                       (i * seed) % 0xffffff);
  }
  return out;
}

// Whether a gzip member decodes to `plain`; on failure says where, not the whole texts.
::testing::AssertionResult decodesTo(std::string_view coded, std::string_view plain) {
  std::optional<std::string> decoded = testing::Gunzip(coded);
  if (!decoded) return ::testing::AssertionFailure() << "not a whole gzip member";
  if (*decoded == plain) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < decoded->size() && i < plain.size() && (*decoded)[i] == plain[i]) ++i;
  return ::testing::AssertionFailure() << decoded->size() << " bytes decoded, " << plain.size()
                                       << " written; they differ from byte " << i;
}

// Known texts spliced in wherever they stand decode, with zlib's own check of the trailer's
// CRC-32 and length, to exactly the plain body: at the start, the middle and the end, back to
// back, twice over, tiny, over several flushed pieces of a streamed answer, and marks whose
// bytes were replaced afterwards. Each spliced text's kept form is in the stream verbatim.
TEST(Gzip, KnownTextsSpliceIntoTheStream) {
  auto style = std::make_shared<const StaticText>(sheet(400, 3));    // about 12 KB
  auto script = std::make_shared<const StaticText>(sheet(2000, 7));  // past 64 KB
  auto tiny = std::make_shared<const StaticText>(sheet(1, 5));
  const std::string a = "<!DOCTYPE html><html><head>" + sheet(30, 11), b = "</head><body>",
                    c = "<table>" + sheet(200, 13) + "</table></body></html>\n";
  // One element of a call: plain text, or a known text; a case is the calls (Add, ..., and
  // Finish last) with what each writes.
  struct Part {
    std::string plain;
    std::shared_ptr<const StaticText> known;
  };
  using Call = std::vector<Part>;
  const Part A{a, nullptr}, B{b, nullptr}, C{c, nullptr}, S{"", style}, J{"", script}, T{"", tiny};
  struct Case {
    std::string_view name;
    std::vector<Call> calls;
    size_t splices;  // known texts spliced
    bool tiny_is_marked = false;
  };
  const Case cases[] = {
      {"at the start", {{S, A}}, 1},
      {"in the middle", {{A, S, B}}, 1},
      {"at the end", {{A, S}}, 1},
      {"alone", {{J}}, 1},
      {"back to back", {{A, S, J, B}}, 2},
      {"twice", {{S, A, S, C}}, 2},
      {"below the mark's minimum: plain", {{A, T, B}}, 0},
      {"tiny, marked by hand", {{A, T, B}}, 1, true},
      {"streamed over pieces", {{A, S}, {B}, {}, {J}, {C, S}}, 3},
      {"a piece ending on a known text", {{A, J}, {S, B}, {C}}, 2},
      {"after an empty first piece", {{}, {S}, {A}}, 1},
  };
  Gzip gzip(1);  // one stream for every case, started again each time as a pool does
  ASSERT_TRUE(gzip.ok());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(gzip.Reset());
    std::string plain, coded;
    std::vector<const StaticText*> spliced;
    for (size_t i = 0; i < test.calls.size(); ++i) {
      Response w;
      std::vector<Response::StaticPiece> marks;
      for (const Part& p : test.calls[i]) {
        if (p.known == nullptr) {
          w.Write(p.plain);
        } else if (p.known == tiny && test.tiny_is_marked) {
          marks.push_back({w.body.size(), tiny});
          w.Write(tiny->text());
        } else {
          w.WriteStatic(p.known);
        }
      }
      if (!test.tiny_is_marked) marks = w.Statics();
      for (const auto& m : marks) spliced.push_back(m.text.get());
      plain += w.body;
      const bool last = i + 1 == test.calls.size();
      ASSERT_TRUE(last ? gzip.Finish(w.body, marks, coded) : gzip.Add(w.body, marks, coded));
    }
    EXPECT_TRUE(decodesTo(coded, plain));
    for (const StaticText* known : spliced) {
      uint32_t crc = 0;
      const std::string* deflated = Deflated::Of(*known, crc);
      ASSERT_NE(deflated, nullptr);
      EXPECT_NE(coded.find(*deflated), std::string::npos) << known->text().size() << " bytes";
      EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(known->text().data()),
                           static_cast<uInt>(known->text().size())));
    }
    EXPECT_EQ(spliced.size(), test.splices);
  }

  // Marks that no longer match the body, or stand outside it, are compressed as they are.
  const std::string body = a + style->text() + b;
  std::string changed = body;
  changed[a.size() + 10] ^= 1;
  const std::vector<Response::StaticPiece> wrong_marks[] = {
      {{a.size() + 1, style}},
      {{body.size(), style}},
      {{a.size(), style}, {a.size() + 5, style}},
  };
  for (const auto& marks : wrong_marks) {
    for (const std::string& in : {body, changed}) {
      Gzip gzip(6);
      std::string coded;
      ASSERT_TRUE(gzip.Finish(in, marks, coded));
      EXPECT_TRUE(decodesTo(coded, in));
    }
  }
}

}  // namespace
}  // namespace http::detail
