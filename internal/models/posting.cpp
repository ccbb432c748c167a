#include "internal/models/posting.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/models/amounts.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/payment.h"
#include "internal/models/read.h"
#include "platform/base/calendar.h"

namespace models {
namespace {

// The id of the account with this code, or 0 when there is none: the journal line that names 0
// is then refused by its foreign key, which reports the missing account at the line that needs
// it. Any other failure is returned.
base::Result<int64_t> accountID(sqlite::Conn& tx, std::string_view code) {
  int64_t id = 0;
  auto s = tx.QueryRow("SELECT id FROM gl_accounts WHERE code = ?", {code}, id);
  if (!s) {
    if (s.error().IsNotFound()) return 0;
    return base::Fail(s.error().Wrap(fmt::format("finding account {}", code)));
  }
  return id;
}

// Adds `delta` to the stored balance of the account with this code. An update that changes no
// row has not posted: it is a failure, so that the whole posting is rolled back.
base::Result<void> moveBalance(sqlite::Conn& tx, std::string_view code, double delta) {
  auto r = tx.Exec("UPDATE gl_accounts SET balance = balance + ? WHERE code = ?", {delta, code});
  const std::string context = fmt::format("updating balance of account {}", code);
  if (!r) return base::Fail(r.error().Wrap(context));
  if (r->rows_affected != 1) {
    return base::Fail(fmt::format("{}: {} rows changed, expected 1", context, r->rows_affected));
  }
  return base::Ok();
}

// Inserts one journal line; `context` names the line in the error.
base::Result<void> insertLine(sqlite::Conn& tx, int64_t entry_id, int64_t account_id, double debit,
                              double credit, std::string_view context) {
  auto r = tx.Exec(
      "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
      "VALUES (?, ?, ?, ?)",
      {entry_id, account_id, debit, credit});
  if (!r) return base::Fail(r.error().Wrap(context));
  return base::Ok();
}

// The entry and its two lines, debit first, then the two balance moves. Shared by both
// postings; every error is already in its final form.
struct Posting {
  std::string description;
  std::string reference;
  double amount = 0;
  std::string_view debit_code, credit_code;
  std::string_view debit_context, credit_context;
  double debit_balance_sign = +1;   // +1: the debited account is raised; -1: lowered
  double credit_balance_sign = 0;   // +1: the credited account is raised; -1: lowered
  bool wrap_entry_error = false;    // "creating journal entry: %w" or the bare error
  std::optional<std::string> date;  // YYYY-MM-DD; none: the database's today
};

base::Result<int64_t> post(sqlite::Tx& tx, const Posting& p) {
  // Postings are dated today (the database's date) unless they name their day: refused when the
  // books are closed through that day, which for today a closing of a past day never does
  // unless the clocks disagree.
  std::optional<std::string_view> day;
  if (p.date) day = *p.date;
  if (auto open = internal::CheckBooksOpen(tx, day); !open) return base::Fail(open.error());
  auto entry = tx.Exec(
      "INSERT INTO journal_entries (entry_date, description, reference) "
      "VALUES (COALESCE(?, date('now')), ?, ?)",
      {p.date ? sqlite::Arg(*p.date) : sqlite::Arg(nullptr), p.description, p.reference});
  if (!entry) {
    return base::Fail(p.wrap_entry_error ? entry.error().Wrap("creating journal entry")
                                         : entry.error());
  }
  const int64_t entry_id = entry->last_insert_id;

  auto debit_account = accountID(tx, p.debit_code);
  if (!debit_account) return base::Fail(debit_account.error());
  if (auto s = insertLine(tx, entry_id, *debit_account, p.amount, 0, p.debit_context); !s) {
    return base::Fail(s.error());
  }
  auto credit_account = accountID(tx, p.credit_code);
  if (!credit_account) return base::Fail(credit_account.error());
  if (auto s = insertLine(tx, entry_id, *credit_account, 0, p.amount, p.credit_context); !s) {
    return base::Fail(s.error());
  }
  const double debit_delta = p.debit_balance_sign * p.amount;
  if (auto s = moveBalance(tx, p.debit_code, debit_delta); !s) return base::Fail(s.error());
  if (auto s = internal::CheckBalanceMove(tx, *debit_account, debit_delta); !s) {
    return base::Fail(s.error());
  }
  const double credit_delta = p.credit_balance_sign * p.amount;
  if (auto s = moveBalance(tx, p.credit_code, credit_delta); !s) return base::Fail(s.error());
  if (auto s = internal::CheckBalanceMove(tx, *credit_account, credit_delta); !s) {
    return base::Fail(s.error());
  }
  return entry_id;
}

// The invoice `id` for a correction, with its amount judged as a posting's.
base::Result<Invoice> invoiceForCorrection(sqlite::Tx& tx, int64_t id) {
  auto invoice = InvoiceGetByID(tx, id);
  if (!invoice) return invoice;
  if (auto refused = AmountProblem("Invoice amount", invoice->Amount)) {
    return base::Fail(*refused);
  }
  return invoice;
}

// The posting of a payment of `amount` on `invoice`, dated `date` (none: today).
Posting paymentPosting(const Invoice& invoice, double amount, std::string description,
                       std::optional<std::string> date) {
  Posting p;
  p.description = std::move(description);
  p.reference = invoice.InvoiceNumber;
  p.amount = amount;
  p.debit_code = "1000";
  p.credit_code = "1100";
  p.debit_context = "creating cash debit line";
  p.credit_context = "creating AR credit line";
  p.credit_balance_sign = -1;
  p.wrap_entry_error = false;
  p.date = std::move(date);
  return p;
}

// After a payment of invoice `id` was posted: "paid", dated by the latest payment that stands,
// once what is owed is within half a cent; the status it then has.
base::Result<std::string> settleStatus(sqlite::Tx& tx, const Invoice& invoice) {
  auto payments = InvoicePaymentsGet(tx, invoice.InvoiceNumber);
  if (!payments) return base::Fail(payments.error().Wrap("reading the invoice's payments"));
  if (invoice.Amount - PaidOf(*payments) > kPaidWithin) return std::string("pending");
  std::string last;
  for (const InvoicePayment& p : *payments) {
    if (!p.UndoneBy && p.Date > last) last = p.Date;
  }
  if (auto s = internal::exec(tx,
                              "UPDATE invoices SET status = 'paid', paid_date = "
                              "COALESCE(NULLIF(?, ''), date('now')) WHERE id = ?",
                              {last, invoice.ID});
      !s) {
    return base::Fail(s.error());
  }
  return std::string("paid");
}

// The invoice `id` to be paid: refused when it is void, or paid already or owes nothing.
base::Result<Invoice> payableInvoice(sqlite::Tx& tx, int64_t id) {
  auto invoice = InvoiceGetByID(tx, id);
  if (!invoice) return invoice;
  if (auto refused = AmountProblem("Invoice amount", invoice->Amount)) {
    return base::Fail(*refused);
  }
  // A void invoice is owed by nobody: a payment for it would be money with nothing against it.
  if (invoice->Status == kInvoiceVoid) {
    return base::Fail(base::Error::Refused(
        fmt::format("Invoice {} is void and cannot be paid.", invoice->InvoiceNumber)));
  }
  // Read in the posting's transaction, which holds the write lock: a pay that overlaps
  // another sees its payment and posts nothing.
  if (invoice->Status != "pending" || invoice->Owed() < kPaidWithin) {
    return base::Fail(base::Error::Refused(std::string(kInvoiceAlreadyPaid)));
  }
  return invoice;
}

}  // namespace

base::Result<void> GenerateInvoiceFromOrder(sqlite::DB& db, int64_t orderID) {
  // IMMEDIATE takes the write lock at once, so the largest id read below is still the largest
  // when the invoice is inserted.
  auto tx = db.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  // Every early return destroys the Tx, which rolls back all that the posting wrote.
  auto made = GenerateInvoiceFromOrder(*tx, orderID);
  if (!made) return base::Fail(made.error());
  return tx->Commit();
}

base::Result<InvoicePosted> GenerateInvoiceFromOrder(sqlite::Tx& tx_ref, int64_t orderID) {
  sqlite::Tx* tx = &tx_ref;
  // Only the order's ids and stored total are used: its lines are not read (that would scan
  // every order line of the database).
  auto order = OrderGetByIDWithoutLines(*tx, orderID);
  if (!order) return base::Fail(order.error());
  // The pages keep every total within the limit; a row written otherwise is not posted.
  if (auto refused = AmountProblem("Order total", order->TotalAmount)) {
    return base::Fail(*refused);
  }

  int64_t max_id = 0;
  if (auto s = tx->QueryRow("SELECT COALESCE(MAX(id), 0) FROM invoices", {}, max_id); !s) {
    return base::Fail(s.error().Wrap("reading largest invoice id"));
  }
  const std::string number = fmt::format("INV-{:05d}", max_id + 1);

  auto invoice = tx->Exec(
      "INSERT INTO invoices (order_id, customer_id, invoice_number, status, amount, due_date) "
      "VALUES (?, ?, ?, 'pending', ?, date('now', '+30 days'))",
      {order->ID, order->CustomerID, number, order->TotalAmount});
  if (!invoice) return base::Fail(invoice.error().Wrap("creating invoice"));

  Posting p;
  p.description = fmt::format("Invoice {} - Order #{} fulfilled", number, orderID);
  p.reference = number;
  p.amount = order->TotalAmount;
  p.debit_code = "1100";
  p.credit_code = "4000";
  p.debit_context = "creating AR debit line";
  p.credit_context = "creating revenue credit line";
  p.credit_balance_sign = +1;
  p.wrap_entry_error = true;
  auto entry = post(*tx, p);
  if (!entry) return base::Fail(entry.error());
  return InvoicePosted{invoice->last_insert_id, number, *entry, order->TotalAmount, ""};
}

base::Result<InvoiceOnce> GenerateInvoiceOnce(sqlite::Tx& tx, int64_t orderID) {
  InvoiceOnce once;
  auto s =
      tx.QueryRow("SELECT id, invoice_number FROM invoices WHERE order_id = ? ORDER BY id LIMIT 1",
                  {orderID}, once.Invoice.InvoiceID, once.Invoice.InvoiceNumber);
  if (s) return once;
  if (!s.error().IsNotFound()) return base::Fail(s.error().Wrap("reading the order's invoices"));
  auto made = GenerateInvoiceFromOrder(tx, orderID);
  if (!made) return base::Fail(made.error());
  once.Created = true;
  once.Invoice = std::move(*made);
  return once;
}

base::Result<void> InvoiceMarkPaid(sqlite::DB& db, int64_t id) {
  auto tx = db.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  // Every early return destroys the Tx, which rolls back all that the posting wrote.
  auto paid = InvoiceMarkPaid(*tx, id);
  if (!paid) return base::Fail(paid.error());
  return tx->Commit();
}

base::Result<InvoicePosted> InvoiceMarkPaid(sqlite::Tx& tx, int64_t id) {
  auto invoice = payableInvoice(tx, id);
  if (!invoice) return base::Fail(invoice.error());
  // What is still owed, paid in full today.
  const double owed = invoice->Owed();
  auto entry =
      post(tx, paymentPosting(*invoice, owed, PaymentDescription(invoice->InvoiceNumber, "", ""),
                              std::nullopt));
  if (!entry) return base::Fail(entry.error());
  auto status = settleStatus(tx, *invoice);
  if (!status) return base::Fail(status.error());
  if (*status != "paid") {
    return base::Fail(fmt::format("paying {}: {} still owed after paying it in full",
                                  invoice->InvoiceNumber, invoice->Amount - owed));
  }
  return InvoicePosted{id, invoice->InvoiceNumber, *entry, owed, invoice->Status};
}

base::Result<PaymentMade> InvoicePaymentAdd(sqlite::Tx& tx, int64_t id, const PaymentInput& input,
                                            std::string_view today) {
  if (!IsPaymentMethod(input.Method)) {
    return base::Fail(
        base::Error::Invalid("Method must be cash, bank transfer, card, cheque or other"));
  }
  if (!base::IsCalendarDate(input.Date)) {
    return base::Fail(base::Error::Invalid("Date must be a date, as YYYY-MM-DD"));
  }
  if (input.Date > today) {
    return base::Fail(base::Error::Invalid("Date must not be in the future"));
  }
  if (!(input.Amount > 0)) return base::Fail(base::Error::Invalid("Amount must be more than 0"));
  if (auto refused = AmountProblem("Amount", input.Amount)) {
    return base::Fail(base::Error::Invalid(*refused));
  }
  auto invoice = payableInvoice(tx, id);
  if (!invoice) return base::Fail(invoice.error());
  const double owed = invoice->Owed();
  if (input.Amount > owed + kPaidWithin) {
    return base::Fail(base::Error::Invalid(fmt::format(
        "Amount must be at most {:.2f}, what is still owed on {}", owed, invoice->InvoiceNumber)));
  }
  auto entry = post(
      tx, paymentPosting(*invoice, input.Amount,
                         PaymentDescription(invoice->InvoiceNumber, input.Method, input.Reference),
                         input.Date));
  if (!entry) return base::Fail(entry.error());
  auto status = settleStatus(tx, *invoice);
  if (!status) return base::Fail(status.error());
  PaymentMade made;
  made.Posted = InvoicePosted{id, invoice->InvoiceNumber, *entry, input.Amount, invoice->Status};
  made.StatusAfter = std::move(*status);
  made.OwedAfter = owed - input.Amount;
  return made;
}

base::Result<InvoicePosted> InvoiceVoid(sqlite::Tx& tx, int64_t id) {
  auto invoice = invoiceForCorrection(tx, id);
  if (!invoice) return base::Fail(invoice.error());
  if (invoice->Status == kInvoiceVoid) {
    return base::Fail(
        base::Error::Refused(fmt::format("Invoice {} is already void.", invoice->InvoiceNumber)));
  }
  if (invoice->Status == "paid") {
    return base::Fail(base::Error::Refused(fmt::format(
        "Invoice {} is paid: undo its payment first, then void it.", invoice->InvoiceNumber)));
  }
  // Money received against it would be left with nothing owed beside it.
  if (std::abs(invoice->Paid) > kPaidWithin) {
    return base::Fail(base::Error::Refused(fmt::format(
        "Invoice {} has payments: undo them first, then void it.", invoice->InvoiceNumber)));
  }
  if (auto s = internal::exec(tx, "UPDATE invoices SET status = 'void' WHERE id = ?", {id}); !s) {
    return base::Fail(s.error());
  }
  Posting p;
  p.description = fmt::format("Void of invoice {}", invoice->InvoiceNumber);
  p.reference = invoice->InvoiceNumber;
  p.amount = invoice->Amount;
  p.debit_code = "4000";
  p.credit_code = "1100";
  p.debit_context = "creating revenue debit line";
  p.credit_context = "creating AR credit line";
  // The mirror of the invoice's posting: 4000 was raised by its credit, so it is lowered by the
  // void's debit; 1100 goes back down.
  p.debit_balance_sign = -1;
  p.credit_balance_sign = -1;
  p.wrap_entry_error = true;
  auto entry = post(tx, p);
  if (!entry) return base::Fail(entry.error());
  return InvoicePosted{id, invoice->InvoiceNumber, *entry, invoice->Amount, invoice->Status};
}

base::Result<InvoicePosted> InvoicePaymentReverse(sqlite::Tx& tx, int64_t id) {
  auto invoice = invoiceForCorrection(tx, id);
  if (!invoice) return base::Fail(invoice.error());
  auto payments = InvoicePaymentsGet(tx, invoice->InvoiceNumber);
  if (!payments) return base::Fail(payments.error().Wrap("reading the invoice's payments"));
  const InvoicePayment* latest =
      invoice->Status == kInvoiceVoid ? nullptr : LatestStanding(*payments);
  if (latest == nullptr) {
    return base::Fail(base::Error::Refused(fmt::format(
        "Invoice {} is not paid: there is no payment to undo.", invoice->InvoiceNumber)));
  }
  if (invoice->Status == "paid") {
    if (auto s = internal::exec(
            tx, "UPDATE invoices SET status = 'pending', paid_date = NULL WHERE id = ?", {id});
        !s) {
      return base::Fail(s.error());
    }
  }
  Posting p;
  p.description = fmt::format("Payment reversed for {}", invoice->InvoiceNumber);
  p.reference = invoice->InvoiceNumber;
  p.amount = latest->Amount;
  p.debit_code = "1100";
  p.credit_code = "1000";
  p.debit_context = "creating AR debit line";
  p.credit_context = "creating cash credit line";
  p.debit_balance_sign = +1;
  p.credit_balance_sign = -1;
  p.wrap_entry_error = true;
  // Dated today, and never before the payment it takes back (whose day may be the local one,
  // ahead of the database's), so that on no day is more undone than was paid.
  std::string today;
  if (auto s = tx.QueryRow("SELECT max(date('now'), ?)", {latest->Date}, today); !s) {
    return base::Fail(s.error());
  }
  p.date = std::move(today);
  auto entry = post(tx, p);
  if (!entry) return base::Fail(entry.error());
  return InvoicePosted{id, invoice->InvoiceNumber, *entry, latest->Amount, invoice->Status};
}

}  // namespace models
