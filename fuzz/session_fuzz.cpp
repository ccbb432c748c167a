// Fuzz target: the session cookie (session::Store) under a fixed key and a fixed clock.
//
// The first byte picks what the rest is:
//   0  a cookie value as a client sends it, decoded as it comes (only a value signed with the
//      key decodes, which the fuzzer cannot make: it finds one only among the seeds);
//   1  the signed text of a cookie ("<stamp>.<payload>" before the signature), signed here
//      with the key as the store signs, so that what follows the signature check is reached;
//   2  a JSON payload, stamped with the current time, encoded and signed here likewise;
//   3  session values (see readValues), encoded by the store.
// For every value that decodes: encoding the values again and decoding that gives the same
// values, and Get on a request that sends the value as its cookie agrees with Decode. For 3,
// the round trip: a value the store encoded decodes to the values it was given, through
// Decode, through Get on a request that sends it among other cookies and through the
// Set-Cookie header of Save; it is still good at the oldest accepted age and expired one second
// later; it fails under another cookie name or key; and any one byte changed makes it fail.
#include <sodium.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/check.h"
#include "internal/middleware/auth.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/session/session.h"

namespace {

constexpr std::string_view kKey = fuzz::kSessionKey;
constexpr int64_t kNow = fuzz::kSessionNow;  // the store's clock
const std::string kName(middleware::kSessionName);

const session::Store& store() {
  static const session::Store instance(kKey, [] { return kNow; });
  return instance;
}

std::string base64(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// "<text>.<signature>" as the store signs: HMAC-SHA256 over the name, a NUL and the text.
std::string signedValue(std::string_view text) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(kKey.data()),
                              kKey.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kName.data()),
                                kName.size() + 1);  // the NUL after the name
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                                text.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  return std::string(text) + "." +
         base64(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

bool sameValue(const session::Value& a, const session::Value& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  return a == b;
}

bool sameValues(const session::Values& a, const session::Values& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !sameValue(i->second, j->second)) return false;
  }
  return true;
}

// Values that decoded were written by the store (or by whoever holds the key): writing them
// again must give the same values back, unless they cannot be written (a number JSON reads as
// infinite, or too long a value).
void checkRewrite(const session::Values& values) {
  auto again = store().Encode(kName, values);
  if (!again) {
    bool infinite = false;
    for (const auto& [key, value] : values) {
      const double* d = std::get_if<double>(&value);
      infinite = infinite || (d != nullptr && !std::isfinite(*d));
    }
    const bool too_long = again.error().Message().find("characters long") != std::string::npos;
    fuzz::Check(infinite || too_long, "decoded values encode again", again.error().Message());
    return;
  }
  auto back = store().Decode(kName, *again);
  fuzz::Check(back.has_value(), "re-encoded values decode", *again);
  fuzz::Check(sameValues(*back, values), "re-encoded values decode to themselves", *again);
}

void decodeAny(std::string_view value) {
  auto values = store().Decode(kName, value);
  if (values) checkRewrite(*values);
  http::Request r;
  r.headers.emplace("cookie", kName + "=" + std::string(value));
  if (r.Cookie(kName) != value) return;  // not a value a cookie can carry as it is
  session::Lookup lookup = store().Get(r, kName);
  fuzz::Check(lookup.error.has_value() == !values.has_value(), "Get fails as Decode does", value);
  fuzz::Check(lookup.session.is_new == !values.has_value(),
              "a cookie that decodes is no new session", value);
  if (values) fuzz::Check(sameValues(lookup.session.values, *values), "Get gives Decode's values");
}

