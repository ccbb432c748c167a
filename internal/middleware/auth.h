// The session gate: lets a request reach its handler only when its session names a user.
//
// Thread safety: the gate keeps no state of its own; the store it reads must not be changed
// while requests are served, and must outlive every gated handler.
#pragma once

#include <functional>
#include <string_view>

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
using SessionCheck = std::function<bool(const session::Session&)>;

// Takes the handler to protect and gives the gated handler.
using Wrapper = std::function<http::HandlerFunc(http::HandlerFunc)>;

// The gate over store. The gated handler reads the session kSessionName (a cookie that fails
// to decode counts as none) and calls the protected handler with the same response and
// request when SessionHasUser. Otherwise it answers an htmx request ("HX-Request" exactly
// "true") with status 401, "HX-Redirect: /login" and an empty body, and any other request with
// the 303 redirect to "/login". A session that names a user but fails `check` is answered the
// same way, with the cookie deleted. Otherwise it never writes the cookie, so activity does not
// extend a login.
//
// Example: router.Handle("GET /{$}", auth(h.Dashboard)) with auto auth = RequireAuth(store).
[[nodiscard]] Wrapper RequireAuth(session::Store& store, SessionCheck check = {});

}  // namespace middleware
