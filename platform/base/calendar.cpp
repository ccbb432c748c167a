#include "platform/base/calendar.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <utility>

namespace base {
namespace {

// Reads exactly n ASCII digits; -1 when any is not a digit.
int digits(std::string_view text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

Date firstOfMonth(int year, int month) { return Date{year, month, 1}; }
Date lastOfMonth(int year, int month) { return Date{year, month, DaysInMonth(year, month)}; }

// The month `n` months after (year, month), as (year, month).
std::pair<int, int> addMonths(int year, int month, int n) {
  const int index = year * 12 + (month - 1) + n;
  return {index / 12, index % 12 + 1};
}

constexpr std::array<std::pair<NamedPeriod, std::string_view>, 7> kTokens = {{
    {NamedPeriod::kThisMonth, "this-month"},
    {NamedPeriod::kLastMonth, "last-month"},
    {NamedPeriod::kThisQuarter, "this-quarter"},
    {NamedPeriod::kLastQuarter, "last-quarter"},
    {NamedPeriod::kThisYear, "this-year"},
    {NamedPeriod::kLastYear, "last-year"},
    {NamedPeriod::kYearToDate, "year-to-date"},
}};

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<Date> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  return Date{year, month, day};
}

bool IsCalendarDate(std::string_view text) { return ParseDate(text).has_value(); }

std::string FormatDate(const Date& date) {
  return fmt::format("{:04d}-{:02d}-{:02d}", date.year, date.month, date.day);
}

// Days from civil and back: the well-known era arithmetic over 400-year cycles of 146097 days,
// with years starting in March so that the leap day is the last day of a year.
int64_t DayNumber(const Date& date) {
  const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t month_from_march = (date.month + 9) % 12;
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

Date FromDayNumber(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const int month =
      static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const int year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  return Date{year, month, day};
}

Date AddDays(const Date& date, int64_t n) { return FromDayNumber(DayNumber(date) + n); }

int64_t DaysBetween(const Date& earlier, const Date& later) {
  return DayNumber(later) - DayNumber(earlier);
}

Date LocalToday() { return LocalDateOf(std::chrono::system_clock::now()); }

Date LocalDateOf(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

Period PeriodOf(NamedPeriod name, const Date& today) {
  const int quarter_start = (today.month - 1) / 3 * 3 + 1;  // 1, 4, 7 or 10
  switch (name) {
    case NamedPeriod::kThisMonth:
      return {firstOfMonth(today.year, today.month), lastOfMonth(today.year, today.month)};
    case NamedPeriod::kLastMonth: {
      const auto [y, m] = addMonths(today.year, today.month, -1);
      return {firstOfMonth(y, m), lastOfMonth(y, m)};
    }
    case NamedPeriod::kThisQuarter: {
      const auto [y, m] = addMonths(today.year, quarter_start, 2);
      return {firstOfMonth(today.year, quarter_start), lastOfMonth(y, m)};
    }
    case NamedPeriod::kLastQuarter: {
      const auto [fy, fm] = addMonths(today.year, quarter_start, -3);
      const auto [ly, lm] = addMonths(today.year, quarter_start, -1);
      return {firstOfMonth(fy, fm), lastOfMonth(ly, lm)};
    }
    case NamedPeriod::kThisYear:
      return {Date{today.year, 1, 1}, Date{today.year, 12, 31}};
    case NamedPeriod::kLastYear:
      return {Date{today.year - 1, 1, 1}, Date{today.year - 1, 12, 31}};
    case NamedPeriod::kYearToDate:
      return {Date{today.year, 1, 1}, today};
  }
  return {today, today};
}

Period PreviousPeriod(const Period& period) {
  const bool whole_months = period.from.day == 1 &&
                            period.to.day == DaysInMonth(period.to.year, period.to.month) &&
                            period.from <= period.to;
  if (whole_months) {
    const int months =
        (period.to.year - period.from.year) * 12 + (period.to.month - period.from.month) + 1;
    const auto [fy, fm] = addMonths(period.from.year, period.from.month, -months);
    const auto [ly, lm] = addMonths(period.from.year, period.from.month, -1);
    return {firstOfMonth(fy, fm), lastOfMonth(ly, lm)};
  }
  const int64_t length = DaysBetween(period.from, period.to) + 1;
  return {AddDays(period.from, -length), AddDays(period.from, -1)};
}

std::string_view NamedPeriodToken(NamedPeriod name) {
  for (const auto& [n, token] : kTokens) {
    if (n == name) return token;
  }
  return {};
}

std::optional<NamedPeriod> NamedPeriodFromToken(std::string_view token) {
  for (const auto& [n, t] : kTokens) {
    if (t == token) return n;
  }
  return std::nullopt;
}

}  // namespace base
