#include "tests/http/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int connectTo(int port, int timeout_ms = 10000) {
  // A stuck server fails the test instead of hanging it.
  return http::testing::ConnectLoopback(port, {.timeout_ms = timeout_ms});
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The data of a chunked body that starts at `from`, and where it ends in `raw`; nullopt while
// it is incomplete or malformed.
std::optional<std::pair<std::string, size_t>> dechunk(const std::string& raw, size_t from) {
  std::string data;
  for (;;) {
    size_t line = raw.find("\r\n", from);
    if (line == std::string::npos) return std::nullopt;
    char* end = nullptr;
    size_t size = std::strtoul(raw.c_str() + from, &end, 16);
    // The number must fill the whole size line, so an empty line or a chunk extension is refused.
    // The last test waits for the data and both line breaks (2 + size + 2 bytes past the digits).
    if (end != raw.c_str() + line || line == from || raw.size() < line + 2 + size + 2) {
      return std::nullopt;
    }
    data.append(raw, line + 2, size);
    from = line + 2 + size + 2;
    if (size == 0) return std::pair{std::move(data), from};
  }
}

bool isChunked(const HttpReply& head) {
  return lower(head.Header("transfer-encoding")) == "chunked";
}

// With `head` set the body stays empty, which suits HEAD replies and the first pass of
// RawClient::Read, where the body may not have arrived yet. Without a blank line after the
// headers, the reply keeps status 0.
HttpReply parseReply(const std::string& raw, bool head) {
  HttpReply reply;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200 OK" the code sits at offset 9 and is three digits long, so a line of fewer
  // than 12 characters cannot hold it.
  if (line.size() >= 12) reply.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(lines, line)) {
    // getline splits at the line feed and leaves the carriage return, which would otherwise end up
    // in every header value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  if (!head && isChunked(reply)) {
    if (auto body = dechunk(raw, end + 4)) reply.body = std::move(body->first);
    return reply;
  }
  if (!head) reply.body = raw.substr(end + 4);
  std::string length = reply.Header("content-length");
  // Only cuts bytes beyond the announced length. A body that came up short stays short, so a test
  // can notice it.
  if (!length.empty() && reply.body.size() > static_cast<size_t>(std::stoul(length))) {
    reply.body.resize(std::stoul(length));
  }
  return reply;
}

}  // namespace

std::string HttpReply::Header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

std::vector<std::string> HttpReply::Headers(const std::string& lower_name) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) out.push_back(value);
  }
  return out;
}

std::string CookieOf(const HttpReply& reply) {
  std::string set = reply.Header("set-cookie");
  // When there is no semicolon, find gives npos and substr keeps the whole value; an absent header
  // stays empty.
  return set.substr(0, set.find(';'));
}

HttpReply Send(int port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& body) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST or PUT without a body still announces a length of 0, so the server can tell that
  // nothing follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed write does not give up on the exchange: the server may have answered before taking
    // the whole request, so the reading below still runs.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  // The reply ends where the connection ends, which is why the request asks for close. A receive
  // timeout also ends the loop, and whatever came until then is parsed.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return parseReply(raw, method == "HEAD");
}

