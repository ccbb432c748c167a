// What customers owe: the aged receivables on a day, and a customer's statement of account
// (its page, and its PDF through statement_pdf.h). The figures are models' (receivable.h); this
// file reads the dates asked for and lays the rows out for the templates.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/handlers/exports.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/report_exports.h"
#include "internal/handlers/report_values.h"
#include "internal/handlers/statement_pdf.h"
#include "internal/handlers/values.h"
#include "internal/models/customer.h"
#include "internal/models/receivable.h"
#include "platform/base/calendar.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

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
      {"IsUndo", l.Undo},
  };
}

// The customer of the path and their statement over the period of the query, or nothing when
// this has answered: 400 for a date that is not one or a period that ends before it begins,
// 404 for an unknown customer, 500 for a failed read of the statement. Without an end the
// period ends today; without a start, it begins on the first of the month it ends in.
struct StatementAsked {
  models::Customer customer;
  models::Statement statement;
  base::Date today;
};

std::optional<StatementAsked> readStatement(Handler& h, http::Response& w, http::Request& r) {
  sqlite::DB& db = h.DB;
  const int64_t id = http::ParseID(r.PathValue("id"));
  const base::Date today = base::LocalToday();
  const OpenPeriodQuery asked = OpenPeriodFromQuery(r);
  if (const auto* message = std::get_if<std::string>(&asked)) {
    http::Error(w, *message, 400);
    return std::nullopt;
  }
  const OpenPeriod& open = std::get<OpenPeriod>(asked);
  const base::Date to = open.to.value_or(today);
  const base::Date from = open.from.value_or(base::Date{to.year, to.month, 1});
  if (to < from) {
    http::Error(w,
                "The period ends (" + base::FormatDate(to) + ") before it begins (" +
                    base::FormatDate(from) + ")",
                400);
    return std::nullopt;
  }
  auto customer = models::CustomerGetByID(db, id);
  if (!customer) {
    logReadFailure(r, customer.error());
    http::Error(w, "Customer not found", 404);
    return std::nullopt;
  }
  auto statement = models::CustomerStatement(db, id, {from, to});
  if (!statement) {
    h.answerFailure(w, r, statement.error());
    return std::nullopt;
  }
  return StatementAsked{std::move(*customer), std::move(*statement), today};
}

}  // namespace

void Handler::Receivables(http::Response& w, http::Request& r) {
  const std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  const base::Date today = base::LocalToday();
  const DayQuery day = DayFromQuery(r, "as_of");
  if (const auto* message = std::get_if<std::string>(&day)) {
    return http::Error(w, *message, 400);
  }
  const base::Date as_of = std::get<std::optional<base::Date>>(day).value_or(today);
  auto report = models::ReceivablesAsOf(DB, as_of);
  if (!report) return answerFailure(w, r, report.error());
  if (*format != ListFormat::kPage) return exportReceivables(*this, w, r, *format, *report);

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
  data["AsOf"] = base::FormatDate(as_of);
  data["Days"] = DayChoices(today);
  data["Today"] = base::FormatDate(today);
  data["Headings"] = tmpl::Value(std::move(headings));
  data["Rows"] = tmpl::Value(std::move(rows));
  data["Totals"] = agingValue(report->Totals);
  data["Invoices"] = report->Invoices;
  data["Downloads"] = downloadsValue("/reports/receivables", {{"as_of", base::FormatDate(as_of)}});
  data["BusinessName"] = business.Name;
  render(w, {"layout.html", "parts/period.html", "reports/parts.html", "reports/receivables.html"},
         tmpl::Value(std::move(data)));
}

void Handler::CustomerStatement(http::Response& w, http::Request& r) {
  const std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  std::optional<StatementAsked> asked = readStatement(*this, w, r);
  if (!asked) return;
  const int64_t id = asked->customer.ID;
  const models::Statement& statement = asked->statement;
  if (*format != ListFormat::kPage) return exportStatement(*this, w, r, *format, id, statement);

  tmpl::List lines;
  lines.reserve(statement.Lines.size());
  for (const models::StatementLine& l : statement.Lines) lines.push_back(lineValue(l));

  tmpl::Map data = pageData(r, "Statement for " + asked->customer.Name, "customers");
  data["Customer"] = ToValue(asked->customer);
  data["Business"] = businessValue(business);
  data["From"] = base::FormatDate(statement.Period.from);
  data["To"] = base::FormatDate(statement.Period.to);
  data["Today"] = base::FormatDate(asked->today);
  data["Opening"] = statement.Opening;
  data["Lines"] = tmpl::Value(std::move(lines));
  data["Charges"] = statement.Charges;
  data["Payments"] = statement.Payments;
  data["Closing"] = statement.Closing;
  const std::string path = "/customers/" + std::to_string(id) + "/statement";
  const models::ListPeriod shown{base::FormatDate(statement.Period.from),
                                 base::FormatDate(statement.Period.to)};
  data["Period"] = periodValue(path, shown, {}, false);
  data["Downloads"] = downloadsValue(path, {{"from", shown.From}, {"to", shown.To}});
  data["PdfHref"] = path + "/pdf?from=" + shown.From + "&to=" + shown.To;
  render(w, {"layout.html", "parts/period.html", "customers/statement.html"},
         tmpl::Value(std::move(data)));
}

void Handler::CustomerStatementPDF(http::Response& w, http::Request& r) {
  std::optional<StatementAsked> asked = readStatement(*this, w, r);
  if (!asked) return;
  const StatementSheet sheet{.customer = std::move(asked->customer),
                             .statement = std::move(asked->statement),
                             .seller = business};
  auto bytes = StatementPDF(sheet);
  if (!bytes) return http::Error(w, "The PDF could not be made: " + bytes.error().Message(), 500);
  setDownloadHeaders(w, "application/pdf",
                     StatementFileName(sheet.customer.ID, sheet.statement.Period));
  w.body = std::move(*bytes);
}

}  // namespace handlers
