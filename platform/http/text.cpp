/*
 * Compares, trims, decodes and escapes the text of HTTP paths and header values, and picks out
 * their parts. The functions share no state and fold ASCII letters only, whatever the locale.
 * TrimBlanks returns a view into the caller's text, which must outlive it; the other text results
 * are new strings. An escape or quoted value that is cut short gives nullopt, not partial text.
 */
#include "platform/http/text.h"

#include <algorithm>

namespace http::detail {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an unsigned char so that bytes from 0x80 up fall through to false and get escaped. '%',
// '?' and '#' are left out too, as they would change how the path is read.
bool isPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '/':
    case ':':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLower(x) == ToLower(y);
         });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;  // fewer than two characters follow
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte is appended and not scanned again, so "%2541" becomes "%41", not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (isPathByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: a blank is 0x20, so it becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string MediaType(std::string_view content_type) {
  // Without a ';' find returns npos, and substr then takes the whole value.
  return Lower(TrimBlanks(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = TrimBlanks(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    std::string param;
    size_t used = 0;
    if (!rest.empty() && rest.front() == '"') {
      // A quoted string: backslash escapes the next character.
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        param.push_back(rest[i]);
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated
      // Counts past the closing quote, so the search for the next ';' skips semicolons inside the
      // quotes.
      used = i + 1;
    } else {
      used = std::min(rest.find(';'), rest.size());
      param = std::string(TrimBlanks(rest.substr(0, used)));
    }
    if (EqualFold(name, key)) return param;
    size_t next = rest.find(';', used);
    if (next == std::string_view::npos) return std::nullopt;
    // `rest` is a tail of `value`, so the size difference is its offset. In "a; b=c; d=e" (11
    // characters) `rest` is "c; d=e" (6) and `next` is 1, giving 6, the second ';'.
    pos = (value.size() - rest.size()) + next;
  }
  return std::nullopt;
}

}  // namespace http::detail
