// The journal as a plain-text accounting file that hledger and Ledger read as it is.
//
// Every entry becomes one transaction:
//
//   2025-03-31 (INV-00042) Invoice INV-00042 for order #17
//       ; entry #123
//       1100 Accounts Receivable  150.00
//       4000 Sales Revenue  -150.00
//
// the entry date, the reference as the transaction's code, the description, and one posting per
// line: the account as "code name" and the line's debit minus its credit (debits positive).
// Amounts carry no commodity and as many decimals as the stored double needs (two at least,
// at most ten), so that the file's sums are the books' sums.
//
// What the format cannot hold is written so that both tools still read the file, and a
// comment line of the transaction says what was changed:
//   - a date that is not a calendar date (empty included): the transaction is dated by the
//     UTC day the entry was stored;
//   - a line break, a tab, another control character or ";" in the description, the reference
//     or an account's name: each becomes a blank (";" a ","), and runs of blanks in an account
//     name become one (two blanks end a name);
//   - ")" in the reference becomes "]" (it would end the code);
//   - a description that would be read as a status mark or a code ("*", "!", "(" first,
//     when there is no code before it) gets "- " in front;
//   - lines whose amounts do not add up to zero exactly (the books accept entries balanced
//     within 0.01): a posting "Unbalanced (rounding)" takes the difference, so that both tools
//     accept the transaction; every real account keeps the books' figures;
//   - an entry without lines cannot be a transaction: it is written as comment lines alone.
//
// Thread safety: a pure function of its argument.
#pragma once

#include <string>

#include "internal/models/ledger.h"

namespace handlers {

// The account that takes what an entry's lines leave unbalanced.
inline constexpr std::string_view kUnbalancedAccount = "Unbalanced (rounding)";

// The entry as a transaction (with its comment lines), ending with an empty line.
[[nodiscard]] std::string JournalTransaction(const models::JournalEntry& entry);

}  // namespace handlers
