// Response: what a handler writes. The server serialises it after the handler returns.
//
// Thread safety: a Response belongs to the one thread that answers its connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Response {
  int status = 200;
  // Header fields in the order they are added. Use Set for single-valued fields and Add for
  // repeatable ones (Set-Cookie).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // What went wrong once the answer had begun and its status could no longer say so (a page
  // that failed half-way): for the log line alone (LogServerErrors), never sent.
  std::string failure;

  // Replaces every field of this name (case-insensitive) with one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping any existing ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // The first value of a field, or empty text.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  void Write(std::string_view text) { body.append(text); }
};

}  // namespace http
