#include "platform/http/wire.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>

#include "platform/http/answers.h"
#include "platform/http/text.h"
#include "platform/http/token.h"

namespace http::detail {
namespace {

// Sorted by status, for the binary search of ReasonPhrase.
constexpr std::array<std::pair<int, std::string_view>, 34> kReasons = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {413, "Request Entity Too Large"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

// "Date: ..." for the current second, formatted once per second per thread.
std::string_view dateField() {
  // Being per thread, the cache needs no lock, and the -1 makes a thread's first call format the
  // text. The returned view points into this buffer, so it must be copied before a later call
  // rewrites it.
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

// Fills the buffer from its end, lowest digit first: 205 stores 5, 0, 2 backwards and reads "205".
// The do-while gives 0 its one digit, and 24 characters hold the 20 digits of the largest
// uint64_t.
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

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the handler's own fields said about the ones the server may add.
struct OwnFields {
  bool date = false, type = false, connection = false, nosniff = false;
  std::string_view length;  // a Content-Length the handler set, replaced by the real one
};

OwnFields appendOwnFields(const Response& w, std::string& out) {
  OwnFields own;
  for (const auto& [name, value] : w.headers) {
    if (!IsToken(name)) continue;
    if (EqualFold(name, "content-length")) {
      own.length = value;
      continue;
    }
    if (EqualFold(name, "transfer-encoding")) continue;  // the framing is ours to choose
    own.date = own.date || EqualFold(name, "date");
    own.type = own.type || EqualFold(name, "content-type");
    own.connection = own.connection || EqualFold(name, "connection");
    own.nosniff = own.nosniff || EqualFold(name, "x-content-type-options");
    out.append(name).append(": ");
    // A line break inside a value would start a header of the client's choosing.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
  return own;
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  // The search stops at the first status not below the wanted one, so the match must be checked:
  // 418 lands on 422 and gives empty text.
  auto it = std::lower_bound(kReasons.begin(), kReasons.end(), status,
                             [](const auto& entry, int s) { return entry.first < s; });
  return it != kReasons.end() && it->first == status ? it->second : std::string_view();
}

void AppendHead(const Response& w, const Framing& framing, std::string& out) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<uint64_t>(w.status));
  out.push_back(' ');
  out.append(ReasonPhrase(w.status));
  out.append("\r\n");

  OwnFields own = appendOwnFields(w, out);
  if (!own.date) out.append(dateField());
  // Every answer is taken as the type it says it is, never as what its bytes look like: a
  // text or a refusal that holds markup is never run as a page.
  if (!own.nosniff) out.append("X-Content-Type-Options: nosniff\r\n");
  if (BodyAllowed(w.status)) {
    if (!own.type && !w.body.empty()) {
      out.append("Content-Type: ").append(SniffContentType(w.body)).append("\r\n");
    }
    if (framing.streamed) {
      if (!framing.http10) out.append("Transfer-Encoding: chunked\r\n");
    } else {
      out.append("Content-Length: ");
      if (framing.head && w.body.empty() && isDigits(own.length)) {
        out.append(own.length);  // a HEAD handler that announced the GET body's size
      } else {
        appendNumber(out, w.body.size());
      }
      out.append("\r\n");
    }
  }
  if (!own.connection) {
    if (!framing.keep_alive) {
      out.append("Connection: close\r\n");
    } else if (framing.http10) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
}

bool AnswerCloses(const Response& w) {
  for (const auto& [name, value] : w.headers) {
    if (EqualFold(name, "connection") && EqualFold(TrimBlanks(value), "close")) return true;
  }
  return false;
}

std::string RefusalText(int status, std::string_view message) {
  std::string text = fmt::format("{} {}", status, message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, ReasonPhrase(status), text.size(), text);
}

void AppendChunk(std::string_view data, std::string& out) {
  if (data.empty()) return;
  // The size is hexadecimal and counts the data alone: 26 bytes are announced as "1a". The
  // zero-size chunk that ends the body is left to the caller.
  out.append(fmt::format("{:x}\r\n", data.size()));
  out.append(data);
  out.append("\r\n");
}

bool SendAll(int fd, std::string_view head, std::string_view body, const Stall* stall) {
  using Clock = std::chrono::steady_clock;
  // Asked before this call queues anything, as its own bytes would hide whether the earlier ones
  // were taken. A partial send further down does not clear the stall.
  if (stall != nullptr && stall->since->load() != 0) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0) stall->since->store(0);
  }
  // With a stall the send must not block, so that the waiting happens in poll, where the deadline
  // bounds it.
  const int flags = MSG_NOSIGNAL | (stall != nullptr ? MSG_DONTWAIT : 0);
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (stall == nullptr || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return false;  // gone, or SO_SNDTIMEO ran out on a client that does not read
      }
      int64_t since = stall->since->load();
      if (since == 0) {
        since = Clock::now().time_since_epoch().count();
        stall->since->store(since);
      }
      // Counted from the start of the stall, not of this call: with a limit of 30 s and a stall 20
      // s old, 10 s remain. Rounding up keeps a last fraction of a millisecond from counting as
      // expired.
      auto deadline = Clock::time_point(Clock::duration(since)) + stall->limit;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd room{fd, POLLOUT, 0};
      int ready = ::poll(&room, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (ready < 0 && errno != EINTR) return false;
      continue;  // room, a hang-up (the next send tells), or the deadline (checked above)
    }
    auto sent = static_cast<size_t>(n);
    // A send may stop anywhere: with a head of 100 bytes and 130 sent, the head is used up and the
    // body loses 30.
    size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return true;
}

}  // namespace http::detail