// Reads session values: a count byte, then per value a key (a length byte and its bytes), a
// kind byte (null, bool, int, double, text) and its bytes (1 for bool, 8 for int and double, a
// length byte and the bytes for text). Missing bytes read as zeros.
session::Values readValues(std::string_view in) {
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < in.size() ? static_cast<uint8_t>(in[at++]) : 0; };
  auto bytes = [&](size_t n) {
    std::string out(in.substr(std::min(at, in.size()), n));
    out.resize(n, '\0');
    at += n;
    return out;
  };
  session::Values values;
  const int count = byte() % 8;
  for (int i = 0; i < count; ++i) {
    std::string key = bytes(byte() % 32);
    session::Value value;
    switch (byte() % 5) {
      case 0:
        value = nullptr;
        break;
      case 1:
        value = (byte() & 1) != 0;
        break;
      case 2: {
        int64_t n;
        std::memcpy(&n, bytes(8).data(), 8);
        value = n;
        break;
      }
      case 3: {
        double d;
        std::memcpy(&d, bytes(8).data(), 8);
        value = d;
        break;
      }
      default:
        value = bytes(byte());
        break;
    }
    values.insert_or_assign(std::move(key), std::move(value));
  }
  return values;
}

// The value a Set-Cookie header carries: "name=value; ...".
std::string cookieValue(std::string_view header) {
  std::string_view rest = header.substr(header.find('=') + 1);
  return std::string(rest.substr(0, rest.find(';')));
}

void roundTrip(std::string_view in) {
  const session::Values values = readValues(in);
  auto encoded = store().Encode(kName, values);
  bool writable = true;
  for (const auto& [key, value] : values) {
    const double* d = std::get_if<double>(&value);
    const std::string* text = std::get_if<std::string>(&value);
    writable = writable && fuzz::ValidUtf8(key) && (d == nullptr || std::isfinite(*d)) &&
               (text == nullptr || fuzz::ValidUtf8(*text));
  }
  if (!encoded) {
    const bool too_long = encoded.error().Message().find("characters long") != std::string::npos;
    fuzz::Check(!writable || too_long, "values that can be written encode",
                encoded.error().Message());
    return;
  }
  fuzz::Check(writable, "values that cannot be written are refused", *encoded);
  const std::string& value = *encoded;
  fuzz::Check(value.size() <= session::Store::kMaxValueLength, "a value fits the limit", value);

  auto decoded = store().Decode(kName, value);
  fuzz::Check(decoded.has_value(), "an encoded value decodes", value);
  fuzz::Check(sameValues(*decoded, values), "an encoded value decodes to its values", value);

  // The way the gate reads it: from the request's Cookie header, among other cookies.
  http::Request r;
  r.headers.emplace("cookie", "theme=dark; " + kName + "=" + value + "; other=1");
  session::Lookup lookup = store().Get(r, kName);
  fuzz::Check(!lookup.error && !lookup.session.is_new, "Get decodes the cookie", value);
  fuzz::Check(sameValues(lookup.session.values, values), "Get gives the values", value);

  // What Save writes, sent back.
  http::Response w;
  fuzz::Check(store().Save(r, w, lookup.session).has_value(), "Save writes what decoded", value);
  auto saved = store().Decode(kName, cookieValue(w.Get("Set-Cookie")));
  fuzz::Check(saved && sameValues(*saved, values), "the Set-Cookie value decodes", value);

  // Age: good at the oldest accepted stamp, expired a second later.
  const session::Store at_limit(kKey, [] { return kNow + session::Store::kMaxAge; });
  const session::Store past_limit(kKey, [] { return kNow + session::Store::kMaxAge + 1; });
  fuzz::Check(at_limit.Decode(kName, value).has_value(), "good up to the age limit", value);
  fuzz::Check(!past_limit.Decode(kName, value).has_value(), "expired past the age limit", value);

  // Another name, another key, one byte changed: each fails.
  fuzz::Check(!store().Decode(kName + "x", value).has_value(), "bound to its name", value);
  const session::Store other_key(std::string(kKey) + "!", [] { return kNow; });
  fuzz::Check(!other_key.Decode(kName, value).has_value(), "bound to its key", value);
  if (!in.empty()) {
    std::string changed = value;
    const size_t at = static_cast<uint8_t>(in.back()) * value.size() / 256;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    fuzz::Check(!store().Decode(kName, changed).has_value(), "a changed byte fails", changed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      decodeAny(rest);
      break;
    case 1:
      decodeAny(signedValue(rest));
      break;
    case 2:
      decodeAny(signedValue(std::to_string(kNow) + "." + base64(rest)));
      break;
    default:
      roundTrip(rest);
      break;
  }
  return 0;
}
