// The route table: every request the server answers, one line a route, in the order of
// registration, each with its Handler method and whether the session gate stands before it.
//
// main and the page tests (testing/page_fixture.h) both register this one table, so a page
// test always reaches a page through the pattern the server uses.
//
// Thread safety: Routes() is a constant table, readable from any thread. RegisterRoutes runs
// before serving, as the router requires.
#pragma once

#include <span>
#include <string_view>

#include "internal/handlers/handler.h"
#include "platform/base/error.h"
#include "platform/http/router.h"

namespace handlers {

// A page: a method of the one Handler.
using Page = void (Handler::*)(http::Response&, http::Request&);

struct Route {
  std::string_view pattern;  // "METHOD /path/{id}", as platform/http/router.h reads it
  Page page;
  bool gated;  // true: only a session that names a user reaches the page (middleware::RequireAuth)
};

// The 45 routes: login, logout and the pages' assets first (the only ones not gated).
[[nodiscard]] std::span<const Route> Routes();

// Registers every route of Routes() on `router`, in order: each calls its page on `h`, the
// gated ones behind the gate over h.Store, the open ones reading a body of 4 KB at most (413
// and the connection closed beyond, http::WithBodyLimit), and every answer of 500 or more is logged
// once (http::LogServerErrors). `h` and its store must outlive the router. Gives the router's error
// for the first pattern it refuses (a malformed or repeated pattern, a programming error); the
// routes before it stay registered.
[[nodiscard]] base::Result<void> RegisterRoutes(http::Router& router, Handler& h);

}  // namespace handlers
