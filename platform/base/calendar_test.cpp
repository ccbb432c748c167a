#include "platform/base/calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace base {
namespace {

TEST(CalendarTest, ParseDateAcceptsRealDaysOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"2026-01-31", true},
      {"2024-02-29", true},
      {"2000-02-29", true},
      {"1900-02-29", false},
      {"2026-02-29", false},
      {"2026-04-31", false},
      {"2026-13-01", false},
      {"2026-00-10", false},
      {"2026-01-00", false},
      {"0000-01-01", false},
      {"", false},
      {"2026-1-01", false},
      {"2026/01/01", false},
      {" 2026-01-01", false},
      {"2026-01-01 ", false},
      {"2026-01-01T00:00", false},
      {"+026-01-01", false},
      {"9999-12-31", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsCalendarDate(c.text), c.valid);
    if (c.valid) {
      EXPECT_EQ(FormatDate(*ParseDate(c.text)), c.text);
    }
  }
}

TEST(CalendarTest, DayNumbersRoundTripAndCountLeapDays) {
  EXPECT_EQ(DayNumber({1970, 1, 1}), 0);
  EXPECT_EQ(DayNumber({2000, 3, 1}) - DayNumber({2000, 2, 28}), 2);  // 2000 is a leap year
  EXPECT_EQ(DayNumber({1900, 3, 1}) - DayNumber({1900, 2, 28}), 1);  // 1900 is not
  EXPECT_EQ(DaysBetween({2025, 12, 31}, {2026, 1, 1}), 1);
  EXPECT_EQ(DaysBetween({2024, 1, 1}, {2025, 1, 1}), 366);
  // Every day of four centuries maps back to itself, one after another.
  Date expected{1899, 12, 31};
  for (int64_t n = DayNumber({1900, 1, 1}); n <= DayNumber({2300, 12, 31}); ++n) {
    const Date d = FromDayNumber(n);
    ASSERT_EQ(DayNumber(d), n);
    ASSERT_TRUE(IsCalendarDate(FormatDate(d))) << FormatDate(d);
    ASSERT_LT(expected, d);
    expected = d;
  }
  EXPECT_EQ(AddDays({2024, 2, 28}, 1), (Date{2024, 2, 29}));
  EXPECT_EQ(AddDays({2024, 3, 1}, -1), (Date{2024, 2, 29}));
}

TEST(CalendarTest, NamedPeriodsFollowTheCalendar) {
  struct Case {
    NamedPeriod name;
    Date today;
    Period want;
  };
  const Case cases[] = {
      {NamedPeriod::kThisMonth, {2024, 2, 10}, {{2024, 2, 1}, {2024, 2, 29}}},
      {NamedPeriod::kLastMonth, {2026, 1, 3}, {{2025, 12, 1}, {2025, 12, 31}}},
      {NamedPeriod::kThisQuarter, {2026, 5, 15}, {{2026, 4, 1}, {2026, 6, 30}}},
      {NamedPeriod::kLastQuarter, {2026, 1, 3}, {{2025, 10, 1}, {2025, 12, 31}}},
      {NamedPeriod::kLastQuarter, {2026, 12, 31}, {{2026, 7, 1}, {2026, 9, 30}}},
      {NamedPeriod::kThisYear, {2026, 7, 4}, {{2026, 1, 1}, {2026, 12, 31}}},
      {NamedPeriod::kLastYear, {2026, 7, 4}, {{2025, 1, 1}, {2025, 12, 31}}},
      {NamedPeriod::kYearToDate, {2026, 7, 4}, {{2026, 1, 1}, {2026, 7, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(NamedPeriodToken(c.name)) + " on " + FormatDate(c.today));
    EXPECT_EQ(PeriodOf(c.name, c.today), c.want);
    EXPECT_EQ(NamedPeriodFromToken(NamedPeriodToken(c.name)), c.name);
  }
  EXPECT_EQ(NamedPeriodFromToken("next-week"), std::nullopt);
}

TEST(CalendarTest, PreviousPeriodIsWholeMonthsOrTheSameNumberOfDays) {
  struct Case {
    Period period;
    Period want;
  };
  const Case cases[] = {
      {{{2026, 3, 1}, {2026, 3, 31}}, {{2026, 2, 1}, {2026, 2, 28}}},
      {{{2026, 1, 1}, {2026, 3, 31}}, {{2025, 10, 1}, {2025, 12, 31}}},
      {{{2025, 1, 1}, {2025, 12, 31}}, {{2024, 1, 1}, {2024, 12, 31}}},
      {{{2026, 1, 1}, {2026, 7, 4}}, {{2025, 6, 30}, {2025, 12, 31}}},
      {{{2026, 1, 10}, {2026, 1, 19}}, {{2025, 12, 31}, {2026, 1, 9}}},
      {{{2026, 1, 5}, {2026, 1, 5}}, {{2026, 1, 4}, {2026, 1, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDate(c.period.from) + ".." + FormatDate(c.period.to));
    EXPECT_EQ(PreviousPeriod(c.period), c.want);
  }
}

// A UTC time falls on the local day of the zone the process runs in, on either side of UTC.
TEST(CalendarTest, LocalDateOfFollowsTheZone) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old_tz =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  using std::chrono::hours;
  // 2025-01-01 00:00:00 UTC.
  const auto new_year = std::chrono::system_clock::from_time_t(1735689600);
  struct Case {
    const char* tz;  // POSIX zones: no zone files needed
    hours after_midnight_utc;
    Date want;
  };
  const Case cases[] = {
      {"UTC0", hours(0), {2025, 1, 1}},     {"UTC0", hours(23), {2025, 1, 1}},
      {"EAST-10", hours(13), {2025, 1, 1}}, {"EAST-10", hours(14), {2025, 1, 2}},
      {"WEST5", hours(4), {2024, 12, 31}},  {"WEST5", hours(5), {2025, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " +" + std::to_string(c.after_midnight_utc.count()) + "h");
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(LocalDateOf(new_year + c.after_midnight_utc), c.want);
  }
  if (old_tz) {
    setenv("TZ", old_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace base
