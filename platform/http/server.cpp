#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "platform/http/answers.h"
#include "platform/http/text.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = std::uint64_t{32} << 20;
// Bodies up to this size are copied behind the header block and sent with it in one call.
constexpr size_t kCopyBodyLimit = 16 << 10;

// The text of errno in lower case, as error messages read ("address already in use").
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = detail::ToLower(text[0]);
  return text;
}

// ---------------------------------------------------------------------------------------
// Listening

// "host:port" into its two halves; the host may be bracketed ("[::1]:80").
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

// The port number of a port text: digits, or a service name known to the system.
base::Result<int> resolvePort(const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return base::Fail("invalid port");
    }
    return value;
  }
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return base::Fail("unknown port");
}

// Opens, binds and listens; returns the socket or the reason (without the address prefix).
base::Result<int> bindAndListen(const sockaddr* addr, socklen_t len, bool dual_stack) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket: " + errnoText(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dual_stack) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, addr, len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail("bind: " + errnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail("listen: " + errnoText(err));
  }
  return fd;
}

base::Result<int> openListener(const std::string& address) {
  std::string host, port_text;
  if (!splitHostPort(address, host, port_text)) return base::Fail("missing port in address");
  base::Result<int> port = resolvePort(port_text);
  if (!port) return base::Fail(port.error());

  if (host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, or plain IPv4 without IPv6.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(*port));
    base::Result<int> fd = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (fd || fd.error().Message().rfind("socket: ", 0) != 0) return fd;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(*port));
    return bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  sockaddr_storage storage{};
  std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
  if (storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(static_cast<uint16_t>(*port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(static_cast<uint16_t>(*port));
  }
  return bindAndListen(reinterpret_cast<sockaddr*>(&storage), found->ai_addrlen, false);
}

// "ip:port" of a peer, "[ip]:port" for IPv6; IPv4 peers of a dual-stack socket read as IPv4.
std::string peerText(const sockaddr_storage& peer) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// One connection

// A blocking socket as a Beast SyncReadStream: reads go straight to recv(2).
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// Writes every byte of the pieces; false when the peer is gone. MSG_NOSIGNAL keeps a closed
// peer from raising SIGPIPE in the process.
bool sendAll(int fd, std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<size_t>(n);
    size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// "Date: ..." for the current second, formatted once per second per thread.
std::string_view dateField() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc;
    ::gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &utc);
    cached_second = now;
  }
  return {text, length};
}

bool isTokenByte(char c) {
  return c > ' ' && c < 0x7f && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' &&
         c != '@' && c != ',' && c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' &&
         c != ']' && c != '?' && c != '=' && c != '{' && c != '}';
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, end);
}

// How the answer is framed on the wire.
struct Framing {
  bool head = false;       // a HEAD request: headers only
  bool keep_alive = true;  // the connection stays open after this answer
  bool http10 = false;     // the request came as HTTP/1.0
};

