// What customers owe: the aged receivables on a day, and a customer's statement of account.
// The figures are models' (receivable.h); this file reads the dates asked for and lays the
// rows out for the templates.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/handlers/handler.h"
#include "internal/handlers/values.h"
#include "internal/models/customer.h"
#include "internal/models/receivable.h"
#include "platform/base/calendar.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

constexpr std::array<std::string_view, models::kAgingColumns> kAgingHeadings = {
    "Not yet due", "1-30 days", "31-60 days", "61-90 days", "Over 90 days"};

// A date asked for in the query: `fallback` when the key is absent or empty, nothing when the
// text is not a calendar date (YYYY-MM-DD).
std::optional<base::Date> queryDate(const http::Request& r, std::string_view key,
                                    const base::Date& fallback) {
  const std::string text = r.QueryValue(key);
  if (text.empty()) return fallback;
  return base::ParseDate(text);
}

void refuseDate(http::Response& w, std::string_view key) {
  http::Error(w, std::string(key) + " must be a calendar date written YYYY-MM-DD", 400);
}

tmpl::Value agingValue(const models::AgingAmounts& a) {
  tmpl::List columns;
  for (double amount : a.Columns) columns.emplace_back(amount);
  return tmpl::Map{{"Columns", tmpl::Value(std::move(columns))}, {"Total", a.Total}};
}

tmpl::Value businessValue(const Business& b) {
  return tmpl::Map{
      {"Name", b.Name}, {"Address", b.Address}, {"Email", b.Email}, {"Phone", b.Phone}};
}

tmpl::Value lineValue(const models::StatementLine& l) {
  const bool invoice = l.LineKind == models::StatementLine::Kind::kInvoice;
  return tmpl::Map{
      {"IsInvoice", invoice},     {"Date", base::FormatDate(l.Date)},
      {"InvoiceID", l.InvoiceID}, {"InvoiceNumber", l.InvoiceNumber},
      {"DueDate", l.DueDate},     {"Charge", l.Charge},
      {"Payment", l.Payment},     {"Balance", l.Balance},
  };
}

// The quick periods offered above a statement, each as the query it sends.
tmpl::Value periodLinks(const base::Date& today) {
  struct Named {
    base::NamedPeriod name;
    std::string_view label;
  };
  const Named named[] = {{base::NamedPeriod::kThisMonth, "This month"},
                         {base::NamedPeriod::kLastMonth, "Last month"},
                         {base::NamedPeriod::kThisQuarter, "This quarter"},
                         {base::NamedPeriod::kLastQuarter, "Last quarter"},
                         {base::NamedPeriod::kThisYear, "This year"},
                         {base::NamedPeriod::kLastYear, "Last year"}};
  tmpl::List out;
  for (const Named& n : named) {
    const base::Period p = base::PeriodOf(n.name, today);
    out.emplace_back(tmpl::Map{{"Label", std::string(n.label)},
                               {"From", base::FormatDate(p.from)},
                               {"To", base::FormatDate(p.to)}});
  }
  return tmpl::Value(std::move(out));
}

}  // namespace

void Handler::Receivables(http::Response& w, http::Request& r) {
  const base::Date today = base::LocalToday();
  const std::optional<base::Date> as_of = queryDate(r, "as_of", today);
  if (!as_of) return refuseDate(w, "as_of");
  auto report = DB.Run([&](sqlite::Held& held) { return models::ReceivablesAsOf(held, *as_of); });
  if (!report) return http::Error(w, report.error().Message(), 500);

  tmpl::List rows;
  rows.reserve(report->Rows.size());
  for (models::ReceivableRow& row : report->Rows) {
    tmpl::Map m = agingValue(row.Amounts).AsMap();
    m["CustomerID"] = row.CustomerID;
    m["CustomerName"] = std::move(row.CustomerName);
    m["Invoices"] = row.Invoices;
    rows.emplace_back(std::move(m));
  }
  tmpl::List headings;
  for (std::string_view h : kAgingHeadings) headings.emplace_back(std::string(h));

  tmpl::Map data = pageData(r, "Aged receivables", "reports");
  data["AsOf"] = base::FormatDate(*as_of);
  data["Today"] = base::FormatDate(today);
  data["Headings"] = tmpl::Value(std::move(headings));
  data["Rows"] = tmpl::Value(std::move(rows));
  data["Totals"] = agingValue(report->Totals);
  data["Invoices"] = report->Invoices;
  data["Business"] = businessValue(business);
  render(w, {"layout.html", "reports/receivables.html"}, tmpl::Value(std::move(data)));
}

void Handler::CustomerStatement(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  const base::Date today = base::LocalToday();
  const std::optional<base::Date> to = queryDate(r, "to", today);
  if (!to) return refuseDate(w, "to");
  // Without a start, the month the statement ends in.
  const std::optional<base::Date> from = queryDate(r, "from", base::Date{to->year, to->month, 1});
  if (!from) return refuseDate(w, "from");
  if (*from > *to) return http::Error(w, "from must not be after to", 400);

  auto customer = models::CustomerGetByID(DB, id);
  if (!customer) {
    logReadFailure(r, customer.error());
    return http::Error(w, "Customer not found", 404);
  }
  auto statement = models::CustomerStatement(DB, id, {*from, *to});
  if (!statement) return http::Error(w, statement.error().Message(), 500);

  tmpl::List lines;
  lines.reserve(statement->Lines.size());
  for (const models::StatementLine& l : statement->Lines) lines.push_back(lineValue(l));

  tmpl::Map data = pageData(r, "Statement for " + customer->Name, "customers");
  data["Customer"] = ToValue(*customer);
  data["Business"] = businessValue(business);
  data["From"] = base::FormatDate(*from);
  data["To"] = base::FormatDate(*to);
  data["Today"] = base::FormatDate(today);
  data["Opening"] = statement->Opening;
  data["Lines"] = tmpl::Value(std::move(lines));
  data["Charges"] = statement->Charges;
  data["Payments"] = statement->Payments;
  data["Closing"] = statement->Closing;
  data["Periods"] = periodLinks(today);
  render(w, {"layout.html", "customers/statement.html"}, tmpl::Value(std::move(data)));
}

}  // namespace handlers
