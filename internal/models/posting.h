// Invoice postings: the two business events that write to the general ledger.
//
//   GenerateInvoiceFromOrder  an order is fulfilled: a pending invoice over the order's total,
//                             and an entry debiting 1100 Accounts Receivable and crediting
//                             4000 Sales Revenue by that total.
//   InvoiceMarkPaid           an invoice is paid: the invoice marked paid, and an entry
//                             debiting 1000 Cash and crediting 1100 by the invoice's amount.
//
// Each posting is one IMMEDIATE transaction on the handle: its reads (the order or invoice, the
// largest invoice id, the account ids) and all its writes run on that transaction, and any
// failing step rolls the whole posting back. So a posting that reports success has stored its
// invoice change, its entry, both lines and both balance changes, and one that fails has stored
// nothing; readers never see half a posting, and two generations at once cannot draw the same
// invoice number. GenerateInvoiceFromOrder does not look at the order's invoices: each call
// posts anew; the pages fulfil through GenerateInvoiceOnce, which makes none when the order
// already has one. InvoiceMarkPaid reads the invoice's status in its transaction and pays only a
// pending invoice, so two pays at once post one payment.
//
// Balances move by the posting rule, not the manual-entry rule: the debited and the credited
// account of an invoice are both raised (4000 grows by its credit); a payment raises 1000 and
// lowers 1100.
//
// Thread safety: both may be called from any number of threads at once on the same sqlite::DB;
// the transaction holds the one writing connection for the posting's duration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// Invoices order `orderID` at its stored TotalAmount: a new "pending" invoice numbered
// "INV-%05d" from the largest invoice id plus one (INV-00001 first, INV-100000 after
// INV-99999), due today + 30 days (database date, UTC); an entry dated today, described
// "Invoice <number> - Order #<orderID> fulfilled", referenced by the number; its lines
// 1100 debit / 4000 credit; both balances raised by the total.
// Errors (nothing stored in every case):
//   the order's own read error, unwrapped; the not-found error for an unknown order;
//   "Order total must be a number from ..." for a total beyond kMaxAmount (amounts.h);
//   "the balance of account <code> would pass ..." when a balance would go beyond kMaxBalance;
//   "creating invoice: <cause>", "creating journal entry: <cause>",
//   "creating AR debit line: <cause>", "creating revenue credit line: <cause>" (a missing
//   account 1100 or 4000 fails its line with the foreign-key error);
//   "reading largest invoice id: <cause>", "finding account <code>: <cause>",
//   "updating balance of account <code>: <cause>", or the begin/commit error.
[[nodiscard]] base::Result<void> GenerateInvoiceFromOrder(sqlite::DB& db, int64_t orderID);

// Pays what is still owed on invoice `id` (its amount, less the payments it has had) in full:
// posts an entry dated today (database date, UTC), described "Payment received for <number>",
// referenced by the number, with the lines 1000 debit / 1100 credit by that sum, raises 1000 and
// lowers 1100 by it, and marks the invoice "paid", its paid date the latest of its payments'.
// Errors (nothing stored in every case):
//   the invoice's own read error, unwrapped; the not-found error for an unknown invoice;
//   "Invoice amount must be a number from ..." for an amount beyond kMaxAmount (amounts.h);
//   "the balance of account <code> would pass ..." when a balance would go beyond kMaxBalance;
//   the status update's and the entry insert's database errors, unwrapped;
//   "creating cash debit line: <cause>", "creating AR credit line: <cause>" (a missing account
//   fails its line with the foreign-key error); "finding account <code>: <cause>",
//   "updating balance of account <code>: <cause>", or the begin/commit error.
[[nodiscard]] base::Result<void> InvoiceMarkPaid(sqlite::DB& db, int64_t id);

// What a posting on an invoice did: the invoice, the entry it posted, the amount, and the
// invoice's status before it (for the audit row).
struct InvoicePosted {
  int64_t InvoiceID = 0;
  std::string InvoiceNumber;
  int64_t EntryID = 0;
  double Amount = 0;
  std::string StatusBefore;
};

