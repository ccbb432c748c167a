#include "internal/handlers/login_throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace handlers {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// A throttle whose delays are recorded instead of slept, on a clock the test moves.
class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle::Options options() {
    LoginThrottle::Options o;
    o.sleep = [this](milliseconds d) { slept_.push_back(d.count()); };
    o.now = [this] { return now_; };
    return o;
  }
  // One attempt that fails; gives the delay it waited.
  int64_t fail(LoginThrottle& t, std::string_view name, std::string_view address) {
    LoginThrottle::Attempt a = t.Enter(name, address);
    EXPECT_TRUE(a.admitted());
    return a.Failed().count();
  }

  std::vector<int64_t> slept_;
  LoginThrottle::Clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(LoginThrottleTest, FailuresSlowDownByNameAndByAddress) {
  LoginThrottle t(options());
  std::vector<int64_t> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(fail(t, "admin", "192.0.2.1:4000"));
  EXPECT_THAT(delays, ElementsAre(0, 125, 250, 500, 1000, 1000, 1000));
  EXPECT_THAT(slept_, ElementsAre(125, 250, 500, 1000, 1000, 1000));

  // The same name from another address (another connection's port too) is slowed as much...
  EXPECT_EQ(fail(t, "admin", "198.51.100.9:1"), 1000);
  // ...and so is another name from the first address, whatever its port.
  EXPECT_EQ(fail(t, "root", "192.0.2.1:5000"), 1000);
  // A new name from a new address starts afresh.
  EXPECT_EQ(fail(t, "kim", "203.0.113.5:1"), 0);
  EXPECT_EQ(fail(t, "kim", "[2001:db8::1]:1"), 125);

  // A success forgets the name's failures, not the address's.
  {
    LoginThrottle::Attempt a = t.Enter("admin", "198.51.100.9:2");
    ASSERT_TRUE(a.admitted());
    a.Succeeded();
  }
  EXPECT_EQ(fail(t, "admin", "198.51.100.7:1"), 0);
  EXPECT_EQ(fail(t, "someone", "192.0.2.1:1"), 1000);

  // Failures are forgotten a quarter of an hour after the last one.
  now_ += std::chrono::minutes(15);
  EXPECT_EQ(fail(t, "root", "192.0.2.1:1"), 1000);  // the address failed a moment ago
  now_ += std::chrono::minutes(15) + std::chrono::seconds(1);
  EXPECT_EQ(fail(t, "root", "192.0.2.1:1"), 0);
}

