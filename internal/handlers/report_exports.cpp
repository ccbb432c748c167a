#include "internal/handlers/report_exports.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/base/calendar.h"

namespace handlers {
namespace {

using tabular::Cell;
using tabular::Kind;

std::string periodText(const base::Period& p) {
  return base::FormatDate(p.from) + " to " + base::FormatDate(p.to);
}

// A row of `width` cells: `cells` first, the rest empty.
base::Result<void> padded(const RowWriter& row, size_t width, std::vector<Cell> cells) {
  cells.resize(width);
  return row(cells);
}

// The entries a report left out, as the page lists them: a heading row, a row of column
// names, then one row per entry: its number, the date as stored, description, reference and
// the sums of the lines left out. A table narrower than that (the balance sheet's four
// columns) gets the number, the date, the description and the lines' debits.
base::Result<void> undatedRows(const RowWriter& row, size_t width,
                               const std::vector<models::UndatedEntry>& entries,
                               std::string_view unit = "") {
  if (entries.empty()) return base::Ok();
  const std::string heading =
      fmt::format("Left out: entries without a valid date ({}{})", entries.size(), unit);
  if (auto ok = padded(row, width, {std::string_view(heading)}); !ok) return ok;
  const bool wide = width >= 6;
  std::vector<Cell> names = {std::string_view("Entry"), std::string_view("Date as stored"),
                             std::string_view("Description")};
  if (wide) {
    names.insert(names.end(), {std::string_view("Reference"), std::string_view("Debit"),
                               std::string_view("Credit")});
  } else {
    names.push_back(std::string_view("Debit"));
  }
  if (auto ok = padded(row, width, std::move(names)); !ok) return ok;
  for (const models::UndatedEntry& e : entries) {
    std::vector<Cell> cells = {e.ID, std::string_view(e.EntryDate),
                               std::string_view(e.Description)};
    if (wide) {
      cells.insert(cells.end(), {std::string_view(e.Reference), e.Debit, e.Credit});
    } else {
      cells.push_back(e.Debit);
    }
    if (auto ok = padded(row, width, std::move(cells)); !ok) return ok;
  }
  return base::Ok();
}

}  // namespace

void exportIncomeStatement(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                           const models::IncomeStatement& s) {
  std::vector<tabular::Column> columns = {{"Section", Kind::kText},
                                          {"Code", Kind::kText},
                                          {"Account", Kind::kText},
                                          {periodText(s.Period), Kind::kMoney},
                                          {periodText(s.Previous), Kind::kMoney},
                                          {"Change", Kind::kMoney}};
  const size_t width = columns.size();
  exportTable(
      h, w, r, format,
      {"income-statement", "", base::FormatDate(s.Period.from), base::FormatDate(s.Period.to)},
      "Income statement", std::move(columns), [&](const RowWriter& row) -> base::Result<void> {
        auto section = [&](std::string_view title, const std::vector<models::ReportAccount>& rows,
                           std::string_view total, double amount,
                           double previous) -> base::Result<void> {
          for (const models::ReportAccount& a : rows) {
            const Cell cells[] = {
                title,      std::string_view(a.Code), std::string_view(a.Name), a.Amount,
                a.Previous, a.Amount - a.Previous};
            if (auto ok = row(cells); !ok) return ok;
          }
          const Cell cells[] = {title,  std::monostate(), total,
                                amount, previous,         amount - previous};
          return row(cells);
        };
        if (auto ok =
                section("Revenue", s.Revenue, "Total revenue", s.TotalRevenue, s.PreviousRevenue);
            !ok) {
          return ok;
        }
        if (auto ok = section("Expenses", s.Expenses, "Total expenses", s.TotalExpenses,
                              s.PreviousExpenses);
            !ok) {
          return ok;
        }
        const Cell net[] = {std::string_view("Net income"),
                            std::monostate(),
                            std::string_view("Net income"),
                            s.NetIncome,
                            s.PreviousNetIncome,
                            s.NetIncome - s.PreviousNetIncome};
        if (auto ok = row(net); !ok) return ok;
        return undatedRows(row, width, s.Undated);
      });
}

void exportBalanceSheet(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                        const models::BalanceSheet& s) {
  const std::string day = base::FormatDate(s.AsOf);
  std::vector<tabular::Column> columns = {{"Section", Kind::kText},
                                          {"Code", Kind::kText},
                                          {"Account", Kind::kText},
                                          {"Balance at " + day, Kind::kMoney}};
  const size_t width = columns.size();
  exportTable(
      h, w, r, format, {"balance-sheet", day, "", ""}, "Balance sheet", std::move(columns),
      [&](const RowWriter& row) -> base::Result<void> {
        auto accounts = [&](std::string_view title,
                            const std::vector<models::ReportAccount>& rows) -> base::Result<void> {
          for (const models::ReportAccount& a : rows) {
            const Cell cells[] = {title, std::string_view(a.Code), std::string_view(a.Name),
                                  a.Amount};
            if (auto ok = row(cells); !ok) return ok;
          }
          return base::Ok();
        };
        auto total = [&](std::string_view title, std::string_view label, double amount) {
          const Cell cells[] = {title, std::monostate(), label, amount};
          return row(cells);
        };
        if (auto ok = accounts("Assets", s.Assets); !ok) return ok;
        if (auto ok = accounts("Other", s.Other); !ok) return ok;
        if (auto ok = total("Assets", "Total assets", s.TotalAssets); !ok) return ok;
        if (auto ok = accounts("Liabilities", s.Liabilities); !ok) return ok;
        if (auto ok = total("Liabilities", "Total liabilities", s.TotalLiabilities); !ok) return ok;
        if (auto ok = accounts("Equity", s.Equity); !ok) return ok;
        if (auto ok = total("Equity", "Earnings not yet closed", s.UnclosedEarnings); !ok) {
          return ok;
        }
        if (auto ok = total("Equity", "Total equity", s.TotalEquity); !ok) return ok;
        if (auto ok = total("Total", "Total liabilities and equity", s.TotalLiabilitiesAndEquity);
            !ok) {
          return ok;
        }
        if (auto ok =
                total("Total", "Difference (assets less liabilities and equity)", s.Difference);
            !ok) {
          return ok;
        }
        return undatedRows(row, width, s.Undated);
      });
}

void exportTrialBalance(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                        const models::TrialBalanceReport& report) {
  std::vector<tabular::Column> columns = {{"Code", Kind::kText},    {"Account", Kind::kText},
                                          {"Type", Kind::kText},    {"Debit", Kind::kMoney},
                                          {"Credit", Kind::kMoney}, {"Balance", Kind::kMoney},
                                          {"Side", Kind::kText}};
  const size_t width = columns.size();
  const std::string day = report.AsOf ? base::FormatDate(*report.AsOf) : std::string();
  exportTable(h, w, r, format, {"trial-balance", day, "", ""}, "Trial balance", std::move(columns),
              [&](const RowWriter& row) -> base::Result<void> {
                for (const models::TrialBalanceLine& l : report.Rows) {
                  const double net = l.Net >= 0 ? l.Net : -l.Net;
                  // A balance that rounds to nothing is on neither side, as on the page.
                  const bool nil = fmt::format("{:.2f}", net) == "0.00";
                  const Cell cells[] = {
                      std::string_view(l.Code),
                      std::string_view(l.Name),
                      std::string_view(l.Type),
                      l.Debit,
                      l.Credit,
                      net,
                      nil ? Cell() : Cell(std::string_view(l.Net >= 0 ? "Dr" : "Cr"))};
                  if (auto ok = row(cells); !ok) return ok;
                }
                if (auto ok = padded(row, width,
                                     {std::monostate(), std::string_view("Total"), std::monostate(),
                                      report.TotalDebit, report.TotalCredit});
                    !ok) {
                  return ok;
                }
                return undatedRows(row, width, report.Undated);
              });
}

void exportAccountLedger(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                         models::AccountLedgerCursor& ledger) {
  const models::AccountLedgerSummary& s = ledger.Summary();
  const std::string from = s.From ? base::FormatDate(*s.From) : std::string();
  const std::string to = s.To ? base::FormatDate(*s.To) : std::string();
  std::vector<tabular::Column> columns = {{"Date", Kind::kDate},        {"Entry", Kind::kInteger},
                                          {"Description", Kind::kText}, {"Reference", Kind::kText},
                                          {"Debit", Kind::kMoney},      {"Credit", Kind::kMoney},
                                          {"Balance", Kind::kMoney}};
  const size_t width = columns.size();
  const std::string opening =
      from.empty() ? std::string("Opening balance") : "Opening balance on " + from;
  const std::string closing = fmt::format("Closing balance{} ({} lines in the period)",
                                          to.empty() ? "" : " on " + to, s.LineCount);
  exportTable(h, w, r, format, {"ledger-" + s.Account.Code, s.Account.Name, from, to},
              s.Account.Code + " " + s.Account.Name, std::move(columns),
              [&](const RowWriter& row) -> base::Result<void> {
                const Cell first[] = {from.empty() ? Cell() : Cell(std::string_view(from)),
                                      std::monostate(),
                                      std::string_view(opening),
                                      std::monostate(),
                                      std::monostate(),
                                      std::monostate(),
                                      s.Opening};
                if (auto ok = row(first); !ok) return ok;
                while (true) {
                  auto next = ledger.Next();
                  if (!next) return base::Fail(next.error());
                  if (!*next) break;
                  const models::AccountLedgerLine& l = **next;
                  const Cell cells[] = {std::string_view(l.EntryDate),
                                        l.EntryID,
                                        std::string_view(l.Description),
                                        std::string_view(l.Reference),
                                        l.Debit,
                                        l.Credit,
                                        l.Balance};
                  if (auto ok = row(cells); !ok) return ok;
                }
                const Cell last[] = {to.empty() ? Cell() : Cell(std::string_view(to)),
                                     std::monostate(),
                                     std::string_view(closing),
                                     std::monostate(),
                                     s.PeriodDebit,
                                     s.PeriodCredit,
                                     s.Closing};
                if (auto ok = row(last); !ok) return ok;
                std::vector<models::UndatedEntry> undated;
                undated.reserve(s.UndatedLines.size());
                for (const models::AccountLedgerLine& l : s.UndatedLines) {
                  undated.push_back({.ID = l.EntryID,
                                     .EntryDate = l.EntryDate,
                                     .Description = l.Description,
                                     .Reference = l.Reference,
                                     .Debit = l.Debit,
                                     .Credit = l.Credit,
                                     .LineCount = 1});
                }
                return undatedRows(row, width, undated, undated.size() == 1 ? " line" : " lines");
              });
}

void exportReceivables(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                       const models::ReceivablesReport& report) {
  std::vector<tabular::Column> columns = {
      {"Customer ID", Kind::kInteger}, {"Customer", Kind::kText}, {"Invoices", Kind::kInteger}};
  for (std::string_view heading : kAgingHeadings) {
    columns.push_back({std::string(heading), Kind::kMoney});
  }
  columns.push_back({"Total", Kind::kMoney});
  const std::string day = base::FormatDate(report.AsOf);
  exportTable(h, w, r, format, {"receivables", day, "", ""}, "Aged receivables", std::move(columns),
              [&](const RowWriter& row) -> base::Result<void> {
                // A customer's age with nothing in it is left empty, as the page leaves it;
                // the totals row has every column.
                auto amounts = [&](std::vector<Cell> cells, const models::AgingAmounts& a,
                                   bool totals = false) {
                  for (double amount : a.Columns) {
                    cells.push_back(amount == 0 && !totals ? Cell() : Cell(amount));
                  }
                  cells.emplace_back(a.Total);
                  return row(cells);
                };
                for (const models::ReceivableRow& c : report.Rows) {
                  if (auto ok = amounts(
                          {c.CustomerID, std::string_view(c.CustomerName), c.Invoices}, c.Amounts);
                      !ok) {
                    return ok;
                  }
                }
                return amounts({std::monostate(), std::string_view("Total"), report.Invoices},
                               report.Totals, true);
              });
}

void exportStatement(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                     int64_t customer_id, const models::Statement& s) {
  const std::string from = base::FormatDate(s.Period.from);
  const std::string to = base::FormatDate(s.Period.to);
  std::vector<tabular::Column> columns = {{"Date", Kind::kDate},     {"Details", Kind::kText},
                                          {"Invoice", Kind::kText},  {"Due date", Kind::kDate},
                                          {"Charges", Kind::kMoney}, {"Payments", Kind::kMoney},
                                          {"Balance", Kind::kMoney}};
  exportTable(h, w, r, format, {"statement-" + std::to_string(customer_id), "", from, to},
              "Statement", std::move(columns), [&](const RowWriter& row) -> base::Result<void> {
                const Cell first[] = {std::string_view(from),
                                      std::string_view("Opening balance"),
                                      std::monostate(),
                                      std::monostate(),
                                      std::monostate(),
                                      std::monostate(),
                                      s.Opening};
                if (auto ok = row(first); !ok) return ok;
                for (const models::StatementLine& l : s.Lines) {
                  const std::string date = base::FormatDate(l.Date);
                  const bool invoice = l.LineKind == models::StatementLine::Kind::kInvoice;
                  const Cell cells[] = {std::string_view(date),
                                        std::string_view(invoice  ? "Invoice"
                                                         : l.Undo ? "Payment undone"
                                                                  : "Payment"),
                                        std::string_view(l.InvoiceNumber),
                                        invoice ? Cell(std::string_view(l.DueDate)) : Cell(),
                                        invoice ? Cell(l.Charge) : Cell(),
                                        invoice ? Cell() : Cell(l.Payment),
                                        l.Balance};
                  if (auto ok = row(cells); !ok) return ok;
                }
                const Cell last[] = {std::string_view(to),
                                     std::string_view("Closing balance"),
                                     std::monostate(),
                                     std::monostate(),
                                     std::monostate(),
                                     std::monostate(),
                                     s.Closing};
                return row(last);
              });
}

}  // namespace handlers
