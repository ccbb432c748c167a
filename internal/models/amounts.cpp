#include "internal/models/amounts.h"

#include <fmt/format.h>

#include <cmath>

namespace models {
namespace {

// 2^64: amounts are held in units of its inverse.
constexpr int kUnitBits = 64;

// A whole-number limit with its thousands grouped: 1e9 -> "1,000,000,000".
std::string grouped(double limit) {
  const std::string digits = std::to_string(static_cast<int64_t>(limit));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

__int128 toUnits(double amount) {
  return static_cast<__int128>(std::nearbyint(std::ldexp(amount, kUnitBits)));
}

}  // namespace

std::optional<std::string> AmountProblem(std::string_view label, double value, double limit) {
  // Written so that NaN, which fails every comparison, is refused too.
  if (value >= -limit && value <= limit) return std::nullopt;
  const std::string bound = grouped(limit);
  return fmt::format("{} must be a number from -{} to {}", label, bound, bound);
}

void ExactSum::Add(double amount) { units_ += toUnits(amount); }

double ExactSum::Value() const { return std::ldexp(static_cast<double>(units_), -kUnitBits); }

bool ExactSum::WithinOf(const ExactSum& other, double tolerance) const {
  const __int128 diff = units_ - other.units_;
  const __int128 limit = toUnits(tolerance);
  return diff >= -limit && diff <= limit;
}

namespace internal {

base::Result<void> CheckBalanceMove(sqlite::Conn& tx, int64_t account_id, double delta) {
  std::string code;
  double balance = 0;
  if (auto s = tx.QueryRow("SELECT code, balance FROM gl_accounts WHERE id = ?", {account_id}, code,
                           balance);
      !s) {
    if (s.error().IsNotFound()) return base::Ok();
    return base::Fail(s.error());
  }
  const double before = balance - delta;
  if (std::fabs(balance) <= kMaxBalance || std::fabs(balance) <= std::fabs(before)) {
    return base::Ok();
  }
  return base::Fail(
      fmt::format("the balance of account {} would pass {}", code, grouped(kMaxBalance)));
}

}  // namespace internal

}  // namespace models
