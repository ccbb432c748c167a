// Request: what a handler reads of one HTTP request. Plain data, no Beast types.
//
// Thread safety: a Request belongs to the one thread that answers its connection.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Request {
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // the request target as sent: path plus optional "?query"
  std::string path;       // the path, percent-decoded
  std::string raw_query;  // the text after "?", undecoded; empty when none
  // Header names in lower case; repeated headers keep every value in order.
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string remote_address;

  // Values of the matched pattern's wildcards, by name ("id" -> "7"). Set by the router.
  std::map<std::string, std::string, std::less<>> path_values;

  // Per-request scratch space for layers above the router (the session store keeps the
  // decoded session here so a cookie is decoded at most once per request).
  std::map<std::string, std::any, std::less<>> locals;

  // The first value of a header (name in any case), or empty text.
  [[nodiscard]] std::string Header(std::string_view name) const;
  // The value of the first cookie with this name, if the request sent one.
  [[nodiscard]] std::optional<std::string> Cookie(std::string_view name) const;
  // The text of a wildcard of the matched pattern, or empty text.
  [[nodiscard]] std::string PathValue(std::string_view name) const;

  // A form field by name, its first value: from a URL-encoded body (POST, PUT, PATCH or
  // DELETE with Content-Type application/x-www-form-urlencoded), then the query string,
  // then a multipart/form-data body (text fields only; file parts are skipped). Missing fields are
  // empty text; nothing is trimmed. Bodies over 10 MB contribute nothing; pairs that do not decode
  // are left out. Parsed once, lazily.
  [[nodiscard]] std::string FormValue(std::string_view name);
  // A query-string parameter by name, its first value, or empty text.
  [[nodiscard]] std::string QueryValue(std::string_view name) const;

 private:
  bool form_parsed_ = false;
  std::multimap<std::string, std::string, std::less<>> form_;
};

// Reads a path id: a decimal integer with an optional "+" or "-" sign; a number beyond the
// 64-bit range gives the nearest limit; any other text gives 0.
[[nodiscard]] int64_t ParseID(std::string_view text);

// Decodes a URL-encoded "a=1&b=2" text, appending pairs in order. Pairs with a bad escape are
// left out. '+' reads as a blank.
void ParseUrlEncoded(std::string_view text,
                     std::multimap<std::string, std::string, std::less<>>& out);

}  // namespace http
