// Report pages: the income statement of a period and the balance sheet as at a day.
#include "internal/models/reports.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "internal/handlers/exports.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/report_exports.h"
#include "internal/handlers/report_values.h"
#include "platform/http/answers.h"

namespace handlers {

void Handler::IncomeStatement(http::Response& w, http::Request& r) {
  const std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  const base::Date today = base::LocalToday();
  PeriodQuery asked = PeriodFromQuery(r, base::PeriodOf(base::NamedPeriod::kThisMonth, today));
  if (auto* message = std::get_if<std::string>(&asked)) return http::Error(w, *message, 400);
  const base::Period period = std::get<base::Period>(asked);
  auto report = models::IncomeStatementFor(DB, period);
  if (!report) return answerFailure(w, r, report.error());
  if (*format != ListFormat::kPage) return exportIncomeStatement(*this, w, r, *format, *report);
  tmpl::Map data = pageData(r, "Income Statement", "reports");
  data["Report"] = ToValue(*report);
  data["Periods"] = PeriodChoices(today, period);
  data["PickerPath"] = "/reports/income-statement";
  data["PickerFrom"] = base::FormatDate(period.from);
  data["PickerTo"] = base::FormatDate(period.to);
  const models::ListPeriod shown{base::FormatDate(period.from), base::FormatDate(period.to)};
  data["Period"] = periodValue("/reports/income-statement", shown, {}, false);
  data["Downloads"] =
      downloadsValue("/reports/income-statement", {{"from", shown.From}, {"to", shown.To}});
  data["BusinessName"] = business.Name;
  render(
      w,
      {"layout.html", "parts/period.html", "reports/parts.html", "reports/income_statement.html"},
      tmpl::Value(std::move(data)));
}

void Handler::BalanceSheet(http::Response& w, http::Request& r) {
  const std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  DayQuery asked = DayFromQuery(r, "as_of");
  if (auto* message = std::get_if<std::string>(&asked)) return http::Error(w, *message, 400);
  const base::Date today = base::LocalToday();
  const base::Date as_of = std::get<std::optional<base::Date>>(asked).value_or(today);
  auto report = models::BalanceSheetAsOf(DB, as_of);
  if (!report) return answerFailure(w, r, report.error());
  if (*format != ListFormat::kPage) return exportBalanceSheet(*this, w, r, *format, *report);
  tmpl::Map data = pageData(r, "Balance Sheet", "reports");
  data["Report"] = ToValue(*report);
  data["Today"] = base::FormatDate(today);
  data["Days"] = DayChoices(today);
  data["Downloads"] =
      downloadsValue("/reports/balance-sheet", {{"as_of", base::FormatDate(as_of)}});
  data["BusinessName"] = business.Name;
  render(w,
         {"layout.html", "parts/period.html", "reports/parts.html", "reports/balance_sheet.html"},
         tmpl::Value(std::move(data)));
}

}  // namespace handlers
