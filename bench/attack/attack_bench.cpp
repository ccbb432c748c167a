// The driver of bench/attack.sh: hostile clients against a running server on 127.0.0.1, and
// how long another client's page takes meanwhile, with the server's resident memory and
// threads. tests/http/attack_http_test.cpp checks what each attack gets (statuses, closes,
// threads at rest); this measures what that test no longer does: time and memory.
//
//   attack_bench PORT PID PASSWORD [WRITER_SECONDS [writers|cap|owner]]   (that attack only)
//
// The floor is the same page asked for with no attack running, in the same run. Every wait is
// bounded; nothing is spoken to beyond 127.0.0.1.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_port = 0;
pid_t g_pid = 0;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Usage {
  int threads = 0;
  double rss_mb = 0;
};

// The CPU seconds the server has used so far (user and system).
double cpuSeconds() {
  std::ifstream in("/proc/" + std::to_string(g_pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // After the name: state, then 10 fields, then utime and stime (fields 14 and 15).
  std::vector<std::string> fields;
  for (size_t i = at + 2; i < stat.size();) {
    size_t blank = stat.find(' ', i);
    fields.push_back(stat.substr(i, blank - i));
    if (blank == std::string::npos) break;
    i = blank + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Usage usage() {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(g_pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) u.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) u.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
  }
  return u;
}

// The highest resident size and thread count while it runs (every 5 ms).
class Peak {
 public:
  Peak()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Usage now = usage();
            std::lock_guard lock(mu_);
            peak_.threads = std::max(peak_.threads, now.threads);
            peak_.rss_mb = std::max(peak_.rss_mb, now.rss_mb);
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

// A blocking connection with a receive timeout; -1 when it cannot connect.
int connectTo(int receive_buffer = 0, int timeout_ms = 30000) {
  return http::testing::ConnectLoopback(
      g_port, {.timeout_ms = timeout_ms, .receive_buffer = receive_buffer});
}

bool sendAll(int fd, const std::string& bytes, int flags = 0) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | flags);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One request on a fresh connection, read to the end of its answer (the server closes):
// the status (0: none) and the whole answer.
std::pair<int, std::string> exchange(const std::string& request) {
  int fd = connectTo();
  if (fd < 0) return {0, ""};
  std::string answer;
  if (sendAll(fd, request)) {
    char chunk[16 << 10];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  int status = answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
  return {status, answer};
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
std::string g_cookie;  // "Cookie: ...\r\n" of the logged-in user

// How long one page takes on a fresh connection (ms; negative when it did not come whole).
double pageMs(const std::string& target) {
  auto start = Clock::now();
  auto [status, answer] = exchange(request("GET", target, target == "/login" ? "" : g_cookie));
  return status == 200 ? msSince(start) : -1;
}

struct Samples {
  std::vector<double> ms;  // negative: no answer
  void Add(double v) { ms.push_back(v); }
  [[nodiscard]] std::string Summary() const {
    std::vector<double> ok;
    int failed = 0;
    for (double v : ms) v < 0 ? ++failed : (ok.push_back(v), 0);
    std::sort(ok.begin(), ok.end());
    auto at = [&](double q) {
      return ok.empty() ? 0.0 : ok[std::min(ok.size() - 1, static_cast<size_t>(q * ok.size()))];
    };
    long over = std::count_if(ok.begin(), ok.end(), [](double v) { return v >= 1000; });
    char text[200];
    std::snprintf(text, sizeof text,
                  "%3zu samples, p50 %7.1f ms, max %7.1f ms, >=1 s: %ld, none: %d", ms.size(),
                  at(0.5), ok.empty() ? 0.0 : ok.back(), over, failed);
    return text;
  }
};

// Samples the page every `apart` while `attack` runs on its own thread until it returns.
// With `progress`, prints the slowest sample of every 10 s as it goes.
Samples duringAttack(const std::string& page, Clock::duration apart, std::function<void()> attack,
                     std::atomic<bool>& stop, bool progress = false) {
  Samples samples;
  std::thread attacker(std::move(attack));
  std::this_thread::sleep_for(300ms);  // the attack is under way
  const auto start = Clock::now();
  auto next_report = start + 10s;
  double slowest = 0;
  size_t window = 0;
  while (!stop) {
    double ms = pageMs(page);
    samples.Add(ms);
    slowest = ms < 0 ? 1e9 : std::max(slowest, ms);
    ++window;
    if (progress && Clock::now() >= next_report) {
      Usage now = usage();
      std::printf("  %3.0f s: %zu samples, slowest %s | threads %d | RSS MB %.1f\n",
                  msSince(start) / 1000, window,
                  slowest >= 1e9 ? "none came"
                                 : (std::to_string(static_cast<long>(slowest)) + " ms").c_str(),
                  now.threads, now.rss_mb);
      std::fflush(stdout);
      next_report += 10s;
      slowest = 0;
      window = 0;
    }
    std::this_thread::sleep_for(apart);
  }
  attacker.join();
  return samples;
}

// One line per attack: the page's samples, the server's threads and memory, and the CPU it
// used from `cpu_before` on.
void line(const std::string& name, const Samples& samples, const Usage& peak, double cpu_before) {
  Usage after = usage();
  std::printf("%-44s %s | threads peak %d after %d | RSS MB peak %.1f after %.1f | CPU %.1f s\n",
              name.c_str(), samples.Summary().c_str(), peak.threads, after.threads, peak.rss_mb,
              after.rss_mb, cpuSeconds() - cpu_before);
  std::fflush(stdout);
}

void settle() {
  std::this_thread::sleep_for(3s);  // the attack's connections and threads end
}

// 1,000 clients with a 4 KB receive buffer, each pipelining 1,500 GET /login and reading
// nothing; one that is ended connects again, until the time is over.
void neverReading(int seconds) {
  const int kWriters = 1000;
  std::string pipeline;
  for (int i = 0; i < 1500; ++i) pipeline += "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  Peak peak;
  const double cpu = cpuSeconds();
  Samples samples = duringAttack(
      "/login", 250ms,
      [&] {
        std::vector<int> fds(kWriters, -1);
        auto open = [&](int& fd) {
          fd = connectTo(4096);
          if (fd >= 0) (void)sendAll(fd, pipeline, MSG_DONTWAIT);
        };
        for (int& fd : fds) open(fd);
        for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
          std::vector<pollfd> watch;
          for (int fd : fds) watch.push_back({fd, 0, 0});
          ::poll(watch.data(), watch.size(), 100);
          for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] >= 0 && (watch[i].revents & (POLLERR | POLLHUP)) == 0) continue;
            if (fds[i] >= 0) ::close(fds[i]);
            open(fds[i]);
            ++reconnects;
          }
        }
        for (int fd : fds) ::close(fd);
        stop = true;
      },
      stop, true);
  line("1000 writers never reading, " + std::to_string(seconds) + " s (" +
           std::to_string(reconnects.load()) + " reconnects)",
       samples, peak.Stop(), cpu);
  settle();
}

