// The HTTP/1.1 server: plain HTTP over Boost.Beast, one thread per connection, keep-alive.
//
// Malformed requests get 400, a Transfer-Encoding other than exactly "chunked" 400 (in an
// HTTP/1.0 request, any Transfer-Encoding), a request
// header beyond the limit (one long field as well as many) 431, as a chunk's line or the
// trailer of a chunked body beyond 16 KB does, a declared or chunked body beyond the limit
// 413, a request that does not arrive within the read deadline 408; each closes that
// connection while others keep being served. HEAD answers carry the headers of the
// GET answer and no body. An answer without a Content-Type gets one sniffed from its body.
//
// The handler is called once the request header is in: the body stays on the connection until
// the handler asks for it (Request::ReadBody, FormValue; see request.h), so a request answered
// without its body never has it buffered. A body that nobody read is skipped after the answer
// when little of it is left (up to 256 KB), otherwise the answer says "Connection: close" and
// the connection ends. "Expect: 100-continue" is honoured when the body is asked for; a
// handler that does not ask ends the connection after its answer instead.
//
// Limits (ServerOptions): a request must arrive whole (header and body) within read_timeout; a
// kept-alive connection waits idle_timeout for its next request; a client may leave what it
// was sent unread for write_timeout, counted from the first send that found its socket full
// until it has taken everything sent, across the answers to the requests it pipelined: then
// the connection ends with a reset, however many requests are still waiting. At most
// max_connections are served at once (further ones wait in the listen queue; while one waits
// there, the served connection that has waited longest for a request, or for its client to
// read (200 ms at least), is closed to make room; when none is, the busy connection held
// longest ends after the answer it is writing). In the last eighth below the cap no
// connection is kept alive: answers say "Connection: close", so clients that ask back to back
// take their turns in the listen queue with newcomers. Memory per
// connection is bounded by the header limit plus what the handler asks to keep of the body (the
// forms: kMaxFormBody).
//
// Answers of type text/html of 1 KB or more say "Vary: Accept-Encoding" and are sent
// gzip-encoded ("Content-Encoding: gzip") when the request's Accept-Encoding allows it (q-values
// read; a request without the field gets none) and the handler set no Content-Encoding. A body
// that the handler writes through Response::Write past Response::kStreamAfter goes out as it
// is written: chunked (HTTP/1.0: without a length, up to the close), a gzip sync flush per
// chunk, so memory stays bounded. Should the handler fail or a send fail after that, the
// connection ends without the body's end, which tells the client the answer is incomplete.
//
// What the server adds to every answer: "Date" (unless the handler set one), "Content-Length"
// (the size of the body the handler wrote; for HEAD, a Content-Length the handler set on an
// empty body is kept), "Connection: close" when the connection ends after this answer, and a
// sniffed "Content-Type" when the handler set none and wrote a non-empty body (any status
// that may carry a body; an empty body gets no Content-Type), and "X-Content-Type-Options:
// nosniff" unless the handler set that field (the server's own refusals, 400, 408, 413 and the
// like, carry it too), so that no browser ever runs a text as a page. A handler that throws gets
// 500 "Internal Server Error" in its place, and one log line names the request's method, its path
// and what was thrown (never a header or the body).
//
// The request handed to the handler: method and target as sent; path percent-decoded (a path
// with a bad escape gets 400) and raw_path as sent, which the router matches segment by
// segment (router.h); raw_query undecoded;
// absolute-form targets ("http://host/p?q") give their path and query. HTTP/1.1 requests
// without a Host header get 400.
//
// Thread safety: the handler is called from many connection threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/router.h"

namespace http {

// The server's limits; the defaults suit a back-office served to a few dozen staff.
struct ServerOptions {
  // A request's header and body must have arrived within this time, counted from its first
  // byte (for a connection's first request, from the accept).
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request before it is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // How long a client may leave its answers unread: from the first send that finds its socket
  // full until it has taken all it was sent, however many answers that spans.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Connections served at once. Lowered, when needed, to the process's open-file limit less a
  // reserve for the database and the template files.
  size_t max_connections = 512;
  // The request header, request line included (431 beyond).
  size_t max_header_bytes = size_t{1} << 20;
  // The largest body the server reads at all, declared or chunked (413 beyond).
  uint64_t max_body_bytes = uint64_t{32} << 20;
  // zlib's level (1 fastest to 9 smallest) for the answers sent gzip-encoded; 0 sends every
  // answer as the handler wrote it. Level 1 measured best: bench/encoding.sh.
  int gzip_level = 1;
};

// A listening TCP socket and the loop that serves it.
//
// Example (a test on an ephemeral port):
//   auto listener = http::Listener::Listen("127.0.0.1:0");
//   std::thread t([&] { (void)listener->Serve(handler, {}); });
//   ... connect to 127.0.0.1:listener->Port() ...
//   listener->Close();
//   t.join();
class Listener {
 public:
  // Binds and listens on `address`: ":8080" is every interface (IPv6 and IPv4 where the host
  // has both), "127.0.0.1:0" a loopback port picked by the system, "host:port" a named host.
  // The port may be a number or a service name. Errors read "listen tcp <address>: <reason>",
  // such as "listen tcp :notaport: unknown port" or "listen tcp :80: bind: permission denied".
  [[nodiscard]] static base::Result<Listener> Listen(const std::string& address);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();  // closes the socket; must not run while Serve runs

  // The port the socket is bound to (the system's pick after listening on port 0).
  [[nodiscard]] int Port() const;

  // Accepts connections and answers each on its own detached thread, calling `handler` for
  // every request. Returns only when accepting fails for good or Close was called; the
  // connections accepted so far go on being served. Call it once per Listener.
  // The process's allocator should keep little memory per thread (base/allocator.h): a
  // server with one thread per connection otherwise keeps what its largest requests took.
  [[nodiscard]] base::Error Serve(HandlerFunc handler, ServerOptions options = {});

  // Makes a running Serve return (from any thread): no connection is accepted any more.
  // Idempotent.
  void Close();

  // The clean stop: Close, then every connection ends after the request it is answering
  // (that answer says "Connection: close"; idle ones end at once), waiting at most `grace`.
  // True when every connection has ended; false when some request still runs, and then its
  // handler may still touch what it uses. Safe from any thread.
  [[nodiscard]] bool Drain(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Listens on `address` (":8080" means all interfaces, port 8080; "host:port" also works) and
// serves until listening or accepting fails, which is returned as the error. The handler is
// called for every request; it must be safe to call from many threads at once.
[[nodiscard]] base::Error ListenAndServe(const std::string& address, HandlerFunc handler,
                                         ServerOptions options = {});

}  // namespace http
