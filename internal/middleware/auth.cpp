#include "internal/middleware/auth.h"

#include <utility>
#include <variant>

#include "platform/http/answers.h"

namespace middleware {

bool SessionHasUser(const session::Session& s) {
  auto it = s.values.find("user_id");
  return it != s.values.end() && !std::holds_alternative<std::nullptr_t>(it->second);
}

Wrapper RequireAuth(session::Store& store, SessionCheck check, Unchecked unchecked) {
  return [&store, check, unchecked](http::HandlerFunc next) -> http::HandlerFunc {
    return [&store, check, unchecked, next = std::move(next)](http::Response& w, http::Request& r) {
      session::Session& s = store.Get(r, kSessionName).session;
      if (SessionHasUser(s)) {
        const base::Result<bool> valid = check ? check(s) : base::Result<bool>(true);
        if (valid && *valid) {
          next(w, r);
          return;
        }
        // Not known either way: the user is not sent to log in again for a database that
        // cannot be reached for a moment.
        if (!valid && unchecked) {
          unchecked(w, r, valid.error());
          return;
        }
        // A session of a disabled user, or from before a change of password: the browser
        // drops it, and logs in again.
        s.options.max_age = -1;
        // Dropped: without the deleting cookie the next request is refused all the same.
        (void)store.Save(r, w, s);
      }
      if (http::IsHtmx(r)) {
        w.Set("HX-Redirect", "/login");
        w.status = 401;
        w.body.clear();
        return;
      }
      http::Redirect(w, r, "/login");
    };
  };
}

}  // namespace middleware
