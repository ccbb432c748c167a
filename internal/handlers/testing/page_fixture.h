// PageTest: the fixture every page handler test goes through.
//
// Each test gets a fresh database file made by database::Initialize in its own temporary
// directory (schema, the admin user, the chart of accounts), a Handler that reads the real
// templates/ of the repository, and a router with the server's own route table
// (handlers::RegisterRoutes: the same patterns and the same session gate as main). Requests
// are built as a browser sends them (logged in as admin unless asked otherwise, a URL-encoded
// body for forms, "HX-Request: true" on request) and answered by the router in-process, so a
// test asserts on the status, headers and bytes a client would get, and on the database after
// it.
//
// Example:
//   class CustomerPages : public handlers::testing::PageTest {};
//   TEST_F(CustomerPages, UnknownIdIs404) {
//     Answer a = Get("/customers/999");
//     EXPECT_EQ(a.status, 404);
//   }
//
// Thread safety: one test at a time, as GoogleTest runs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/handlers/handler.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/http/testing/form.h"
#include "platform/session/session.h"
#include "platform/sqlite/sqlite.h"

namespace handlers::testing {

// What the client got back: the response as the handler left it.
struct Answer : http::Response {
  // The first value of a header (any case), or empty text.
  [[nodiscard]] std::string Header(std::string_view name) const { return Get(name); }
};

// How a request is sent.
struct Send {
  bool htmx = false;                                           // adds "HX-Request: true"
  bool logged_in = true;                                       // sends admin's session cookie
  std::vector<std::pair<std::string, std::string>> headers{};  // further request headers
};

// Form fields in the order they are sent; a name may repeat.
using Fields = http::testing::Fields;
using http::testing::FormEncode;

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request for target (path with an optional "?query", as sent on the request line).
  Answer Get(std::string_view target, const Send& send = {});
  // A URL-encoded form body sent with POST, PUT or DELETE.
  Answer PostForm(std::string_view target, const Fields& fields, const Send& send = {});
  Answer Put(std::string_view target, const Fields& fields, const Send& send = {});
  Answer Delete(std::string_view target, const Send& send = {});
  // Any method with a raw body and content type (multipart, oversize bodies, ...).
  Answer Raw(std::string_view method, std::string_view target, std::string body,
             std::string_view content_type, const Send& send = {});

  // The session cookie ("name=value") a login of the user `user_id` gives, as it stands now.
  std::string SessionCookie(int64_t user_id);

  // The database the handler uses, for arranging data and checking effects.
  sqlite::DB& db() { return *db_; }
  Handler& handler() { return *handler_; }
  // The first column of the first row of a query as an integer (fails the test on error).
  int64_t QueryInt(std::string_view sql, sqlite::Args args = {});
  // The same as a double / a text.
  double QueryDouble(std::string_view sql, sqlite::Args args = {});
  std::string QueryText(std::string_view sql, sqlite::Args args = {});
  // Runs a statement (fails the test on error) and gives the new row's id.
  int64_t Exec(std::string_view sql, sqlite::Args args = {});

  std::filesystem::path dir_;

  // The "Cookie" header value a logged-in request sends ("ostrell-session=...", admin's).
  [[nodiscard]] const std::string& sessionCookie() const { return cookie_; }

 private:
  Answer send(http::Request r, const Send& send);

  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<session::Store> store_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::string cookie_;  // "ostrell-session=..." for admin
};

// How many times `part` stands in `text` (overlapping ones included).
[[nodiscard]] size_t Occurrences(std::string_view text, std::string_view part);

// Today's date on this machine's local clock, YYYY-MM-DD: what a page that defaults to today
// must show (computed here on its own, not by the handlers' helper).
[[nodiscard]] std::string TodayOnLocalClock();

}  // namespace handlers::testing
