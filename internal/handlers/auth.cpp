// Login and logout, and the user name every page shows.
#include "internal/middleware/auth.h"

#include <string>

#include "internal/handlers/handler.h"
#include "internal/models/audit.h"
#include "internal/models/user.h"
#include "platform/http/answers.h"
#include "platform/session/session.h"

namespace handlers {

namespace {

constexpr std::string_view kLoginFile = "login.html";
constexpr std::string_view kLoginFailed = "Invalid username or password";
constexpr std::string_view kTooManyAttempts = "Too many attempts, try again in a few seconds";
constexpr std::string_view kDatabaseOutOfReach =
    "The database cannot be reached just now, so nobody can sign in. Try again in a few seconds.";
// The most of a typed user name that a failed login's audit row keeps.
constexpr size_t kAuditNameBytes = 128;

// Appends a login's audit row by itself (a login changes nothing else). A failure to write it is
// logged: the login's answer does not depend on it.
void auditLogin(Handler& h, const http::Request& r, std::string_view who,
                models::AuditRecord record) {
  if (auto s = models::AuditWrite(h.DB, who, record); !s) {
    http::LogFailure(r, s.error().Wrap("writing the audit log").Message());
  }
}

// Writes the login page, parsed by itself and without the view functions. A file that is
// missing or does not parse is a 500 with the error's own text. An error during execution is
// not reported to the client, who gets what was written with status 200, ended as incomplete
// (EndIncomplete); it is logged.
void writeLoginPage(const Handler& h, http::Response& w, std::string_view error, int status = 200) {
  const std::string path = h.templatePath(kLoginFile);
  auto set = h.templates->Get(std::span<const std::string>(&path, 1), nullptr);
  if (!set) {
    http::Error(w, set.error().Message(), 500);
    return;
  }
  tmpl::Map data{{"Error", tmpl::Value(std::string(error))}};
  w.status = status;
  ResponseSink out(w);
  // The page may be half-written with status 200, so there is no answer to change: the
  // failure goes to the log alone.
  if (auto executed = (*set)->Execute(kLoginFile, tmpl::Value(std::move(data)), out); !executed) {
    std::string failure = "Render error: " + executed.error().Message();
    if (w.Written() == 0) {
      w.failure = std::move(failure);
    } else {
      EndIncomplete(w, std::move(failure));
    }
  }
}

}  // namespace

std::string Handler::getUsername(http::Request& r) {
  const session::Session& s = Store.Get(r, middleware::kSessionName).session;
  auto it = s.values.find("username");
  if (it == s.values.end()) return "";
  const std::string* name = std::get_if<std::string>(&it->second);
  return name != nullptr ? *name : "";
}

void Handler::LoginPage(http::Response& w, http::Request& r) {
  if (middleware::SessionHasUser(Store.Get(r, middleware::kSessionName).session)) {
    http::Redirect(w, r, "/");
    return;
  }
  writeLoginPage(*this, w, "");
}

void Handler::LoginSubmit(http::Response& w, http::Request& r) {
  std::string username = r.FormValue("username");
  std::string password = r.FormValue("password");
  // Guesses for one name, or from one client, take turns and slow down as they fail. An
  // attempt that cannot have its turn soon is not checked, and says so: telling its owner
  // that the password is wrong would be a lie.
  LoginThrottle::Attempt attempt = login_throttle->Enter(username, r.remote_address);
  if (!attempt.admitted()) {
    w.Set("Retry-After", std::to_string(attempt.retry_after()));
    return writeLoginPage(*this, w, kTooManyAttempts, 429);
  }
  auto user = models::Authenticate(DB, username, password);
  if (!user && (user.error().IsUnavailable() || user.error().IsOutcomeUnknown())) {
    // No password was checked: the attempt counts for nothing, and the page says why rather
    // than call the password wrong.
    http::LogFailure(r, user.error().Message());
    w.Set("Retry-After", "5");
    return writeLoginPage(*this, w, kDatabaseOutOfReach, 503);
  }
  if (!user) {
    // Whatever failed (unknown user, wrong password, a disabled user, the database), the page
    // says the same. The row keeps the name as typed (never the password) and the address.
    auditLogin(*this, r, username.substr(0, kAuditNameBytes),
               {"login failed", models::kAuditSession, std::nullopt, "from " + r.remote_address});
    attempt.Failed();
    writeLoginPage(*this, w, kLoginFailed);
    return;
  }
  attempt.Succeeded();
  session::Session& s = Store.Get(r, middleware::kSessionName).session;
  s.values["user_id"] = user->ID;
  s.values["username"] = user->Username;
  // The gate ends the session once the stored hash changes (a new password, or disabled).
  auto fingerprint = models::SessionFingerprint(DB, user->ID);
  if (!fingerprint) {
    http::LogFailure(r, fingerprint.error().Message());
    attempt.Failed();
    return writeLoginPage(*this, w, kLoginFailed);
  }
  s.values["pw"] = *fingerprint;
  auditLogin(*this, r, user->Username,
             {"logged in", models::kAuditSession, user->ID, "from " + r.remote_address});
  // A failure to save is not reported to the client: the redirect goes out without a cookie
  // and the next request finds no session. The log says why.
  if (auto saved = Store.Save(r, w, s); !saved) http::LogFailure(r, saved.error().Message());
  http::RedirectAfterChange(w, r, "/");
}

void Handler::Logout(http::Response& w, http::Request& r) {
  session::Session& s = Store.Get(r, middleware::kSessionName).session;
  if (middleware::SessionHasUser(s)) {
    const auto* id = std::get_if<int64_t>(&s.values["user_id"]);
    auditLogin(
        *this, r, getUsername(r),
        {"logged out", models::kAuditSession,
         id != nullptr ? std::optional<int64_t>(*id) : std::nullopt, "from " + r.remote_address});
  }
  s.values["user_id"] = nullptr;
  s.values["username"] = nullptr;
  s.values["pw"] = nullptr;
  s.options.max_age = -1;  // the saved cookie is the one that makes the browser drop it
  // Dropped: a failed save leaves the answer without a cookie; the redirect still goes out.
  (void)Store.Save(r, w, s);
  http::RedirectAfterChange(w, r, "/login");
}

}  // namespace handlers