// The same two postings as one step of the caller's transaction, which commits them (with
// whatever else it writes) or rolls them back. Errors as above, and for InvoiceMarkPaid also
// "Invoice <number> is void and cannot be paid." and kInvoiceAlreadyPaid (both Refused) for an
// invoice paid already or with less than half a cent owed. Each also refuses, with
// "The books are closed through <date>", a posting dated within a closed period. The
// InvoicePosted of a payment gives the sum it paid.
[[nodiscard]] base::Result<InvoicePosted> GenerateInvoiceFromOrder(sqlite::Tx& tx, int64_t orderID);
[[nodiscard]] base::Result<InvoicePosted> InvoiceMarkPaid(sqlite::Tx& tx, int64_t id);

// A payment as the payment form sends it.
struct PaymentInput {
  double Amount = 0;
  std::string Date;       // YYYY-MM-DD
  std::string Method;     // one of kPaymentMethods (payment.h)
  std::string Reference;  // free text, may be empty
};

// What InvoicePaymentAdd did: the posting, the invoice's status after it ("pending" or
// "paid") and what is still owed on it.
struct PaymentMade {
  InvoicePosted Posted;
  std::string StatusAfter;
  double OwedAfter = 0;
};

// Records a payment of part or all of what is still owed on the pending invoice `id`, in the
// caller's transaction: an entry dated input.Date, described by PaymentDescription (payment.h:
// "Payment received for INV-00001 - bank transfer, ref 4471"), referenced by the number, 1000
// debit / 1100 credit by input.Amount, with the balances moved as InvoiceMarkPaid moves them.
// Once the payments reach the amount within half a cent the invoice is "paid", its paid date
// the latest of its payments' dates; until then it stays "pending".
// Invalid (the form's fields, nothing read or written): "Method must be cash, bank transfer,
// card, cheque or other"; "Date must be a date, as YYYY-MM-DD"; "Date must not be in the
// future" (after `today`, YYYY-MM-DD); "Amount must be more than 0"; "Amount must be a number
// from ..."; and, read in the transaction, "Amount must be at most <owed>, what is still owed on
// <number>" (more than half a cent beyond it). Refused: as InvoiceMarkPaid (void, already paid,
// the books closed through input.Date). Errors: the not-found error, and the posting errors.
[[nodiscard]] base::Result<PaymentMade> InvoicePaymentAdd(sqlite::Tx& tx, int64_t id,
                                                          const PaymentInput& input,
                                                          std::string_view today);

// The text of the refusal of a pay of an invoice that is not pending (or owes nothing).
inline constexpr std::string_view kInvoiceAlreadyPaid = "This invoice is already paid";

// What GenerateInvoiceOnce did: `Created` false when the order already had an invoice, which
// `Invoice` then names (its id and number; no entry was posted).
struct InvoiceOnce {
  bool Created = false;
  InvoicePosted Invoice;
};

// GenerateInvoiceFromOrder in the caller's transaction unless order `orderID` already has an
// invoice (of any status): that is then returned and nothing is written. The caller's
// transaction being IMMEDIATE, two of these at once for one order leave one invoice.
// Errors: "reading the order's invoices: <cause>", and GenerateInvoiceFromOrder's.
[[nodiscard]] base::Result<InvoiceOnce> GenerateInvoiceOnce(sqlite::Tx& tx, int64_t orderID);

// Voids the pending invoice `id`, in the caller's transaction: its status becomes "void" and
// an entry dated today, described "Void of invoice <number>" and referenced by the number,
// debits 4000 and credits 1100 by its amount, lowering both stored balances (the mirror of the
// invoice's posting, which raised both). Refused, with nothing written: an unknown invoice
// (the not-found error); "Invoice <number> is already void."; "Invoice <number> is paid: undo
// its payment first, then void it."; "Invoice <number> has payments: undo them first, then void
// it." (a pending invoice with part of it paid); the posting errors above.
[[nodiscard]] base::Result<InvoicePosted> InvoiceVoid(sqlite::Tx& tx, int64_t id);

// Undoes the latest payment that stands of invoice `id` (payment.h), in the caller's
// transaction: a paid invoice goes back to "pending" with its paid_date cleared, and an entry
// dated today (or the payment's own day, when that is later), described "Payment reversed for
// <number>" and referenced by the number, debits 1100 and credits 1000 by that payment's amount
// (1100 raised, 1000 lowered). The InvoicePosted gives that amount. Refused: an unknown invoice;
// "Invoice <number> is not paid: there is no payment to undo." (no payment stands, or the
// invoice is void); the posting errors above.
[[nodiscard]] base::Result<InvoicePosted> InvoicePaymentReverse(sqlite::Tx& tx, int64_t id);

}  // namespace models
