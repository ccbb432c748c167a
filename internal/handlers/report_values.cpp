#include "internal/handlers/report_values.h"

#include <fmt/format.h>

#include <utility>

#include "internal/handlers/values.h"

namespace handlers {
namespace {

tmpl::Value period(const base::Period& p) {
  return tmpl::Map{{"From", base::FormatDate(p.from)}, {"To", base::FormatDate(p.to)}};
}

template <typename T>
tmpl::Value list(const std::vector<T>& records) {
  tmpl::List out;
  out.reserve(records.size());
  for (const T& r : records) out.push_back(ToValue(r));
  return tmpl::Value(std::move(out));
}

}  // namespace

tmpl::Value ToValue(const models::UndatedEntry& e) {
  return tmpl::Map{{"ID", e.ID},
                   {"EntryDate", e.EntryDate},
                   {"Description", e.Description},
                   {"Reference", e.Reference},
                   {"Debit", e.Debit},
                   {"Credit", e.Credit},
                   {"LineCount", e.LineCount}};
}

namespace {

tmpl::Map accountMap(const models::ReportAccount& a) {
  return tmpl::Map{{"AccountID", a.AccountID},
                   {"Code", a.Code},
                   {"Name", a.Name},
                   {"Type", a.Type},
                   {"Amount", a.Amount},
                   {"Previous", a.Previous},
                   {"Change", a.Amount - a.Previous}};
}

}  // namespace

tmpl::Value ToValue(const models::ReportAccount& a) { return accountMap(a); }

tmpl::Value ToValue(const models::IncomeStatement& s) {
  return tmpl::Map{
      {"Period", period(s.Period)},
      {"Previous", period(s.Previous)},
      {"Revenue", list(s.Revenue)},
      {"Expenses", list(s.Expenses)},
      {"TotalRevenue", s.TotalRevenue},
      {"TotalExpenses", s.TotalExpenses},
      {"NetIncome", s.NetIncome},
      {"PreviousRevenue", s.PreviousRevenue},
      {"PreviousExpenses", s.PreviousExpenses},
      {"PreviousNetIncome", s.PreviousNetIncome},
      {"RevenueChange", s.TotalRevenue - s.PreviousRevenue},
      {"ExpensesChange", s.TotalExpenses - s.PreviousExpenses},
      {"NetIncomeChange", s.NetIncome - s.PreviousNetIncome},
      {"Undated", list(s.Undated)},
  };
}

tmpl::Value ToValue(const models::BalanceSheet& s) {
  const std::string as_of = base::FormatDate(s.AsOf);
  // Each row carries the day, for its link to the account's ledger up to it.
  auto rows = [&](const std::vector<models::ReportAccount>& accounts) {
    tmpl::List out;
    for (const models::ReportAccount& a : accounts) {
      tmpl::Map m = accountMap(a);
      m["AsOf"] = as_of;
      out.push_back(std::move(m));
    }
    return tmpl::Value(std::move(out));
  };
  return tmpl::Map{
      {"AsOf", as_of},
      {"Assets", rows(s.Assets)},
      {"Liabilities", rows(s.Liabilities)},
      {"Equity", rows(s.Equity)},
      {"Other", rows(s.Other)},
      {"UnclosedEarnings", s.UnclosedEarnings},
      {"TotalAssets", s.TotalAssets},
      {"TotalLiabilities", s.TotalLiabilities},
      {"TotalEquity", s.TotalEquity},
      {"TotalLiabilitiesAndEquity", s.TotalLiabilitiesAndEquity},
      {"Difference", s.Difference},
      {"Undated", list(s.Undated)},
  };
}

tmpl::Value ToValue(const models::TrialBalanceLine& l) {
  return tmpl::Map{{"AccountID", l.AccountID},
                   {"Code", l.Code},
                   {"Name", l.Name},
                   {"Type", l.Type},
                   {"Debit", l.Debit},
                   {"Credit", l.Credit},
                   {"Net", l.Net},
                   {"NetSide", l.Net >= 0 ? "Dr" : "Cr"},
                   {"NetAmount", l.Net >= 0 ? l.Net : -l.Net}};
}

tmpl::Value ToValue(const models::AccountLedgerLine& l) {
  return tmpl::Map{{"LineID", l.LineID},       {"EntryID", l.EntryID},
                   {"EntryDate", l.EntryDate}, {"Description", l.Description},
                   {"Reference", l.Reference}, {"Debit", l.Debit},
                   {"Credit", l.Credit},       {"Balance", l.Balance}};
}

tmpl::Value ToValue(const models::AccountLedgerSummary& s) {
  return tmpl::Map{
      {"Account", handlers::ToValue(s.Account)},
      {"From", s.From ? tmpl::Value(base::FormatDate(*s.From)) : tmpl::Value(nullptr)},
      {"To", s.To ? tmpl::Value(base::FormatDate(*s.To)) : tmpl::Value(nullptr)},
      {"Side", s.Side > 0 ? "debits minus credits" : "credits minus debits"},
      {"Opening", s.Opening},
      {"PeriodDebit", s.PeriodDebit},
      {"PeriodCredit", s.PeriodCredit},
      {"Closing", s.Closing},
      {"LineCount", s.LineCount},
      {"UndatedLines", list(s.UndatedLines)},
  };
}

DayQuery DayFromQuery(const http::Request& r, std::string_view key) {
  const std::string text = r.QueryValue(key);
  if (text.empty()) return std::optional<base::Date>();
  if (auto d = base::ParseDate(text)) return std::optional<base::Date>(*d);
  return fmt::format("{} must be a date written YYYY-MM-DD, such as 2026-03-31; got \"{}\"", key,
                     text);
}

OpenPeriodQuery OpenPeriodFromQuery(const http::Request& r) {
  DayQuery from = DayFromQuery(r, "from");
  if (auto* message = std::get_if<std::string>(&from)) return *message;
  DayQuery to = DayFromQuery(r, "to");
  if (auto* message = std::get_if<std::string>(&to)) return *message;
  OpenPeriod p{std::get<std::optional<base::Date>>(from), std::get<std::optional<base::Date>>(to)};
  if (p.from && p.to && *p.to < *p.from) {
    return fmt::format("The period ends ({}) before it begins ({})", base::FormatDate(*p.to),
                       base::FormatDate(*p.from));
  }
  return p;
}

PeriodQuery PeriodFromQuery(const http::Request& r, const base::Period& fallback) {
  OpenPeriodQuery asked = OpenPeriodFromQuery(r);
  if (auto* message = std::get_if<std::string>(&asked)) return *message;
  const OpenPeriod& p = std::get<OpenPeriod>(asked);
  if (!p.from && !p.to) return fallback;
  if (!p.from || !p.to) return std::string("A period needs both from and to (YYYY-MM-DD)");
  return base::Period{*p.from, *p.to};
}

std::span<const NamedPeriodChoice> NamedPeriods() {
  static constexpr NamedPeriodChoice kChoices[] = {
      {base::NamedPeriod::kThisMonth, "This month"},
      {base::NamedPeriod::kLastMonth, "Last month"},
      {base::NamedPeriod::kThisQuarter, "This quarter"},
      {base::NamedPeriod::kLastQuarter, "Last quarter"},
      {base::NamedPeriod::kThisYear, "This year"},
      {base::NamedPeriod::kLastYear, "Last year"},
      {base::NamedPeriod::kYearToDate, "Year to date"},
  };
  return kChoices;
}

tmpl::Value DayChoices(const base::Date& today) {
  tmpl::List days;
  days.push_back(tmpl::Map{{"Label", "Today"}, {"Day", base::FormatDate(today)}});
  for (const auto& [name, label] :
       {std::pair{base::NamedPeriod::kLastMonth, "End of last month"},
        std::pair{base::NamedPeriod::kLastQuarter, "End of last quarter"},
        std::pair{base::NamedPeriod::kLastYear, "End of last year"}}) {
    days.push_back(
        tmpl::Map{{"Label", label}, {"Day", base::FormatDate(base::PeriodOf(name, today).to)}});
  }
  return tmpl::Value(std::move(days));
}

tmpl::Value PeriodChoices(const base::Date& today, const base::Period& shown) {
  tmpl::List out;
  for (const auto& [name, label] : NamedPeriods()) {
    const base::Period p = base::PeriodOf(name, today);
    out.push_back(tmpl::Map{{"Label", label},
                            {"Token", std::string(base::NamedPeriodToken(name))},
                            {"From", base::FormatDate(p.from)},
                            {"To", base::FormatDate(p.to)},
                            {"Active", p == shown}});
  }
  return tmpl::Value(std::move(out));
}

}  // namespace handlers
