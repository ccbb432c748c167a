// The binary's commands (user, backup, check) run against a database that a running server
// uses at the same time.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/server_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CommandResult;
using testing_support::CookieOf;
using testing_support::HttpReply;
using testing_support::RunBinary;
using testing_support::Send;
using testing_support::ServerProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the binary's commands as separate processes in the directory of a live server, so both work
// on one database file. Most tests then look from the other side: a user added by a command logs
// in over HTTP, or entries posted over HTTP are backed up and checked. The commands are judged by
// exit status and by what they print. Each test has a server and directory of its own, but the
// steps inside a test build on one another and must keep their order.
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
// The password the admin is first created with. One test changes it by command, and the backup
// test shows that it travels inside the copied database.
constexpr const char* kAdminPassword = "first-admin-password";

// 303 with a cookie for a right password, the login page again (200) for a wrong one.
int loginStatus(int port, const std::string& user, const std::string& password) {
  // Name and password go into the form body unescaped, so callers must avoid characters such as &,
  // +, % and blanks.
  return Send(port, "POST", "/login", kForm, "username=" + user + "&password=" + password).status;
}

// Runs SQL on a database file with the library itself, as an operator's sqlite3 would.
void damage(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  // A failed ASSERT returns from this function alone; the calling test goes on.
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  char* error = nullptr;
  // Runs all statements in the string, separated by semicolons, and stops at the first that fails.
  // The message stays null on success, which is why the next line guards it; sqlite3_free accepts
  // null.
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(conn);
}

// The lines a command printed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts. "a\nb" gives "a" and "b"; "a\nb\n" gives the
    // same two, with no empty line at the end; an empty text gives none.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The server is a plain member, not a static one, so each test starts with fresh books and ids
// count from 1. Tests rely on that when they name /orders/1 or expect a given number of entries.
class CommandsTest : public ::testing::Test {
 protected:
  // If the start fails here, GoogleTest skips the test body.
  void SetUp() override {
    ASSERT_TRUE(server_.Start({.env = {{"ADMIN_PASSWORD", kAdminPassword},
                                       {"SESSION_KEY", "a key for the command tests"}}}));
  }
  // Runs in the server's directory, so bare file names in the arguments, and the default
  // ostrell.db, mean the files there. The input reaches the command as standard input, not from a
  // terminal.
  CommandResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunBinary(server_.dir(), args, input);
  }
  std::string login() {
    HttpReply r = Send(server_.port(), "POST", "/login", kForm,
                       std::string("username=admin&password=") + kAdminPassword);
    EXPECT_EQ(r.status, 303);
    return CookieOf(r);
  }
  // Posts a form; gives the answer.
  HttpReply post(const std::string& cookie, const std::string& target, const std::string& body) {
    Headers headers = kForm;
    headers.emplace_back("Cookie", cookie);
    return Send(server_.port(), "POST", target, headers, body);
  }
  // A balanced manual entry: 5000 debited, 4000 credited (ids 10 and 8 of the seeded chart).
  int postEntry(const std::string& cookie, int n) {
    // Runs from 10.25 to 99.25 and then repeats: n = 7 gives 17.25, n = 90 gives 10.25 again. The
    // damage test counts on the 17.25.
    const std::string amount = std::to_string(10 + n % 90) + ".25";
    // The repeated fields pair up by position: the first account_id, debit and credit form one
    // line, the second three the other. The empty fields must stay, or the amounts would shift to
    // the wrong line.
    return post(cookie, "/ledger/journal",
                "entry_date=2026-12-02&description=entry+" + std::to_string(n) +
                    "&reference=T&account_id=10&debit=" + amount +
                    "&credit=&account_id=8&debit=&credit=" + amount)
        .status;
  }

  ServerProcess server_;
};

