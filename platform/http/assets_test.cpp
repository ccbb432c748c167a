#include "platform/http/assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http/testing/test_client.h"

namespace http {
namespace {

namespace fs = std::filesystem;

TEST(AssetNames, OnlyHashedNamesOfKnownTypes) {
  struct {
    const char* name;
    bool hashed;
  } cases[] = {
      {"htmx.0123456789ab.js", true},     {"app-layout_2.0123456789ab.css", true},
      {"favicon.0123456789ab.svg", true}, {"htmx.js", false},  // no hash
      {"htmx.0123456789a.js", false},                          // too short
      {"htmx.0123456789abc.js", false},                        // too long
      {"htmx.0123456789AB.js", false},                         // upper-case hex
      {"htmx.0123456789ab.exe", false},                        // a type not served
      {".0123456789ab.js", false},                             // no base
      {"-x.0123456789ab.js", false},                           // a base starting with a sign
      {"../x.0123456789ab.js", false},                         // out of the directory
      {"a/b.0123456789ab.js", false},                          // into a subdirectory
      {"Htmx.0123456789ab.js", false},                         // upper case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsHashedAssetName(c.name), c.hashed);
  }
}

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("assets_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a new file in the place of `name` (a new inode, as a rebuild's rename gives).
  void put(const std::string& name, const std::string& text) {
    fs::path tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, dir_ / name);
  }

  Response get(std::string_view name, std::vector<std::pair<std::string, std::string>> headers = {},
               bool hashed = true) {
    Request r;
    r.method = "GET";
    for (auto& [k, v] : headers) r.headers.emplace(k, v);
    Response w;
    if (hashed) {
      assets_.ServeHashed(w, r, dir_.string(), name);
    } else {
      assets_.ServeNamed(w, r, dir_.string(), name, 86400);
    }
    return w;
  }

  fs::path dir_;
  Assets assets_;
};

// A script long enough that gzip makes it smaller.
std::string script() {
  std::string text;
  for (int i = 0; i < 200; i++) text += "export function f" + std::to_string(i) + "() {}\n";
  return text;
}

TEST_F(AssetsTest, HashedFileIsKeptForAYearAndSentGzippedWhenAccepted) {
  put("app.0123456789ab.js", script());
  Response plain = get("app.0123456789ab.js");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, script());
  EXPECT_EQ(plain.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(plain.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(plain.Get("ETag"), "\"0123456789ab\"");
  EXPECT_EQ(plain.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.Has("Content-Encoding"));

  Response packed = get("app.0123456789ab.js", {{"accept-encoding", "br, gzip"}});
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.Get("Content-Encoding"), "gzip");
  EXPECT_LT(packed.body.size(), script().size() / 4);
  EXPECT_EQ(testing::Gunzip(packed.body), script());
  EXPECT_EQ(packed.Get("ETag"), plain.Get("ETag"));

  // gzip refused by its q-value: the plain body.
  EXPECT_EQ(get("app.0123456789ab.js", {{"accept-encoding", "gzip;q=0"}}).body, script());
}

TEST_F(AssetsTest, IfNoneMatchGivesNotModified) {
  put("app.0123456789ab.css", "body{}");
  struct {
    const char* if_none_match;
    int status;
  } cases[] = {
      {"\"0123456789ab\"", 304},
      {"W/\"0123456789ab\"", 304},
      {"\"other\", \"0123456789ab\"", 304},
      {"*", 304},
      {"\"other\"", 200},
      {"0123456789ab", 200},  // not a quoted tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    Response w = get("app.0123456789ab.css", {{"if-none-match", c.if_none_match}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Get("ETag"), "\"0123456789ab\"");
    EXPECT_EQ(w.Get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(w.body.empty(), c.status == 304);
  }
}

TEST_F(AssetsTest, UnknownStaleAndMalformedNamesAreNotFound) {
  put("app.0123456789ab.js", "new");
  put("notes.txt", "not an asset");
  fs::create_directories(dir_ / "sub.0123456789ab.js");  // a directory is no file
  for (const char* name : {"app.aaaaaaaaaaaa.js", "app.js", "notes.txt", "sub.0123456789ab.js",
                           "../app.0123456789ab.js", "app.0123456789ab.css"}) {
    SCOPED_TRACE(name);
    Response w = get(name);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_FALSE(w.Has("Cache-Control"));
  }
}

TEST_F(AssetsTest, FileIsReadAgainWhenItChanges) {
  put("app.0123456789ab.js", script());
  EXPECT_EQ(get("app.0123456789ab.js").body, script());
  put("app.0123456789ab.js", "changed");
  EXPECT_EQ(get("app.0123456789ab.js").body, "changed");
  fs::remove(dir_ / "app.0123456789ab.js");
  EXPECT_EQ(get("app.0123456789ab.js").status, 404);
}

TEST_F(AssetsTest, NamedFileIsKeptADayWithAnETagOfItsContent) {
  put("favicon.ico", std::string("\0\0\1\0icon", 8));
  Response first = get("favicon.ico", {}, false);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Get("Content-Type"), "image/x-icon");
  EXPECT_EQ(first.Get("Cache-Control"), "public, max-age=86400");
  std::string etag = first.Get("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(get("favicon.ico", {{"if-none-match", etag}}, false).status, 304);

  put("favicon.ico", std::string("\0\0\1\0ikon", 8));
  Response changed = get("favicon.ico", {{"if-none-match", etag}}, false);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Get("ETag"), etag);
}

}  // namespace
}  // namespace http
