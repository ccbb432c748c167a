// The HTTP token characters (RFC 9110, 5.6.2): the one rule for header and method names and
// for cookie names, which are tokens too.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <string_view>

namespace http {

// True for a "tchar": a letter, a digit or one of !#$%&'*+-.^_`|~.
[[nodiscard]] constexpr bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// True when the text is a token: not empty, and every character a tchar.
[[nodiscard]] constexpr bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

}  // namespace http
