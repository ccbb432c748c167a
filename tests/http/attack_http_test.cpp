// Hostile clients while others are being served. Each attack runs on its own connections
// while a logged-in user's page must still come within a second; every attack connection gets
// a sane answer (400, 408, 413, 431, or the end of the connection, never a 500 or a hang), and
// once the attack is over the server's threads and resident memory are back at rest.
//
// The server runs with short deadlines (READ_TIMEOUT_MS, IDLE_TIMEOUT_MS) so that timeouts
// happen within seconds. Threads and resident memory at rest, at the peak of each attack and
// after it are printed at the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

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
#include <tuple>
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
// How long the logged-in page may take while an attack runs (behaviour, not speed: an
// unattacked server answers it in a few milliseconds).
constexpr auto kAnswerWithin = 1s;
// How far above rest the resident memory may stay after an attack, across all of them. Rest
// is measured after a warm-up with a few hundred connections at once, so that every allocator
// arena the server will have exists already (glibc gives up to 8 threads per core one of
// their own, and each keeps a floor of some 200 KB); what comes on top is the little that
// arenas keep for reuse and the page cache of the database. A server that keeps an attack's
// buffers holds a megabyte or more per attack connection, far beyond this.
constexpr long kRssSlackKb = 20 << 10;
// A bound on the attack connections one attacker thread opens, one after the other.
constexpr int kMaxRounds = 100;

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kClose = "Connection: close\r\n";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// ---------------------------------------------------------------------------------------
// What the server process uses

struct Usage {
  int threads = 0;
  long rss_kb = 0;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) usage.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) usage.rss_kb = std::stol(line.substr(6));
  }
  return usage;
}

// The highest thread count and resident size of a process while it watches (every 5 ms).
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Usage now = usageOf(pid);
            {
              std::lock_guard lock(mu_);
              peak_.threads = std::max(peak_.threads, now.threads);
              peak_.rss_kb = std::max(peak_.rss_kb, now.rss_kb);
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

// One printed line per attack.
struct Figures {
  std::string name, answers;
  long slowest_ms = 0;  // the slowest logged-in page during the attack
  Usage peak, after;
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
    std::printf("\nAt rest: %d threads, %.1f MB resident (after a warm-up)\n", rest_.threads,
                rest_.rss_kb / 1024.0);
    std::printf("%-46s %-22s %6s %13s %17s\n", "attack", "answers (count)", "page", "threads",
                "RSS MB");
    std::printf("%-46s %-22s %6s %13s %17s\n", "", "", "ms", "peak/after", "peak/after");
    for (const Figures& f : figures_) {
      std::printf("%-46s %-22s %6ld %6d/%-6d %8.1f/%-8.1f\n", f.name.c_str(), f.answers.c_str(),
                  f.slowest_ms, f.peak.threads, f.after.threads, f.peak.rss_kb / 1024.0,
                  f.after.rss_kb / 1024.0);
    }
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(cookie_.empty()) << "the server did not start, or the admin could not log in";
  }

  static int port() { return server_->port(); }
  static pid_t pid() { return server_->pid(); }

  // The logged-in page, as a user asks for it; how long it took. Not an assertion, so the
  // warm-up can use it as well.
  static std::pair<int, Clock::duration> probe(const std::string& target) {
    auto start = Clock::now();
    HttpReply r = Send(port(), "GET", target, {{"Cookie", cookie_}});
    return {r.status, Clock::now() - start};
  }

  // A few logged-in pages during an attack: each must come, whole, within kAnswerWithin.
  // Gives the slowest.
  static Clock::duration expectServed(int pages, Clock::duration apart) {
    Clock::duration slowest{};
    for (int i = 0; i < pages; ++i) {
      auto [status, took] = probe(i % 2 == 0 ? "/" : "/customers");
      EXPECT_EQ(status, 200) << "a logged-in page during the attack";
      EXPECT_LT(took, kAnswerWithin) << "a logged-in page during the attack";
      slowest = std::max(slowest, took);
      std::this_thread::sleep_for(apart);
    }
    return slowest;
  }

  // Waits (a few seconds at most) for the threads and resident memory to be back at rest;
  // what it saw last. At the suite's start (no rest yet) it waits for the thread count to
  // stop falling.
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

  static bool atRest(const Usage& u) {
    return u.threads <= rest_.threads && u.rss_kb <= rest_.rss_kb + kRssSlackKb;
  }

  static void expectBackAtRest(const Usage& after) {
    EXPECT_LE(after.threads, rest_.threads) << "threads were left behind";
    EXPECT_LE(after.rss_kb, rest_.rss_kb + kRssSlackKb)
        << "resident memory did not come back (KB, rest " << rest_.rss_kb << ")";
  }

  static ServerProcess* server_;
  static std::string cookie_;
  static Usage rest_;
  static std::vector<Figures> figures_;
};
ServerProcess* AttackHttpTest::server_ = nullptr;
std::string AttackHttpTest::cookie_;
Usage AttackHttpTest::rest_;
std::vector<Figures> AttackHttpTest::figures_;

