#include "platform/session/session.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/token.h"

namespace session {

// The cookie value reads "<time stamp>.<payload>.<mac>":
//   time stamp  decimal seconds since the Unix epoch at encoding;
//   payload     base64url (no padding) of the values as a JSON object;
//   mac         base64url (no padding) of HMAC-SHA256(key, name NUL time stamp "." payload).
// The MAC covers the cookie name, so a value cut from one cookie does not verify under
// another name, and it covers the encoded text itself, so no second spelling of the same
// bytes verifies either. Every character is a valid cookie octet, so no quoting is needed.
struct Store::Mac {
  // The key already absorbed: each MAC starts from a copy instead of hashing the key again.
  crypto_auth_hmacsha256_state keyed;

  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> Sign(std::string_view name,
                                                               std::string_view text) const {
    crypto_auth_hmacsha256_state state = keyed;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(name.data()),
                                  name.size());
    const unsigned char separator = 0;
    crypto_auth_hmacsha256_update(&state, &separator, 1);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out;
    crypto_auth_hmacsha256_final(&state, out.data());  // also wipes the state
    return out;
  }
};

namespace {

constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string toBase64(const unsigned char* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, kBase64), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, kBase64);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

// Strict: only the canonical alphabet, nothing skipped, everything consumed.
std::optional<std::string> fromBase64(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 1, '\0');
  size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, nullptr, kBase64) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

base::Result<std::string> valuesToJson(const Values& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    if (const double* d = std::get_if<double>(&value); d != nullptr && !std::isfinite(*d)) {
      // JSON has no such numbers; they would come back as null.
      return base::Fail(fmt::format("session value {:?} is not a finite number", key));
    }
    std::visit([&](const auto& v) { object[key] = v; }, value);
  }
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return base::Fail("session values hold a text that is not valid UTF-8");
  }
}

base::Result<Values> valuesFromJson(std::string_view text) {
  nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return base::Fail("session payload is not a JSON object");
  Values values;
  for (const auto& [key, item] : object.items()) {
    Value value;
    switch (item.type()) {
      case nlohmann::json::value_t::null:
        value = nullptr;
        break;
      case nlohmann::json::value_t::boolean:
        value = item.get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
        value = item.get<int64_t>();
        break;
      case nlohmann::json::value_t::number_unsigned: {
        // The parser reads every non-negative integer as unsigned.
        const auto u = item.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return base::Fail("session payload holds an integer out of range");
        }
        value = static_cast<int64_t>(u);
        break;
      }
      case nlohmann::json::value_t::number_float:
        value = item.get<double>();
        break;
      case nlohmann::json::value_t::string:
        value = item.get<std::string>();
        break;
      default:
        return base::Fail("session payload holds a value of an unknown kind");
    }
    values.emplace(key, std::move(value));
  }
  return values;
}

// RFC 6265 cookie-octet.
bool isCookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Printable ASCII without ';', which would end the attribute.
bool isAttributeChar(unsigned char c) { return c >= 0x20 && c < 0x7F && c != ';'; }

