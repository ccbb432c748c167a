// The clean stop of the real binary: SIGTERM lets the request in flight finish, closes the
// database with its log checkpointed, and exits 0; a second signal ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/http/server_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::QueryText;
using testing_support::RawClient;
using testing_support::Send;
using testing_support::ServerProcess;

const std::string kLogin = "username=admin&password=pw";
const std::string kCustomer = "name=Stopped+Midway&email=stop%40example.com";

// A form post whose body has come only in part, so its handler waits for the rest.
std::string halfPost(const std::string& target, const std::string& body,
                     const std::string& cookie = "") {
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
  return head + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10);
}

TEST(StopTest, SigtermFinishesTheRequestInFlightAndClosesTheDatabase) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", "pw"}}}));
  const auto db = server.dir() / "ostrell.db";
  HttpReply login = Send(server.port(), "POST", "/login",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, kLogin);
  ASSERT_EQ(login.status, 303);
  const std::string cookie =
      login.Header("set-cookie").substr(0, login.Header("set-cookie").find(';'));
  EXPECT_TRUE(std::filesystem::exists(db.string() + "-wal")) << "the database runs with its log";

  RawClient idle(server.port(), 5000);  // a kept-alive connection must not hold up the stop
  ASSERT_TRUE(idle.Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(idle.Read().status, 200);
  RawClient slow(server.port(), 5000);
  ASSERT_TRUE(slow.Send(halfPost("/customers", kCustomer, cookie)));
  std::this_thread::sleep_for(300ms);  // the handler now waits for the rest of the body

  server.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(slow.Send(kCustomer.substr(10)));
  HttpReply answer = slow.Read();
  EXPECT_EQ(answer.status, 303) << "the request in flight completes";
  EXPECT_EQ(answer.Header("connection"), "close");

  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(server.LogLines().back().substr(20), "Server stopped");
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-shm"));
  EXPECT_EQ(QueryText(db, "PRAGMA integrity_check"), "ok");
  // The write acknowledged during the stop, and what start-up wrote.
  EXPECT_EQ(QueryText(db, "SELECT email FROM customers WHERE name = 'Stopped Midway'"),
            "stop@example.com");
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM gl_accounts"), "13");
}

TEST(StopTest, ASecondSignalEndsTheProcessAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", "pw"}}}));
  RawClient slow(server.port(), 5000);
  ASSERT_TRUE(
      slow.Send(halfPost("/login", kLogin)));  // never finished: the first signal alone would wait
  std::this_thread::sleep_for(300ms);
  server.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(), 128 + SIGINT);
}

}  // namespace
