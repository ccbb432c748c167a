#include "internal/models/period.h"

#include <chrono>

#include "platform/base/calendar.h"

namespace models {

bool ListPeriod::Contains(std::string_view date) const {
  if (Whole()) return true;
  if (!base::IsCalendarDate(date)) return false;
  // Calendar dates of four-digit years compare as texts in calendar order.
  if (!From.empty() && (!base::IsCalendarDate(From) || date < From)) return false;
  if (!To.empty() && (!base::IsCalendarDate(To) || date > To)) return false;
  return true;
}

std::string UtcDate(sqlite::Time t) {
  const auto days = std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
  return base::FormatDate(base::FromDayNumber(days));
}

}  // namespace models
