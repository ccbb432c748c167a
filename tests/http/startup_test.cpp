// Start-up of the real binary: settings, log lines, exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/http/server_process.h"

namespace {

using testing_support::ServerProcess;

// The log lines without their "YYYY/MM/DD HH:MM:SS " prefix, which every line must carry.
std::vector<std::string> messages(const ServerProcess& server) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : server.LogLines()) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

TEST(StartupTest, FirstStartCreatesTheDatabaseAndLogsSixLines) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", "pw-at-start"}}}));
  // Kept as text because the address line is expected twice, and the second start reuses this
  // port.
  std::string port = std::to_string(server.port());
  EXPECT_EQ(messages(server),
            (std::vector<std::string>{
                "Migrations completed", "Seeded admin user (admin)", "Seeded chart of accounts",
                "Database initialized successfully", "Ostrell starting on http://localhost:" + port,
                "Default login: admin"}));
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "ostrell.db"));
  // The server seeds at bcrypt's own cost (the tests below main seed at the lowest).
  EXPECT_EQ(testing_support::QueryText(server.dir() / "ostrell.db",
                                       "SELECT substr(password_hash, 1, 7) FROM users"),
            "$2a$10$");
  // Looks at the raw lines, so a password in any part of a line would be found.
  for (const auto& line : server.LogLines()) {
    EXPECT_EQ(line.find("pw-at-start"), std::string::npos) << "the password is never logged";
  }
  // The stop adds its line; a second start seeds nothing and needs no password.
  server.Stop();
  // Same object, same directory: the database made above is still there, which is why no
  // ADMIN_PASSWORD is given.
  ASSERT_TRUE(server.Start({.env = {}, .port = server.port()}));
  auto again = messages(server);
  // The log is appended to, so it holds 6 lines of the first start, 1 of the stop and 4 of the
  // second start. This has to be an ASSERT, since begin() + 6 below would run past the end of a
  // shorter list.
  ASSERT_EQ(again.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(again.begin() + 6, again.end()),
            (std::vector<std::string>{
                "Server stopped", "Migrations completed", "Database initialized successfully",
                "Ostrell starting on http://localhost:" + port, "Default login: admin"}));
}

