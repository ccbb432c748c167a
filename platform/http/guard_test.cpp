#include "platform/http/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/answers.h"

namespace http {
namespace {

TEST(RefuseCrossSite, DecidesByFetchSiteThenOrigin) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    bool passes;
  } cases[] = {
      {"POST", {}, true},  // curl and scripts send neither header
      {"POST", {{"sec-fetch-site", "same-origin"}}, true},
      {"POST", {{"sec-fetch-site", "none"}}, true},
      {"POST", {{"sec-fetch-site", "cross-site"}}, false},
      {"PUT", {{"sec-fetch-site", "same-site"}}, false},  // a sibling subdomain is another site
      {"DELETE", {{"sec-fetch-site", ""}}, false},
      {"PATCH", {{"sec-fetch-site", "cross-site"}}, false},
      // Sec-Fetch-Site decides when present, whatever Origin says.
      {"POST", {{"sec-fetch-site", "same-origin"}, {"origin", "https://evil.example"}}, true},
      {"POST", {{"sec-fetch-site", "cross-site"}, {"origin", "http://app.test:8080"}}, false},
      // Without it, Origin against Host.
      {"POST", {{"origin", "http://app.test:8080"}}, true},
      {"POST", {{"origin", "http://APP.test:8080"}}, true},
      {"POST", {{"origin", "https://evil.example"}}, false},
      {"POST", {{"origin", "http://app.test:9090"}}, false},
      {"POST", {{"origin", "http://app.test"}}, false},  // port 80 is not 8080
      {"POST", {{"origin", "null"}}, false},
      {"POST", {{"origin", "http://app.test:8080.evil.example"}}, false},
      // Safe methods are never refused.
      {"GET", {{"sec-fetch-site", "cross-site"}}, true},
      {"HEAD", {{"origin", "https://evil.example"}}, true},
      {"OPTIONS", {{"sec-fetch-site", "cross-site"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " +
                 (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second));
    bool called = false;
    HandlerFunc guarded = RefuseCrossSite([&](Response& w, Request&) {
      called = true;
      w.Write("done");
    });
    Request r;
    r.method = c.method;
    r.headers.emplace("host", "app.test:8080");
    for (const auto& [name, value] : c.headers) r.headers.emplace(name, value);
    Response w;
    guarded(w, r);
    EXPECT_EQ(called, c.passes);
    if (c.passes) {
      EXPECT_EQ(w.status, 200);
    } else {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, "Forbidden: cross-site request\n");
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RefuseCrossSite, DefaultPortsCountAsWritten) {
  struct Case {
    std::string origin, host;
    bool passes;
  } cases[] = {
      {"http://app.test", "app.test", true},      {"http://app.test", "app.test:80", true},
      {"https://app.test", "app.test:443", true}, {"https://app.test", "app.test:80", false},
      {"http://[::1]:8080", "[::1]:8080", true},  {"http://[::1]", "[::1]:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " vs " + c.host);
    bool called = false;
    HandlerFunc guarded = RefuseCrossSite([&](Response&, Request&) { called = true; });
    Request r;
    r.method = "POST";
    r.headers.emplace("host", c.host);
    r.headers.emplace("origin", c.origin);
    Response w;
    guarded(w, r);
    EXPECT_EQ(called, c.passes);
  }
}

TEST(WithPageHeaders, EveryAnswerCarriesThem) {
  HandlerFunc pages = WithPageHeaders([](Response& w, Request& r) {
    if (r.path == "/missing") return Error(w, "404 page not found", 404);
    if (r.path == "/away") return Redirect(w, r, "/login");
    w.Write("<p>page</p>");
  });
  for (const char* path : {"/page", "/missing", "/away"}) {
    SCOPED_TRACE(path);
    Request r;
    r.method = "GET";
    r.path = path;
    Response w;
    pages(w, r);
    EXPECT_EQ(w.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; base-uri 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(w.Get("Referrer-Policy"), "same-origin");
  }
}

}  // namespace
}  // namespace http