// `count` connections open at once, each sending `opening` (then a byte a second when
// `trickle`), held for `seconds`.
void held(const std::string& name, int count, const std::string& opening, bool trickle,
          int seconds) {
  std::atomic<bool> stop{false};
  Peak peak;
  const double cpu = cpuSeconds();
  Samples samples = duringAttack(
      "/", 250ms,
      [&] {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
          int fd = connectTo();
          if (fd >= 0 && !opening.empty()) (void)sendAll(fd, opening, MSG_DONTWAIT);
          fds.push_back(fd);
        }
        for (int s = 0; s < seconds; ++s) {
          std::this_thread::sleep_for(1s);
          if (!trickle) continue;
          for (int fd : fds) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        for (int fd : fds) ::close(fd);
        stop = true;
      },
      stop);
  line(name, samples, peak.Stop(), cpu);
  settle();
}

// `count` connections at once, each sending `bytes` and reading its answer, for `seconds`.
void flood(const std::string& name, int count, const std::string& bytes, int seconds) {
  std::atomic<bool> stop{false};
  Peak peak;
  const double cpu = cpuSeconds();
  Samples samples = duringAttack(
      "/", 100ms,
      [&] {
        std::vector<std::thread> attackers;
        auto until = Clock::now() + std::chrono::seconds(seconds);
        for (int i = 0; i < count; ++i) {
          attackers.emplace_back([&] {
            for (int round = 0; round < 1000 && Clock::now() < until; ++round) {
              int fd = connectTo();
              if (fd < 0) continue;
              (void)sendAll(fd, bytes);
              char sink[16 << 10];
              while (::recv(fd, sink, sizeof sink, 0) > 0) {
              }
              ::close(fd);
            }
          });
        }
        for (std::thread& t : attackers) t.join();
        stop = true;
      },
      stop);
  line(name, samples, peak.Stop(), cpu);
  settle();
}

