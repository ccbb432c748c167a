// The limits on amounts that enter the books, and the exact sum that judges an entry's balance.
//
// Amounts are doubles, stored unrounded. A double resolves a cent only while it stays well below
// 2^53 cents (about 9.0e13); beyond that, or at infinity or not-a-number (which SQLite stores as
// NULL), the books can no longer be read or corrected. So every amount is finite and kept within
// kMaxAmount, and every running figure within kMaxBalance, far enough below 2^53 cents that sums
// over many rows and many postings keep their cents: a double's step at kMaxBalance is about a
// hundredth of a cent, and the trial balance's gross columns (which no check bounds) would need
// some 35,000 postings at kMaxAmount on one account before their step reached half a cent.
//
// Thread safety: pure functions and a value type; CheckBalanceMove runs on the caller's
// connection or transaction.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// The largest size, either way, of one amount: a quantity, a unit price, a line total, an
// order's total (and so an invoice's amount), a debit or a credit.
inline constexpr double kMaxAmount = 1e9;
// The largest size, either way, of an account's stored balance and of a manual entry's total
// debits or total credits: a thousand postings at kMaxAmount.
inline constexpr double kMaxBalance = 1e12;

// Empty when `value` is a finite number within `limit` either way (both ends included);
// otherwise the refusal, naming the field by `label` (which starts the sentence):
// AmountProblem("Unit price", 1e10) gives
// "Unit price must be a number from -1,000,000,000 to 1,000,000,000". NaN and the infinities
// are refused. `limit` is a whole number.
[[nodiscard]] std::optional<std::string> AmountProblem(std::string_view label, double value,
                                                       double limit = kMaxAmount);

// An exact sum of amounts, each finite and within kMaxBalance either way: every amount is held
// as a whole number of 2^-64 units (amounts above 2^-11 exactly, smaller ones rounded by at most
// 2^-65), so no order of adding can cancel part of the sum, as 1000 vanishes beside 1e300 when
// doubles are added in turn. Holds more than eight million amounts at kMaxBalance.
class ExactSum {
 public:
  // Adds `amount`; one outside the precondition above makes the sum meaningless.
  void Add(double amount);
  // The double nearest the sum.
  [[nodiscard]] double Value() const;
  // True when the exact difference (this sum minus `other`) lies within `tolerance` either way,
  // both ends included; `tolerance` is taken at its exact double value.
  [[nodiscard]] bool WithinOf(const ExactSum& other, double tolerance) const;

 private:
  __int128 units_ = 0;
};

// A running sum of doubles with the rounding error of each addition carried beside it
// (Kahan-Babuska-Neumaier), as SQLite's SUM adds since 3.43: added in the same order, the same
// double, and the cents of a sum over a hundred thousand lines are those of the exact sum. An
// infinite sum is given as it is (its carried error would be NaN).
class CompensatedSum {
 public:
  void Add(double v) {
    const double t = sum_ + v;
    if (std::fabs(sum_) >= std::fabs(v)) {
      error_ += (sum_ - t) + v;
    } else {
      error_ += (v - t) + sum_;
    }
    sum_ = t;
  }
  [[nodiscard]] double Value() const { return std::isfinite(sum_) ? sum_ + error_ : sum_; }

 private:
  double sum_ = 0;
  double error_ = 0;
};

namespace internal {

// To be called just after `delta` was added to the stored balance of the account with this id:
// fails, naming the account's code, when that carried the balance beyond kMaxBalance away from
// zero ("the balance of account 1100 would pass 1,000,000,000,000"), so that the caller's
// transaction is rolled back. A move toward zero is always taken, so an account that holds more
// (from data stored before this limit) can still be corrected. An id that names no account
// passes. A failing read gives its error.
[[nodiscard]] base::Result<void> CheckBalanceMove(sqlite::Conn& tx, int64_t account_id,
                                                  double delta);

}  // namespace internal

}  // namespace models
