// Fuzz target: how a page reads the id in its path. The router matches the path against the
// app's patterns with wildcards ("/customers/{id}", "/orders/{id}/lines/{lineID}") and the
// handler reads the wildcard with http::ParseID.
//
// The input is the path as the server hands it over (already percent-decoded) after a byte
// that picks the method. Checked: a path that reaches a handler has the pattern's segments, its
// literals as they are and each wildcard's value as its segment (never empty, never holding a
// '/'); ParseID reads such a value, and the input as a whole, as a reference reading does (a
// decimal integer with an optional sign, the nearest 64-bit limit beyond the range, 0 for any
// other text); and an integer written in decimal, with a sign or leading zeros, reads back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace {

// ParseID's contract, reached another way: the digits' value in 128 bits, clamped.
int64_t referenceID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  if (text.size() > 20) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  using U128 = unsigned __int128;
  U128 magnitude = 0;
  for (char c : text) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  const U128 limit = negative ? U128{1} << 63 : (U128{1} << 63) - 1;
  if (magnitude > limit) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<int64_t>(magnitude);
}

void checkID(std::string_view text) {
  fuzz::Check(http::ParseID(text) == referenceID(text), "ParseID reads as the reference", text);
}

// What the handler of the last request saw.
struct Seen {
  std::string_view pattern;  // the route matched; empty when no handler ran
  std::string id, line_id;
};
Seen seen;

constexpr std::string_view kPatterns[] = {
    "GET /customers/{id}",      "GET /customers/{id}/edit",
    "PUT /customers/{id}",      "DELETE /customers/{id}",
    "GET /customers/new",       "POST /orders/{id}/confirm",
    "POST /orders/{id}/lines",  "DELETE /orders/{id}/lines/{lineID}",
    "GET /invoices/{id}",       "POST /invoices/{id}/pay",
    "GET /ledger/journal/{id}", "GET /ledger/journal/new"};

const http::Router& router() {
  static const http::Router* instance = [] {
    auto* r = new http::Router();
    for (std::string_view pattern : kPatterns) {
      auto record = [pattern](http::Response& w, http::Request& req) {
        seen.pattern = pattern;
        seen.id = req.PathValue("id");
        seen.line_id = req.PathValue("lineID");
        w.Write(std::to_string(http::ParseID(seen.id)));
      };
      if (!r->Handle(pattern, record)) fuzz::Fail("route registration", pattern);
    }
    return r;
  }();
  return *instance;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading '/'
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The matched path has the pattern's segments: its literals, and the wildcards' values.
void checkMatch(const http::Request& r) {
  std::string_view pattern = seen.pattern.substr(seen.pattern.find(' ') + 1);
  const auto want = segments(pattern);
  const auto got = segments(r.path);
  fuzz::Check(got.size() == want.size(), "the matched path has the pattern's segments", r.path);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}") {
      fuzz::Check(got[i] == seen.id, "{id} is its segment", r.path);
    } else if (want[i] == "{lineID}") {
      fuzz::Check(got[i] == seen.line_id, "{lineID} is its segment", r.path);
    } else {
      fuzz::Check(got[i] == want[i], "literal segments match", r.path);
    }
  }
  if (pattern.find("{id}") != std::string_view::npos) {
    fuzz::Check(!seen.id.empty(), "a wildcard is never empty", r.path);
    checkID(seen.id);
  }
  if (pattern.find("{lineID}") != std::string_view::npos) {
    fuzz::Check(!seen.line_id.empty(), "a wildcard is never empty", r.path);
    checkID(seen.line_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "PUT", "DELETE", "POST", "HEAD"};
  http::Request r;
  r.method = kMethods[data[0] % 5];
  r.path.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  r.target = r.path;
  seen = Seen();
  http::Response w;
  router().Serve(w, r);
  if (!seen.pattern.empty()) {
    fuzz::Check(w.status == 200, "a matched route answers through its handler", r.path);
    checkMatch(r);
  }

  // The text alone, as ParseID sees any wildcard value.
  checkID(r.path);

  // Round trip of an integer made of the input's first eight bytes.
  int64_t n = 0;
  std::memcpy(&n, data + 1, std::min<size_t>(size - 1, sizeof n));
  const std::string decimal = std::to_string(n);
  fuzz::Check(http::ParseID(decimal) == n, "an integer reads back", decimal);
  if (n >= 0) fuzz::Check(http::ParseID("+" + decimal) == n, "+n reads back", decimal);
  const std::string padded = n < 0 ? "-000" + decimal.substr(1) : "000" + decimal;
  fuzz::Check(http::ParseID(padded) == n, "leading zeros change nothing", padded);
  return 0;
}
