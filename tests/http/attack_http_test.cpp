// Hostile clients while others are being served. Each attack runs on its own connections
// while a logged-in user's pages must still be answered; every attack connection gets a sane
// answer (400, 408, 413, 431, or the end of the connection, never a 500 or a hang), and once
// the attack is over the server's threads are back at rest. How long the pages took and the
// memory the server held are measured by bench/attack.sh, not here.
//
// The server runs with short deadlines (READ_TIMEOUT_MS, IDLE_TIMEOUT_MS) so that timeouts
// happen within seconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/http/server_process.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using testing_support::HttpReply;
using testing_support::RawClient;
using testing_support::Send;
using testing_support::ServerProcess;

// The server's deadlines in this test: a request must be in within kReadTimeout of its
// connection's accept; a kept-alive connection is closed after kIdleTimeout without a
// request. Apart, so that a test can tell which of them ended a connection.
constexpr auto kReadTimeout = 2000ms;
constexpr auto kIdleTimeout = 3000ms;
// A bound on the attack connections one attacker thread opens, one after the other.
constexpr int kMaxRounds = 100;

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kClose = "Connection: close\r\n";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// ---------------------------------------------------------------------------------------
// What the server process uses

struct Usage {
  int threads = 0;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) usage.threads = std::stoi(line.substr(8));
  }
  return usage;
}

// The highest thread count of a process while it watches (every 5 ms).
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Usage now = usageOf(pid);
            {
              std::lock_guard lock(mu_);
              peak_.threads = std::max(peak_.threads, now.threads);
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}

  Usage Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::mutex mu_;  // guards peak_
  Usage peak_;
  std::jthread thread_;
};

void raiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

long msOf(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A connection with a small receive buffer that sends `bytes` (as much as the server takes)
// and never reads: the answers fill its buffers and the server's. -1 when it cannot connect.
int writeWithoutReading(int port, const std::string& bytes) {
  int fd = http::testing::ConnectLoopback(port, {.receive_buffer = 4096});
  if (fd < 0) return -1;
  for (std::string_view left = bytes; !left.empty();) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

// The statuses of the answers in `raw`, in order ("200 408 ").
std::string statusesIn(const std::string& raw) {
  std::string out;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
       at = raw.find("HTTP/1.1 ", at + 1)) {
    out += raw.substr(at + 9, 3) + " ";
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The fixture: one server for every attack, one login, and its resting level.

class AttackHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiseFileLimit(4096);  // 600 sockets here, as many in the server (which inherits it)
    server_ = new ServerProcess();
    if (!server_->Start({.env = {{"ADMIN_PASSWORD", "pw"},
                                 {"READ_TIMEOUT_MS", std::to_string(kReadTimeout.count())},
                                 {"IDLE_TIMEOUT_MS", std::to_string(kIdleTimeout.count())}}})) {
      return;
    }
    HttpReply login =
        Send(port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
             "username=admin&password=pw");
    if (login.status != 303) return;
    std::string set = login.Header("set-cookie");
    cookie_ = set.substr(0, set.find(';'));
    // Warm-up: a few hundred connections at once, each with a page, kept open until all are
    // answered; then the pages the probe asks for, some at once.
    {
      std::vector<std::unique_ptr<RawClient>> crowd;
      for (int i = 0; i < 300; ++i) {
        crowd.push_back(std::make_unique<RawClient>(port(), 5000));
        (void)crowd.back()->Send("GET /login HTTP/1.1\r\n" + kHost + "\r\n");
      }
      for (auto& client : crowd) (void)client->Read();
    }
    std::vector<std::jthread> users;
    for (int i = 0; i < 8; ++i) {
      users.emplace_back([] {
        for (int j = 0; j < 10; ++j) (void)probe(j % 2 == 0 ? "/" : "/customers");
      });
    }
    users.clear();
    rest_ = settle();
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(cookie_.empty()) << "the server did not start, or the admin could not log in";
  }

  static int port() { return server_->port(); }
  static pid_t pid() { return server_->pid(); }

  // The logged-in page, as a user asks for it: its status (0 when none came within the
  // client's 10 s). Not an assertion, so the warm-up can use it as well.
  static int probe(const std::string& target) {
    return Send(port(), "GET", target, {{"Cookie", cookie_}}).status;
  }

  // A few logged-in pages during an attack: each must come, whole.
  static void expectServed(int pages, Clock::duration apart) {
    for (int i = 0; i < pages; ++i) {
      EXPECT_EQ(probe(i % 2 == 0 ? "/" : "/customers"), 200)
          << "a logged-in page during the attack";
      std::this_thread::sleep_for(apart);
    }
  }

  // Waits (a few seconds at most) for the threads to be back at rest; what it saw last. At
  // the suite's start (no rest yet) it waits for the thread count to stop falling.
  static Usage settle() {
    Usage now = usageOf(pid());
    auto deadline = Clock::now() + 5s;
    for (int steady = 0; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      Usage next = usageOf(pid());
      if (rest_.threads > 0 && atRest(next)) return next;
      steady = next.threads == now.threads ? steady + 1 : 0;
      now = next;
      if (rest_.threads == 0 && steady >= 6) break;
    }
    return now;
  }

  static bool atRest(const Usage& u) { return u.threads <= rest_.threads; }

  static void expectBackAtRest(const Usage& after) {
    EXPECT_LE(after.threads, rest_.threads) << "threads were left behind";
  }

  static ServerProcess* server_;
  static std::string cookie_;
  static Usage rest_;
};
ServerProcess* AttackHttpTest::server_ = nullptr;
std::string AttackHttpTest::cookie_;
Usage AttackHttpTest::rest_;

// ---------------------------------------------------------------------------------------
// Bad requests: each sent whole on fresh connections, over and over, while pages are asked for.

struct BadRequest {
  std::string name;
  std::string bytes;            // sent at once; then the attacker only reads
  std::string answers;          // the statuses that come back, in order, then "close"
  int connections = 16;         // attacking at once
  std::string or_answers = "";  // another outcome that is just as right, if any
};

std::string repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string numbered(const std::string& prefix, int count, const std::string& value) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + ": " + value + "\r\n";
  return out;
}

