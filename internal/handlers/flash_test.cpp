// The message a change leaves for the next page: set on the redirect, shown once, trusted only
// when the session store signed it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/middleware/auth.h"
#include "platform/session/session.h"

namespace handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FlashTest : public testing::PageTest {
 protected:
  // The value of the flash cookie that an answer sets ("" when it sets none).
  static std::string flashCookie(const testing::Answer& a) {
    for (const auto& [name, value] : a.headers) {
      // The = is part of the match: without it, a cookie whose name merely begins with the flash
      // name would be taken.
      if (name == "Set-Cookie" && value.starts_with(std::string(kFlashCookie) + "=")) {
        return value;
      }
    }
    return "";
  }

  // The flash values as the store signs them for the fixture's session.
  std::string signedFor(session::Values values) {
    http::Request r;
    r.headers.emplace("cookie", sessionCookie());
    values["session"] = handler().Store.Digest(r, middleware::kSessionName);
    return *handler().Store.Encode(kFlashCookie, values);
  }

  testing::Answer getWithFlash(std::string_view target, std::string_view value) {
    return Get(target,
               {.headers = {{"Cookie", std::string(kFlashCookie) + "=" + std::string(value)}}});
  }
};

TEST_F(FlashTest, ARedirectAfterAChangeCarriesTheMessageAndThePageShowsItOnce) {
  // A plain form is redirected by 303 and Location, an htmx one by 200 and HX-Redirect; the cookie
  // must travel with both.
  for (bool htmx : {false, true}) {
    SCOPED_TRACE(htmx ? "htmx" : "plain form");
    testing::Answer created =
        PostForm("/customers", {{"name", "Brightwater Bakery Ltd"}}, {.htmx = htmx});
    ASSERT_EQ(created.status, htmx ? 200 : 303) << created.body;
    const std::string set = flashCookie(created);
    // Has to stop here when empty: the substr below would start past the end of the string and
    // throw.
    ASSERT_FALSE(set.empty()) << "no flash cookie";
    for (const char* attribute : {"; Path=/", "; Max-Age=60", "; HttpOnly", "; SameSite=Lax"}) {
      EXPECT_THAT(set, HasSubstr(attribute));
    }
    // Cuts out what lies between the name's = and the first semicolon. With a name of 5 characters
    // and a value of 3, the semicolon is at 9, so the cut starts at 6 and takes 9 - 5 - 1 = 3.
    const std::string value =
        set.substr(kFlashCookie.size() + 1, set.find(';') - kFlashCookie.size() - 1);

    testing::Answer shown = getWithFlash(created.Header(htmx ? "HX-Redirect" : "Location"), value);
    ASSERT_EQ(shown.status, 200);
    EXPECT_THAT(shown.body, HasSubstr("Customer Brightwater Bakery Ltd created"));
    // render adds this cookie because pageData found a valid message; Max-Age=0 makes the browser
    // delete its copy.
    const std::string cleared = flashCookie(shown);
    EXPECT_THAT(cleared, HasSubstr("Max-Age=0")) << "the page that shows it spends it";

    // The test passes no flash cookie here, as after the deletion, so neither a banner nor another
    // clearing cookie may appear.
    testing::Answer later = Get("/customers");
    EXPECT_THAT(later.body, Not(HasSubstr("id=\"flash\"")));
    EXPECT_EQ(flashCookie(later), "");
  }
}

// The first fulfil of an order names the invoice it made; a second says none was made.
TEST_F(FlashTest, ASecondFulfilSaysNoInvoiceWasMade) {
  const int64_t order =
      Exec("INSERT INTO orders (customer_id, status, total_amount) VALUES (?, ?, 0)",
           {Exec("INSERT INTO customers (name) VALUES ('Acme')"), "confirmed"});
  const std::string path = "/orders/" + std::to_string(order);
  for (const char* said :
       {"fulfilled: invoice INV-00001 created",
        "fulfilled: it already has invoice INV-00001, so no new invoice was made"}) {
    testing::Answer fulfilled = PostForm(path + "/fulfill", {});
    ASSERT_EQ(fulfilled.status, 303);
    const std::string set = flashCookie(fulfilled);
    const std::string value =
        set.substr(kFlashCookie.size() + 1, set.find(';') - kFlashCookie.size() - 1);
    EXPECT_THAT(getWithFlash(path, value).body,
                HasSubstr("Order #" + std::to_string(order) + " " + said));
  }
}

