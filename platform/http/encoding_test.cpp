#include "platform/http/encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
}  // namespace http::detail
