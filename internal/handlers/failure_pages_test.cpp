// The 503 pages of a database out of reach and of a change not confirmed, and where the
// latter sends the user to check.
#include "internal/handlers/failure_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/handlers/routes.h"
#include "internal/handlers/testing/page_fixture.h"

namespace handlers {
namespace {

using testing::Answer;

class FailurePages : public testing::PageTest {
 protected:
  // What answerFailure gives for `e` on a request of `method` to `path`.
  Answer answer(std::string_view method, std::string_view path, const base::Error& e,
                bool htmx = false) {
    http::Request r;
    r.method = std::string(method);
    r.path = std::string(path);
    r.target = r.path;
    if (htmx) r.headers.emplace("hx-request", "true");
    Answer w;
    handler().answerFailure(w, r, e);
    return w;
  }
};

TEST(CheckPageFor, NamesThePageThatShowsTheChange) {
  struct Case {
    const char* method;
    const char* path;
    const char* want_path;
    const char* want_label;
  } cases[] = {
      {"POST", "/invoices/7/pay", "/invoices/7", "the record's page"},
      {"POST", "/invoices/7/payment/reverse", "/invoices/7", "the record's page"},
      {"PUT", "/customers/12", "/customers/12", "the record's page"},
      {"DELETE", "/orders/3/lines/9", "/orders/3", "the record's page"},
      {"POST", "/ledger/journal/5/reverse", "/ledger/journal/5", "the record's page"},
      {"POST", "/customers", "/customers", "the list"},
      {"POST", "/ledger/journal", "/ledger/journal", "the list"},
      {"DELETE", "/customers/4", "/customers", "the list"},
      {"DELETE", "/orders/4", "/orders", "the list"},
      {"POST", "/ledger/close", "/ledger/closing", "the record's page"},
      // Not an id: "0", a sign, a word; repeated slashes count for nothing.
      {"POST", "/orders/0/confirm", "/orders/0/confirm", "the list"},
      {"POST", "//orders//8//fulfill", "/orders/8", "the record's page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const CheckPage page = CheckPageFor(c.method, c.path);
    EXPECT_EQ(page.path, c.want_path);
    EXPECT_EQ(page.label, c.want_label);
  }
}

// Every write of the route table sends the user to a page that exists: a GET route answers
// it (the record itself may be missing, which its page says in its own words).
TEST_F(FailurePages, EveryWriteRouteChecksOnAPageThatExists) {
  int writes = 0;
  for (const Route& route : Routes()) {
    const std::string_view method = route.pattern.substr(0, route.pattern.find(' '));
    if (method == "GET" || !route.gated) continue;
    ++writes;
    // The pattern's path with 1 for each wildcard.
    std::string path;
    bool in_wildcard = false;
    for (char c : route.pattern.substr(route.pattern.find(' ') + 1)) {
      if (c == '{') {
        in_wildcard = true;
        path += '1';
      } else if (c == '}') {
        in_wildcard = false;
      } else if (!in_wildcard) {
        path += c;
      }
    }
    SCOPED_TRACE(std::string(route.pattern) + " -> " + CheckPageFor(method, path).path);
    Answer a = Get(CheckPageFor(method, path).path);
    EXPECT_NE(a.status, 405);
    EXPECT_NE(a.body, "404 page not found\n");
  }
  EXPECT_GT(writes, 15);
}

TEST_F(FailurePages, UnavailableIs503WithAPageThatSaysNothingWasSaved) {
  const base::Error cause =
      base::Error::Unavailable("no dqlite leader among 10.0.0.1:9001: connection refused")
          .Wrap("inserting customer");
  Answer page = answer("POST", "/customers", cause);
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.Header("Retry-After"), "5");
  EXPECT_NE(page.body.find("The database cannot be reached just now"), std::string::npos);
  EXPECT_NE(page.body.find("Nothing was saved by this request."), std::string::npos);
  EXPECT_NE(page.body.find("<nav"), std::string::npos) << "a whole page, in the layout";
  EXPECT_EQ(page.body.find("dqlite"), std::string::npos) << "the cause is for the log alone";
  EXPECT_EQ(page.failure, cause.Message());

  Answer banner = answer("POST", "/customers", cause, /*htmx=*/true);
  EXPECT_EQ(banner.status, 503);
  EXPECT_EQ(banner.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(banner.body,
            "The database cannot be reached just now, so nothing was saved. Try again in a few "
            "seconds.\n");
}

TEST_F(FailurePages, NotConfirmedIs503WithALinkToWhereTheChangeWouldShow) {
  const base::Error cause =
      base::Error::OutcomeUnknown("dqlite 10.0.0.1:9001: connection closed").Wrap("commit");
  Answer page = answer("POST", "/invoices/7/pay", cause);
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("Your change may or may not have been saved"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/invoices/7\" data-check-link>Check the record&#39;s page<"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("connection closed"), std::string::npos);

  Answer banner = answer("DELETE", "/customers/4", cause, /*htmx=*/true);
  EXPECT_EQ(banner.status, 503);
  EXPECT_NE(banner.body.find("may or may not have been saved"), std::string::npos);
  EXPECT_NE(banner.body.find("Check /customers before you send it again."), std::string::npos);
}

TEST_F(FailurePages, OtherErrorsKeepTheirStatusAndText) {
  Answer a = answer("POST", "/customers", base::Error::New("disk I/O error (10)").Wrap("commit"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "commit: disk I/O error (10)\n");
  EXPECT_EQ(a.Header("Retry-After"), "");
}

}  // namespace
}  // namespace handlers