// ---------------------------------------------------------------------------------------
// Bad requests: each sent whole on fresh connections, over and over, while pages are asked for.

struct BadRequest {
  std::string name;
  std::string bytes;     // sent at once; then the attacker only reads
  std::string answers;   // the statuses that come back, in order, then "close"
  int connections = 16;  // attacking at once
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
      {"declares less than it sends", post + "Content-Length: 5\r\n\r\nusername=admin&password=pw",
       "200 400 close"},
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
    PeakWatch watch(pid());
    Clock::duration slowest{};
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
      slowest = expectServed(4, 20ms);
      stop = true;
    }
    Usage peak = watch.Stop();
    Usage after = settle();
    std::string summary;
    for (const auto& [outcome, count] : outcomes) {
      EXPECT_EQ(outcome, attack.answers) << count << " connection(s)";
      std::string shown =
          outcome.size() > 24 ? "... " + outcome.substr(outcome.size() - 9) : outcome;
      summary += shown + " (" + std::to_string(count) + ") ";
    }
    expectBackAtRest(after);
    figures_.push_back({attack.name, summary, msOf(slowest), peak, after});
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
  std::chrono::milliseconds ends_after;  // the deadline expected to end it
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
    Clock::duration slowest{};
    {
      std::jthread watcher([&] { watchHeld(held, hold.trickle, until); });
      // Pages while every held connection is still open (their deadline is seconds away).
      slowest = expectServed(4, 250ms);
    }
    Usage peak = watch.Stop();
    Usage after = settle();
    std::map<std::string, int> outcomes;
    long earliest = LONG_MAX, latest = 0;
    for (const Held& h : held) {
      ASSERT_TRUE(h.client->connected());
      ++outcomes[outcomeOf(h)];
      if (!h.closed_at) continue;
      long ms = msOf(*h.closed_at - h.since);
      earliest = std::min(earliest, ms);
      latest = std::max(latest, ms);
    }
    std::string summary;
    for (const auto& [outcome, count] : outcomes) {
      EXPECT_EQ(outcome, hold.answers) << count << " connection(s)";
      summary += outcome + " (" + std::to_string(count) + ") ";
    }
    // Ended by the deadline meant, with room for a loaded machine.
    EXPECT_GE(earliest, hold.ends_after.count() - 100);
    EXPECT_LE(latest, hold.ends_after.count() + 1500);
    EXPECT_GE(peak.threads, rest_.threads + hold.connections) << "each held one has its thread";
    expectBackAtRest(after);
    figures_.push_back(
        {hold.name + " (ended " + std::to_string(earliest) + "-" + std::to_string(latest) + " ms)",
         summary, msOf(slowest), peak, after});
  }
}

// ---------------------------------------------------------------------------------------
// Beyond the connection cap (512) new connections wait in the listen queue. One waiting
// there takes the place of the served connection that has waited longest for a request, so
// idle and kept-alive sockets cannot keep a page out; connections that are busy (a request
// trickling in) end only by their deadline, so behind 512 of them a page waits for one read
// deadline (30 s by default).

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
    PeakWatch watch(pid());
    auto start = Clock::now();
    std::vector<Held> held = holdOpen(port(), 600, c.opening, false);
    Clock::time_point until = Clock::now() + 2 * c.frees_after + 3s;
    Clock::duration took{};
    int status = 0;
    {
      std::jthread watcher([&] { watchHeld(held, c.trickle, until); });
      std::tie(status, took) = probe("/");
    }
    auto since_start = Clock::now() - start;
    Usage peak = watch.Stop();
    Usage after = settle();
    EXPECT_EQ(status, 200);
    int first_wave = 0;
    for (const Held& h : held) {
      if (h.closed_at && *h.closed_at - start < c.frees_after * 3 / 2) ++first_wave;
    }
    if (c.trickle) {
      // A refused connection keeps its slot up to a second more, reading away what its
      // client still sends so that the refusal is not lost (lingerAndClose).
      EXPECT_LT(took, c.frees_after + 1s + 1500ms) << "the page waits no longer than a deadline";
      // The cap, seen from outside: the connections served at once end together by their
      // deadline, the ones queued behind them a deadline later. (The thread count tells
      // less: a connection's slot is free a moment before its thread has exited.)
      EXPECT_EQ(first_wave, kCap) << "connections served at once";
    } else {
      EXPECT_LT(took, 1s) << "idle connections make room for the page";
    }
    std::map<std::string, int> outcomes;
    for (const Held& h : held) ++outcomes[outcomeOf(h)];
    std::string summary;
    for (const auto& [outcome, count] : outcomes) {
      EXPECT_EQ(outcome, c.answers) << count << " connection(s)";
      summary += outcome + " (" + std::to_string(count) + ") ";
    }
    expectBackAtRest(after);
    figures_.push_back({c.name + " (" + std::to_string(first_wave) +
                            " ended within 1.5 deadlines, all in " +
                            std::to_string(msOf(since_start)) + " ms)",
                        summary, msOf(took), peak, after});
  }
}

}  // namespace