std::vector<BadRequest> badRequests() {
  const std::string login_page = "GET /login HTTP/1.1\r\n" + kHost;
  const std::string post = "POST /login HTTP/1.1\r\n" + kHost + kForm;
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string fold_line = std::string("\t").append(100, 'b').append("\r\n");
  const std::string mib_chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  return {
      // Request lines
      {"garbage (a TLS hello)", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s,
       "400 close"},
      {"request line without a version", "GET /login\r\n" + kHost + "\r\n", "400 close"},
      {"unknown version", "GET /login HTTP/9.9\r\n" + kHost + "\r\n", "400 close"},
      {"100 KB method (a token: routed, 405)",
       std::string(100000, 'G') + " /login HTTP/1.1\r\n" + kHost + kClose + "\r\n", "405 close"},
      {"2 MB method", std::string(2 << 20, 'G') + " / HTTP/1.1\r\n" + kHost + "\r\n", "431 close"},
      {"2 MB target", "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n",
       "431 close"},
      {"NUL in the method", "G\0T /login HTTP/1.1\r\n"s + kHost + "\r\n", "400 close"},
      {"NUL in the target", "GET /lo\0gin HTTP/1.1\r\n"s + kHost + "\r\n", "400 close"},
      {"NUL in a field name", login_page + "X-\0: a\r\n\r\n"s, "400 close"},
      {"NUL in a field value", login_page + "X-A: a\0b\r\n\r\n"s, "400 close"},
      {"bare LF line endings", "GET /login HTTP/1.1\nHost: 127.0.0.1\n\n", "400 close"},
      // The server waits for the CRLF that ends the header until the read deadline.
      {"bare LF ending the header", login_page + "\n", "408 close"},
      // Header folding
      {"folded field value (read as one line)", login_page + kClose + "X-A: a\r\n\tmore\r\n\r\n",
       "200 close"},
      {"fold before any field", "GET /login HTTP/1.1\r\n  folded\r\n" + kHost + "\r\n",
       "400 close"},
      {"folds adding up to 10 KB in one field",
       login_page + "X-A: a\r\n" + repeat(fold_line, 100) + "\r\n", "431 close"},
      // Header size
      {"one 1 MB field", login_page + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "431 close", 32},
      {"1 MB of 1 KB fields", login_page + numbered("X-", 1100, std::string(1000, 'a')) + "\r\n",
       "431 close", 32},
      {"100k small fields", login_page + numbered("X", 100000, "a") + "\r\n", "431 close", 32},
      // Bodies
      {"declared body beyond the limit",
       post + "Content-Length: 40000000\r\n\r\nusername=", "413 close"},
      {"chunked body growing beyond the limit", chunked + repeat(mib_chunk, 34), "413 close", 4},
      {"declares more than it sends, then stalls",
       post + "Content-Length: 100\r\n\r\nusername=", "408 close"},
      // The rest of the body is read as the next request.
      // Its 16 logins on one name come at once: those the login throttle cannot check in time
      // are told to try again (429) instead of being checked.
      {"declares less than it sends", post + "Content-Length: 5\r\n\r\nusername=admin&password=pw",
       "200 400 close", 16, "429 400 close"},
      {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "400 close"},
      // Chunked bodies
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", "400 close"},
      {"chunk size beyond 64 bits", chunked + "1FFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n", "400 close"},
      {"chunk size beyond the body limit", chunked + "7FFFFFFF\r\nabc", "413 close"},
      {"chunk data without its CRLF", chunked + "3\r\nabcXX0\r\n\r\n", "400 close"},
      {"2 MB chunk extension", chunked + "3;" + repeat("a=b;", 512 << 10) + "\r\nabc\r\n",
       "431 close", 32},
      {"trailers beyond the header limit",
       chunked + "3\r\nabc\r\n0\r\n" + numbered("T", 200000, "x") + "\r\n", "431 close", 32},
      {"last chunk never sent", chunked + "3\r\nabc\r\n", "408 close"},
      {"a trailer field (accepted)",
       post + kClose + "Transfer-Encoding: chunked\r\n\r\n1a\r\nusername=admin&password=pw\r\n" +
           "0\r\nX-Trailer: 1\r\n\r\n",
       "303 close"},
      // Pipelining
      {"50 requests in one write", repeat(login_page + "\r\n", 49) + login_page + kClose + "\r\n",
       repeat("200 ", 50) + "close", 8},
      {"a bad request inside a pipeline",
       repeat(login_page + "\r\n", 3) + "BAD\r\n\r\n" + repeat(login_page + "\r\n", 2),
       "200 200 200 400 close"},
  };
}

