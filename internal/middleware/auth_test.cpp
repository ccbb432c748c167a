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

}  // namespace
}  // namespace middleware
