// Invoice payments, read back from the journal: nothing about a payment is stored beside the
// entry that posted it.
//
// A payment of an invoice is a journal entry referenced by the invoice's number that debits
// 1000 Cash and credits 1100 Accounts Receivable by its amount, described either
//   "Payment received for <number>"                                  (paid in full at once), or
//   "Payment received for <number> - <method>[, ref <reference>]"    (a payment with its details).
// Its undoing is an entry with the same reference described "Payment reversed for <number>",
// 1100 debit / 1000 credit. An undo takes back the latest payment that still stands, so in the
// order they were posted (by entry id) payments and undos pair as a stack.
//
// What has been paid on an invoice is what these entries credit to 1100, less what they debit
// to it: the payments less the undone ones. On a day, the same over the entries dated on or
// before that day.
//
// Thread safety: pure functions, and readers that may run from any thread on the same
// sqlite::DB as every record function may.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// The ways a payment can be made, as the form offers them and the description names them.
inline constexpr std::array<std::string_view, 5> kPaymentMethods = {"cash", "bank transfer", "card",
                                                                    "cheque", "other"};

// True for one of kPaymentMethods, exactly.
[[nodiscard]] bool IsPaymentMethod(std::string_view method);

// An invoice counts as paid once what is owed on it is within half a cent.
inline constexpr double kPaidWithin = 0.005;

// The description of a payment of invoice `number`: "Payment received for <number>" with an
// empty method, else "Payment received for <number> - <method>", followed by ", ref
// <reference>" when the reference is not empty.
[[nodiscard]] std::string PaymentDescription(std::string_view number, std::string_view method,
                                             std::string_view reference);

// One payment posting of an invoice, as its entry and the undo that paired with it tell it.
struct InvoicePayment {
  int64_t EntryID = 0;
  std::string Date;                 // the entry's date, YYYY-MM-DD as stored
  std::string Method;               // empty for a payment in full without details
  std::string Reference;            // empty when none was given
  double Amount = 0;                // what the entry credits to 1100
  std::optional<int64_t> UndoneBy;  // the entry that undid it
  std::string UndoneOn;             // that entry's date
};

// The payments of the invoice numbered `number`, oldest posted first, each marked with the undo
// that took it back, if any. Failure: the error, never a short list.
[[nodiscard]] base::Result<std::vector<InvoicePayment>> InvoicePaymentsGet(sqlite::Conn& db,
                                                                           std::string_view number);

// The sum of the payments that stand (not undone).
[[nodiscard]] double PaidOf(const std::vector<InvoicePayment>& payments);

// The latest payment that stands, or null.
[[nodiscard]] const InvoicePayment* LatestStanding(const std::vector<InvoicePayment>& payments);

namespace internal {

// An SQL condition true when the journal entry `je` is a payment or an undone payment of the
// invoice whose number the SQL expression `number` gives.
[[nodiscard]] std::string IsPaymentEntrySql(std::string_view number);

// An SQL expression: what has been paid on the invoice whose number the SQL expression `number`
// gives (0 without payments), over the entries dated on or before the SQL expression
// `on_or_before` when it is not empty. Found through the reference index: a few rows an invoice.
[[nodiscard]] std::string PaidSql(std::string_view number, std::string_view on_or_before = {});

}  // namespace internal

}  // namespace models
