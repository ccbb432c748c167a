// Small text helpers shared by the files of this folder (not part of the public interface).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http::detail {

[[nodiscard]] constexpr char ToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive equality.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// The text in ASCII lower case.
[[nodiscard]] std::string Lower(std::string_view text);

// The text without leading and trailing blanks and tabs.
[[nodiscard]] std::string_view TrimBlanks(std::string_view text);

// Decodes %XX escapes (and '+' as a blank when plus_is_space). Empty on a bad escape.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Escapes a decoded path for use in a Location header: every byte except the unreserved
// characters, '/', and the sub-delimiters allowed in a path becomes %XX.
[[nodiscard]] std::string EscapePath(std::string_view path);

// The media type of a Content-Type value ("text/html; charset=x" -> "text/html"), lower case.
[[nodiscard]] std::string MediaType(std::string_view content_type);

// A parameter of a header value of the form "type; key=value; key2="quoted"", by name
// (case-insensitive), unquoted; nullopt when absent.
[[nodiscard]] std::optional<std::string> HeaderParam(std::string_view value, std::string_view key);

}  // namespace http::detail