// Sends the bytes on a fresh connection and tells what came back: the status of each answer
// in order, then "close" when the server ended the connection or "open" when it did not
// within the client's wait (5 s, beyond the read deadline).
std::string attackOnce(int port, const std::string& bytes, std::atomic<int>& connected) {
  RawClient client(port, 5000);
  if (!client.connected()) return "no connection";
  ++connected;
  // The server may answer before it has read everything (431, 413) and then stop reading;
  // a send that fails part-way is part of the attack.
  (void)client.Send(bytes);
  std::string out;
  for (HttpReply r; (r = client.Read()).status != 0;) out += std::to_string(r.status) + " ";
  return out + (client.Closed() ? "close" : "open");
}

TEST_F(AttackHttpTest, BadRequestsAreRefusedWhileOthersAreServed) {
  for (const BadRequest& attack : badRequests()) {
    SCOPED_TRACE(attack.name);
    std::mutex mu;  // guards outcomes
    std::map<std::string, int> outcomes;
    std::atomic<int> connected{0};
    std::atomic<bool> stop{false};
    {
      std::vector<std::jthread> attackers;
      for (int i = 0; i < attack.connections; ++i) {
        attackers.emplace_back([&] {
          for (int round = 0; round < kMaxRounds && (round == 0 || !stop); ++round) {
            std::string outcome = attackOnce(port(), attack.bytes, connected);
            std::lock_guard lock(mu);
            ++outcomes[outcome];
          }
        });
      }
      for (auto until = Clock::now() + 5s;
           connected < attack.connections && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      expectServed(4, 20ms);
      stop = true;
    }
    Usage after = settle();
    for (const auto& [outcome, count] : outcomes) {
      if (!attack.or_answers.empty() && outcome == attack.or_answers) continue;
      EXPECT_EQ(outcome, attack.answers) << count << " connection(s)";
    }
    expectBackAtRest(after);
  }
}

// ---------------------------------------------------------------------------------------
// Connections held open: idle, or sending a byte a second. Each is ended by its deadline.

// An attack connection held open, and what came back on it.
struct Held {
  std::unique_ptr<RawClient> client;
  Clock::time_point since;  // when its deadline started: the connect, or the first answer
  int first_status = 0;     // of the answer read before it was held, if one was
  std::string received;     // what came while it was held
  std::optional<Clock::time_point> closed_at;
};

// Opens `count` connections and sends `opening` on each; when `answered_first`, reads its
// answer before opening the next, and the connection is held from then on (kept alive).
std::vector<Held> holdOpen(int port, int count, const std::string& opening, bool answered_first) {
  std::vector<Held> held(static_cast<size_t>(count));
  for (Held& h : held) {
    h.client = std::make_unique<RawClient>(port, 5000);
    h.since = Clock::now();
    if (!h.client->connected()) continue;
    if (!opening.empty()) (void)h.client->Send(opening);
    if (answered_first) {
      h.first_status = h.client->Read().status;
      h.since = Clock::now();
    }
  }
  return held;
}

// The statuses a held connection got, then "close" when the server ended it or "open".
std::string outcomeOf(const Held& h) {
  std::string first = h.first_status != 0 ? std::to_string(h.first_status) + " " : "";
  return first + statusesIn(h.received) + (h.closed_at ? "close" : "open");
}

// Watches the held connections until every one has been closed by the server or `until`,
// reading what they get; with `trickle`, sends each one still open one byte a second.
void watchHeld(std::vector<Held>& held, bool trickle, Clock::time_point until) {
  auto next_byte = Clock::now() + 1s;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Held*> open;
    for (Held& h : held) {
      if (h.closed_at || !h.client->connected()) continue;
      fds.push_back({h.client->fd(), POLLIN, 0});
      open.push_back(&h);
    }
    auto now = Clock::now();
    if (fds.empty() || now >= until) return;
    if (trickle && now >= next_byte) {
      for (Held* h : open) (void)::send(h->client->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next_byte += 1s;
    }
    auto wait = std::min(until, trickle ? next_byte : until) - now;
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(msOf(wait), 1)));
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        open[i]->received.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open[i]->closed_at = Clock::now();  // ended, or reset
      }
    }
  }
}

