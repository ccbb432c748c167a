// Test helpers: a server on a loopback ephemeral port and a raw HTTP/1.1 client for it.
// Every read has a time limit, so a server that stalls fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/testing/loopback.h"
#include "platform/http/text.h"

namespace http::testing {

// Serves `handler` on 127.0.0.1 with a port of the system's choosing while it lives.
class TestServer {
 public:
  explicit TestServer(HandlerFunc handler, ServerOptions options = {}) {
    auto listener = Listener::Listen("127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Message());
    listener_.emplace(std::move(*listener));
    port_ = listener_->Port();
    // Serve's result is dropped: it ends with an error when the destructor closes the
    // listener, which is how every test server stops.
    thread_ = std::thread(
        [this, h = std::move(handler), options]() mutable { (void)listener_->Serve(h, options); });
  }
  ~TestServer() {
    listener_->Close();
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] Listener& listener() { return *listener_; }

 private:
  std::optional<Listener> listener_;
  int port_ = 0;
  std::thread thread_;
};

// One answer as the client read it.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (any case), or nullopt when absent.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (detail::EqualFold(key, name)) return value;
    }
    return std::nullopt;
  }
};

// A blocking connection to 127.0.0.1:port.
class Client {
 public:
  // `timeout` bounds every read: a read that gets nothing in time fails.
  explicit Client(int port, timeval timeout = {5, 0}) {
    fd_ = ConnectLoopback(
        port, {.timeout_ms = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000)});
    if (fd_ < 0) throw std::runtime_error("connect failed");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends raw bytes; false when the connection is gone.
  bool Send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer framed by Content-Length or chunked (none is read for a HEAD request,
  // or for 1xx, 204 and 304); nullopt when the connection closes or stalls first, or a chunk
  // is malformed.
  std::optional<Reply> Read(bool head_request = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply reply;
    std::string_view block(buffer_.data(), end);
    size_t line_end = block.find("\r\n");
    std::string_view status_line = block.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
    reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    while (line_end != std::string_view::npos) {
      block.remove_prefix(line_end + 2);
      line_end = block.find("\r\n");
      std::string_view line = block.substr(0, line_end);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(detail::TrimBlanks(line.substr(colon + 1))));
    }
    buffer_.erase(0, end + 4);
    size_t length = 0;
    bool no_body = head_request || reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!no_body && detail::EqualFold(reply.Header("Transfer-Encoding").value_or(""), "chunked")) {
      if (!readChunks(reply.body)) return std::nullopt;
      return reply;
    }
    if (auto value = reply.Header("Content-Length"); value && !no_body) {
      length = std::stoul(*value);
    }
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // Sends one request and reads its answer.
  std::optional<Reply> RoundTrip(std::string_view raw, bool head_request = false) {
    if (!Send(raw)) return std::nullopt;
    return Read(head_request);
  }

  // Everything the server sends until it closes (or a read times out).
  std::string ReadToClose() {
    while (fill()) {
    }
    return std::exchange(buffer_, std::string());
  }

  // True when a read now would block: the server has neither answered nor closed yet.
  bool Silent() {
    if (!buffer_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // True when the server has closed the connection and sent nothing more.
  bool ClosedByServer() {
    if (!buffer_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // A chunked body without extensions or trailer fields, as the server writes it.
  bool readChunks(std::string& body) {
    for (;;) {
      size_t line;
      while ((line = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      char* end = nullptr;
      size_t size = std::strtoul(buffer_.c_str(), &end, 16);
      if (end != buffer_.data() + line || line == 0) return false;
      while (buffer_.size() < line + 2 + size + 2) {
        if (!fill()) return false;
      }
      if (buffer_.compare(line + 2 + size, 2, "\r\n") != 0) return false;
      body.append(buffer_, line + 2, size);
      buffer_.erase(0, line + 2 + size + 2);
      if (size == 0) return true;
    }
  }

  bool fill() {
    char chunk[16 << 10];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// "METHOD target HTTP/1.1" with a Host header, the extra header lines and the body.
inline std::string RequestText(std::string_view method, std::string_view target,
                               std::string_view extra_headers = "", std::string_view body = "") {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  text.append(extra_headers);
  if (!body.empty())
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

// The data of a gzip member; nullopt when it is not one, or is cut short.
inline std::optional<std::string> Gunzip(std::string_view coded) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[16 << 10];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ended before the member
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
  return out;
}

// What a chunked body holds, as far as its chunks came whole; `ended` says whether the last
// chunk (size 0) came.
struct Dechunked {
  std::string data;
  bool ended = false;
};
inline Dechunked Dechunk(std::string_view body) {
  Dechunked out;
  for (;;) {
    const size_t line = body.find("\r\n");
    if (line == std::string_view::npos) return out;
    const size_t size = std::strtoull(std::string(body.substr(0, line)).c_str(), nullptr, 16);
    if (size == 0) {
      out.ended = body.substr(line + 2).starts_with("\r\n");
      return out;
    }
    if (body.size() < line + 2 + size + 2) return out;
    out.data.append(body.substr(line + 2, size));
    body.remove_prefix(line + 2 + size + 2);
  }
}

// What a gzip member cut short decodes to so far (its flushed part), and whether it ended.
struct Gunzipped {
  std::string data;
  bool ended = false;
};
inline Gunzipped GunzipPrefix(std::string_view coded) {
  Gunzipped out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[16 << 10];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.data.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  out.ended = rc == Z_STREAM_END;
  inflateEnd(&z);
  return out;
}

}  // namespace http::testing
