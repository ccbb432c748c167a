// Template values of the reports (models/reports.h), and the request parts they share: the
// period or day a report is asked for, the period picker, the seller's name on every report.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/models/reports.h"
#include "platform/base/calendar.h"
#include "platform/http/request.h"
#include "platform/tmpl/tmpl.h"

namespace handlers {

[[nodiscard]] tmpl::Value ToValue(const models::UndatedEntry& e);
[[nodiscard]] tmpl::Value ToValue(const models::ReportAccount& a);
[[nodiscard]] tmpl::Value ToValue(const models::IncomeStatement& s);
[[nodiscard]] tmpl::Value ToValue(const models::BalanceSheet& s);
[[nodiscard]] tmpl::Value ToValue(const models::TrialBalanceLine& l);
[[nodiscard]] tmpl::Value ToValue(const models::AccountLedgerLine& l);
[[nodiscard]] tmpl::Value ToValue(const models::AccountLedgerSummary& s);

// A day named by the query key `key`: none when the key is absent or empty; the day when it is
// a calendar date; otherwise the message to refuse the request with
// ("as_of must be a date written YYYY-MM-DD, such as 2026-03-31; got \"31/03/2026\"").
using DayQuery = std::variant<std::optional<base::Date>, std::string>;
[[nodiscard]] DayQuery DayFromQuery(const http::Request& r, std::string_view key);

// "from" and "to", either of which may be absent: a message when one is not a date, or when the
// period ends before it begins.
struct OpenPeriod {
  std::optional<base::Date> from, to;
};
using OpenPeriodQuery = std::variant<OpenPeriod, std::string>;
[[nodiscard]] OpenPeriodQuery OpenPeriodFromQuery(const http::Request& r);

// The period of "from" and "to": `fallback` when both are absent; a message when one is
// missing, as OpenPeriodFromQuery refuses, or when only one is given.
using PeriodQuery = std::variant<base::Period, std::string>;
[[nodiscard]] PeriodQuery PeriodFromQuery(const http::Request& r, const base::Period& fallback);

// The named periods every period form offers, in the order shown, with their labels.
struct NamedPeriodChoice {
  base::NamedPeriod name;
  const char* label;
};
[[nodiscard]] std::span<const NamedPeriodChoice> NamedPeriods();

// The period picker's choices on `today`, as a list of maps: "Label" ("Last quarter"), "Token"
// ("last-quarter"), "From", "To" (YYYY-MM-DD) and "Active" (true for the one equal to `shown`).
[[nodiscard]] tmpl::Value PeriodChoices(const base::Date& today, const base::Period& shown);

// Quick picks of a report's day: today and the ends of last month, last quarter and last year
// (each a map of Label and Day).
[[nodiscard]] tmpl::Value DayChoices(const base::Date& today);

}  // namespace handlers