struct Hold {
  std::string name;
  int connections;
  std::string opening;                   // sent on connecting
  bool answered_first;                   // one answer is read before the connection is held
  bool trickle;                          // then one byte a second
  std::string answers;                   // what the held connection gets: statuses, then "close"
  std::chrono::milliseconds ends_after;  // the deadline expected to end it (how long to watch)
};

TEST_F(AttackHttpTest, HeldConnectionsEndAtTheirDeadlineWhileOthersAreServed) {
  const std::string login_page = "GET /login HTTP/1.1\r\n" + kHost;
  const Hold holds[] = {
      {"300 idle, never a request", 300, "", false, false, "close", kReadTimeout},
      {"300 idle after a request (kept alive)", 300, login_page + "\r\n", true, false, "200 close",
       kIdleTimeout},
      {"300 header a byte a second", 300, login_page + "X-Slow: ", false, true, "408 close",
       kReadTimeout},
      {"200 body a byte a second", 200,
       "POST /login HTTP/1.1\r\n" + kHost + kForm + "Content-Length: 1000\r\n\r\n", false, true,
       "408 close", kReadTimeout},
  };
  for (const Hold& hold : holds) {
    SCOPED_TRACE(hold.name);
    PeakWatch watch(pid());
    std::vector<Held> held = holdOpen(port(), hold.connections, hold.opening, hold.answered_first);
    Clock::time_point until = Clock::now() + hold.ends_after + 3s;
    {
      std::jthread watcher([&] { watchHeld(held, hold.trickle, until); });
      // Pages while every held connection is still open (their deadline is seconds away).
      expectServed(4, 250ms);
    }
    Usage peak = watch.Stop();
    Usage after = settle();
    std::map<std::string, int> outcomes;
    for (const Held& h : held) {
      ASSERT_TRUE(h.client->connected());
      ++outcomes[outcomeOf(h)];
    }
    for (const auto& [outcome, count] : outcomes) {
      EXPECT_EQ(outcome, hold.answers) << count << " connection(s)";
    }
    EXPECT_GE(peak.threads, rest_.threads + hold.connections) << "each held one has its thread";
    expectBackAtRest(after);
  }
}

// ---------------------------------------------------------------------------------------
// Beyond the connection cap (512) new connections wait in the listen queue. One waiting
// there takes the place of the served connection that has waited longest for a request, so
// idle and kept-alive sockets cannot keep a page out; connections that are busy (a request
// trickling in) end only by their deadline, so behind 512 of them a page waits for one read
// deadline (30 s by default). A client that sends requests and never reads its answers
// counts as waiting too, once its connection is stalled on it.

