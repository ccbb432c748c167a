// The period a list is narrowed to: the rows whose date lies from From to To, both days
// included (models::ListPeriod), and the dates that count for it.
//
// Dates are the stored texts. A row belongs to a period only when its date is a calendar date
// (base::IsCalendarDate) within it, so a row stored with an empty or malformed date is in no
// period; without a period (both ends empty) every row is listed, whatever its date.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/sqlite/sqlite.h"

namespace models {

struct ListPeriod {
  // "YYYY-MM-DD" calendar dates, or empty for an open end. The caller checks their form (a
  // text that is not a calendar date makes Contains false for every date).
  std::string From;
  std::string To;

  // True when neither end is set: the whole list.
  [[nodiscard]] bool Whole() const { return From.empty() && To.empty(); }
  // True for a whole period; otherwise when `date` is a calendar date from From to To.
  [[nodiscard]] bool Contains(std::string_view date) const;
};

// The UTC calendar date of a point in time, "YYYY-MM-DD": the date a DATETIME column holds.
[[nodiscard]] std::string UtcDate(sqlite::Time t);

}  // namespace models
