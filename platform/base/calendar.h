// Calendar dates as the books store them: text "YYYY-MM-DD" in the proleptic Gregorian calendar.
//
// A Date is a valid day (1 <= month <= 12, 1 <= day <= the month's length, leap years counted,
// year 1 to 9999). ParseDate accepts exactly four digits, a dash, two digits, a dash and two
// digits naming such a day, and nothing else: no blanks, no time, no other separator. Days are
// counted from 1970-01-01 so that a difference of two dates is a number of days.
//
// Periods are closed ranges of days [from, to]. The named periods (this month, last quarter, ...)
// are computed from a "today" that the caller passes in, so that pages use the server's local
// clock and tests use a fixed day.
//
// Thread safety: every function is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Date {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..DaysInMonth(year, month)

  friend auto operator<=>(const Date&, const Date&) = default;
};

// True for years divisible by 4 but not by 100, or by 400.
[[nodiscard]] bool IsLeapYear(int year);
// 28 to 31; 0 for a month outside 1..12.
[[nodiscard]] int DaysInMonth(int year, int month);

// The day named by text of the form "2026-02-28"; nothing for any other text, an impossible day
// ("2026-02-29", "2026-13-01", "2026-00-10") or a year 0000.
[[nodiscard]] std::optional<Date> ParseDate(std::string_view text);
// True when ParseDate accepts the text.
[[nodiscard]] bool IsCalendarDate(std::string_view text);
// "YYYY-MM-DD".
[[nodiscard]] std::string FormatDate(const Date& date);

// Days since 1970-01-01 (negative before it), and back.
[[nodiscard]] int64_t DayNumber(const Date& date);
[[nodiscard]] Date FromDayNumber(int64_t days);
// The day n days later (earlier for negative n).
[[nodiscard]] Date AddDays(const Date& date, int64_t n);
// later - earlier, in days.
[[nodiscard]] int64_t DaysBetween(const Date& earlier, const Date& later);

// Today on the server's local clock.
[[nodiscard]] Date LocalToday();
// The day on the server's local clock at a point in time: what a time stored in UTC (a
// DATETIME column read back) was locally, so that it falls on the same day as LocalToday does.
[[nodiscard]] Date LocalDateOf(std::chrono::system_clock::time_point t);

// A closed range of days.
struct Period {
  Date from;
  Date to;

  friend bool operator==(const Period&, const Period&) = default;
};

// The named periods of a period picker, relative to today.
enum class NamedPeriod {
  kThisMonth,
  kLastMonth,
  kThisQuarter,
  kLastQuarter,
  kThisYear,
  kLastYear,
  kYearToDate,
};

// The period a name stands for on the given day: "this month" is the whole calendar month
// (its last day may lie ahead), "year to date" runs from 1 January to today.
[[nodiscard]] Period PeriodOf(NamedPeriod name, const Date& today);
// The period of the same number of days that ends the day before `period` starts. A period that
// is a whole number of calendar months (first day of a month to last day of a month) is followed
// back by the same number of whole months instead, so that March's comparison is February, not
// the 31 days before 1 March.
[[nodiscard]] Period PreviousPeriod(const Period& period);
// The URL token of a name ("this-month", "last-quarter", "year-to-date", ...) and back.
[[nodiscard]] std::string_view NamedPeriodToken(NamedPeriod name);
[[nodiscard]] std::optional<NamedPeriod> NamedPeriodFromToken(std::string_view token);

}  // namespace base
