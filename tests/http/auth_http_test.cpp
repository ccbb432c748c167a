// The session gate, login and logout through a real socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/http/server_process.h"

namespace {

using testing_support::CookieOf;
using testing_support::HttpReply;
using testing_support::Send;
using testing_support::ServerProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts the real server and judges it by its HTTP answers alone: status, headers and body. The
// fixture's tests share one running process, and the later tests build servers of their own
// because they restart it or change its templates. A login post yields a cookie, which the tests
// send back to see which requests the session gate lets through. Requests marked as htmx are
// checked beside plain ones, since they get their redirect in another header.
constexpr const char* kPassword = "open sesame";
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
// With HX-Request the answers carry hx-redirect and status 200 or 401 in place of 303 and
// Location. A script's request follows a 303 by itself, so htmx would get the login page as a
// fragment.
const Headers kHtmxForm = {{"Content-Type", "application/x-www-form-urlencoded"},
                           {"HX-Request", "true"}};

class AuthHttpTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests must not change users or passwords
  // that another test relies on.
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start(
        {.env = {{"ADMIN_PASSWORD", kPassword}, {"SESSION_KEY", "a key for the tests"}}}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  // The form body writes the blank in the password as a plus sign, so a successful login also
  // shows that the server decodes form fields. A wrong status is recorded but does not stop the
  // caller, which then goes on with whatever CookieOf found.
  static std::string login() {
    HttpReply r = Send(port(), "POST", "/login", kForm, "username=admin&password=open+sesame");
    EXPECT_EQ(r.status, 303);
    return CookieOf(r);
  }
  static ServerProcess* server_;
};
// Null before SetUpTestSuite and again after TearDownTestSuite, so port() may be called only from
// within the tests.
ServerProcess* AuthHttpTest::server_ = nullptr;

// No request here carries a cookie. If the gate ran first, POST / would be redirected to /login
// with 303; the expected 405 shows that path and method are settled before the session is looked
// at.
TEST_F(AuthHttpTest, RouterAnswersBeforeTheGate) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow, body;
  } cases[] = {
      {"GET", "/no-such-page", 404, "", "404 page not found\n"},
      {"GET", "/logout", 405, "POST", "Method Not Allowed\n"},
      {"POST", "/", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"PUT", "/login", 405, "GET, HEAD, POST", "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = Send(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The 404 row expects an empty value here: an unknown path has no methods to offer, while each
    // 405 must list those of its path.
    EXPECT_EQ(r.Header("allow"), c.allow) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(AuthHttpTest, GateSendsAnonymousVisitorsToLogin) {
  // Logout answers with a cookie even when none was sent. Its value is not empty, so the last row
  // can replay it and show that it opens no session.
  const std::string logout_cookie = CookieOf(Send(port(), "POST", "/logout"));
  // An empty cookie would turn the last row into a repeat of the first, hence the hard stop.
  ASSERT_FALSE(logout_cookie.empty());
  struct Case {
    const char* name;
    Headers headers;
    int status;
    // Exactly one of the two is filled in each row; comparing both also catches an answer that
    // sends the two headers together.
    std::string location, hx_redirect;
  } cases[] = {
      {"no cookie", {}, 303, "/login", ""},
      {"htmx", {{"HX-Request", "true"}}, 401, "", "/login"},
      {"htmx in capitals is no htmx", {{"HX-Request", "TRUE"}}, 303, "/login", ""},
      {"forged cookie", {{"Cookie", "ostrell-session=bogus"}}, 303, "/login", ""},
      {"logout cookie", {{"Cookie", logout_cookie}}, 303, "/login", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Send(port(), "GET", "/", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("location"), c.location);
    EXPECT_EQ(r.Header("hx-redirect"), c.hx_redirect);
    EXPECT_TRUE(r.Headers("set-cookie").empty()) << "the gate never writes the cookie";
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(AuthHttpTest, LoginWritesTheSessionCookie) {
  HttpReply ok = Send(port(), "POST", "/login", kForm, "username=admin&password=open+sesame");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("location"), "/");
  // The match covers the whole header, so a new, missing or reordered attribute fails the test.
  // Expires is checked for its shape alone because it depends on the clock, while Max-Age is
  // fixed: 86400 seconds is 24 * 60 * 60, one day.
  static const std::regex cookie(
      R"(^ostrell-session=[^;]+; Path=/; Expires=\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT; Max-Age=86400; HttpOnly$)");
  EXPECT_TRUE(std::regex_match(ok.Header("set-cookie"), cookie)) << ok.Header("set-cookie");

  HttpReply page = Send(port(), "GET", "/", {{"Cookie", CookieOf(ok)}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("admin"), std::string::npos) << "the layout shows the user";

  // HEAD passes the gate with the same cookie and must give the status and content type of GET,
  // without the body.
  HttpReply head = Send(port(), "HEAD", "/", {{"Cookie", CookieOf(ok)}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");

  // The htmx login gets the same kind of cookie, but its target comes in hx-redirect with status
  // 200.
  HttpReply htmx = Send(port(), "POST", "/login", kHtmxForm, "username=admin&password=open+sesame");
  EXPECT_EQ(htmx.status, 200);
  EXPECT_EQ(htmx.body, "");
  EXPECT_EQ(htmx.Header("hx-redirect"), "/");
  EXPECT_FALSE(CookieOf(htmx).empty());

  HttpReply again = Send(port(), "GET", "/login", {{"Cookie", CookieOf(ok)}});
  EXPECT_EQ(again.status, 303) << "a logged-in browser skips the login page";
  EXPECT_EQ(again.Header("location"), "/");
}

// The rows differ in what is wrong, yet must give the same page byte for byte; otherwise the
// answer would tell which user names exist. This also rules out a page that repeats the typed
// name.
TEST_F(AuthHttpTest, FailedLoginsLookAlike) {
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
  } cases[] = {
      {"wrong password", kForm, "username=admin&password=wrong"},
      {"user name in other case", kForm, "username=Admin&password=open+sesame"},
      {"unknown user", kForm, "username=nobody&password=open+sesame"},
      {"empty fields", kForm, ""},
      {"htmx", kHtmxForm, "username=admin&password=wrong"},
  };
  std::string first_body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Send(port(), "POST", "/login", c.headers, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Invalid username or password"), std::string::npos);
    EXPECT_EQ(r.body.find("user not found"), std::string::npos);
    EXPECT_EQ(r.body.find("invalid password"), std::string::npos);
    EXPECT_TRUE(r.Headers("set-cookie").empty());
    // The first row sets the yardstick and is compared with itself; the later rows are compared
    // with it.
    if (first_body.empty()) first_body = r.body;
    EXPECT_EQ(r.body, first_body) << "no failure tells itself apart";
  }
  // A plain visit shows the form without the error, and its field names are the keys that the
  // posts above send.
  HttpReply page = Send(port(), "GET", "/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Invalid username or password"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
}

TEST_F(AuthHttpTest, LogoutDeletesTheCookie) {
  std::string cookie = login();
  // The browser drops the cookie because Max-Age is 0 and Expires lies one second after the Unix
  // epoch. The value still has to be non-empty.
  static const std::regex deleting(
      R"(^ostrell-session=[^;]+; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly$)");
  HttpReply out = Send(port(), "POST", "/logout", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("location"), "/login");
  EXPECT_TRUE(std::regex_match(out.Header("set-cookie"), deleting)) << out.Header("set-cookie");

  // Sends the cookie that was just logged out; the second logout must answer with the same
  // deleting header.
  HttpReply htmx = Send(port(), "POST", "/logout", {{"Cookie", cookie}, {"HX-Request", "true"}});
  EXPECT_EQ(htmx.status, 200);
  EXPECT_EQ(htmx.body, "");
  EXPECT_EQ(htmx.Header("hx-redirect"), "/login");
  EXPECT_TRUE(std::regex_match(htmx.Header("set-cookie"), deleting));
}

TEST(AuthRestartTest, SessionKeyDecidesWhetherLoginsSurviveARestart) {
  ServerProcess server;
  // Takes the map by value so that it can add the password to it. Stop comes first on each call,
  // the very first included, when nothing has been started yet. A failed ASSERT leaves this lambda
  // but not the test.
  auto start = [&](std::map<std::string, std::string> env) {
    env["ADMIN_PASSWORD"] = kPassword;
    server.Stop();
    ASSERT_TRUE(server.Start({.env = env}));
  };
  // Asks for the port on each call, since the server may listen elsewhere after a restart.
  auto loginCookie = [&] {
    return CookieOf(
        Send(server.port(), "POST", "/login", kForm, "username=admin&password=open+sesame"));
  };
  start({{"SESSION_KEY", "kept across restarts"}});
  std::string cookie = loginCookie();
  start({{"SESSION_KEY", "kept across restarts"}});
  EXPECT_EQ(Send(server.port(), "GET", "/", {{"Cookie", cookie}}).status, 200);

  // Without SESSION_KEY the cookie from one run must be refused by the next, so the gate answers
  // 303 where the case above got 200.
  start({});
  cookie = loginCookie();
  start({});
  EXPECT_EQ(Send(server.port(), "GET", "/", {{"Cookie", cookie}}).status, 303)
      << "a random key dies with the process";
}

TEST(AuthTemplateTest, MissingLoginPageIsA500ButLoginStillWorks) {
  ServerProcess server;
  // The folder is filled before Start, and link_templates is false below so that Start leaves this
  // incomplete set in place.
  std::filesystem::create_directory(server.dir() / "templates");
  for (const auto& entry :
       std::filesystem::directory_iterator(testing_support::SourceDir() / "templates")) {
    if (entry.path().filename() != "login.html") {
      std::filesystem::create_symlink(entry.path(),
                                      server.dir() / "templates" / entry.path().filename());
    }
  }
  ASSERT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", kPassword}}, .link_templates = false}));
  HttpReply page = Send(server.port(), "GET", "/login");
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("login.html"), std::string::npos) << page.body;
  EXPECT_EQ(page.Header("content-type"), "text/plain; charset=utf-8");
  // A wrong password has to render the login page again and so meets the missing template. The
  // right one below redirects without rendering and still succeeds.
  EXPECT_EQ(Send(server.port(), "POST", "/login", kForm, "username=admin&password=x").status, 500);
  HttpReply ok =
      Send(server.port(), "POST", "/login", kForm, "username=admin&password=open+sesame");
  EXPECT_EQ(ok.status, 303);
  EXPECT_FALSE(CookieOf(ok).empty());
}

}  // namespace