// One keep-alive connection that asks and reads whole answers (Content-Length or chunked),
// connecting again when the server ends it.
class KeptConnection {
 public:
  ~KeptConnection() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  // The status of the answer to `request` (0: none came), and whether the server said it
  // ends the connection after it.
  int Ask(const std::string& request) {
    if (fd_ < 0) fd_ = connectTo(0, 10000);
    if (fd_ < 0) return 0;
    if (!sendAll(fd_, request)) return fail();
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return fail();
    }
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    const int status = head.starts_with("HTTP/1.1 ") ? std::atoi(head.c_str() + 9) : 0;
    const bool closes = head.find("\r\nConnection: close\r\n") != std::string::npos;
    if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      if (!take(std::strtoull(head.c_str() + at + 18, nullptr, 10))) return fail();
    } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return fail();
        }
        const size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
        buffer_.erase(0, line + 2);
        if (!take(size + 2)) return fail();
        if (size == 0) break;
      }
    }
    if (closes) {
      ++closed_;
      Close();
    }
    return status;
  }

 private:
  int fail() {
    Close();
    return 0;
  }
  bool fill() {
    char chunk[16 << 10];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool take(size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return false;
    }
    buffer_.erase(0, n);
    return true;
  }
  int fd_ = -1;
  std::string buffer_;

 public:
  long closed_ = 0;  // answers that ended their connection
};

// One client of the flood on a non-blocking socket: asks, reads the whole answer (by its
// Content-Length), asks again; connects again when the server ends the connection.
struct FloodClient {
  int fd = -1;
  size_t sent = 0;        // of the request
  std::string read;       // of the answer
  size_t answer_end = 0;  // where the answer ends in `read` once its head is in; 0: not yet
  bool closes = false;    // the answer said "Connection: close"
};

// `count` connections driven by a few threads (so that the flood itself does not take every
// core from the server), each asking GET /login back to back until `until`. Counts the
// answers, those that ended their connection, and the connections that failed otherwise.
void driveFlood(int count, Clock::time_point until, std::atomic<long>& answers,
                std::atomic<long>& closing, std::atomic<long>& failed) {
  const std::string ask = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<FloodClient> clients(static_cast<size_t>(count));
  auto open = [&](FloodClient& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = FloodClient{};
    c.fd = http::testing::ConnectLoopback(g_port, {.nonblocking = true});  // in progress
  };
  for (FloodClient& c : clients) open(c);
  std::vector<pollfd> watch(clients.size());
  char chunk[64 << 10];
  while (Clock::now() < until) {
    for (size_t i = 0; i < clients.size(); ++i) {
      watch[i] = {clients[i].fd,
                  static_cast<short>(clients[i].sent < ask.size() ? POLLOUT : POLLIN), 0};
    }
    if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
    for (size_t i = 0; i < clients.size(); ++i) {
      FloodClient& c = clients[i];
      if (watch[i].revents == 0) continue;
      if (c.sent < ask.size()) {
        ssize_t n = ::send(c.fd, ask.data() + c.sent, ask.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINPROGRESS) {
          ++failed;
          open(c);
        }
        continue;
      }
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        ++failed;  // ended without a word (or mid-answer)
        open(c);
        continue;
      }
      c.read.append(chunk, static_cast<size_t>(n));
      if (c.answer_end == 0) {
        const size_t head = c.read.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        const size_t length = c.read.find("\r\nContent-Length: ");
        if (length == std::string::npos || length > head) {
          ++failed;
          open(c);
          continue;
        }
        c.answer_end = head + 4 + std::strtoull(c.read.c_str() + length + 18, nullptr, 10);
        c.closes =
            c.read.substr(0, head + 2).find("\r\nConnection: close\r\n") != std::string::npos;
      }
      if (c.read.size() < c.answer_end) continue;
      ++answers;
      if (c.closes) {
        ++closing;
        open(c);
      } else {
        c.read.erase(0, c.answer_end);
        c.answer_end = 0;
        c.sent = 0;
      }
    }
  }
  for (FloodClient& c : clients) ::close(c.fd);
}