TEST_F(FlashTest, AMessageShowsOnlyInTheSessionThatMadeTheChange) {
  testing::Answer created = PostForm("/customers", {{"name", "Brightwater Bakery Ltd"}});
  const std::string set = flashCookie(created);
  ASSERT_FALSE(set.empty());
  const std::string value =
      set.substr(kFlashCookie.size() + 1, set.find(';') - kFlashCookie.size() - 1);
  // Another user's browser (another session cookie) given the same flash cookie.
  Exec("INSERT INTO users (username, password_hash) VALUES ('kim', 'no hash')");
  testing::Answer elsewhere = Get(
      "/customers",
      {.logged_in = false,
       .headers = {{"Cookie", SessionCookie(2) + "; " + std::string(kFlashCookie) + "=" + value}}});
  ASSERT_EQ(elsewhere.status, 200);
  EXPECT_THAT(elsewhere.body, Not(HasSubstr("Brightwater Bakery Ltd created")));
  EXPECT_THAT(getWithFlash("/customers", value).body, HasSubstr("Brightwater Bakery Ltd created"));
}

TEST_F(FlashTest, OnlyASignedMessageShowsAndItsTextAndLinkCannotPlaceMarkup) {
  session::Store other("another key");
  // The fixture's key, a minute and a second ago.
  session::Store earlier("page-test-session-key-of-32-bytes",
                         [] { return static_cast<int64_t>(std::time(nullptr)) - 61; });
  std::string stale;
  {
    http::Request r;
    r.headers.emplace("cookie", sessionCookie());
    stale = *earlier.Encode(kFlashCookie,
                            {{"text", "Payment recorded"},
                             {"session", handler().Store.Digest(r, middleware::kSessionName)}});
  }
  const struct {
    const char* name;
    std::string value;
    const char* shown;  // nullptr: no banner at all
    const char* link;   // the link the banner carries, nullptr for none
  } cases[] = {
      {"signed by another key", *other.Encode(kFlashCookie, {{"text", "Payment recorded"}}),
       nullptr, nullptr},
      {"not signed at all", "Payment%20recorded", nullptr, nullptr},
      // Signed, but for no session, for another session, or past its minute (a client that
      // keeps sending it after its Max-Age).
      {"tied to no session", *handler().Store.Encode(kFlashCookie, {{"text", "Payment recorded"}}),
       nullptr, nullptr},
      {"tied to another session",
       *handler().Store.Encode(kFlashCookie,
                               {{"text", "Payment recorded"}, {"session", "another"}}),
       nullptr, nullptr},
      {"older than a minute", stale, nullptr, nullptr},
      {"signed for another cookie name",
       *handler().Store.Encode("ostrell-session", {{"text", "Payment recorded"}}), nullptr,
       nullptr},
      {"markup in the text", signedFor({{"text", "<script>alert(1)</script>"}}),
       "&lt;script&gt;alert(1)&lt;/script&gt;", nullptr},
      {"a link of this site", signedFor({{"text", "Posted"}, {"link", "/ledger/journal/4"}}),
       "Posted", "href=\"/ledger/journal/4\""},
      {"a link to another host", signedFor({{"text", "Posted"}, {"link", "//evil.test/x"}}),
       "Posted", nullptr},
      {"a link to another host, with a backslash",
       signedFor({{"text", "Posted"}, {"link", "/\\evil.test/x"}}), "Posted", nullptr},
      {"a script link", signedFor({{"text", "Posted"}, {"link", "javascript:x()"}}), "Posted",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Answer a = getWithFlash("/customers", c.value);
    ASSERT_EQ(a.status, 200);
    if (c.shown == nullptr) {
      EXPECT_THAT(a.body, Not(HasSubstr("id=\"flash\"")));
      continue;
    }
    EXPECT_THAT(a.body, HasSubstr(c.shown));
    EXPECT_THAT(a.body, Not(HasSubstr("<script>alert")));
    if (c.link != nullptr) {
      EXPECT_THAT(a.body, HasSubstr(c.link));
    } else {
      EXPECT_THAT(a.body, Not(HasSubstr("data-flash-link>")));
    }
  }
}

}  // namespace
}  // namespace handlers
