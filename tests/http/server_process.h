// Test support: runs the real ostrell binary in a temporary directory and talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace testing_support {

// One HTTP answer as read off the socket.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a header, or empty text.
  std::string Header(const std::string& lower_name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(const std::string& lower_name) const;
};

// "name=value" of the answer's first Set-Cookie header, for sending back; empty when none.
std::string CookieOf(const HttpReply& reply);

// Sends one request on a fresh connection ("Connection: close") and reads the whole answer.
// `headers` are sent as given; Host and Content-Length are added.
HttpReply Send(int port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& body = "");

// A port on the loopback interface that was free a moment ago.
using http::testing::FreePort;

// One connection to 127.0.0.1:port for requests sent in pieces, as raw bytes.
class RawClient {
 public:
  // Connects; every read gives up after `timeout_ms` without a byte.
  RawClient(int port, int timeout_ms);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes; false when the connection is gone.
  bool Send(const std::string& bytes);
  // Reads one answer framed by its Content-Length; status 0 when none came in time.
  HttpReply Read();
  // Waits for the server to end the connection: true when it did (end of stream or reset)
  // and no byte was left to read, false when bytes came or the wait ran out.
  bool Closed();
  // The socket, for a test that waits on many connections at once with poll(2).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A running (or finished) ostrell process.
class ServerProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to a minimal environment
    bool link_templates = true;              // templates/ and static/ -> the repository's
    int port = 0;                            // 0: pick a free one (set as PORT unless env has it)
  };

  // A fresh temporary working directory; Start runs the binary there.
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  int port() const { return port_; }
  // The running process, or -1.
  pid_t pid() const { return pid_; }

  // Starts the binary and waits until it accepts connections or exits. True when serving.
  bool Start(const Options& options);
  // Waits for the process to exit by itself (up to a few seconds); gives its exit status,
  // or nothing when it is still running.
  std::optional<int> WaitExit();
  // Stops the process (SIGTERM, then SIGKILL).
  void Stop();
  // Sends a signal to the running process.
  void Signal(int signal);
  // Everything the process wrote on standard error so far, one entry per line.
  std::vector<std::string> LogLines() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_status_;
};

// What one run of the binary with arguments gave.
struct CommandResult {
  int status = -1;  // the exit status, 128 + the signal when one ended it
  std::string out, err;
};

// Runs the binary with `args` in the directory `dir`, with `input` on its standard input (a
// pipe, so no terminal) and a minimal environment, and waits for it to exit (it is killed
// after 60 seconds).
CommandResult RunBinary(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::string& input = "");

// The first column of the first row of a query on the database file at db_path, as text
// (NULL as empty text); "open: <error>" or "query: <error>" when that fails.
std::string QueryText(const std::filesystem::path& db_path, const char* sql);

// The directory of the build (where the ostrell binary is) and of the repository.
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();

}  // namespace testing_support