// Serialises the status line and header block into `out` (status within 100..999); the body
// goes separately.
void writeHead(const Response& w, const Framing& framing, std::string& out) {
  const int status = w.status;
  const bool body_allowed = !(status < 200 || status == 204 || status == 304);
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");

  bool has_date = false, has_type = false, has_connection = false;
  std::string_view own_length;
  for (const auto& [name, value] : w.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenByte)) continue;
    if (detail::EqualFold(name, "content-length")) {
      own_length = value;  // replaced by the real length below
      continue;
    }
    if (detail::EqualFold(name, "transfer-encoding")) continue;  // we always send a length
    has_date = has_date || detail::EqualFold(name, "date");
    has_type = has_type || detail::EqualFold(name, "content-type");
    has_connection = has_connection || detail::EqualFold(name, "connection");
    out.append(name).append(": ");
    // A line break inside a value would start a header of the client's choosing.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
  if (!has_date) out.append(dateField());
  if (body_allowed) {
    if (!has_type && !w.body.empty()) {
      out.append("Content-Type: ").append(SniffContentType(w.body)).append("\r\n");
    }
    out.append("Content-Length: ");
    if (framing.head && w.body.empty() && !own_length.empty() &&
        std::all_of(own_length.begin(), own_length.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      out.append(own_length);  // a HEAD handler that announced the GET body's size
    } else {
      appendNumber(out, w.body.size());
    }
    out.append("\r\n");
  }
  if (!has_connection) {
    if (!framing.keep_alive) {
      out.append("Connection: close\r\n");
    } else if (framing.http10) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
}

// True when the answer asks for the connection to close.
bool answerCloses(const Response& w) {
  for (const auto& [name, value] : w.headers) {
    if (detail::EqualFold(name, "connection") &&
        detail::EqualFold(detail::TrimBlanks(value), "close")) {
      return true;
    }
  }
  return false;
}

// Answers a request that cannot be served and ends the connection: the answer goes out,
// the write side closes, and what the client still sends is read away for a moment, so that
// closing with unread data does not reset the connection before the client reads the answer.
void refuse(int fd, int status, std::string_view message) {
  std::string text = fmt::format("{} {}", status, message);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reasonPhrase(status), text.size(), text);
  if (!sendAll(fd, out, {})) return;
  ::shutdown(fd, SHUT_WR);
  timeval timeout{0, 500 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char sink[16 << 10];
  size_t drained = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (drained < (std::size_t{4} << 20) && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// Splits the request target into path and query. False when the path does not decode.
bool fillTarget(Request& r) {
  std::string_view target = r.target;
  if (target == "*") {
    r.path = "*";
    return true;
  }
  // Absolute form: "http://host:port/path?query".
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t path_start = target.find_first_of("/?", scheme + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) r.raw_query = std::string(target.substr(question + 1));
  if (raw_path.empty()) {
    r.path = "/";
    return true;
  }
  std::optional<std::string> path = detail::PercentDecode(raw_path, false);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

bool isParseError(const boost::system::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category();
}

void serveConnection(int fd, std::string remote, std::shared_ptr<const HandlerFunc> handler) {
  SocketStream stream(fd);
  beast::flat_buffer buffer;
  std::string head;
  head.reserve(1024);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec == bhttp::error::header_limit) return refuse(fd, 431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return refuse(fd, 413, "Request Entity Too Large");
    if (ec) {
      // A clean close between requests, a peer gone mid-request, or a socket failure all end
      // the connection quietly; only a request that does not parse gets an answer.
      if (isParseError(ec) && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message) {
        refuse(fd, 400, "Bad Request");
      }
      return;
    }
    auto& message = parser.get();
    const bool http10 = message.version() < 11;
    if (!http10 && message.find(bhttp::field::host) == message.end()) {
      return refuse(fd, 400, "Bad Request: missing required Host header");
    }
    if (!parser.is_done()) {
      if (!http10 && detail::EqualFold(std::string_view(message[bhttp::field::expect].data(),
                                                        message[bhttp::field::expect].size()),
                                       "100-continue")) {
        if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", {})) return;
      }
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) return refuse(fd, 413, "Request Entity Too Large");
      if (ec) {
        if (isParseError(ec) && ec != bhttp::error::partial_message) refuse(fd, 400, "Bad Request");
        return;
      }
    }

    Request request;
    auto method = message.method_string();
    request.method.assign(method.data(), method.size());
    auto target = message.target();
    request.target.assign(target.data(), target.size());
    if (!fillTarget(request)) return refuse(fd, 400, "Bad Request: invalid URL escape");
    if (request.path == "*" && request.method != "OPTIONS") return refuse(fd, 400, "Bad Request");
    for (const auto& field : message) {
      auto name = field.name_string();
      auto value = field.value();
      request.headers.emplace(detail::Lower(std::string_view(name.data(), name.size())),
                              std::string(value.data(), value.size()));
    }
    request.body = std::move(message.body());
    request.remote_address = remote;

    Response response;
    if (request.path == "*") {
      // "OPTIONS *" asks about the server as a whole; there is nothing to say beyond 200.
    } else {
      try {
        (*handler)(response, request);
      } catch (...) {
        // A library that threw past its layer: the client gets a plain 500 and the
        // connection lives on. The log is kept for start-up lines only.
        response = Response();
        Error(response, "Internal Server Error", 500);
      }
    }

    if (response.status < 100 || response.status > 999) response.status = 500;
    Framing framing;
    framing.head = request.method == "HEAD";
    framing.http10 = http10;
    framing.keep_alive = message.keep_alive() && !answerCloses(response);
    head.clear();
    writeHead(response, framing, head);
    int status = response.status;
    bool send_body = !framing.head && !(status < 200 || status == 204 || status == 304);
    std::string_view body = send_body ? std::string_view(response.body) : std::string_view();
    if (body.size() <= kCopyBodyLimit) {
      head.append(body);
      body = {};
    }
    if (!sendAll(fd, head, body) || !framing.keep_alive) return;
    if (head.capacity() > (64 << 10)) {
      head = std::string();  // do not keep a large buffer for the life of the connection
      head.reserve(1024);
    }
  }
}

// Runs one connection on the thread it was given; the socket closes however it ends.
void connectionThread(int fd, std::string remote, std::shared_ptr<const HandlerFunc> handler) {
  try {
    serveConnection(fd, std::move(remote), std::move(handler));
  } catch (...) {
    // Out of memory or a library failure: this connection is lost, the server is not.
  }
  ::close(fd);
}

// accept(2) failures that pass: the client gave up, or the process is short of resources
// for a moment (too many open files); the loop waits a little and tries again.
bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Listener::State {
  int fd = -1;
  std::string address;
  std::atomic<bool> closed{false};
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

Listener::~Listener() {
  if (state_ && state_->fd >= 0) ::close(state_->fd);
}

base::Result<Listener> Listener::Listen(const std::string& address) {
  base::Result<int> fd = openListener(address);
  if (!fd) return base::Fail(fd.error().Wrap("listen tcp " + address));
  auto state = std::make_unique<State>();
  state->fd = *fd;
  state->address = address;
  return Listener(std::move(state));
}

int Listener::Port() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(state_->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
}

void Listener::Close() {
  if (!state_->closed.exchange(true)) ::shutdown(state_->fd, SHUT_RDWR);  // wakes accept(2)
}

base::Error Listener::Serve(HandlerFunc handler) {
  auto shared = std::make_shared<const HandlerFunc>(std::move(handler));
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(state_->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (state_->closed) {
      if (fd >= 0) ::close(fd);
      return base::Error::New(fmt::format("accept tcp {}: listener closed", state_->address));
    }
    if (fd < 0) {
      int err = errno;
      if (!isTemporaryAcceptError(err)) {
        return base::Error::New(fmt::format("accept tcp {}: {}", state_->address, errnoText(err)));
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      std::thread(connectionThread, fd, peerText(peer), shared).detach();
    } catch (const std::system_error&) {
      // No thread to spare: drop this connection and give the others a moment.
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

base::Error ListenAndServe(const std::string& address, HandlerFunc handler) {
  base::Result<Listener> listener = Listener::Listen(address);
  if (!listener) return listener.error();
  return listener->Serve(std::move(handler));
}

}  // namespace http
