#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/testing/test_client.h"

namespace http {
namespace {

using testing::Client;
using testing::RequestText;
using testing::TestServer;

// The application's route table, in its order, with handlers that name themselves.
constexpr std::pair<const char*, const char*> kRoutes[] = {
    {"GET /login", "LoginPage"},
    {"POST /login", "LoginSubmit"},
    {"POST /logout", "Logout"},
    {"GET /{$}", "Dashboard"},
    {"GET /customers", "CustomerList"},
    {"GET /customers/new", "CustomerNew"},
    {"POST /customers", "CustomerCreate"},
    {"GET /customers/{id}", "CustomerDetail"},
    {"GET /customers/{id}/edit", "CustomerEdit"},
    {"PUT /customers/{id}", "CustomerUpdate"},
    {"DELETE /customers/{id}", "CustomerDelete"},
    {"GET /orders", "OrderList"},
    {"GET /orders/new", "OrderNew"},
    {"POST /orders", "OrderCreate"},
    {"GET /orders/{id}", "OrderDetail"},
    {"GET /orders/{id}/edit", "OrderEdit"},
    {"PUT /orders/{id}", "OrderUpdate"},
    {"POST /orders/{id}/confirm", "OrderConfirm"},
    {"POST /orders/{id}/fulfill", "OrderFulfill"},
    {"POST /orders/{id}/cancel", "OrderCancel"},
    {"DELETE /orders/{id}", "OrderDelete"},
    {"POST /orders/{id}/lines", "OrderLineAdd"},
    {"DELETE /orders/{id}/lines/{lineID}", "OrderLineDelete"},
    {"GET /invoices", "InvoiceList"},
    {"GET /invoices/{id}", "InvoiceDetail"},
    {"POST /invoices/{id}/pay", "InvoicePay"},
    {"GET /ledger/accounts", "ChartOfAccounts"},
    {"GET /ledger/journal", "JournalEntries"},
    {"GET /ledger/journal/new", "JournalEntryNew"},
    {"POST /ledger/journal", "JournalEntryCreate"},
    {"GET /ledger/journal/{id}", "JournalEntryDetail"},
    {"GET /ledger/trial-balance", "TrialBalance"},
};

Router appRouter() {
  Router router;
  for (const auto& [pattern, name] : kRoutes) {
    std::string label = name;
    auto result = router.Handle(pattern, [label](Response& w, Request& r) {
      w.Write(label);
      for (const char* key : {"id", "lineID"}) {
        if (auto it = r.path_values.find(key); it != r.path_values.end()) {
          w.Write(fmt::format(" {}={}", key, it->second));
        }
      }
    });
    EXPECT_TRUE(result.has_value()) << pattern;
  }
  return router;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  std::string body;                                               // the whole body
  std::vector<std::pair<const char*, const char*>> headers = {};  // must be present
  const char* extra = "";                                         // request header lines
};

constexpr const char* kPlain = "text/plain; charset=utf-8";

TEST(RouterTest, RouteTableOverRealServer) {
  auto router = std::make_shared<Router>(appRouter());
  TestServer server([router](Response& w, Request& r) { router->Serve(w, r); });

  const std::vector<Case> cases = {
      {"GET", "/", 200, "Dashboard", {{"Content-Type", kPlain}, {"Content-Length", "9"}}},
      {"HEAD", "/", 200, "", {{"Content-Length", "9"}}},
      {"GET", "/login", 200, "LoginPage"},
      {"POST", "/login", 200, "LoginSubmit"},
      // Literal segments win over wildcards; anything else is a wildcard's text.
      {"GET", "/customers/new", 200, "CustomerNew"},
      {"GET", "/customers/abc", 200, "CustomerDetail id=abc"},
      {"GET", "/orders/new", 200, "OrderNew"},
      {"GET", "/orders/12", 200, "OrderDetail id=12"},
      {"GET", "/ledger/journal/new", 200, "JournalEntryNew"},
      {"GET", "/ledger/journal/5", 200, "JournalEntryDetail id=5"},
      // A literal that leads nowhere gives way to the wildcard beside it.
      {"GET", "/orders/new/edit", 200, "OrderEdit id=new"},
      {"PUT", "/customers/new", 200, "CustomerUpdate id=new"},
      {"GET", "/customers/7/edit", 200, "CustomerEdit id=7"},
      {"PUT", "/customers/7", 200, "CustomerUpdate id=7"},
      {"DELETE", "/customers/7", 200, "CustomerDelete id=7"},
      {"POST", "/orders/3/fulfill", 200, "OrderFulfill id=3"},
      {"POST", "/orders/3/lines", 200, "OrderLineAdd id=3"},
      {"DELETE", "/orders/3/lines/9", 200, "OrderLineDelete id=3 lineID=9"},
      {"POST", "/invoices/4/pay", 200, "InvoicePay id=4"},
      {"GET", "/ledger/trial-balance", 200, "TrialBalance"},
      // The query string plays no part; each segment is matched decoded.
      {"GET", "/customers/7?search=x&partial=true", 200, "CustomerDetail id=7"},
      {"GET", "/customers/%37", 200, "CustomerDetail id=7"},
      {"GET", "/customers/a%20b", 200, "CustomerDetail id=a b"},
      {"GET", "http://test/customers/8?x=1", 200, "CustomerDetail id=8"},
      // Not found.
      {"GET",
       "/nope",
       404,
       "404 page not found\n",
       {{"Content-Type", kPlain}, {"X-Content-Type-Options", "nosniff"}}},
      {"GET", "/customers/", 404, "404 page not found\n"},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"DELETE", "/orders/3/lines/", 404, "404 page not found\n"},
      // An escaped slash stays inside its segment: no route is reached by encoding one.
      {"GET", "/customers/a%2Fb", 200, "CustomerDetail id=a/b"},
      {"GET", "/customers%2F2", 404, "404 page not found\n"},
      {"DELETE", "/customers%2f2", 404, "404 page not found\n"},
      {"POST", "/orders%2F3%2Fcancel", 404, "404 page not found\n"},
      {"POST",
       "/orders/3%2Fcancel",
       405,
       "Method Not Allowed\n",
       {{"Allow", "DELETE, GET, HEAD, PUT"}}},
      {"POST", "/ledger%2Fjournal", 404, "404 page not found\n"},
      {"DELETE", "/orders/3/lines%2F9", 404, "404 page not found\n"},
      {"POST", "/customers/7/edit/more", 404, "404 page not found\n"},
      // Known path, other method.
      {"GET",
       "/logout",
       405,
       "Method Not Allowed\n",
       {{"Allow", "POST"}, {"Content-Type", kPlain}, {"X-Content-Type-Options", "nosniff"}}},
      {"POST", "/", 405, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}}},
      {"PATCH", "/customers/7", 405, "Method Not Allowed\n", {{"Allow", "DELETE, GET, HEAD, PUT"}}},
      {"POST",
       "/customers/new",
       405,
       "Method Not Allowed\n",
       {{"Allow", "DELETE, GET, HEAD, PUT"}}},
      {"GET", "/orders/3/lines", 405, "Method Not Allowed\n", {{"Allow", "POST"}}},
      {"PUT", "/ledger/journal", 405, "Method Not Allowed\n", {{"Allow", "GET, HEAD, POST"}}},
      // Unclean paths are sent to their clean form, query kept.
      {"GET",
       "/customers/./7",
       301,
       "<a href=\"/customers/7\">Moved Permanently</a>.\n",
       {{"Location", "/customers/7"}}},
      {"GET",
       "/customers//7?x=1&y=2",
       301,
       "<a href=\"/customers/7?x=1&amp;y=2\">Moved Permanently</a>.\n",
       {{"Location", "/customers/7?x=1&y=2"}}},
      {"POST", "/a/../customers", 301, "", {{"Location", "/customers"}}},
      {"GET",
       "/%2e%2e/customers",
       301,
       "<a href=\"/customers\">Moved Permanently</a>.\n",
       {{"Location", "/customers"}}},
      {"GET", "//", 301, "<a href=\"/\">Moved Permanently</a>.\n", {{"Location", "/"}}},
      // Cleaning works on the segments too, so an escaped slash survives it.
      {"GET",
       "/x/../customers%2F2",
       301,
       "<a href=\"/customers%2F2\">Moved Permanently</a>.\n",
       {{"Location", "/customers%2F2"}}},
      {"POST", "/customers/%2E/7/", 301, "", {{"Location", "/customers/7/"}}},
      // The server's own refusals.
      {"GET", "/customers/%zz", 400, "400 Bad Request: invalid URL escape"},
      {"GET", "*", 400, "400 Bad Request"},
      {"OPTIONS", "*", 200, "", {{"Content-Length", "0"}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client client(server.port());
    bool head = std::string_view(c.method) == "HEAD";
    std::optional<testing::Reply> reply =
        client.RoundTrip(RequestText(c.method, c.target, c.extra), head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(reply->Header(name).value_or("<missing>"), value) << name;
    }
  }
}

TEST(RouterTest, RejectsMalformedAndDuplicatePatterns) {
  Router router;
  auto noop = [](Response&, Request&) {};
  ASSERT_TRUE(router.Handle("GET /a/{id}", noop).has_value());
  ASSERT_TRUE(router.Handle("POST /a/{other}", noop).has_value());  // other method: fine
  for (const char* pattern : {"GET /a/{x}", "GET a", "GET /a//b", "GET /{$}/x", "GET /{id",
                              "GET /{a}/{a}", "GET /x{y}", "GET /{9}"}) {
    auto result = router.Handle(pattern, noop);
    ASSERT_FALSE(result.has_value()) << pattern;
    EXPECT_NE(result.error().Message().find(pattern), std::string::npos);
  }
}

TEST(RouterTest, TrailingWildcardAndSubtreePatterns) {
  Router router;
  auto echo = [](std::string name) {
    return [name](Response& w, Request& r) { w.Write(name + ":" + r.PathValue("rest")); };
  };
  ASSERT_TRUE(router.Handle("GET /files/{rest...}", echo("files")).has_value());
  ASSERT_TRUE(router.Handle("GET /static/", echo("static")).has_value());
  ASSERT_TRUE(router.Handle("/any", echo("any")).has_value());
  struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/files/a/b", 200, "files:a/b"},
      {"GET", "/files/", 200, "files:"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/static/x/y", 200, "static:"},
      {"DELETE", "/any", 200, "any:"},
      {"POST", "/files/a", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    Response w;
    router.Serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace http