template <typename Pred>
bool all(std::string_view text, Pred pred) {
  for (unsigned char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// "Wed, 21 Oct 2026 07:28:00 GMT", in English whatever the locale.
std::optional<std::string> httpDate(int64_t seconds) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999) return std::nullopt;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// What a request keeps of one named session of one store.
struct Cached {
  Session session;
  std::optional<base::Error> error;
};

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Store::Store(std::string_view key, Clock clock)
    : mac_(std::make_unique<Mac>()),
      clock_(std::move(clock)),
      options_{.path = "/", .max_age = static_cast<int>(kMaxAge)} {
  // Idempotent and thread-safe. HMAC-SHA256 works without it, so a failure (which only the
  // random source could suffer) changes nothing here.
  [[maybe_unused]] const int initialised = sodium_init();
  crypto_auth_hmacsha256_init(&mac_->keyed, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
}

Store::~Store() {
  if (mac_) sodium_memzero(&mac_->keyed, sizeof mac_->keyed);
}

Store::Store(const Store& other)
    : mac_(std::make_unique<Mac>(*other.mac_)), clock_(other.clock_), options_(other.options_) {}

Store& Store::operator=(const Store& other) {
  if (this != &other) {
    *mac_ = *other.mac_;
    clock_ = other.clock_;
    options_ = other.options_;
  }
  return *this;
}

int64_t Store::now() const { return clock_ ? clock_() : systemNow(); }

base::Result<std::string> Store::Encode(std::string_view name, const Values& values) const {
  auto json = valuesToJson(values);
  if (!json) return base::Fail(json.error());
  std::string text = fmt::format("{}.", now());
  text += toBase64(reinterpret_cast<const unsigned char*>(json->data()), json->size());
  const auto mac = mac_->Sign(name, text);
  text += '.';
  text += toBase64(mac.data(), mac.size());
  if (text.size() > kMaxValueLength) {
    return base::Fail(fmt::format("session value is {} characters long, more than {}", text.size(),
                                  kMaxValueLength));
  }
  return text;
}

std::string Store::Digest(const http::Request& r, std::string_view name) const {
  const std::optional<std::string> cookie = r.Cookie(name);
  if (!cookie) return "";
  // Signed under a name no cookie has, so the digest is never a valid signature of a cookie.
  const auto mac = mac_->Sign(std::string(name) + " digest", *cookie);
  return toBase64(mac.data(), mac.size());
}

base::Result<Values> Store::Decode(std::string_view name, std::string_view value,
                                   int64_t max_age) const {
  if (value.size() > kMaxValueLength) return base::Fail("session cookie is too long");
  const size_t mac_at = value.rfind('.');
  if (mac_at == std::string_view::npos) return base::Fail("session cookie is malformed");
  const std::string_view text = value.substr(0, mac_at);
  const auto sent_mac = fromBase64(value.substr(mac_at + 1));
  if (!sent_mac || sent_mac->size() != crypto_auth_hmacsha256_BYTES) {
    return base::Fail("session cookie is malformed");
  }
  const auto mac = mac_->Sign(name, text);
  if (sodium_memcmp(mac.data(), sent_mac->data(), mac.size()) != 0) {
    return base::Fail("session cookie has an invalid signature");
  }

  // Signed by us from here on, so a malformed part is a bug rather than an attack, but it
  // is still checked.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return base::Fail("session cookie is malformed");
  int64_t stamp = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + dot, stamp);
  if (ec != std::errc() || end != text.data() + dot) {
    return base::Fail("session cookie is malformed");
  }
  const int64_t current = now();
  if (stamp < current - std::min(max_age, kMaxAge)) {
    return base::Fail("session cookie has expired");
  }
  const auto json = fromBase64(text.substr(dot + 1));
  if (!json) return base::Fail("session cookie is malformed");
  return valuesFromJson(*json);
}

Lookup Store::Get(http::Request& r, std::string_view name) const {
  // Keyed by store and name: two stores may use the same cookie name with different keys.
  std::string key = fmt::format("session:{}:{}", static_cast<const void*>(this), name);
  if (auto it = r.locals.find(key); it != r.locals.end()) {
    if (auto* cached = std::any_cast<std::shared_ptr<Cached>>(&it->second)) {
      return {(*cached)->session, (*cached)->error};
    }
  }
  auto cached = std::make_shared<Cached>();
  cached->session.name = std::string(name);
  cached->session.options = options_;
  if (const auto cookie = r.Cookie(name)) {
    if (auto values = Decode(name, *cookie)) {
      cached->session.values = std::move(*values);
      cached->session.is_new = false;
    } else {
      cached->error = std::move(values.error());
    }
  }
  Cached& entry = *cached;
  r.locals.insert_or_assign(std::move(key), std::move(cached));
  return {entry.session, entry.error};
}

base::Result<void> Store::Save(const http::Request& /*r*/, http::Response& w,
                               const Session& s) const {
  auto value = Encode(s.name, s.values);
  if (!value) return base::Fail(value.error().Wrap("saving session"));
  auto header = FormatCookie(s.name, *value, s.options, now());
  if (!header) return base::Fail(header.error().Wrap("saving session"));
  w.Add("Set-Cookie", *header);
  return base::Ok();
}

base::Result<std::string> FormatCookie(std::string_view name, std::string_view value,
                                       const Options& options, int64_t now) {
  if (!http::IsToken(name)) {
    return base::Fail(fmt::format("invalid cookie name {:?}", name));
  }
  if (!all(value, isCookieOctet)) return base::Fail("invalid character in cookie value");
  if (!all(options.path, isAttributeChar)) return base::Fail("invalid character in cookie path");
  if (!all(options.domain, isAttributeChar)) {
    return base::Fail("invalid character in cookie domain");
  }

  std::string out = fmt::format("{}={}", name, value);
  if (!options.path.empty()) out += fmt::format("; Path={}", options.path);
  if (!options.domain.empty()) {
    // A leading dot is obsolete and means the same as none.
    std::string_view domain = options.domain;
    if (domain.front() == '.') domain.remove_prefix(1);
    out += fmt::format("; Domain={}", domain);
  }
  if (options.max_age != 0) {
    // Deleting: any time in the past makes older browsers drop the cookie too.
    const auto expires = httpDate(options.max_age > 0 ? now + options.max_age : 1);
    if (!expires) return base::Fail("cookie expiry time out of range");
    out += fmt::format("; Expires={}; Max-Age={}", *expires, std::max(options.max_age, 0));
  }
  if (options.http_only) out += "; HttpOnly";
  if (options.secure) out += "; Secure";
  switch (options.same_site) {
    case SameSite::kUnset:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  if (options.partitioned) out += "; Partitioned";
  return out;
}

}  // namespace session
