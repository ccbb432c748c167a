#include "internal/handlers/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/handlers/testing/page_fixture.h"

namespace handlers {
namespace {

using testing::Answer;

class RouteTable : public testing::PageTest {};

// The path a route's pattern names, with 1 for each wildcard.
std::string pathOf(std::string_view pattern) {
  std::string path;
  for (size_t at = pattern.find(' ') + 1; at < pattern.size();) {
    if (pattern[at] != '{') {
      path += pattern[at++];
      continue;
    }
    size_t close = pattern.find('}', at);
    if (pattern.substr(at, close - at + 1) != "{$}") path += '1';
    at = close + 1;
  }
  return path;
}

// Only login, logout and the files the login page loads answer a visitor without a session;
// every other route sends an htmx request to the login page before its handler runs (401 with
// HX-Redirect, nothing written).
TEST_F(RouteTable, OnlyLoginLogoutAndAssetsAreOpen) {
  const std::set<std::string_view> open = {"GET /login", "POST /login", "POST /logout",
                                           "GET /assets/{file}", "GET /favicon.ico"};
  EXPECT_EQ(Routes().size(), 49u);
  int64_t customers = QueryInt("SELECT COUNT(*) FROM customers");
  for (const Route& route : Routes()) {
    SCOPED_TRACE(route.pattern);
    std::string_view method = route.pattern.substr(0, route.pattern.find(' '));
    Answer a = Raw(method, pathOf(route.pattern), "", "", {.htmx = true, .logged_in = false});
    bool gated = a.status == 401 && a.Header("HX-Redirect") == "/login";
    EXPECT_EQ(gated, !open.contains(route.pattern));
    EXPECT_EQ(route.gated, !open.contains(route.pattern));
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM customers"), customers);
}

}  // namespace
}  // namespace handlers
