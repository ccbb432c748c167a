#include "internal/models/receivable.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace models {

int AgingColumn(int64_t days_past_due) {
  if (days_past_due <= 0) return 0;
  if (days_past_due <= 30) return 1;
  if (days_past_due <= 60) return 2;
  if (days_past_due <= 90) return 3;
  return 4;
}

InvoiceDays DaysOf(const Invoice& invoice) {
  InvoiceDays d;
  const bool paid = invoice.Status == "paid";
  d.Counts = paid || invoice.Status == "pending";
  d.Issued = base::LocalDateOf(invoice.CreatedAt);
  d.Due = base::ParseDate(invoice.DueDate).value_or(d.Issued);
  if (paid) {
    std::optional<base::Date> on =
        invoice.PaidDate ? base::ParseDate(*invoice.PaidDate) : std::nullopt;
    d.Paid = on && *on > d.Issued ? *on : d.Issued;
  }
  return d;
}

bool OutstandingOn(const InvoiceDays& days, const base::Date& day) {
  return days.Counts && days.Issued <= day && (!days.Paid || *days.Paid > day);
}

base::Result<ReceivablesReport> ReceivablesAsOf(sqlite::Conn& db, const base::Date& as_of) {
  ReceivablesReport report;
  report.AsOf = as_of;
  // Only what can be outstanding on the day leaves the database: pending invoices, and paid
  // ones whose paid_date (text in date form, so text order is date order) is after it. The
  // rest of the rule (issued by the day, a paid_date that is a date) is DaysOf's.
  auto rows = db.Query(
      "SELECT i.id, i.customer_id, c.name, i.status, i.amount, i.due_date, i.paid_date, "
      "i.created_at FROM invoices i JOIN customers c ON i.customer_id = c.id "
      "WHERE i.status = 'pending' OR (i.status = 'paid' AND i.paid_date > ?)",
      {base::FormatDate(as_of)});
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<int64_t, size_t> row_of;  // customer id -> index in report.Rows
  Invoice i;
  while (rows->Next()) {
    if (auto s = rows->Scan(i.ID, i.CustomerID, i.CustomerName, i.Status, i.Amount, i.DueDate,
                            i.PaidDate, i.CreatedAt);
        !s) {
      return base::Fail(s.error());
    }
    const InvoiceDays days = DaysOf(i);
    if (!OutstandingOn(days, as_of)) continue;
    auto [at, added] = row_of.try_emplace(i.CustomerID, report.Rows.size());
    if (added) {
      ReceivableRow row;
      row.CustomerID = i.CustomerID;
      row.CustomerName = std::move(i.CustomerName);
      report.Rows.push_back(std::move(row));
    }
    ReceivableRow& row = report.Rows[at->second];
    const int column = AgingColumn(base::DaysBetween(days.Due, as_of));
    row.Amounts.Add(column, i.Amount);
    ++row.Invoices;
    report.Totals.Add(column, i.Amount);
    ++report.Invoices;
  }
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
  std::sort(
      report.Rows.begin(), report.Rows.end(), [](const ReceivableRow& a, const ReceivableRow& b) {
        return std::tie(a.CustomerName, a.CustomerID) < std::tie(b.CustomerName, b.CustomerID);
      });
  return report;
}

CustomerOwing CustomerOwingOf(const std::vector<Invoice>& invoices, std::string_view today) {
  CustomerOwing owing;
  for (const Invoice& i : invoices) {
    if (i.Status != "pending") continue;
    owing.Outstanding += i.Amount;
    ++owing.OutstandingInvoices;
    if (InvoiceIsOverdue(i, today)) {
      owing.Overdue += i.Amount;
      ++owing.OverdueInvoices;
    }
  }
  return owing;
}

base::Result<Statement> CustomerStatement(sqlite::Conn& db, int64_t customer_id,
                                          const base::Period& period) {
  Statement st;
  st.Period = period;
  auto rows = db.Query(
      "SELECT id, invoice_number, status, amount, due_date, paid_date, created_at "
      "FROM invoices WHERE customer_id = ? AND status IN ('pending', 'paid')",
      {customer_id});
  if (!rows) return base::Fail(rows.error());
  Invoice i;
  while (rows->Next()) {
    if (auto s = rows->Scan(i.ID, i.InvoiceNumber, i.Status, i.Amount, i.DueDate, i.PaidDate,
                            i.CreatedAt);
        !s) {
      return base::Fail(s.error());
    }
    const InvoiceDays days = DaysOf(i);
    if (!days.Counts) continue;
    StatementLine line;
    line.InvoiceID = i.ID;
    line.InvoiceNumber = i.InvoiceNumber;
    line.DueDate = i.DueDate;
    if (days.Issued < period.from) {
      st.Opening += i.Amount;
    } else if (days.Issued <= period.to) {
      line.LineKind = StatementLine::Kind::kInvoice;
      line.Date = days.Issued;
      line.Charge = i.Amount;
      st.Lines.push_back(line);
    }
    if (!days.Paid) continue;
    if (*days.Paid < period.from) {
      st.Opening -= i.Amount;
    } else if (*days.Paid <= period.to) {
      line.LineKind = StatementLine::Kind::kPayment;
      line.Date = *days.Paid;
      line.Charge = 0;
      line.Payment = i.Amount;
      st.Lines.push_back(std::move(line));
    }
  }
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
  std::sort(st.Lines.begin(), st.Lines.end(), [](const StatementLine& a, const StatementLine& b) {
    return std::tie(a.Date, a.LineKind, a.InvoiceID) < std::tie(b.Date, b.LineKind, b.InvoiceID);
  });
  double balance = st.Opening;
  for (StatementLine& line : st.Lines) {
    balance += line.Charge - line.Payment;
    line.Balance = balance;
    st.Charges += line.Charge;
    st.Payments += line.Payment;
  }
  st.Closing = balance;
  return st;
}

}  // namespace models
