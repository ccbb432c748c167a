// The router: method + path patterns, matched as clients expect of a Go-style mux.
//
// Patterns read "METHOD /path/{name}/more" or "METHOD /{$}". A {name} wildcard matches one
// non-empty segment; {$} matches the exact end of the path after a slash. Literal segments
// win over wildcards. GET routes answer HEAD too (the server drops the body). An unknown path
// gets 404 "404 page not found"; a known path under another method gets 405
// "Method Not Allowed" with "Allow" listing the accepted methods alphabetically, HEAD wherever
// GET is. A path with "." or ".." segments or repeated slashes gets 301 to the cleaned path.
// All of this happens before any handler (or gate) runs.
//
// Matching is on the path as sent (Request::raw_path), cut at its slashes and then each
// segment percent-decoded: an escaped slash "%2F" stays inside its segment, so
// "/customers%2F2" is one segment (404 here, never "/customers/2") and a wildcard may hold a
// decoded slash ("/customers/a%2Fb" gives id "a/b"); an escaped dot counts, "%2E%2E" is "..".
// A request whose path does not begin with "/" gets 404. Besides the forms above, a pattern
// without a method takes every method, a pattern ending in "/" takes that path and everything
// below it, and a final "{name...}" takes the rest of the path (at least the final slash);
// these match after literal and single-segment patterns.
//
// Thread safety: register every route before serving; Serve may then run from many threads.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace http {

using HandlerFunc = std::function<void(Response&, Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a route. A malformed pattern or a duplicate registration is a programming
  // error and gives an error value naming the pattern.
  [[nodiscard]] base::Result<void> Handle(std::string_view pattern, HandlerFunc handler);

  // Answers one request: routes it, or writes the 301/404/405 answer.
  void Serve(Response& w, Request& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
