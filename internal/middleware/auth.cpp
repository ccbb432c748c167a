#include "internal/middleware/auth.h"

#include <utility>
#include <variant>

#include "platform/http/answers.h"

namespace middleware {

bool SessionHasUser(const session::Session& s) {
  auto it = s.values.find("user_id");
  return it != s.values.end() && !std::holds_alternative<std::nullptr_t>(it->second);
}

Wrapper RequireAuth(session::Store& store) {
  return [&store](http::HandlerFunc next) -> http::HandlerFunc {
    return [&store, next = std::move(next)](http::Response& w, http::Request& r) {
      if (SessionHasUser(store.Get(r, kSessionName).session)) {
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
