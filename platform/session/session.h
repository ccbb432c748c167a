// Signed-cookie sessions: a map of values kept in the browser, signed so that the client can
// read but not change it.
//
// A Store holds one signing key (HMAC-SHA256, any length), the default cookie options and a
// clock. Get decodes the request's cookie of a given name into a Session (once per request:
// the session is cached in the request's locals, so every caller in that request shares it);
// Save writes the session back as a Set-Cookie header. Values are signed, not enciphered: never
// put a secret in a session.
//
// A cookie value is accepted only when it is at most kMaxValueLength characters long, its
// signature matches the key and the cookie name, and its time stamp is at most kMaxAge seconds
// old (a stamp ahead of the clock, after the clock was set back, counts as new). The age limit is
// the store's own and is independent of the cookie's Max-Age, which only tells the browser when to
// drop it.
//
// Thread safety: configure a Store (SetOptions) before sharing it; afterwards Get, Save, Encode
// and Decode may run from any number of threads at once. A Session belongs to its request.
//
// Example:
//   session::Store store(key);
//   store.SetOptions({.path = "/", .max_age = 86400, .http_only = true});
//   session::Session& s = store.Get(r, "app-session").session;  // decoding errors ignored
//   s.values["user_id"] = int64_t{7};
//   if (auto saved = store.Save(r, w, s); !saved) { ... saved.error().Message() ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace session {

// One session value. The kind survives encoding: an integer comes back as an integer, a text
// as a text, null as null. Doubles must be finite; texts must be valid UTF-8.
using Value = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;
// The values of a session by key. Lookups accept a std::string_view.
using Values = std::map<std::string, Value, std::less<>>;

// The SameSite attribute of a cookie; kUnset writes none.
enum class SameSite { kUnset, kLax, kStrict, kNone };

// The attributes of the cookie that Save writes.
struct Options {
  std::string path{};    // "Path"; empty writes none
  std::string domain{};  // "Domain"; empty writes none
  // Seconds. > 0: "Expires" = now + max_age and "Max-Age" = max_age. < 0: the cookie deletes
  // (Max-Age=0, Expires in 1970). 0: neither attribute, a cookie for the browser's session.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kUnset;
  bool partitioned = false;
};

// One named session of one request.
struct Session {
  std::string name;  // the cookie name
  Values values;
  // A copy of the store's options when the session was got; change it to affect this session
  // alone (a logout sets max_age = -1).
  Options options;
  // True unless the values came from a cookie that decoded.
  bool is_new = true;
};

// What Get gives: the session (owned by the request, valid while the request lives) and,
// when a cookie was sent but failed to decode, the reason (the values are then empty).
struct Lookup {
  Session& session;
  std::optional<base::Error> error;
};

// Seconds since the Unix epoch, in UTC.
using Clock = std::function<int64_t()>;

class Store {
 public:
  // The longest cookie value, in characters, that is accepted or written.
  static constexpr size_t kMaxValueLength = 4096;
  // The oldest time stamp, in seconds, that is accepted (30 days).
  static constexpr int64_t kMaxAge = 2592000;

  // A store that signs with the bytes of key as they are, whatever their length (empty
  // included) and reads the time from clock (the system clock when empty). The options start
  // as path "/" and max_age kMaxAge.
  explicit Store(std::string_view key, Clock clock = {});
  ~Store();
  Store(const Store&);
  Store& operator=(const Store&);

  // Replaces the default options as a whole. Call before sharing the store.
  void SetOptions(Options options) { options_ = std::move(options); }
  [[nodiscard]] const Options& options() const { return options_; }

  // The session of this name for this request. The first call in a request decodes the
  // request's cookie of that name (if any); later calls with the same name give the same
  // Session object and the same error. With no cookie, or one that fails to decode, the
  // values are empty and is_new is true.
  [[nodiscard]] Lookup Get(http::Request& r, std::string_view name) const;

  // Encodes the session's values and appends a "Set-Cookie" header to w, with the session's
  // options. Fails, writing nothing, when the values cannot be encoded (a non-finite double,
  // a text that is no UTF-8), when the encoded value would be longer than kMaxValueLength, or
  // when the name or an option holds a character that a cookie header cannot carry.
  [[nodiscard]] base::Result<void> Save(const http::Request& r, http::Response& w,
                                        const Session& s) const;

  // The cookie value for these values under this cookie name, stamped with the current time.
  // Fails as Save does for the values.
  [[nodiscard]] base::Result<std::string> Encode(std::string_view name, const Values& values) const;
  // The values of a cookie value sent under this name. Fails when the value is too long,
  // malformed, signed with another key or for another name, or too old: stamped more than
  // `max_age` seconds ago (kMaxAge unless given; a cookie's own lifetime, its Max-Age, when
  // the server is to hold a client to it).
  [[nodiscard]] base::Result<Values> Decode(std::string_view name, std::string_view value,
                                            int64_t max_age = kMaxAge) const;

  // A keyed digest (base64) of the cookie `name` as this request sent it, the empty text when
  // it sent none. A value stored beside it in another cookie ties that cookie to this one: a
  // request with another cookie of that name gives another digest.
  [[nodiscard]] std::string Digest(const http::Request& r, std::string_view name) const;

 private:
  struct Mac;
  [[nodiscard]] int64_t now() const;

  std::unique_ptr<Mac> mac_;  // the key, prepared once for HMAC-SHA256
  Clock clock_;
  Options options_;
};

// The Set-Cookie header text for a cookie value with these options, as browsers expect it:
// "name=value; Path=/; Domain=d; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=86400;
// HttpOnly; Secure; SameSite=Lax; Partitioned", each attribute only when set. now is the time
// from which Expires is counted. Fails when the name is no token or an option or the value
// holds a character that a cookie header cannot carry.
[[nodiscard]] base::Result<std::string> FormatCookie(std::string_view name, std::string_view value,
                                                     const Options& options, int64_t now);

}  // namespace session
