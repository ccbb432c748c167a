#include "internal/middleware/auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace middleware {
namespace {

constexpr int64_t kNow = 1'790'000'000;

session::Store storeWithKey(std::string_view key) {
  session::Store store(key, [] { return kNow; });
  store.SetOptions({.path = "/", .max_age = 86400, .http_only = true});
  return store;
}

TEST(RequireAuthTest, LetsThroughOnlyASessionWithAUser) {
  session::Store store = storeWithKey("the key");
  session::Store other = storeWithKey("another key");
  const auto cookie = [](const session::Store& s, session::Values values) {
    return std::string(kSessionName) + "=" + *s.Encode(kSessionName, values);
  };
  struct Case {
    std::string what;
    std::optional<std::string> cookie;
    std::string hx_request;  // empty: not sent
    int want_status;         // 299: the protected handler ran
    std::string want_location;
    std::string want_hx_redirect;
  };
  const std::vector<Case> cases = {
      {"user", cookie(store, {{"user_id", int64_t{7}}, {"username", std::string("admin")}}), "",
       299, "", ""},
      {"user id 0", cookie(store, {{"user_id", int64_t{0}}}), "", 299, "", ""},
      {"user id empty text", cookie(store, {{"user_id", std::string()}}), "true", 299, "", ""},
      {"logged out", cookie(store, {{"user_id", nullptr}, {"username", nullptr}}), "", 303,
       "/login", ""},
      {"no user id", cookie(store, {{"username", std::string("admin")}}), "", 303, "/login", ""},
      {"no cookie", std::nullopt, "", 303, "/login", ""},
      {"no cookie, htmx", std::nullopt, "true", 401, "", "/login"},
      {"no cookie, HX-Request in capitals", std::nullopt, "TRUE", 303, "/login", ""},
      {"another key", cookie(other, {{"user_id", int64_t{7}}}), "", 303, "/login", ""},
      {"another key, htmx", cookie(other, {{"user_id", int64_t{7}}}), "true", 401, "", "/login"},
      {"garbage", std::string(kSessionName) + "=garbage", "", 303, "/login", ""},
      {"another cookie name", "other=" + *store.Encode("other", {{"user_id", int64_t{7}}}), "", 303,
       "/login", ""},
  };

  const Wrapper gate = RequireAuth(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::HandlerFunc gated = gate([&](http::Response& w, http::Request& r) {
      // The same request reaches the handler, its decoded session with it.
      EXPECT_FALSE(store.Get(r, kSessionName).session.is_new);
      w.status = 299;
      w.body = "page";
    });
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/customers";
    if (c.cookie) r.headers.emplace("cookie", *c.cookie);
    if (!c.hx_request.empty()) r.headers.emplace("hx-request", c.hx_request);
    http::Response w;
    gated(w, r);

    EXPECT_EQ(w.status, c.want_status);
    EXPECT_EQ(w.Get("Location"), c.want_location);
    EXPECT_EQ(w.Get("HX-Redirect"), c.want_hx_redirect);
    EXPECT_FALSE(w.Has("Set-Cookie"));
    if (c.want_status == 299) {
      EXPECT_EQ(w.body, "page");
    }
    if (c.want_status == 401) {
      EXPECT_EQ(w.body, "");
    }
  }
}

// The check's three answers: yes lets the request through; no ends the session (the cookie
// deleted) and sends the browser to log in; an error (the database out of reach) is answered
// by `unchecked` and ends nothing, so that a moment without a database logs nobody out.
TEST(RequireAuthTest, ACheckThatCannotBeMadeEndsNoSession) {
  session::Store store = storeWithKey("the key");
  const std::string cookie =
      std::string(kSessionName) + "=" + *store.Encode(kSessionName, {{"user_id", int64_t{7}}});
  const base::Error down = base::Error::Unavailable("no leader");
  struct Case {
    std::string what;
    base::Result<bool> verdict;
    bool with_unchecked;
    int want_status;
    bool want_cookie_deleted;
  };
  const std::vector<Case> cases = {
      {"yes", true, true, 299, false},
      {"no", false, true, 303, true},
      {"error, answered by unchecked", base::Fail(down), true, 503, false},
      {"error, no unchecked: as a no", base::Fail(down), false, 303, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string unchecked_saw;
    const Unchecked unchecked = [&](http::Response& w, http::Request&, const base::Error& e) {
      unchecked_saw = e.Message();
      w.status = 503;
    };
    const Wrapper gate = RequireAuth(
        store, [&](const session::Session&) { return c.verdict; },
        c.with_unchecked ? unchecked : Unchecked{});
    const http::HandlerFunc gated = gate([](http::Response& w, http::Request&) { w.status = 299; });
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/customers";
    r.headers.emplace("cookie", cookie);
    http::Response w;
    gated(w, r);
    EXPECT_EQ(w.status, c.want_status);
    EXPECT_EQ(w.Get("Set-Cookie").find("Max-Age=0") != std::string::npos, c.want_cookie_deleted)
        << w.Get("Set-Cookie");
    EXPECT_EQ(unchecked_saw, c.want_status == 503 ? "no leader" : "");
  }
}

}  // namespace
}  // namespace middleware
