// Receivables: what customers owed on a given day, by age, and a customer's statement of
// account over a period.
//
// Both read the invoices alone (never the ledger's stored balances) under one rule of time:
//   - an invoice is issued on the local day of its created_at (a UTC time, converted to the
//     server's local clock, the clock of LocalToday);
//   - only "pending" and "paid" invoices count: any other status ("void" among them) is never
//     owed and never on a statement;
//   - an invoice's payments are its payment postings (payment.h), each on its entry's date, or
//     on the day the invoice was issued when that is earlier (a payment can be dated before
//     the local issue day, as a UTC date or by hand); an undone payment is taken back on the
//     day of its undo;
//   - what was owed on an invoice on day D is its amount less its payments on or before D;
//   - an invoice is outstanding on day D when it counts, was issued on or before D, and on D
//     either nothing had been paid on it or more than half a cent was still owed (so one paid
//     to within half a cent is settled). Its days past due are D minus due_date (the issue day
//     when due_date is not a date).
// So a report can be dated back, and a statement's closing balance on D equals that customer's
// total in the receivables report of D, but for what is left within half a cent on settled
// invoices and for the credit of one paid more than its amount on D (a payment undone later).
// A paid invoice's payments all lie on or before its paid_date (its latest payment's), so
// one paid by D is not read for D's report.
//
// The rows are plain records, computed here and not by the page, so that another writer (an
// export) lays out the same figures. Each report is one pass over one query's rows.
//
// Thread safety: the functions keep no state; they may run from any number of threads on the
// same sqlite::DB, as every record function may.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/invoice.h"
#include "platform/base/calendar.h"
#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// The five age columns: not yet due, 1-30, 31-60, 61-90 and over 90 days past the due date.
inline constexpr int kAgingColumns = 5;

// The column of an invoice `days_past_due` days past its due date: 0 for 0 days or fewer (not
// yet due, or due on the day itself), 1 for 1 to 30, 2 for 31 to 60, 3 for 61 to 90, 4 beyond.
[[nodiscard]] int AgingColumn(int64_t days_past_due);

// Amounts by age column and their sum.
struct AgingAmounts {
  std::array<double, kAgingColumns> Columns{};
  double Total = 0;

  void Add(int column, double amount) {
    Columns[column] += amount;
    Total += amount;
  }
};

// When an invoice falls in time, by the rule above.
struct InvoiceDays {
  bool Counts = false;  // "pending" or "paid"
  base::Date Issued;    // local day of created_at
  base::Date Due;       // due_date, or Issued when it is not a date
};

// The days of one invoice (its Status, DueDate and CreatedAt).
[[nodiscard]] InvoiceDays DaysOf(const Invoice& invoice);

// What was outstanding on an invoice of `amount` at the end of `day`, given `paid_by_day`, what
// its payments on or before that day add up to: nothing when it does not count, was issued
// after the day, or was paid to within half a cent; otherwise amount - paid_by_day.
[[nodiscard]] std::optional<double> OwedOn(const InvoiceDays& days, double amount,
                                           double paid_by_day, const base::Date& day);

// One customer's line of the aged receivables: what they owed on the report's day.
struct ReceivableRow {
  int64_t CustomerID = 0;
  std::string CustomerName;
  int64_t Invoices = 0;  // how many invoices were outstanding
  AgingAmounts Amounts;
};

// The aged receivables on one day.
struct ReceivablesReport {
  base::Date AsOf;
  // Customers who owed anything (an outstanding invoice, even of 0), by name in byte order,
  // then by id.
  std::vector<ReceivableRow> Rows;
  AgingAmounts Totals;
  int64_t Invoices = 0;
};

// The aged receivables at the end of `as_of`, from one query over the invoices (joined with
// their customers: an invoice whose customer row is missing is left out, as every invoice
// reader does). Failure of the query, a row read or a step: the error, never a partial report.
[[nodiscard]] base::Result<ReceivablesReport> ReceivablesAsOf(sqlite::Conn& db,
                                                              const base::Date& as_of);

// What a customer owes now, from their invoices as read (InvoiceGetByCustomerID): what is still
// owed on the pending invoices (Invoice::Owed), and the part of it past its due date on `today`
// (InvoiceIsOverdue).
struct CustomerOwing {
  double Outstanding = 0;
  int64_t OutstandingInvoices = 0;
  double Overdue = 0;
  int64_t OverdueInvoices = 0;
};
[[nodiscard]] CustomerOwing CustomerOwingOf(const std::vector<Invoice>& invoices,
                                            std::string_view today);

// One line of a statement: an invoice issued, or a payment of it (or the undoing of one, a
// payment line with Undo set and a negative Payment).
struct StatementLine {
  enum class Kind { kInvoice, kPayment };
  Kind LineKind = Kind::kInvoice;
  base::Date Date;
  int64_t InvoiceID = 0;
  std::string InvoiceNumber;
  std::string DueDate;  // the invoice's due_date as stored (invoice lines show it)
  double Charge = 0;    // an invoice's amount
  double Payment = 0;   // a payment's amount
  double Balance = 0;   // what the customer owed after this line
  bool Undo = false;    // a payment line that takes an earlier payment back
};

// A customer's statement of account over a period: what they owed at its start, every invoice
// issued and every payment made in it, in date order (on one day invoices before payments, each
// kind by invoice id), with the balance after each line, and what they owed at its end.
struct Statement {
  base::Period Period;
  double Opening = 0;  // owed at the end of the day before Period.from
  std::vector<StatementLine> Lines;
  double Charges = 0;   // the period's invoices
  double Payments = 0;  // the period's payments
  double Closing = 0;   // owed at the end of Period.to: Opening + Charges - Payments
};

// The statement of one customer over `period` (from <= to), from one query over that
// customer's invoices and one over their payment postings. An unknown customer id gives an
// empty statement (the caller reads the customer first). Failure of a query, a row read or a
// step: the error.
[[nodiscard]] base::Result<Statement> CustomerStatement(sqlite::Conn& db, int64_t customer_id,
                                                        const base::Period& period);

}  // namespace models
