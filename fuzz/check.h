// What the fuzz targets share: a check that stops the run with a message when a property
// fails, so that libFuzzer keeps the input as a crash; a strict UTF-8 reader; the session key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// The session key and clock of the targets that decode cookies, fixed so that a seed can carry
// a cookie that verifies ({"user_id":1} stamped at kSessionNow) and every finding replays.
inline constexpr std::string_view kSessionKey =
    "fuzzing key: fixed, so that every crash reproduces";
inline constexpr int64_t kSessionNow = 1700000000;

// Prints "fuzz check failed: <what>" (and `detail`, control bytes shown as \xNN) and aborts.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fputs("  detail: ", stderr);
    for (unsigned char c : detail.substr(0, 2000)) {
      if (c < 0x20 || c >= 0x7f) {
        std::fprintf(stderr, "\\x%02x", c);
      } else {
        std::fputc(c, stderr);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

// Fail(what, detail) unless `ok`.
inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// The length of the UTF-8 sequence at s[i], or 0 when none starts there. Strict: no overlong
// forms, no surrogates, nothing beyond U+10FFFF.
inline size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t n = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  const auto c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 >= 0x90)) {
    return 0;
  }
  return n;
}

inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace fuzz