// The flood of busy keep-alive clients: `count` connections each asking GET /login back to
// back (connecting again when ended), while a newcomer asks for GET /login on a fresh
// connection every 500 ms. Goal: every sample within 1 s.
void busyFlood(int count, int seconds) {
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0}, closing{0}, failed{0};
  Peak peak;
  const double cpu = cpuSeconds();
  Samples samples = duringAttack(
      "/login", 500ms,
      [&] {
        std::vector<std::thread> drivers;
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        for (int i = 0; i < kThreads; ++i) {
          drivers.emplace_back(driveFlood, count / kThreads + (i < count % kThreads ? 1 : 0), until,
                               std::ref(answers), std::ref(closing), std::ref(failed));
        }
        for (std::thread& t : drivers) t.join();
        stop = true;
      },
      stop);
  line(std::to_string(count) + " busy keep-alive clients (" + std::to_string(answers.load()) +
           " answers, " + std::to_string(closing.load()) + " closing, " +
           std::to_string(failed.load()) + " failed)",
       samples, peak.Stop(), cpu);
  settle();
}

// The owner's right password every 2 s, 10 times, each on a connection of its own, while
// `guessers` keep-alive connections send wrong passwords for the same name back to back.
// Goal: 8 logins in 10 at least; and the guesses checked per minute (answered 200 "Invalid
// username or password") as few as before.
void ownerUnderGuessing(const std::string& password, int guessers) {
  // What one password check costs the server, from 10 wrong ones on names of their own (none
  // slowed): the guesses checked under attack are counted by the CPU they took, as a server
  // that answers an unchecked attempt like a checked one cannot be told apart by its answers.
  double per_check = cpuSeconds();
  for (int i = 0; i < 10; ++i) {
    (void)exchange(request("POST", "/login", kForm,
                           "username=nobody" + std::to_string(i) + "&password=guess"));
  }
  per_check = (cpuSeconds() - per_check) / 10;
  // And what a login page costs it without a check (the refused answers are such pages).
  double per_page = cpuSeconds();
  {
    KeptConnection c;
    for (int i = 0; i < 500; ++i) (void)c.Ask("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  per_page = (cpuSeconds() - per_page) / 500;
  std::atomic<bool> stop{false};
  std::atomic<long> checked{0}, refused{0}, other{0};
  const std::string guess = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kForm +
                            "Content-Length: 29\r\n\r\nusername=admin&password=guess";
  std::vector<std::thread> clients;
  for (int i = 0; i < guessers; ++i) {
    clients.emplace_back([&] {
      KeptConnection c;
      while (!stop) {
        switch (c.Ask(guess)) {
          case 200:
            ++checked;
            break;
          case 429:
            ++refused;
            break;
          default:
            ++other;
            std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  // The guessers queue up; the first moment is over (their first guesses, let in at once as
  // the name had no failures yet, checked side by side).
  std::this_thread::sleep_for(5s);
  const long checked_before = checked;
  const long refused_before = refused;
  const double cpu_before = cpuSeconds();
  const auto start = Clock::now();
  int logged_in = 0;
  Samples took;
  std::string statuses;
  for (int i = 0; i < 10; ++i) {
    const auto at = Clock::now();
    auto [status, answer] =
        exchange(request("POST", "/login", kForm, "username=admin&password=" + password));
    took.Add(msSince(at));
    statuses += std::to_string(status) + " ";
    if (status == 303) ++logged_in;
    std::this_thread::sleep_until(at + 2s);
  }
  const double minutes = msSince(start) / 60000;
  const double cpu = cpuSeconds() - cpu_before;
  stop = true;
  for (std::thread& t : clients) t.join();
  std::printf(
      "owner vs %d guessing connections: %d of 10 logged in (%s) | owner's answers %s | "
      "answered 200 %.0f per minute, 429 %.0f per minute, other %ld | server CPU %.1f s per "
      "minute, a check %.1f ms and a page %.2f ms: about %.0f checks per minute\n",
      guessers, logged_in, statuses.c_str(), took.Summary().c_str(),
      static_cast<double>(checked - checked_before) / minutes,
      static_cast<double>(refused - refused_before) / minutes, other.load(), cpu / minutes,
      per_check * 1000, per_page * 1000,
      (cpu - static_cast<double>(checked - checked_before + refused - refused_before) * per_page) /
          minutes / per_check);
  std::fflush(stdout);
  settle();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: attack_bench PORT PID PASSWORD [WRITER_SECONDS]\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_pid = static_cast<pid_t>(std::atoi(argv[2]));
  const std::string password = argv[3];
  const int writer_seconds = argc > 4 ? std::atoi(argv[4]) : 60;
  rlimit files{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &files);

  auto [status, answer] =
      exchange(request("POST", "/login", kForm, "username=admin&password=" + password));
  size_t cookie = answer.find("Set-Cookie: ");
  if (status != 303 || cookie == std::string::npos) {
    std::fprintf(stderr, "attack_bench: login failed (%d)\n", status);
    return 1;
  }
  g_cookie =
      "Cookie: " + answer.substr(cookie + 12, answer.find_first_of(";\r", cookie) - cookie - 12) +
      "\r\n";

  // The floor: no attack.
  {
    Samples login, page;
    for (int i = 0; i < 20; ++i) {
      login.Add(pageMs("/login"));
      page.Add(pageMs("/"));
    }
    Usage rest = usage();
    std::printf("%-44s %s\n", "floor, GET /login (no attack)", login.Summary().c_str());
    std::printf("%-44s %s | threads %d | RSS MB %.1f\n", "floor, GET / logged in (no attack)",
                page.Summary().c_str(), rest.threads, rest.rss_mb);
  }

  const std::string only = argc > 5 ? argv[5] : "";
  if (only.empty() || only == "cap") {
    busyFlood(600, 20);
    busyFlood(2000, 20);
  }
  if (only.empty() || only == "owner") ownerUnderGuessing(password, 200);
  if (!only.empty() && only != "writers") return 0;
  neverReading(writer_seconds);
  if (only == "writers") return 0;
  held("600 idle connections (the cap is 512)", 600, "", false, 5);
  held("600 sending a header a byte a second", 600, "GET /login HTTP/1.1\r\nX-Slow: ", true, 5);
  const std::string login_head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kForm;
  {
    // Each 10 MB password is refused at its declared length; the memory shows what is kept.
    std::string body = "username=admin&password=" + std::string(10 << 20, 'p');
    flood("60 logins with a 10 MB password", 60,
          login_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 5);
  }
  {
    // Logged in, a form just within the 10 MB limit, refused for its empty name: read whole.
    std::string body = "name=&notes=" + std::string((10 << 20) - 64, 'n');
    flood("16 logged-in 10 MB forms at once", 16,
          "POST /customers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + kForm +
              g_cookie + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          5);
  }
  {
    std::string fields;
    for (int i = 0; i < 100000; ++i) fields.append("X").append(std::to_string(i)).append(": a\r\n");
    flood("100k small header fields", 32, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields, 5);
    flood("2 MB target", 16, "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\n\r\n", 5);
    std::string pipeline;
    for (int i = 0; i < 50; ++i) pipeline += "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    flood("50 requests in one write", 8,
          pipeline + "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5);
  }
  return 0;
}
