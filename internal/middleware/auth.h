// The session gate: lets a request reach its handler only when its session names a user.
//
// Thread safety: the gate keeps no state of its own; the store it reads must not be changed
// while requests are served, and must outlive every gated handler.
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/session/session.h"

namespace middleware {

// The name of the session cookie, shared by the gate and by login and logout.
inline constexpr std::string_view kSessionName = "ostrell-session";

// True when the session names a user: its "user_id" is present and not null, whatever the
// value's kind or content (0 and the empty text count; a logout leaves the key with null).
// The one rule for "logged in", used by the gate and by the login page.
[[nodiscard]] bool SessionHasUser(const session::Session& s);

// Whether a session that names a user may still pass: its user still exists, is not disabled,
// and has not changed password since the session began. Called on every gated request, from
// any thread; must be fast and safe for that. Empty: every session that names a user passes.
// An error means the check could not be made (the database out of reach): the session is
// neither let through nor ended, and Unchecked answers the request.
using SessionCheck = std::function<base::Result<bool>(const session::Session&)>;

// Answers a request whose session could not be checked, with the check's error.
using Unchecked = std::function<void(http::Response&, http::Request&, const base::Error&)>;

// Takes the handler to protect and gives the gated handler.
using Wrapper = std::function<http::HandlerFunc(http::HandlerFunc)>;

// The gate over store. The gated handler reads the session kSessionName (a cookie that fails
// to decode counts as none) and calls the protected handler with the same response and
// request when SessionHasUser. Otherwise it answers an htmx request ("HX-Request" exactly
// "true") with status 401, "HX-Redirect: /login" and an empty body, and any other request with
// the 303 redirect to "/login". A session that names a user but fails `check` is answered the
// same way, with the cookie deleted. A check that fails (an error, not a no) is answered by
// `unchecked`, the cookie kept (without `unchecked`: as a session that fails the check).
// Otherwise it never writes the cookie, so activity does not extend a login.
//
// Example: router.Handle("GET /{$}", auth(h.Dashboard)) with auto auth = RequireAuth(store).
[[nodiscard]] Wrapper RequireAuth(session::Store& store, SessionCheck check = {},
                                  Unchecked unchecked = {});

}  // namespace middleware
