// The HTTP/1.1 server: plain HTTP over Boost.Beast, one thread per connection, keep-alive.
//
// Malformed requests get 400 and headers beyond a generous limit 431; either closes that
// connection while others keep being served. HEAD answers carry the headers of the GET answer
// and no body. An answer without a Content-Type gets one sniffed from its body. No read,
// write or idle time limits are set.
//
// What the server adds to every answer: "Date" (unless the handler set one), "Content-Length"
// (the size of the body the handler wrote; for HEAD, a Content-Length the handler set on an
// empty body is kept), "Connection: close" when the connection ends after this answer, and a
// sniffed "Content-Type" when the handler set none and wrote a non-empty body (any status
// that may carry a body; an empty body gets no Content-Type). A handler that throws gets
// 500 "Internal Server Error" in its place. Limits: request header 1 MB (431), request body
// 32 MB (413); "Expect: 100-continue" is honoured.
//
// The request handed to the handler: method and target as sent; path percent-decoded (so
// "%2F" reads as a separating '/'; a path with a bad escape gets 400); raw_query undecoded;
// absolute-form targets ("http://host/p?q") give their path and query. HTTP/1.1 requests
// without a Host header get 400.
//
// Thread safety: the handler is called from many connection threads at once.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/router.h"

namespace http {

// A listening TCP socket and the loop that serves it.
//
// Example (a test on an ephemeral port):
//   auto listener = http::Listener::Listen("127.0.0.1:0");
//   std::thread t([&] { (void)listener->Serve(handler); });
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
  // connections accepted so far go on being served.
  [[nodiscard]] base::Error Serve(HandlerFunc handler);

  // Makes a running Serve return (from any thread). Idempotent.
  void Close();

 private:
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Listens on `address` (":8080" means all interfaces, port 8080; "host:port" also works) and
// serves until listening or accepting fails, which is returned as the error. The handler is
// called for every request; it must be safe to call from many threads at once.
[[nodiscard]] base::Error ListenAndServe(const std::string& address, HandlerFunc handler);

}  // namespace http
