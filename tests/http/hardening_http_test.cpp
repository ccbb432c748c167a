// What the real binary does for every route: framing headers, refusal of cross-site writes,
// answers that do not wait for a body nobody reads, small bodies only where no login is
// needed, and paths matched as they are written.
#include <gtest/gtest.h>

#include <string>

#include "tests/http/server_process.h"

namespace {

using testing_support::CookieOf;
using testing_support::HttpReply;
using testing_support::RawClient;
using testing_support::Send;
using testing_support::ServerProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
constexpr const char* kLogin = "username=admin&password=pw";

class HardeningHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start({.env = {{"ADMIN_PASSWORD", "pw"}}}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static std::string host() { return "127.0.0.1"; }  // what Send puts in Host
  static ServerProcess* server_;
};
ServerProcess* HardeningHttpTest::server_ = nullptr;

// The framing and script rules hold for every kind of answer: a page, a redirect, an asset,
// the router's 404, 405 and 301, an error of the gate.
TEST_F(HardeningHttpTest, EveryAnswerForbidsFramingSniffingAndOtherOriginsScripts) {
  struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/login", 200},
      {"GET", "/", 303},  // the gate's redirect
      {"GET", "/no-such-page", 404},
      {"GET", "/logout", 405},
      {"GET", "/customers/./1", 301},
      {"GET", "/favicon.ico", 200},
      {"GET", "/assets/htmx.000000000000.js", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = Send(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("content-security-policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; base-uri 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(r.Header("referrer-policy"), "same-origin");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  }
  // The server's own refusal, before any handler.
  RawClient raw(port(), 5000);
  ASSERT_TRUE(raw.Send("GET / HTTP/1.1\r\n\r\n"));  // no Host
  HttpReply refused = raw.Read();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Header("x-content-type-options"), "nosniff");
}

TEST_F(HardeningHttpTest, CrossSiteWritesAreRefused) {
  struct {
    std::string name, target;
    Headers headers;
    int status;
  } cases[] = {
      {"login from another site", "/login", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"logout from another site", "/logout", {{"Origin", "http://evil.example"}}, 403},
      {"login from the page itself", "/login", {{"Sec-Fetch-Site", "same-origin"}}, 303},
      {"login with this origin", "/login", {{"Origin", "http://127.0.0.1"}}, 303},
      {"login by a script", "/login", {}, 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = kForm;
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    HttpReply r = Send(port(), "POST", c.target, headers, kLogin);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden: cross-site request\n");
      EXPECT_TRUE(r.Headers("set-cookie").empty());
    }
  }
}

TEST_F(HardeningHttpTest, AnswersWithoutTheBodyDoNotWaitForIt) {
  // 20 MB announced, none sent: each of these is answered from the header alone.
  struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"POST", "/no-such-page", 404},
      {"PUT", "/login", 405},
      {"GET", "/", 303},  // the gate
      {"GET", "/login", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawClient client(port(), 3000);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + host() +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 20000000\r\n\r\nusername=ad"));
    HttpReply r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("connection"), "close");
  }
}

// The routes open to anyone read a few kilobytes at most: beyond, 413 and the connection
// ends, whether the length is declared (refused before a byte of the body is read), the body
// chunked or multipart. Behind the login, forms may be large.
TEST_F(HardeningHttpTest, OpenRoutesTakeSmallBodiesOnly) {
  const std::string big = "username=admin&password=" + std::string(5000, 'p');
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
                                std::string(5000, 'p') + "\r\n--b--\r\n";
  struct {
    std::string name, request;
    int status;
  } cases[] = {
      {"login, declared 10 MB, 11 bytes sent",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 10000000\r\n\r\nusername=ad",
       413},
      {"login, a 5 KB password",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n" + big,
       413},
      {"login, chunked past the limit",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'p') + "\r\n1000\r\n" + std::string(4096, 'p') + "\r\n0\r\n\r\n",
       413},
      {"login, multipart past the limit",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
       "boundary=b\r\nContent-Length: " +
           std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
       413},
      {"login, a 3 KB password (wrong, within the limit)",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 3024\r\nConnection: close\r\n\r\n"
       "username=admin&password=" +
           std::string(3000, 'p'),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port(), 3000);
    ASSERT_TRUE(client.connected());
    (void)client.Send(c.request);  // the server may stop reading part-way
    HttpReply r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(client.Closed());
  }
  HttpReply login = Send(port(), "POST", "/login", kForm, kLogin);
  ASSERT_EQ(login.status, 303);
  Headers headers = kForm;
  headers.emplace_back("Cookie", CookieOf(login));
  HttpReply created = Send(port(), "POST", "/customers", headers,
                           "name=Big+Form+Co&ignored=" + std::string(200000, 'x'));
  EXPECT_EQ(created.status, 303) << "a logged-in form of 200 KB";
}

// A path is cut at its slashes as written: an escaped slash routes nowhere, so a rule of a
// proxy in front ("deny /customers/") cannot be passed by "%2F".
TEST_F(HardeningHttpTest, EscapedSlashesDoNotRoute) {
  HttpReply login = Send(port(), "POST", "/login", kForm, kLogin);
  ASSERT_EQ(login.status, 303);
  Headers headers = kForm;
  headers.emplace_back("Cookie", CookieOf(login));
  HttpReply created = Send(port(), "POST", "/customers", headers, "name=Kept+Co");
  ASSERT_EQ(created.status, 303);
  const std::string detail = created.Header("location");  // "/customers/<id>"
  ASSERT_TRUE(detail.starts_with("/customers/")) << detail;
  const std::string escaped = "/customers%2F" + detail.substr(11);
  struct {
    std::string method, target, body;
  } cases[] = {
      {"DELETE", escaped, ""},
      {"GET", escaped, ""},
      {"POST", "/ledger%2Fjournal", "description=x&account_id=1&debit=5&account_id=2&credit=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = Send(port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_EQ(Send(port(), "GET", detail, headers).status, 200) << "the customer is still there";
}

}  // namespace