TEST_F(LoginThrottleTest, OneAttemptAtATimePerNameAndPerAddress) {
  LoginThrottle::Options o = options();
  o.max_wait = milliseconds(20);
  LoginThrottle t(o);
  // Without failures nobody waits: two logins on one name at once (staff sharing it) go in.
  {
    LoginThrottle::Attempt one = t.Enter("admin", "192.0.2.1:1");
    LoginThrottle::Attempt two = t.Enter("admin", "192.0.2.1:2");
    EXPECT_TRUE(one.admitted() && two.admitted());
  }
  // But only a few at once: a guesser's first guesses, all sent before any failed, wait.
  {
    LoginThrottle::Options few = o;
    few.max_unturned = 2;
    LoginThrottle f(few);
    auto one = std::make_unique<LoginThrottle::Attempt>(f.Enter("admin", "192.0.2.1:1"));
    LoginThrottle::Attempt two = f.Enter("admin", "192.0.2.2:1");
    EXPECT_TRUE(one->admitted() && two.admitted());
    EXPECT_FALSE(f.Enter("admin", "192.0.2.3:1").admitted());
    EXPECT_TRUE(f.Enter("root", "192.0.2.3:1").admitted()) << "another name is not held back";
    one.reset();
    EXPECT_TRUE(f.Enter("admin", "192.0.2.4:1").admitted());
  }
  // Once the name and the address have failed, their attempts take turns.
  fail(t, "admin", "192.0.2.1:1");
  {
    LoginThrottle::Attempt first = t.Enter("admin", "192.0.2.1:1");
    ASSERT_TRUE(first.admitted());
    // While it is checked (or waits out its delay), the same name from elsewhere, and another
    // name from the same address, are not let in; an unrelated attempt is.
    EXPECT_FALSE(t.Enter("admin", "198.51.100.9:1").admitted());
    EXPECT_FALSE(t.Enter("root", "192.0.2.1:2").admitted());
    EXPECT_TRUE(t.Enter("kim", "203.0.113.5:1").admitted());
  }
  EXPECT_TRUE(t.Enter("admin", "198.51.100.9:1").admitted());

  // Clients on this machine (a reverse proxy's, all of them) are told apart by connection, so
  // they share no turn by address: root has no failures and goes in beside admin's attempt.
  for (const char* loopback : {"127.0.0.1:1", "[::1]:2"}) {
    LoginThrottle::Attempt one = t.Enter("admin", loopback);
    ASSERT_TRUE(one.admitted());
    EXPECT_TRUE(t.Enter("root", loopback).admitted());
    one.Failed();
  }
  // Nor are they slowed by each other's failures: a new connection counts afresh.
  EXPECT_EQ(fail(t, "root", "127.0.0.1:3"), 0);
  EXPECT_EQ(fail(t, "admin", "127.0.0.1:3"), 500);  // its fourth failure
  EXPECT_EQ(fail(t, "kim", "127.0.0.1:4"), 0);
  // admin, root, kim, 192.0.2.1, 198.51.100.9 (refused above) and the four connections.
  EXPECT_EQ(t.Tracked(), 9u);

  // A waiting attempt is let in once the turn is released.
  o.max_wait = milliseconds(60'000);
  LoginThrottle patient(o);
  fail(patient, "admin", "192.0.2.1:1");
  std::atomic<bool> released = false;
  std::atomic<bool> admitted_before_release = false;
  auto held = std::make_unique<LoginThrottle::Attempt>(patient.Enter("admin", "192.0.2.1:1"));
  std::thread waiter([&] {
    LoginThrottle::Attempt a = patient.Enter("admin", "192.0.2.9:1");
    admitted_before_release = a.admitted() && !released;
    EXPECT_TRUE(a.admitted());
  });
  std::this_thread::sleep_for(milliseconds(50));
  released = true;
  held.reset();
  waiter.join();
  EXPECT_FALSE(admitted_before_release);
}

// Holds a turn on `name` from `address` until released, from a thread of its own, so that
// attempts behind it can be seen queueing.
class Holder {
 public:
  Holder(LoginThrottle& t, std::string name, std::string address)
      : thread_([&t, name, address, this] {
          LoginThrottle::Attempt a = t.Enter(name, address);
          admitted_ = a.admitted();
          std::unique_lock lock(mu_);
          go_.wait(lock, [&] { return released_; });
        }) {}
  ~Holder() { Release(); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    go_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool admitted() const { return admitted_; }

 private:
  std::mutex mu_;  // guards released_
  std::condition_variable go_;
  bool released_ = false;
  std::atomic<bool> admitted_ = false;
  std::thread thread_;
};

TEST_F(LoginThrottleTest, TurnsGoToCleanClientsFirstThenInArrivalOrder) {
  LoginThrottle::Options o = options();
  o.max_wait = milliseconds(60'000);
  LoginThrottle t(o);
  // Three guessing connections (on this machine, as behind a proxy) have failed on admin.
  for (const char* guesser : {"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003"}) {
    fail(t, "admin", guesser);
  }
  Holder holder(t, "admin", "127.0.0.1:1001");
  for (int i = 0; i < 2000 && !holder.admitted(); ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(holder.admitted());

  // Behind it: two guessers, then the owner on a connection of its own that never failed,
  // then one more guesser. Each waits in a thread; `order` is when each got in.
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> waiting;
  for (const char* who : {"127.0.0.1:1002", "127.0.0.1:1003", "127.0.0.1:2000", "127.0.0.1:1001"}) {
    waiting.emplace_back([&, who] {
      LoginThrottle::Attempt a = t.Enter("admin", who);
      EXPECT_TRUE(a.admitted()) << who;
      std::lock_guard lock(mu);
      order.emplace_back(who);
    });
    // Bounded: the next comes once this one is in the queue.
    for (int i = 0; i < 2000 && t.Waiting("admin") < waiting.size(); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(t.Waiting("admin"), waiting.size());
  }
  holder.Release();
  for (std::thread& w : waiting) w.join();
  EXPECT_THAT(order,
              ElementsAre("127.0.0.1:2000", "127.0.0.1:1002", "127.0.0.1:1003", "127.0.0.1:1001"));

  // An attempt that cannot get in within max_wait says when to try again, and counts no
  // failure.
  o.max_wait = milliseconds(20);
  LoginThrottle brief(o);
  fail(brief, "admin", "192.0.2.1:1");
  Holder busy(brief, "admin", "192.0.2.1:1");
  for (int i = 0; i < 2000 && !busy.admitted(); ++i) std::this_thread::sleep_for(milliseconds(1));
  LoginThrottle::Attempt refused = brief.Enter("admin", "198.51.100.9:1");
  EXPECT_FALSE(refused.admitted());
  EXPECT_EQ(refused.retry_after(), 2);
  EXPECT_EQ(refused.Failed().count(), 0);
}

TEST_F(LoginThrottleTest, AClientRefusedOnceQueuesWithThoseThatFailedUntilItLogsIn) {
  LoginThrottle::Options o = options();
  o.max_wait = milliseconds(500);
  LoginThrottle t(o);
  fail(t, "admin", "127.0.0.1:1001");
  Holder busy(t, "admin", "127.0.0.1:1001");
  for (int i = 0; i < 2000 && !busy.admitted(); ++i) std::this_thread::sleep_for(milliseconds(1));
  // A guesser's new connection refused before its first check (else a flood of them would
  // stand before the owner at every try)...
  EXPECT_FALSE(t.Enter("admin", "127.0.0.1:1002").admitted());
  // ...waits behind a client that never tried, though it came first.
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> waiting;
  for (const char* who : {"127.0.0.1:1002", "127.0.0.1:2000"}) {
    waiting.emplace_back([&, who] {
      LoginThrottle::Attempt a = t.Enter("admin", who);
      EXPECT_TRUE(a.admitted()) << who;
      a.Succeeded();
      std::lock_guard lock(mu);
      order.emplace_back(who);
    });
    for (int i = 0; i < 2000 && t.Waiting("admin") < waiting.size(); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  busy.Release();
  for (std::thread& w : waiting) w.join();
  EXPECT_THAT(order, ElementsAre("127.0.0.1:2000", "127.0.0.1:1002"));
  // Its success forgot the refusal: what is left is admin's failure and 1001's.
  EXPECT_EQ(t.Tracked(), 2u);
}

TEST_F(LoginThrottleTest, MemoryStaysBounded) {
  LoginThrottle::Options o = options();
  o.max_keys = 100;
  LoginThrottle t(o);
  // A success or a first failure leaves nothing behind once its turn is released...
  {
    LoginThrottle::Attempt a = t.Enter("kim", "203.0.113.5:1");
    a.Succeeded();
  }
  EXPECT_EQ(t.Tracked(), 0u);
  // ...and a flood of failing names from many addresses keeps at most max_keys of each.
  for (int i = 0; i < 5000; ++i) {
    now_ += milliseconds(1);
    fail(t, "user" + std::to_string(i),
         "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1");
  }
  EXPECT_LE(t.Tracked(), 200u);
  // The stalest go first, so a name failing now keeps its count through the flood.
  for (int i = 0; i < 3; ++i) fail(t, "admin", "192.0.2.1:1");
  for (int i = 0; i < 500; ++i) {
    now_ += milliseconds(1);
    fail(t, "flood" + std::to_string(i), "10.1.0." + std::to_string(i % 200) + ":1");
    if (i % 50 == 0) fail(t, "admin", "198.51.100." + std::to_string(i / 50) + ":1");
  }
  EXPECT_EQ(fail(t, "admin", "198.51.100.200:1"), 1000);
  // Names are kept to their first bytes, so a long one costs no more than a short one.
  const std::string long_name(100'000, 'x');
  fail(t, long_name, "192.0.2.2:1");
  EXPECT_EQ(fail(t, long_name + "y", "192.0.2.3:1"), 125);
}

}  // namespace
}  // namespace handlers
