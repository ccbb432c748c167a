// Character references in attribute values, decoded as a browser's HTML tokenizer does, so
// that the analysis sees the script or style the browser will run.
#include <algorithm>
#include <cstdint>

#include "platform/tmpl/escape_internal.h"

namespace tmpl::internal {

namespace {

struct NamedRef {
  std::string_view name;  // without the '&'; with its ';' where the name takes one
  uint32_t first;
  uint32_t second;  // 0 when the reference stands for one code point
};

constexpr NamedRef kNamedRefs[] = {
#include "platform/tmpl/entities.inc"
};

// The longest name in the table, ';' included.
constexpr size_t kLongestName = 33;

const NamedRef* FindRef(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedRefs), std::end(kNamedRefs), name,
                             [](const NamedRef& r, std::string_view n) { return r.name < n; });
  return it != std::end(kNamedRefs) && it->name == name ? it : nullptr;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a numeric reference stands for: C1 controls are read as windows-1252, as browsers
// do; zero, surrogates and values beyond Unicode become U+FFFD.
uint32_t NumericRune(uint32_t r) {
  static constexpr uint16_t kC1[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  if (r >= 0x80 && r <= 0x9F) return kC1[r - 0x80];
  return r;
}

// &#N, &#xH with or without ';' at s[i] == '&'. Returns the bytes read, 0 when no digit
// follows (then the '&' is text).
size_t DecodeNumeric(std::string_view s, size_t i, std::string& out) {
  size_t k = i + 2;
  const bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
  if (hex) ++k;
  const size_t digits = k;
  uint32_t r = 0;
  for (; k < s.size(); ++k) {
    int v = hex ? HexValue(s[k]) : (s[k] >= '0' && s[k] <= '9' ? s[k] - '0' : -1);
    if (v < 0) break;
    r = std::min<uint32_t>(r * (hex ? 16 : 10) + static_cast<uint32_t>(v), 0x110000);
  }
  if (k == digits) return 0;
  if (k < s.size() && s[k] == ';') ++k;
  AppendRune(out, NumericRune(r));
  return k - i;
}

// A named reference at s[i] == '&': the longest name of the table that the text starts with.
// Returns the bytes read, 0 when it is none (then the '&' is text).
size_t DecodeNamed(std::string_view s, size_t i, std::string& out) {
  size_t run = 0;
  while (i + 1 + run < s.size() && run < kLongestName && IsAlnum(s[i + 1 + run])) ++run;
  const NamedRef* ref = nullptr;
  size_t len = 0;  // of the name matched, ';' included
  if (i + 1 + run < s.size() && s[i + 1 + run] == ';') {
    ref = FindRef(s.substr(i + 1, run + 1));
    len = run + 1;
  }
  for (size_t n = run; ref == nullptr && n > 0; --n) {
    ref = FindRef(s.substr(i + 1, n));
    len = n;
  }
  if (ref == nullptr) return 0;
  // In an attribute, a legacy name without ';' followed by a letter, digit or '=' is text.
  size_t after = i + 1 + len;
  if (ref->name.back() != ';' && after < s.size() && (IsAlnum(s[after]) || s[after] == '=')) {
    return 0;
  }
  AppendRune(out, ref->first);
  if (ref->second != 0) AppendRune(out, ref->second);
  return len + 1;
}

}  // namespace

void DecodeAttrReferences(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    size_t used = amp + 1 < s.size() && s[amp + 1] == '#' ? DecodeNumeric(s, amp, out)
                                                          : DecodeNamed(s, amp, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i = amp + used;
  }
}

}  // namespace tmpl::internal
