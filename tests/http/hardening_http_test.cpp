// What the real binary does for every route: framing headers, refusal of cross-site writes,
// and answers that do not wait for a body nobody reads.
#include <gtest/gtest.h>

#include <string>

#include "tests/http/server_process.h"

namespace {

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

TEST_F(HardeningHttpTest, EveryAnswerForbidsFraming) {
  struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/login", 200},
      {"GET", "/", 303},  // the gate's redirect
      {"GET", "/no-such-page", 404},
      {"GET", "/logout", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = Send(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.Header("referrer-policy"), "same-origin");
  }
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

}  // namespace
