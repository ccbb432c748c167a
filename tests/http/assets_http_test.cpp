// The files the pages load: every /assets/ address a page names is served by the real binary
// from static/, kept by browsers for a year, revalidated with its ETag and gzip-encoded for
// those that take it; a name the build no longer makes is not found.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/http/server_process.h"

namespace {

using testing_support::CookieOf;
using testing_support::HttpReply;
using testing_support::Send;
using testing_support::ServerProcess;

// The /assets/ addresses in a page's markup.
std::set<std::string> assetsNamedIn(const std::string& page) {
  static const std::regex kAsset(R"re("(/assets/[^"]+)")re");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kAsset);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

std::string extension(const std::string& path) { return path.substr(path.rfind('.') + 1); }

TEST(AssetsHttpTest, EveryAssetAPageNamesIsServedAndCached) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", "pw"}}}));
  const int port = server.port();
  std::string cookie =
      CookieOf(Send(port, "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                    "username=admin&password=pw"));
  ASSERT_FALSE(cookie.empty());

  std::set<std::string> named = assetsNamedIn(Send(port, "GET", "/login").body);
  for (const std::string& path : assetsNamedIn(Send(port, "GET", "/", {{"Cookie", cookie}}).body)) {
    named.insert(path);
  }
  // htmx, the two stylesheets, the layout's script and the icon at least.
  std::set<std::string> kinds;
  for (const std::string& path : named) kinds.insert(extension(path));
  EXPECT_GE(named.size(), 5u);
  EXPECT_EQ(kinds, (std::set<std::string>{"css", "js", "svg"}));

  const std::map<std::string, std::string> types = {{"css", "text/css; charset=utf-8"},
                                                    {"js", "text/javascript; charset=utf-8"},
                                                    {"svg", "image/svg+xml"}};
  for (const std::string& path : named) {
    SCOPED_TRACE(path);
    HttpReply plain = Send(port, "GET", path);  // no cookie: open, like the login page
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.Header("content-type"), types.at(extension(path)));
    EXPECT_EQ(plain.Header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_FALSE(plain.body.empty());
    std::string etag = plain.Header("etag");
    ASSERT_FALSE(etag.empty());

    HttpReply again = Send(port, "GET", path, {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());

    HttpReply packed = Send(port, "GET", path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(packed.Header("content-encoding"), "gzip");
    EXPECT_LT(packed.body.size(), plain.body.size());

    // The same file under another hash: a name no build made.
    std::string stale = path;
    size_t hash = stale.rfind('.', stale.rfind('.') - 1) + 1;
    stale.replace(hash, 12,
                  stale.substr(hash, 12) == "000000000000" ? "111111111111" : "000000000000");
    EXPECT_EQ(Send(port, "GET", stale).status, 404);
  }

  HttpReply icon = Send(port, "GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("content-type"), "image/x-icon");
  EXPECT_TRUE(icon.body.starts_with(std::string("\0\0\1\0", 4)));  // an ICO header
}

}  // namespace
