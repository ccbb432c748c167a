// The answer as bytes on the wire (not part of the public interface): the status line and
// header block of a Response, sending, and the plain answers the server gives by itself.
//
// Thread safety: pure functions, except that SendAll writes to the socket it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace http::detail {

// How an answer is framed on the wire.
struct Framing {
  bool head = false;       // a HEAD request: headers only
  bool keep_alive = true;  // the connection stays open after this answer
  bool http10 = false;     // the request came as HTTP/1.0
  // The body follows as it is written: chunked, or for HTTP/1.0 up to the close (keep_alive
  // must then be false). The head carries no Content-Length.
  bool streamed = false;
};

// The reason phrase of a status ("Not Found"), or empty text for one without a known phrase.
[[nodiscard]] std::string_view ReasonPhrase(int status);

// True when a status may carry a body (not 1xx, 204 or 304).
[[nodiscard]] constexpr bool BodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// Appends the status line and header block of `w` (status within 100..999) to `out`, with
// what the server adds (see server.h): Date, Content-Length (or, streamed, "Transfer-Encoding:
// chunked" for HTTP/1.1), Content-Type, Connection, and "X-Content-Type-Options: nosniff" unless
// the handler set that field itself. Header
// fields whose name is no token are left out; CR and LF inside a value become blanks.
void AppendHead(const Response& w, const Framing& framing, std::string& out);

// True when the answer itself asks for the connection to close ("Connection: close").
[[nodiscard]] bool AnswerCloses(const Response& w);

// A whole answer that ends the connection: the status, a plain-text body "<status> <message>"
// "X-Content-Type-Options: nosniff" and "Connection: close".
[[nodiscard]] std::string RefusalText(int status, std::string_view message);

// Appends one chunk of a chunked body (nothing for empty `data`, which would end the body).
void AppendChunk(std::string_view data, std::string& out);

// A connection's stall: how long its client may leave what was sent to it unread, counted
// across answers, so that a client that pipelines requests and reads a trickle of the answers
// cannot hold its connection answer after answer.
struct Stall {
  std::chrono::milliseconds limit;  // the write deadline
  // When the stall began (a steady clock count; 0: none). Set at the first send that finds
  // the socket full, cleared by a send that finds everything sent before it taken by the
  // client. Others may read it (the server looks for connections stalled longest).
  std::atomic<int64_t>* since = nullptr;
};

// Writes every byte of head, then body; false when the peer is gone or a send timed out.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the process. With a stall, a full
// socket is waited on until stall.limit has passed since the stall began, then it fails.
[[nodiscard]] bool SendAll(int fd, std::string_view head, std::string_view body,
                           const Stall* stall = nullptr);

}  // namespace http::detail