TEST(StartupTest, FatalStartsExitWithStatusOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool db_is_a_directory;
    std::vector<std::string> want_tail;  // the last log lines
  } cases[] = {
      {"no admin password",
       {},
       false,
       {"Failed to initialize database: seeding data: ADMIN_PASSWORD environment variable must "
        "be set to create the admin user"}},
      {"password of 73 bytes",
       {{"ADMIN_PASSWORD", std::string(73, 'x')}},
       false,
       {"Failed to initialize database: seeding data: hashing password: bcrypt: password length "
        "exceeds 72 bytes"}},
      {"database file cannot be opened",
       {{"ADMIN_PASSWORD", "pw"}},
       true,
       {"Failed to initialize database: pinging database: unable to open database file (14)"}},
      {"deadline that is no number of milliseconds",
       {{"ADMIN_PASSWORD", "pw"}, {"READ_TIMEOUT_MS", "2s"}},
       false,
       {"READ_TIMEOUT_MS must be a positive number of milliseconds, not \"2s\""}},
      {"deadline of zero",
       {{"ADMIN_PASSWORD", "pw"}, {"IDLE_TIMEOUT_MS", "0"}},
       false,
       {"IDLE_TIMEOUT_MS must be a positive number of milliseconds, not \"0\""}},
      {"mail server URL of another scheme",
       {{"ADMIN_PASSWORD", "pw"}, {"SMTP_URL", "http://mail.example.com"}},
       false,
       {"SMTP_URL must start with smtp:// or smtps://, as smtp://mail.example.com:587"}},
      {"sender that is no address",
       {{"ADMIN_PASSWORD", "pw"}, {"MAIL_FROM", "billing@example.com\nBcc: x@y.z"}},
       false,
       {"MAIL_FROM is not a usable address: the address contains a line break"}},
      {"mail timeout beyond 30 seconds",
       {{"ADMIN_PASSWORD", "pw"}, {"SMTP_TIMEOUT_MS", "60000"}},
       false,
       {"SMTP_TIMEOUT_MS must be a number of milliseconds from 1 to 30000, not \"60000\""}},
      {"cluster address without the node's id",
       {{"ADMIN_PASSWORD", "pw"}, {"CLUSTER_ADDRESS", "127.0.0.1:29001"}},
       false,
       {"CLUSTER_ID must be a positive integer (this node's id in the cluster), not \"\""}},
      {"cluster member list with an entry that is no host:port",
       {{"ADMIN_PASSWORD", "pw"},
        {"CLUSTER_ID", "2"},
        {"CLUSTER_ADDRESS", "127.0.0.1:29002"},
        {"CLUSTER_JOIN", "127.0.0.1"}},
       false,
       {"CLUSTER_JOIN must list host:port, separated by commas, not \"127.0.0.1\""}},
      {"port that is no port",
       {{"ADMIN_PASSWORD", "pw"}, {"PORT", "notaport"}},
       false,
       {"Ostrell starting on http://localhost:notaport", "Default login: admin",
        "Server failed: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    if (c.db_is_a_directory) std::filesystem::create_directory(server.dir() / "ostrell.db");
    EXPECT_FALSE(server.Start({.env = c.env}));
    EXPECT_EQ(server.WaitExit(), 1);
    auto got = messages(server);
    ASSERT_GE(got.size(), c.want_tail.size());
    for (size_t i = 0; i < c.want_tail.size(); ++i) {
      const std::string& line = got[got.size() - c.want_tail.size() + i];
      EXPECT_EQ(line.substr(0, c.want_tail[i].size()), c.want_tail[i]);
    }
  }
}

// The cases sit on both sides of the limit: 31 bytes still warn, 32 do not. Counting exact matches
// also catches a warning that is printed twice.
TEST(StartupTest, ShortSessionKeyIsWarnedAboutOnce) {
  const std::string warning =
      "Warning: SESSION_KEY is shorter than 32 bytes; a longer random key is harder to guess";
  struct {
    std::string key;
    int warnings;
  } cases[] = {
      {"Zq8-kEy", 1},
      {std::string(31, 'Q'), 1},
      {std::string(32, 'Q'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ServerProcess server;
    ASSERT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", "pw"}, {"SESSION_KEY", c.key}}}));
    auto lines = messages(server);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warnings);
    // Checked for the accepted key too, not just for the short ones that cause a warning.
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(c.key), std::string::npos) << "the key is never logged";
    }
  }
}

// A peer that closes its end while the server (or, in a cluster, the node library) writes to
// it must not end the process: SIGPIPE is ignored from the start.
TEST(StartupTest, BrokenPipeDoesNotEndTheServer) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", "pw"}}}));
  std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
  std::string line;
  uint64_t ignored = 0;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      ignored = std::stoull(line.substr(7), nullptr, 16);
      found = true;
    }
  }
  ASSERT_TRUE(found) << "no SigIgn line in /proc/<pid>/status";
  EXPECT_NE(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << std::hex << ignored;
}

// The counterpart of the 73-byte case in FatalStartsExitWithStatusOne; together they pin the limit
// to exactly 72 bytes.
TEST(StartupTest, PasswordOfSeventyTwoBytesIsAccepted) {
  ServerProcess server;
  EXPECT_TRUE(server.Start({.env = {{"ADMIN_PASSWORD", std::string(72, 'x')}}}));
}

// The first server must stay alive until the end, as it holds the port. The second has its own
// directory and database, so the port is the one thing they share.
TEST(StartupTest, PortInUseIsAServerFailure) {
  ServerProcess first;
  ASSERT_TRUE(first.Start({.env = {{"ADMIN_PASSWORD", "pw"}}}));
  ServerProcess second;
  // Dropped: the port answers (the first server), so only the exit tells the second one failed.
  (void)second.Start({.env = {{"ADMIN_PASSWORD", "pw"}, {"PORT", std::to_string(first.port())}}});
  // Works whichever way Start ended: a status it collected is returned at once, otherwise this
  // waits for the exit.
  EXPECT_EQ(second.WaitExit(), 1);
  auto lines = messages(second);
  // back() on an empty list is undefined, so the test has to end here if nothing was logged.
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(lines.back().rfind("Server failed: ", 0), 0u) << lines.back();
}

}  // namespace
