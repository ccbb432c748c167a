#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"

namespace handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kFailed = "Invalid username or password";

class LoginPages : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    LoginThrottle::Options o;
    o.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d.count()); };
    o.max_wait = std::chrono::milliseconds(20);
    handler().login_throttle = std::make_unique<LoginThrottle>(o);
  }
  testing::Answer login(const char* username, const char* password) {
    return PostForm("/login", {{"username", username}, {"password", password}},
                    {.logged_in = false});
  }
  std::vector<int64_t> slept_;
};

TEST_F(LoginPages, FailedLoginsAreDelayedMoreEachTimeAndAnsweredAsBefore) {
  for (const char* password : {"wrong", "wrong", "wrong"}) {
    testing::Answer a = login("admin", password);
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr(kFailed));
    EXPECT_FALSE(a.Has("Set-Cookie"));
  }
  EXPECT_THAT(slept_, ElementsAre(125, 250));

  // The right password still logs in, at once. It forgets the name's failures, which were this
  // client's own, but not the client's (the fixture's connection): its next failures go on
  // slowing down, whatever the name.
  testing::Answer ok = login("admin", "page-test-password");
  EXPECT_EQ(ok.status, 303);
  EXPECT_TRUE(ok.Has("Set-Cookie"));
  EXPECT_EQ(login("admin", "wrong").status, 200);
  EXPECT_EQ(login("kim", "wrong").status, 200);
  EXPECT_THAT(slept_, ElementsAre(125, 250, 500, 1000));
}

TEST_F(LoginPages, AnAttemptThatCannotHaveItsTurnIsRefusedUnchecked) {
  // The name has failed, and another attempt on it is in progress (checked, or waiting out its
  // delay): the right password is not checked, and the page says why rather than "wrong".
  EXPECT_EQ(login("admin", "wrong").status, 200);
  {
    LoginThrottle::Attempt other = handler().login_throttle->Enter("admin", "198.51.100.9:1");
    ASSERT_TRUE(other.admitted());
    testing::Answer a = login("admin", "page-test-password");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.Header("Retry-After"), "2");
    EXPECT_THAT(a.body, HasSubstr("Too many attempts, try again in a few seconds"));
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr(kFailed)));
    EXPECT_FALSE(a.Has("Set-Cookie"));
  }
  // The refusal counted as no failure: the next wrong password is the name's second.
  EXPECT_EQ(login("admin", "wrong").status, 200);
  EXPECT_THAT(slept_, ElementsAre(125));
}

}  // namespace
}  // namespace handlers
