// ParseTime: DATETIME text into a point in time (see sqlite.h).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sqlite/sqlite.h"

namespace sqlite {
namespace {

// A cursor over the text being parsed; every reader consumes on success only.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  std::optional<int> fixed(int n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // One or two digits.
  std::optional<int> upToTwo() {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    int v = s[i++] - '0';
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    return v;
  }
};

enum class Clock { kSecondsOffset, kSeconds, kMinutes, kNone };

std::optional<Time> parseLayout(std::string_view text, char sep, Clock clock) {
  using namespace std::chrono;
  Cursor c{text};
  auto year = c.fixed(4);
  if (!year || !c.lit('-')) return std::nullopt;
  auto month = c.fixed(2);
  if (!month || !c.lit('-')) return std::nullopt;
  auto day = c.fixed(2);
  if (!day) return std::nullopt;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  if (*month < 1 || *month > 12 || !ymd.ok()) return std::nullopt;
  nanoseconds tod{0};
  if (clock != Clock::kNone) {
    if (!c.lit(sep)) return std::nullopt;
    auto hh = c.upToTwo();
    if (!hh || *hh > 23 || !c.lit(':')) return std::nullopt;
    auto mm = c.fixed(2);
    if (!mm || *mm > 59) return std::nullopt;
    tod = hours(*hh) + minutes(*mm);
    if (clock != Clock::kMinutes) {
      if (!c.lit(':')) return std::nullopt;
      auto ss = c.fixed(2);
      if (!ss || *ss > 59) return std::nullopt;
      tod += seconds(*ss);
      // An optional fraction of any length; digits past nanoseconds are dropped.
      if (c.i + 1 < text.size() && (text[c.i] == '.' || text[c.i] == ',') && text[c.i + 1] >= '0' &&
          text[c.i + 1] <= '9') {
        ++c.i;
        int64_t ns = 0;
        int digits = 0;
        while (!c.done() && text[c.i] >= '0' && text[c.i] <= '9') {
          if (digits < 9) {
            ns = ns * 10 + (text[c.i] - '0');
            ++digits;
          }
          ++c.i;
        }
        for (; digits < 9; ++digits) ns *= 10;
        tod += nanoseconds(ns);
      }
    }
    if (clock == Clock::kSecondsOffset) {
      int sign = c.lit('+') ? 1 : (c.lit('-') ? -1 : 0);
      if (sign == 0) return std::nullopt;
      auto oh = c.fixed(2);
      if (!oh || !c.lit(':')) return std::nullopt;
      auto om = c.fixed(2);
      if (!om || *oh > 24 || *om > 59) return std::nullopt;
      tod -= sign * (hours(*oh) + minutes(*om));
    }
  }
  if (!c.done()) return std::nullopt;
  return time_point_cast<Time::duration>(sys_days(ymd) + tod);
}

}  // namespace

Result<Time> ParseTime(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  static constexpr struct {
    char sep;
    Clock clock;
  } kForms[] = {
      {' ', Clock::kSecondsOffset}, {'T', Clock::kSecondsOffset}, {' ', Clock::kSeconds},
      {'T', Clock::kSeconds},       {' ', Clock::kMinutes},       {'T', Clock::kMinutes},
      {' ', Clock::kNone},
  };
  for (const auto& form : kForms) {
    if (auto t = parseLayout(s, form.sep, form.clock)) return *t;
  }
  return Fail(base::Errorf("sqlite: cannot parse \"{}\" as a time", text));
}

}  // namespace sqlite