TEST_F(CommandsTest, EachCommandDoesItsWorkOrSaysWhyNot) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;  // a part of standard output / error that must appear
  } cases[] = {
      {{"--version"}, "", 0, "ostrell ", ""},
      {{"--help"}, "", 0, "user password NAME", ""},
      {{"--db", "ostrell.db"}, "", 2, "", "ostrell: no command given"},
      {{"frobnicate"}, "", 2, "", "ostrell: unknown command frobnicate"},
      {{"check", "--bogus"}, "", 2, "", "ostrell: unknown option --bogus"},
      {{"check", "--db"}, "", 2, "", "ostrell: --db needs a file name"},
      {{"check", "--force"}, "", 2, "", "ostrell: --force belongs to backup alone"},
      {{"user"},
       "",
       2,
       "",
       "ostrell: user needs add NAME, password NAME, disable NAME, enable NAME or list"},
      {{"user", "add"}, "", 2, "", "ostrell: user add takes one user name"},
      {{"backup"}, "", 2, "", "ostrell: backup takes one file name"},
      {{"--db", "missing.db", "check"}, "", 1, "", "ostrell: no database at missing.db"},
      {{"--db=missing.db", "user", "list"}, "", 1, "", "ostrell: no database at missing.db"},
      {{"user", "add", "bob"}, "bob-secret-1\n", 0, "added user bob", ""},
      {{"user", "add", "bob"}, "other-secret\n", 1, "", "ostrell: a user named bob already exists"},
      {{"user", "add", " carol"}, "carol-secret\n", 1, "", "starts or ends with a blank"},
      // One that would show as a second "admin" beside the real one.
      {{"user", "add", "admin\u00a0"}, "admin-twin-1\n", 1, "", "starts or ends with a blank"},
      {{"user", "add", "ad\u202emin"}, "admin-twin-1\n", 1, "", "format character (U+202E)"},
      {{"user", "add", "adm\xffin"}, "admin-twin-1\n", 1, "", "not valid UTF-8"},
      {{"user", "add", "carol"}, "", 1, "", "ostrell: the password is empty; no user added"},
      {{"user", "add", "carol"}, "short\n", 1, "", "shorter than 8 characters; no user added"},
      {{"user", "add", "carol"}, std::string("nul\0in-the-middle\n", 18), 1, "", "a NUL byte"},
      {{"user", "add", "carol"}, std::string(73, 'x') + "\n", 1, "", "longer than 72 bytes"},
      {{"user", "password", "nobody"}, "nobody-secret\n", 1, "", "ostrell: no user named nobody"},
      {{"user", "password", "bob"}, "short\n", 1, "", "the password is unchanged"},
      {{"user", "list"}, "", 0, "bob ", ""},
      {{"backup", "copy.db"}, "", 0, "backed up ostrell.db to copy.db", ""},
      {{"backup", "copy.db"}, "", 1, "", "ostrell: copy.db exists; add --force to replace it"},
      {{"backup", "--force", "copy.db"}, "", 0, "passes the integrity check", ""},
      // Fails after its temporary file was made: the earlier copy stays as it was (see below).
      {{"--db", "garbage.db", "backup", "copy.db", "--force"},
       "",
       1,
       "",
       "ostrell: backup failed: copying: file is not a database"},
      {{"backup", "ostrell.db", "--force"}, "", 1, "", "is the database itself"},
      // Every companion SQLite may keep beside it, however the name is spelt (a linked folder
      // "here", "..", a link "to-journal" pointing at one of them).
      {{"backup", "ostrell.db-wal", "--force"}, "", 1, "", "is the database itself"},
      {{"backup", "ostrell.db-journal"}, "", 1, "", "is the database itself"},
      {{"backup", "./sub/../ostrell.db-mj0A1B2C93F"}, "", 1, "", "is the database itself"},
      {{"backup", "here/ostrell.db-shm", "--force"}, "", 1, "", "is the database itself"},
      {{"backup", "to-journal", "--force"}, "", 1, "", "is the database itself"},
      {{"--db", "here/ostrell.db", "backup", "ostrell.db-journal"}, "", 1, "", "itself"},
      {{"backup", "no-such-folder/copy.db"}, "", 1, "", "ostrell: backup failed: "},
      // A cluster's database is named by --cluster, and never together with a file.
      {{"cluster"}, "", 2, "", "ostrell: cluster needs list or remove ID"},
      {{"cluster", "list"}, "", 2, "", "ostrell: cluster list needs --cluster ADDRESS"},
      {{"check", "--cluster", "nohost"}, "", 2, "", "--cluster: \"nohost\" is not host:port"},
      {{"check", "--cluster="}, "", 2, "", "ostrell: --cluster needs an address (host:port)"},
      {{"--db", "x.db", "--cluster", "127.0.0.1:9001", "check"}, "", 2, "", "give one"},
      {{"cluster", "remove", "0", "--cluster", "127.0.0.1:9001"}, "", 2, "", "one member's id"},
      {{"check"}, "", 0, "books hold (0 journal entries, 13 accounts", ""},
      {{"check", "--db", "copy.db"}, "", 0, "books hold", ""},
  };
  {
    std::ofstream garbage(server_.dir() / "garbage.db");
    garbage << "no database, only text that is long enough to be read as a header and refused\n";
  }
  fs::create_directory(server_.dir() / "sub");
  fs::create_directory_symlink(".", server_.dir() / "here");
  fs::create_symlink("ostrell.db-journal", server_.dir() / "to-journal");
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    CommandResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << "a refusal prints nothing on standard output";
    }
  }

  // The refused adds left no user behind, and the list says when each was made.
  CommandResult list = run({"user", "list"});
  auto lines = linesOf(list.out);
  ASSERT_EQ(lines.size(), 2u) << list.out;
  EXPECT_TRUE(lines[0].starts_with("admin  20")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("bob    20")) << lines[1];
  // No backup left a temporary file behind, the refused ones included.
  for (const auto& entry : fs::directory_iterator(server_.dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(run({"--version"}).out.find("ostrell \n"), std::string::npos)
      << "the version is never empty";
}

TEST_F(CommandsTest, NewUsersAndNewPasswordsLogInAtOnce) {
  const int port = server_.port();
  // The server has been running since SetUp, so the login below works only if it looks users up in
  // the database at login, not from a list read at its start.
  ASSERT_EQ(run({"user", "add", "dana"}, "dana-password\n").status, 0);
  EXPECT_EQ(loginStatus(port, "dana", "dana-password"), 303) << "a user added while serving";

  CommandResult changed = run({"user", "password", "admin"}, "second-admin-password\r\n");
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(loginStatus(port, "admin", "second-admin-password"), 303)
      << "a line end of \\r\\n is no part of the password";
  EXPECT_EQ(loginStatus(port, "admin", kAdminPassword), 200) << "the old password is refused";
  EXPECT_EQ(loginStatus(port, "dana", "dana-password"), 303) << "other users keep theirs";
}

// The rows of a query on a database file, each row's columns joined by "|".
std::vector<std::string> rowsOf(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

// A browser logged in before a new password, or before its user was disabled, is sent to the
// login page at its next request; others stay logged in. Each command leaves its audit row.
TEST_F(CommandsTest, PasswordChangesAndDisabledUsersEndOpenSessions) {
  const int port = server_.port();
  auto page = [port](const std::string& cookie) {
    return Send(port, "GET", "/", {{"Cookie", cookie}}, "");
  };
  auto loginCookie = [port](const std::string& user, const std::string& password) {
    HttpReply r = Send(port, "POST", "/login", kForm, "username=" + user + "&password=" + password);
    EXPECT_EQ(r.status, 303) << user;
    return CookieOf(r);
  };
  ASSERT_EQ(run({"user", "add", "dana"}, "dana-password\n").status, 0);
  const std::string dana = loginCookie("dana", "dana-password");
  const std::string admin = login();
  ASSERT_EQ(page(dana).status, 200);

  ASSERT_EQ(run({"user", "password", "dana"}, "dana-second-password\n").status, 0);
  HttpReply old = page(dana);
  EXPECT_EQ(old.status, 303);
  EXPECT_EQ(old.Header("location"), "/login");
  EXPECT_EQ(page(admin).status, 200) << "other users stay logged in";

  const std::string dana2 = loginCookie("dana", "dana-second-password");
  ASSERT_EQ(page(dana2).status, 200);
  CommandResult disabled = run({"user", "disable", "dana"});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(page(dana2).status, 303);
  EXPECT_EQ(loginStatus(port, "dana", "dana-second-password"), 200) << "no login while disabled";
  EXPECT_NE(run({"user", "list"}).out.find("  disabled"), std::string::npos);
  EXPECT_NE(run({"user", "disable", "dana"}).out.find("dana was already disabled"),
            std::string::npos);
  EXPECT_EQ(run({"user", "disable", "nobody"}).err, "ostrell: no user named nobody\n");

  ASSERT_EQ(run({"user", "enable", "dana"}).status, 0);
  EXPECT_EQ(loginStatus(port, "dana", "dana-second-password"), 303);
  EXPECT_EQ(page(dana2).status, 303) << "enabling brings no session from before back";
  EXPECT_EQ(run({"user", "list"}).out.find("disabled"), std::string::npos);

  const auto rows = rowsOf(server_.dir() / "ostrell.db",
                           "SELECT username LIKE 'command line (%)', action, record_kind, "
                           "record_id FROM audit_log WHERE record_kind = 'user' ORDER BY id");
  EXPECT_EQ(rows, (std::vector<std::string>{"1|created|user|2", "1|password changed|user|2",
                                            "1|disabled|user|2", "1|enabled|user|2"}));
}

// From a terminal: two prompts, nothing echoed, and two answers that differ change nothing.
TEST_F(CommandsTest, TerminalAsksTwiceWithoutEcho) {
  auto converse = [&](const std::string& first, const std::string& second) {
    // The child keeps the test's own working directory, unlike run(), so it needs full paths for
    // both binary and database. Both strings must outlive argv, which points into them.
    std::string binary = fs::absolute(testing_support::BinaryDir() / "ostrell").string();
    std::string db = (server_.dir() / "ostrell.db").string();
    const char* argv[] = {binary.c_str(), "--db", db.c_str(), "user", "add", "erin", nullptr};
    int master = -1;
    // The child gets a new terminal as its standard input, output and error; the parent reads and
    // types through master. With the pipe of run() the prompts could not be tested.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // execv returns only on failure. _exit then ends the child at once, so that it does not run on
    // as a second copy of the test program; 127 shows up as the exit status below.
    if (pid == 0) {
      ::execv(binary.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Grows over the whole conversation, so readUntil returns at once if the wanted text came with
    // an earlier read, and the echo check covers all output.
    std::string seen;
    // Reads what the terminal shows until `want` appears (or the wait runs out).
    auto readUntil = [&](const std::string& want) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // Wakes every 100 ms at the latest, so the 20-second deadline is noticed even if the
        // command prints nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
      }
    };
    // The prompt must be seen before typing. Input sent earlier could be echoed by the terminal
    // before the command turns echo off, and the check for the password would fail.
    readUntil("New password for erin: ");
    EXPECT_EQ(::write(master, (first + "\n").data(), first.size() + 1),
              static_cast<ssize_t>(first.size() + 1));
    readUntil("The same password again: ");
    EXPECT_EQ(::write(master, (second + "\n").data(), second.size() + 1),
              static_cast<ssize_t>(second.size() + 1));
    // The leading newline ties the match to the start of a line, where the command reports success
    // or refusal.
    readUntil(first == second ? "\nadded" : "\nostrell:");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // No output is expected to hold this character, so the loop goes on until reading fails
    // because the terminal has closed, or until the deadline.
    readUntil("\x04");  // whatever is left, until the terminal closes
    ::close(master);
    EXPECT_EQ(seen.find(first), std::string::npos) << "the password was echoed: " << seen;
    // -1 stands for a command ended by a signal, which has no exit status.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen);
  };

  // The answers differ in the case of the last letter alone, so a comparison that ignored case
  // would be caught.
  auto [differ_status, differ_seen] = converse("terminal-secret", "terminal-secreT");
  EXPECT_EQ(differ_status, 1);
  EXPECT_NE(differ_seen.find("the two passwords differ; no user added"), std::string::npos)
      << differ_seen;
  EXPECT_EQ(loginStatus(server_.port(), "erin", "terminal-secret"), 200);

  // The same name is used again: had the refused attempt stored erin, this one would fail as a
  // duplicate.
  auto [same_status, same_seen] = converse("terminal-secret", "terminal-secret");
  EXPECT_EQ(same_status, 0) << same_seen;
  EXPECT_EQ(loginStatus(server_.port(), "erin", "terminal-secret"), 303);
}

TEST_F(CommandsTest, BackupWhileWritingRestoresToWholeBooks) {
  const std::string cookie = login();
  std::atomic<bool> stop{false};
  // Counted by the writer thread while the main thread waits on them, hence atomic.
  std::atomic<int> posted{0}, refused{0};
  std::thread writer([&] {
    // Bounded: it stops when the backups are done, or after 2,000 entries at the most.
    for (int n = 0; !stop && n < 2000; ++n) {
      (postEntry(cookie, n) == 303 ? posted : refused)++;
    }
  });
  // From here to the join nothing may leave the test early, so there is no ASSERT in between:
  // destroying a thread that was not joined ends the whole program.
  std::vector<CommandResult> backups;
  for (int i = 0; i < 3; ++i) {
    // The backups wait for 20, 40 and 60 entries, so each is taken from fuller books. One refused
    // entry ends the waiting, so a broken server fails the test and does not hang it.
    while (posted < 20 * (i + 1) && refused == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    backups.push_back(run({"backup", "copy" + std::to_string(i) + ".db"}));
  }
  // Must come before join, which would otherwise last until the writer reaches its bound.
  stop = true;
  writer.join();
  EXPECT_EQ(refused, 0);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(backups[i].status, 0) << backups[i].err;
    // Restoring: the server stopped, the copy put in place of the file, the server started.
    ServerProcess restored;
    // One file is copied and nothing beside it, so the backup has to be complete by itself. It is
    // in place, and checked, before a server opens it.
    fs::copy_file(server_.dir() / ("copy" + std::to_string(i) + ".db"),
                  restored.dir() / "ostrell.db");
    CommandResult check = RunBinary(restored.dir(), {"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(check.out.starts_with("books hold (")) << check.out;
    // The bracket is part of the search: without it, "20 journal entries" would match as well.
    EXPECT_EQ(check.out.find("(0 journal entries"), std::string::npos)
        << "the copy was taken after entries were posted";
    // The password given here has no effect, because the copied database already holds an admin;
    // the login below succeeds with the one stored there.
    ASSERT_TRUE(restored.Start({.env = {{"ADMIN_PASSWORD", "unused"}}}));
    EXPECT_EQ(loginStatus(restored.port(), "admin", kAdminPassword), 303);
  }
}

TEST_F(CommandsTest, CheckNamesExactlyTheFaultOfEachDamage) {
  // Books with every kind of record: an order with lines, fulfilled (an invoice posting that
  // credits 4000), paid, and a manual entry that credits 4000 too (the other rule for 4000).
  const std::string cookie = login();
  ASSERT_EQ(post(cookie, "/customers", "name=Acme&email=a%40acme.test").status, 303);
  ASSERT_EQ(post(cookie, "/orders", "customer_id=1&order_date=2026-12-01&notes=n").status, 303);
  // A line added answers with the order's lines (200).
  ASSERT_EQ(post(cookie, "/orders/1/lines", "description=a&quantity=2&unit_price=12.5").status,
            200);
  ASSERT_EQ(post(cookie, "/orders/1/lines", "description=b&quantity=1&unit_price=0.1").status, 200);
  ASSERT_EQ(post(cookie, "/orders/1/fulfill", "").status, 303);
  ASSERT_EQ(post(cookie, "/invoices/1/pay", "").status, 303);
  ASSERT_EQ(postEntry(cookie, 7), 303);
  ASSERT_EQ(run({"backup", "books.db"}).status, 0);
  const fs::path books = server_.dir() / "books.db";

  struct Case {
    const char* name;
    std::string sql;
    std::string line;  // the start of the one line check prints
  } cases[] = {
      {"none", "", "books hold (3 journal entries, 13 accounts, 1 orders, 1 invoices)"},
      {"index out of step with its table",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(replace(sql, "
       "'username TEXT NOT NULL UNIQUE', 'username TEXT NOT NULL'), 'password_hash TEXT NOT "
       "NULL', 'password_hash TEXT NOT NULL UNIQUE') WHERE name = 'users'",
       "integrity check failed: "},
      {"order of a missing customer", "UPDATE orders SET customer_id = 99 WHERE id = 1",
       "rows naming a missing row (foreign keys): 1 (orders 1 -> customers)"},
      {"entry out of balance, its account moved with it",
       "UPDATE journal_lines SET debit = debit + 5 WHERE journal_entry_id = 3 AND debit > 0; "
       "UPDATE gl_accounts SET balance = balance + 5 WHERE code = '5000'",
       "journal entries not balanced within 0.01: 1 (entry 3: debits 22.25, credits 17.25)"},
      {"balance a cent off", "UPDATE gl_accounts SET balance = balance + 0.01 WHERE code = '1000'",
       "accounts whose stored balance does not follow their lines: 1 (1000: stored 25.11, "
       "lines 25.10)"},
      {"revenue moved by the manual rule at its invoice",
       "UPDATE gl_accounts SET balance = -42.35 WHERE code = '4000'",
       "accounts whose stored balance does not follow their lines: 1 (4000: stored -42.35, "
       "lines 7.85)"},
      {"order total off", "UPDATE orders SET total_amount = 25 WHERE id = 1",
       "orders whose total is not the sum of their lines: 1 (order 1: total 25.00, lines 25.10)"},
      {"invoice renumbered", "UPDATE invoices SET id = 7 WHERE id = 1",
       "invoices whose number is not their id: 1 (invoice 7: INV-00001)"},
      {"paid invoice set back to pending",
       "UPDATE invoices SET status = 'pending', paid_date = NULL WHERE id = 1",
       "invoices whose payments do not agree with their status: 1 (INV-00001 (pending): amount "
       "25.10, paid 25.10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = server_.dir() / "damaged.db";
    fs::copy_file(books, file, fs::copy_options::overwrite_existing);
    if (!c.sql.empty()) damage(file, c.sql);
    if (std::string(c.name) == "index out of step with its table") {
      CommandResult copy = run({"--db", "damaged.db", "backup", "damaged-copy.db"});
      EXPECT_EQ(copy.status, 1);
      EXPECT_NE(copy.err.find("the copy fails its integrity check: "), std::string::npos)
          << copy.err;
      EXPECT_FALSE(fs::exists(server_.dir() / "damaged-copy.db"));
    }
    CommandResult r = run({"check", "--db", "damaged.db"});
    EXPECT_EQ(r.status, c.sql.empty() ? 0 : 1) << r.out << r.err;
    auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
  }
}

// The journal form stores any date text; check names such entries as a warning, after its
// verdict, and its exit status stays the verdict's.
TEST_F(CommandsTest, CheckWarnsOfEntriesWithoutAValidDate) {
  const std::string cookie = login();
  ASSERT_EQ(postEntry(cookie, 1), 303);
  for (const char* date : {"", "2026-02-30"}) {
    ASSERT_EQ(post(cookie, "/ledger/journal",
                   std::string("entry_date=") + date +
                       "&description=undated&account_id=10&debit=5&credit=&account_id=8&debit="
                       "&credit=5")
                  .status,
              303);
  }
  CommandResult r = run({"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("books hold (3 journal entries")) << lines[0];
  EXPECT_EQ(lines[1],
            "warning: journal entries without a valid date, counted in no report period: 2 "
            "(entry #2 dated \"\"; entry #3 dated \"2026-02-30\")");

  // A fault still fails the check; the warning follows its line.
  ASSERT_EQ(post(cookie, "/customers", "name=Acme").status, 303);
  ASSERT_EQ(post(cookie, "/orders", "customer_id=1&order_date=2026-12-01&notes=").status, 303);
  ASSERT_EQ(run({"backup", "books.db"}).status, 0);
  damage(server_.dir() / "books.db", "UPDATE orders SET total_amount = 1");
  CommandResult bad = run({"check", "--db", "books.db"});
  EXPECT_EQ(bad.status, 1) << bad.out;
  auto bad_lines = linesOf(bad.out);
  ASSERT_EQ(bad_lines.size(), 2u) << bad.out;
  EXPECT_TRUE(bad_lines[0].starts_with("orders whose total")) << bad_lines[0];
  EXPECT_TRUE(bad_lines[1].starts_with("warning: journal entries without a valid date"))
      << bad_lines[1];
}

}  // namespace
