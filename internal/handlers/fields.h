// Reading request fields the way every page reads them.
//
// Thread safety: pure functions of their arguments (FormNumber reads the request's form, which
// belongs to the request's own thread).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace handlers {

// True for the request that asks for a block of a list alone: an htmx request
// ("HX-Request" exactly "true") whose query key "partial" is exactly "true". Both are needed.
[[nodiscard]] bool wantsPartial(const http::Request& r);

// A number typed into a form, read in the usual notation: an optional sign, digits with an
// optional fraction and exponent ("12.50", ".5", "1e3"), hexadecimal with a p exponent
// ("0x1.8p1"), or inf, infinity and nan in any case (after an optional sign, but for nan).
// The whole text must be the number: empty text, a blank around it, a thousands separator or
// a currency sign read as 0. A number beyond the range of a double reads as infinite.
[[nodiscard]] double ParseNumber(std::string_view text);

// The URL-encoded fields of a request with every value of each name, for forms that repeat a
// field once per line (the journal entry form sends account_id, debit and credit per line).
// Values come in the order sent: first those of a URL-encoded body (POST, PUT, PATCH or
// DELETE with Content-Type application/x-www-form-urlencoded, in any case, parameters
// allowed), then those of the query string. A multipart body contributes nothing, and neither
// does a body over 10,485,760 bytes (the query still counts); pairs that do not decode are
// left out. Nothing is trimmed. Decoded once, when built.
//
//   FormFields form(r);
//   std::vector<std::string> ids = form.All("account_id");  // {"3", "7", ""}
//   std::string date = form.First("entry_date");            // "" when not sent
class FormFields {
 public:
  // Reads the body when the form needs it (Request::ReadBody, which may throw BodyError).
  explicit FormFields(http::Request& r);

  // Every value of `name` in the order above; empty when the name was not sent.
  [[nodiscard]] std::vector<std::string> All(std::string_view name) const;
  // The first value of `name`, or empty text.
  [[nodiscard]] std::string First(std::string_view name) const;

 private:
  // Equal keys keep their insertion order, which is the order sent.
  std::multimap<std::string, std::string, std::less<>> pairs_;
};

}  // namespace handlers
