#include "internal/models/receivable.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/models/payment.h"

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
  d.Counts = invoice.Status == "paid" || invoice.Status == "pending";
  d.Issued = base::LocalDateOf(invoice.CreatedAt);
  d.Due = base::ParseDate(invoice.DueDate).value_or(d.Issued);
  return d;
}

std::optional<double> OwedOn(const InvoiceDays& days, double amount, double paid_by_day,
                             const base::Date& day) {
  if (!days.Counts || days.Issued > day) return std::nullopt;
  // Nothing paid yet: owed whole, whatever its amount (0, or a credit note's negative one).
  if (std::abs(paid_by_day) <= kPaidWithin) return amount;
  const double owed = amount - paid_by_day;
  if (owed <= kPaidWithin) return std::nullopt;
  return owed;
}

base::Result<ReceivablesReport> ReceivablesAsOf(sqlite::Conn& db, const base::Date& as_of) {
  ReceivablesReport report;
  report.AsOf = as_of;
  // Only what can be outstanding on the day leaves the database: pending invoices, and paid
  // ones whose paid_date (text in date form, so text order is date order) is after it. Each
  // comes with what it had been paid by the day, found through the reference index. Payments
  // dated before the issue day count by any day the invoice is outstanding on, so the day's
  // sum needs no issue day.
  auto rows = db.Query(
      "SELECT i.id, i.customer_id, c.name, i.status, i.amount, i.due_date, i.created_at, " +
          internal::PaidSql("i.invoice_number", "?1") +
          " FROM invoices i JOIN customers c ON i.customer_id = c.id "
          "WHERE i.status = 'pending' OR (i.status = 'paid' AND i.paid_date > ?1)",
      {base::FormatDate(as_of)});
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<int64_t, size_t> row_of;  // customer id -> index in report.Rows
  Invoice i;
  double paid_by_day = 0;
  while (rows->Next()) {
    if (auto s = rows->Scan(i.ID, i.CustomerID, i.CustomerName, i.Status, i.Amount, i.DueDate,
                            i.CreatedAt, paid_by_day);
        !s) {
      return base::Fail(s.error());
    }
    const InvoiceDays days = DaysOf(i);
    const std::optional<double> owed = OwedOn(days, i.Amount, paid_by_day, as_of);
    if (!owed) continue;
    auto [at, added] = row_of.try_emplace(i.CustomerID, report.Rows.size());
    if (added) {
      ReceivableRow row;
      row.CustomerID = i.CustomerID;
      row.CustomerName = std::move(i.CustomerName);
      report.Rows.push_back(std::move(row));
    }
    ReceivableRow& row = report.Rows[at->second];
    const int column = AgingColumn(base::DaysBetween(days.Due, as_of));
    row.Amounts.Add(column, *owed);
    ++row.Invoices;
    report.Totals.Add(column, *owed);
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
    owing.Outstanding += i.Owed();
    ++owing.OutstandingInvoices;
    if (InvoiceIsOverdue(i, today)) {
      owing.Overdue += i.Owed();
      ++owing.OverdueInvoices;
    }
  }
  return owing;
}

base::Result<Statement> CustomerStatement(sqlite::Conn& db, int64_t customer_id,
                                          const base::Period& period) {
  Statement st;
  st.Period = period;
  // Each counting invoice by id: its issue line, and the day its payments count from.
  std::unordered_map<int64_t, base::Date> issued;
  {
    auto rows = db.Query(
        "SELECT id, invoice_number, status, amount, due_date, created_at "
        "FROM invoices WHERE customer_id = ? AND status IN ('pending', 'paid')",
        {customer_id});
    if (!rows) return base::Fail(rows.error());
    Invoice i;
    while (rows->Next()) {
      if (auto s = rows->Scan(i.ID, i.InvoiceNumber, i.Status, i.Amount, i.DueDate, i.CreatedAt);
          !s) {
        return base::Fail(s.error());
      }
      const InvoiceDays days = DaysOf(i);
      if (!days.Counts) continue;
      issued.emplace(i.ID, days.Issued);
      if (days.Issued < period.from) {
        st.Opening += i.Amount;
      } else if (days.Issued <= period.to) {
        StatementLine line;
        line.LineKind = StatementLine::Kind::kInvoice;
        line.InvoiceID = i.ID;
        line.InvoiceNumber = i.InvoiceNumber;
        line.DueDate = i.DueDate;
        line.Date = days.Issued;
        line.Charge = i.Amount;
        st.Lines.push_back(std::move(line));
      }
    }
    if (auto done = rows->Err(); !done) return base::Fail(done.error());
  }  // closed before the next statement
  // The customer's invoices, then their entries by reference, then those entries' lines: in
  // that order (CROSS JOIN), never every line of 1100 by the account's index (the unary +).
  auto rows = db.Query(
      "SELECT i.id, i.invoice_number, i.due_date, je.entry_date, "
      "substr(je.description, 1, 21) = 'Payment reversed for ', SUM(pl.credit - pl.debit) "
      "FROM invoices i CROSS JOIN journal_entries je ON je.reference = i.invoice_number "
      "CROSS JOIN journal_lines pl ON pl.journal_entry_id = je.id "
      "AND +pl.account_id = (SELECT id FROM gl_accounts WHERE code = '1100') "
      "WHERE i.customer_id = ? AND i.status IN ('pending', 'paid') AND " +
          internal::IsPaymentEntrySql("i.invoice_number") + " GROUP BY je.id ORDER BY je.id",
      {customer_id});
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    StatementLine line;
    std::string date;
    int64_t undo = 0;
    if (auto s =
            rows->Scan(line.InvoiceID, line.InvoiceNumber, line.DueDate, date, undo, line.Payment);
        !s) {
      return base::Fail(s.error());
    }
    auto from = issued.find(line.InvoiceID);
    if (from == issued.end()) continue;  // stored after the invoices were read
    const std::optional<base::Date> on = base::ParseDate(date);
    line.LineKind = StatementLine::Kind::kPayment;
    line.Date = on && *on > from->second ? *on : from->second;
    line.Undo = undo != 0;
    if (line.Date < period.from) {
      st.Opening -= line.Payment;
    } else if (line.Date <= period.to) {
      st.Lines.push_back(std::move(line));
    }
  }
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
  // By day, kind and invoice, then by the place each line was read in, so that one invoice's
  // payments on one day keep the order they were posted in. (A sort of the places rather than
  // std::stable_sort, whose buffer libstdc++ 12 takes through an API newer compilers refuse.)
  std::vector<size_t> order(st.Lines.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&st](size_t x, size_t y) {
    const StatementLine& a = st.Lines[x];
    const StatementLine& b = st.Lines[y];
    return std::tie(a.Date, a.LineKind, a.InvoiceID, x) <
           std::tie(b.Date, b.LineKind, b.InvoiceID, y);
  });
  std::vector<StatementLine> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(st.Lines[i]));
  st.Lines = std::move(sorted);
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
