#include "internal/handlers/fields.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "platform/http/answers.h"

namespace handlers {
namespace {

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

bool equalsFold(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lower_word[i]) return false;
  }
  return true;
}

// True when text (after its sign) is a decimal or hexadecimal number as ParseNumber accepts:
// digits with an optional point (at least one digit in all), then the exponent, which a
// hexadecimal number must have ("p") and a decimal one may ("e").
bool wellFormed(std::string_view text) {
  bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  size_t i = hex ? 2 : 0;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i], hex)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i], hex)) ++i, ++digits;
  }
  if (digits == 0) return false;
  const char exponent = hex ? 'p' : 'e';
  if (i == text.size()) return !hex;
  if (text[i] != exponent && text[i] != exponent - 32) return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t exponent_digits = 0;
  while (i < text.size() && isDigit(text[i], false)) ++i, ++exponent_digits;
  return exponent_digits > 0 && i == text.size();
}

// The number of characters (code points) of `text` when it is valid UTF-8 without NUL.
std::optional<size_t> utf8Characters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead == 0) return std::nullopt;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    char32_t code = 0, smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
      return std::nullopt;  // a continuation byte first, or no UTF-8 lead byte at all
    }
    if (text.size() - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    // An overlong form (a character written with more bytes than it needs, as %C0%AF for "/"),
    // a surrogate or a value beyond Unicode is no character.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    i += length;
  }
  return count;
}

}  // namespace

std::optional<TextRefusal> CheckTexts(std::span<const TextField> fields) {
  std::optional<TextRefusal> too_long;
  for (const TextField& f : fields) {
    const std::optional<size_t> characters = utf8Characters(f.value);
    if (!characters) {
      return TextRefusal{true, std::string(f.label) + " must be UTF-8 text without NUL characters"};
    }
    if (*characters > f.max_chars && !too_long) {
      too_long = TextRefusal{false, std::string(f.label) + " must be at most " +
                                        std::to_string(f.max_chars) + " characters long"};
    }
  }
  return too_long;
}

namespace {

// True for the texts a NUMERIC column keeps as a number: blanks around a plain decimal
// (ParsePlainDecimal's form) with an optional exponent.
bool readsAsNumber(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  const size_t e = t.find_first_of("eE");
  if (!ParsePlainDecimal(t.substr(0, e))) return false;
  if (e == std::string_view::npos) return true;
  std::string_view exponent = t.substr(e + 1);
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
  return !exponent.empty() && exponent.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> RefuseNumberAsDate(std::string_view label, std::string_view text) {
  if (!readsAsNumber(text)) return std::nullopt;
  return std::string(label) + " must be a date written YYYY-MM-DD, such as 2026-03-31; got \"" +
         std::string(text) + "\"";
}

bool wantsPartial(const http::Request& r) {
  return http::IsHtmx(r) && r.QueryValue("partial") == "true";
}

double ParseNumber(std::string_view text) {
  if (equalsFold(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::string_view unsigned_part = text;
  bool negative = false;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
    negative = unsigned_part[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  if (equalsFold(unsigned_part, "inf") || equalsFold(unsigned_part, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (!wellFormed(unsigned_part)) return 0;
  // The text is known good, so strtod reads all of it; out of range gives +-HUGE_VAL (infinity)
  // and an underflow the nearest representable value, which is what a person would expect.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<double> ParsePlainDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  size_t count = 0, points = 0;
  for (char c : digits) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++count;
    } else {
      return std::nullopt;
    }
  }
  if (count == 0 || points > 1) return std::nullopt;
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::string localToday() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

}  // namespace handlers