RawClient::RawClient(int port, int timeout_ms) : fd_(connectTo(port, timeout_ms)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads in two passes: the headers first, to learn how the body is framed, then the body. Bytes
// past the reply stay in buffer_ for the next call. When the stream ends or times out midway, the
// part already received also stays there.
HttpReply RawClient::Read() {
  char buf[16384];
  auto fill = [&] {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  HttpReply head = parseReply(buffer_.substr(0, end + 4), true);
  if (isChunked(head)) {
    std::optional<std::pair<std::string, size_t>> body;
    while (!(body = dechunk(buffer_, end + 4))) {
      if (!fill()) return {};
    }
    head.body = std::move(body->first);
    buffer_.erase(0, body->second);
    return head;
  }
  std::string length = head.Header("content-length");
  // Without a Content-Length the reply is taken to end at the blank line, since waiting for more
  // would block on a connection kept open.
  size_t total = end + 4 + (length.empty() ? 0 : std::stoul(length));
  while (buffer_.size() < total) {
    if (!fill()) return {};
  }
  HttpReply reply = parseReply(buffer_.substr(0, total), false);
  buffer_.erase(0, total);
  return reply;
}

bool RawClient::Closed() {
  // Bytes left over from an earlier Read count as unread data, even if the server has closed the
  // connection since.
  if (!buffer_.empty()) return false;
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, 0);
  // A timeout also makes recv return -1, but with another errno, so it counts as still open.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

CommandResult RunBinary(const fs::path& dir, const std::vector<std::string>& args,
                        const std::string& input) {
  CommandResult result;
  std::random_device rd;
  // Output goes to files and not pipes: nobody reads while the child runs, and a full pipe would
  // block it.
  const fs::path out_file = fs::temp_directory_path() / ("ostrell-cmd-" + std::to_string(rd()));
  const fs::path err_file = out_file.string() + ".err";
  // Made absolute because the child changes directory before execve, where a relative path would
  // no longer lead to the binary.
  std::string binary = fs::absolute(BinaryDir() / "ostrell").string();
  // Everything the child needs is made before the fork: a test may run other threads, and
  // the child of a threaded process may only make async-signal-safe calls until it execs.
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must not change or go away before the
  // exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char tz[] = "TZ=UTC";
  char* envp[] = {path, tz, nullptr};
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(in_pipe[1]);
    ::dup2(in_pipe[0], STDIN_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    ::execve(binary.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  // A command that does not read its input gets a broken pipe here, which is no failure.
  signal(SIGPIPE, SIG_IGN);
  for (size_t sent = 0; sent < input.size();) {
    ssize_t n = ::write(in_pipe[1], input.data() + sent, input.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(in_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  // Polls instead of blocking in waitpid so that the deadline can be checked between looks.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A child killed at the deadline reports 128 + 9 = 137, the way a shell would.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  result.out = slurp(out_file);
  result.err = slurp(err_file);
  std::error_code ec;
  fs::remove(out_file, ec);
  fs::remove(err_file, ec);
  return result;
}

fs::path BinaryDir() {
  const char* dir = std::getenv("OSTRELL_BINARY_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path() / "build";
}

fs::path SourceDir() {
  // Tests run from the repository root (see cmake/ostrell.cmake).
  return fs::current_path();
}

ServerProcess::ServerProcess() {
  std::random_device rd;
  dir_ = fs::temp_directory_path() /
         ("ostrell-http-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
}

// The process is stopped first, since it works inside the directory that is removed next.
ServerProcess::~ServerProcess() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool ServerProcess::Start(const Options& options) {
  Stop();
  exit_status_.reset();
  if (options.link_templates && !fs::exists(dir_ / "templates")) {
    fs::create_directory_symlink(SourceDir() / "templates", dir_ / "templates");
    fs::create_directory_symlink(SourceDir() / "static", dir_ / "static");
  }
  port_ = options.port != 0 ? options.port : FreePort();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  env["PORT"] = std::to_string(port_);
  for (const auto& [k, v] : options.env) env[k] = v;
  if (auto it = env.find("PORT"); it != env.end()) {
    try {
      port_ = std::stoi(it->second);
    } catch (...) {
      port_ = 0;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) {
    env_text.push_back(k + "=" + v);
  }
  std::string binary = std::filesystem::absolute(BinaryDir() / "ostrell").string();
  std::string log = (dir_ / "stderr.log").string();

  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    // The server starts with the default action for SIGPIPE, as from a shell or systemd,
    // whatever this test process set for itself (RunBinary ignores it).
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    if (port_ > 0) {
      int fd = connectTo(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<int> ServerProcess::WaitExit() {
  // A child can be reaped just once, so a status collected by Start or an earlier call is kept and
  // given again. Stop records none.
  if (exit_status_) return exit_status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exit_status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void ServerProcess::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about one second (100 rounds of 10 ms) for a clean exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ServerProcess::Signal(int signal) {
  // The check matters: kill with -1 would signal every process the user may reach.
  if (pid_ > 0) ::kill(pid_, signal);
}

std::vector<std::string> ServerProcess::LogLines() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "stderr.log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string QueryText(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  // Opened without the create flag, so a missing file is reported as an error instead of becoming
  // a new empty database.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = std::string("open: ") + sqlite3_errmsg(db);
  } else {
    sqlite3_stmt* stmt = nullptr;
    // A query that yields no row also takes the error branch.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else {
      out = std::string("query: ") + sqlite3_errmsg(db);
    }
    // The statement must go before the connection, because sqlite3_close refuses while one is
    // open. The text was copied into `out` before this point.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace testing_support