TEST_F(AttackHttpTest, BeyondTheConnectionCapIdleSocketsMakeRoomBusyOnesDoNot) {
  constexpr int kCap = 512;  // ServerOptions::max_connections
  const std::string login_page = "GET /login HTTP/1.1\r\n" + kHost;
  struct {
    std::string name;
    std::string opening;
    bool trickle;                           // one byte a second after the opening
    std::string answers;                    // what each held connection gets
    std::chrono::milliseconds frees_after;  // when the held connections end by deadline
  } cases[] = {
      {"600 idle, never a request", "", false, "close", kReadTimeout},
      // Sent at once: the first 512 are answered and kept alive, the rest are answered
      // as room is made for them.
      {"600 kept alive after a request", login_page + "\r\n", false, "200 close", kIdleTimeout},
      {"600 header a byte a second", login_page + "X-Slow: ", true, "408 close", kReadTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    std::vector<Held> held = holdOpen(port(), 600, c.opening, false);
    Clock::time_point until = Clock::now() + 2 * c.frees_after + 3s;
    int status = 0;
    Clock::time_point served;
    {
      std::jthread watcher([&] { watchHeld(held, c.trickle, until); });
      status = probe("/");
      served = Clock::now();
    }
    Usage after = settle();
    EXPECT_EQ(status, 200);
    int first_wave = 0, ended_before_page = 0;
    for (const Held& h : held) {
      if (h.closed_at && *h.closed_at - start < c.frees_after * 3 / 2) ++first_wave;
      if (h.closed_at && *h.closed_at < served) ++ended_before_page;
    }
    if (c.trickle) {
      // The cap, seen from outside: the connections served at once end together by their
      // deadline, the ones queued behind them a deadline later. (The thread count tells
      // less: a connection's slot is free a moment before its thread has exited.)
      EXPECT_EQ(first_wave, kCap) << "connections served at once";
    } else {
      // Room was made by ending the longest idle, one per waiting client, not by the
      // deadline ending all that were served at once.
      EXPECT_LT(ended_before_page, kCap) << "idle connections make room for the page";
    }
    std::map<std::string, int> outcomes;
    for (const Held& h : held) ++outcomes[outcomeOf(h)];
    for (const auto& [outcome, count] : outcomes) {
      EXPECT_EQ(outcome, c.answers) << count << " connection(s)";
    }
    expectBackAtRest(after);
  }
}

// 600 clients that pipeline 1,500 login pages each and read none: at the cap they make room
// for a page like idle ones, and nothing of them is left once they are gone. The write
// deadline is the default (30 s): a page that had to wait for it would not come within the
// probe's 10 s.
TEST_F(AttackHttpTest, BeyondTheConnectionCapClientsThatNeverReadMakeRoom) {
  constexpr int kCap = 512;  // ServerOptions::max_connections
  const std::string pipeline = repeat("GET /login HTTP/1.1\r\n" + kHost + "\r\n", 1500);
  PeakWatch watch(pid());
  std::vector<int> writers;
  for (int i = 0; i < 600; ++i) writers.push_back(writeWithoutReading(port(), pipeline));
  // On a busy machine the server takes the writers in at its own pace: the page is asked for
  // once they hold most of the slots (or after 10 s, and the check of the peak below then
  // fails). How many are held at one moment moves: past the cap's last eighth a writer that is
  // served is told to close, and stalled ones are ended for those still queued.
  const int filled = rest_.threads + kCap / 2;
  for (auto deadline = Clock::now() + 10s;
       usageOf(pid()).threads < filled && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(probe("/"), 200) << "a page while the writers hold every slot";
  // Those ended to make room were reset; every other one is still held.
  int ended = 0;
  for (int fd : writers) {
    ASSERT_GE(fd, 0);
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) ++ended;
  }
  EXPECT_GT(ended, 600 - kCap) << "each one served after the first 512 took a writer's place";
  EXPECT_LT(ended, 600) << "the writers were not all ended";
  for (int fd : writers) ::close(fd);
  Usage peak = watch.Stop();
  // The writers were taken in and held (answers end their connections only past the cap's
  // last eighth).
  EXPECT_GE(peak.threads, filled) << "the writers filled the server";
  expectBackAtRest(settle());
}

}  // namespace
