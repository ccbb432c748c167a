// Fuzz target: handlers::ParseNumber, how the order and journal forms read an amount.
//
// The input is the text typed into the field. Besides the sanitizers, the value is checked
// against std::from_chars, which reads the same notation through other code: a decimal number
// ("12.5", ".5", "1e3") or a hexadecimal one with its p exponent ("0x1.8p1"), after an optional
// sign; inf and infinity in any case after an optional sign; nan in any case without one. All
// other text reads as 0. A number out of range is infinite when too large and the nearest
// representable value (zero or subnormal) when too small, where from_chars gives no value.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/handlers/fields.h"

namespace {

bool equalsFold(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// What the text should read as: a value, or a number out of range.
struct Expected {
  bool out_of_range = false;
  double value = 0;
};

Expected expected(std::string_view text) {
  if (equalsFold(text, "nan")) return {false, std::numeric_limits<double>::quiet_NaN()};
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (equalsFold(rest, "inf") || equalsFold(rest, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return {false, negative ? -inf : inf};
  }
  std::chars_format format = std::chars_format::general;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    rest.remove_prefix(2);
    // from_chars takes a hexadecimal number without its exponent; the form wants one.
    const size_t p = rest.find_first_of("pP");
    if (p == std::string_view::npos) return {};
    // libstdc++'s from_chars also reads "1p+-0" whole (as 1); an exponent is one sign at most,
    // then digits.
    std::string_view exponent = rest.substr(p + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    if (exponent.empty() || exponent.find_first_not_of("0123456789") != std::string_view::npos) {
      return {};
    }
    format = std::chars_format::hex;
  }
  // from_chars would take a second sign, and inf or nan spelt out, which are not numbers here.
  const char first = rest.empty() ? '\0' : rest[0];
  const bool hex_digit = (first >= 'a' && first <= 'f') || (first >= 'A' && first <= 'F');
  if (!(first == '.' || (first >= '0' && first <= '9') ||
        (format == std::chars_format::hex && hex_digit))) {
    return {};
  }
  // libstdc++'s from_chars takes a second sign in a hexadecimal exponent too ("1p+-4").
  for (std::string_view signs : {"+-", "-+", "++", "--"}) {
    if (rest.find(signs) != std::string_view::npos) return {};
  }
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, format);
  if (end != rest.data() + rest.size()) return {};
  if (ec == std::errc::result_out_of_range) return {true, 0};
  if (ec != std::errc()) return {};
  return {false, negative ? -value : value};
}

// Equal bits, or both NaN: tells 0 from -0.
bool sameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const double got = handlers::ParseNumber(text);
  const Expected want = expected(text);
  if (want.out_of_range) {
    // Too large: infinite. Too small: what strtod rounds to, zero or a subnormal.
    fuzz::Check(std::isinf(got) || std::fabs(got) < std::numeric_limits<double>::min(),
                "a number out of range reads as infinite or as a tiny value", text);
  } else {
    fuzz::Check(sameDouble(got, want.value), "ParseNumber agrees with from_chars", text);
  }
  // A sign in front negates whatever follows, except before nan (then the text is no number).
  // Text that is no number reads as 0 with either sign.
  if (!text.empty() && text[0] != '+' && text[0] != '-' && !equalsFold(text, "nan")) {
    const double negated = handlers::ParseNumber("-" + std::string(text));
    fuzz::Check(got == 0 ? negated == 0 : sameDouble(negated, -got), "-x reads as minus x", text);
  }
  return 0;
}
