/*
 * Asks for the home page through the page fixture, once without a login and once over a few
 * orders, and reads the figures out of the returned HTML.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/handlers/testing/page_fixture.h"

namespace handlers {
namespace {

using ::testing::HasSubstr;

class DashboardPage : public testing::PageTest {};

TEST_F(DashboardPage, AnonymousVisitorsAreSentToLogin) {
  testing::Answer plain = Get("/", {.logged_in = false});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/login");
  // A browser follows a 303 inside the htmx request itself and would hand htmx the login page as
  // content, so HX-Redirect has to move the whole page.
  testing::Answer htmx = Get("/", {.htmx = true, .logged_in = false});
  EXPECT_EQ(htmx.status, 401);
  EXPECT_EQ(htmx.Header("HX-Redirect"), "/login");
}

TEST_F(DashboardPage, OpenOrdersCountDraftsAndConfirmedOnly) {
  int64_t customer = Exec("INSERT INTO customers (name) VALUES ('Acme')");
  for (const char* status : {"draft", "confirmed", "fulfilled", "cancelled"}) {
    Exec("INSERT INTO orders (customer_id, order_date, status) VALUES (?, '2024-01-02', ?)",
         {customer, status});
  }
  testing::Answer a = Get("/");
  ASSERT_EQ(a.status, 200) << a.body;
  // The closing < pins the end of the number, so 20 would not match.
  EXPECT_THAT(a.body, HasSubstr(R"(data-figure="OpenOrderCount">2<)"));
  EXPECT_THAT(a.body, HasSubstr(R"(data-figure="FulfilledOrders">1<)"));
  EXPECT_THAT(a.body, HasSubstr(R"(data-figure="CustomerCount">1<)"));
  EXPECT_THAT(a.body, HasSubstr("admin"));  // the user's name from the session
}

}  // namespace
}  // namespace handlers
