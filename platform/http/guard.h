// Wrappers that put a rule in front of a handler, for every route at once.
//
// Example (main.cpp): the router's handler wrapped once, the headers outermost so that the
// refusal carries them too:
//   http::HandlerFunc app = http::WithPageHeaders(http::RefuseCrossSite(routed));
//
// Thread safety: the wrapped handlers keep no state of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http/router.h"

namespace http {

// Refuses requests that a browser sent on behalf of another site. An unsafe method (POST,
// PUT, DELETE, PATCH) is answered 403 "Forbidden: cross-site request" without calling
// `next` when its "Sec-Fetch-Site" is present and neither "same-origin" nor "none" (a user
// typing or bookmarking), or, when that header is absent, when its "Origin" names another
// host and port than "Host" ("null" included; the scheme's default port counts as given).
// Requests with neither header (curl, scripts, old browsers) pass, as do safe methods.
[[nodiscard]] HandlerFunc RefuseCrossSite(HandlerFunc next);

// The policy every answer carries: scripts, styles and everything else a page loads from this
// origin alone, and nothing inline (no script or style element, no style or event-handler
// attribute, no eval), so that markup which ever slipped past the escaper could not run; no
// <base> that would move where the page's addresses point; no other site's frames around it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// Adds to every answer of `next` the headers that keep pages out of other sites' frames,
// what they run to this origin's own files and the path out of other sites' logs:
// "X-Frame-Options: DENY", "Content-Security-Policy: " kContentSecurityPolicy and
// "Referrer-Policy: same-origin". They are set before `next` runs, so a handler may still
// change them.
[[nodiscard]] HandlerFunc WithPageHeaders(HandlerFunc next);

// Logs, once, after `next` returns: an answer whose Response::failure is set, with that text
// (whatever its status: a page cut short, a 503 page written for the user); else an answer
// with a status of 500 or more, with the first line of its body, which for the error answer
// (answers.h) is the error's own text. The answer itself is left as it is.
[[nodiscard]] HandlerFunc LogServerErrors(HandlerFunc next);

// Caps the request body of `next` at `max_body` bytes before anything reads it
// (Request::LimitBody): a longer body is answered 413 by the server, which reads no more of
// it than that and closes the connection. For routes that need no login, so that no anonymous
// client makes the server hold a large form.
[[nodiscard]] HandlerFunc WithBodyLimit(uint64_t max_body, HandlerFunc next);

}  // namespace http
