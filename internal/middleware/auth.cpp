#include "internal/middleware/auth.h"

#include <utility>
#include <variant>

#include "platform/http/answers.h"

namespace middleware {

Wrapper RequireAuth(session::Store& store) {
  return [&store](http::HandlerFunc next) -> http::HandlerFunc {
    return [&store, next = std::move(next)](http::Response& w, http::Request& r) {
      const session::Session& s = store.Get(r, kSessionName).session;
      // Any kind of value names a user; a logout leaves the key with null.
      if (auto it = s.values.find("user_id");
          it != s.values.end() && !std::holds_alternative<std::nullptr_t>(it->second)) {
        next(w, r);
        return;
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
