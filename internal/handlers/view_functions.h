// The view functions: the small formatting helpers that page templates call by name.
//
// Each is a plain function of its C++ arguments; viewFunctions() gives them as the table the
// template engine calls them through, under the names "formatMoney", "formatDate",
// "statusBadge", "capitalize", "accountTypeBadge" and "sub". A call from a template with an
// argument of the wrong kind (a text where an amount is due, a missing value, too few or too
// many arguments) fails, and so fails the execution of that template.
//
// Thread safety: every function is pure; the table is built on first use and never changed,
// so any number of threads may use both at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace handlers {

// "$" and the amount with exactly two decimals, as printf's "$%.2f": no thousands grouping,
// "-" after the "$" for a negative amount (also for a negative amount that rounds to zero),
// rounded from the exact binary value to the nearest cent, ties to even.
// 1234.5 -> "$1234.50", -12.3 -> "$-12.30", 0.125 -> "$0.12", 2.675 -> "$2.67".
[[nodiscard]] std::string formatMoney(double amount);

// "Mar 05, 2024" for the text "2024-03-05": a four-digit year, "-", a month 01-12, "-", and a
// two-digit day that exists in that month (29 February in leap years only), nothing before or
// after. Any other text comes back unchanged.
[[nodiscard]] std::string formatDate(std::string_view date);

// One span element, the status word as its HTML-escaped text, with the badge classes of the
// word ("paid" -> green, ...; any other word, case-sensitively, gray):
// <span class="inline-flex items-center px-2.5 py-0.5 rounded-full text-xs font-medium
// bg-green-100 text-green-800">paid</span> (one line, no white space between the parts).
[[nodiscard]] std::string statusBadge(std::string_view status);

// The same span for an account type ("asset" blue, "liability" red, "equity" purple,
// "revenue" green, "expense" orange, anything else gray).
[[nodiscard]] std::string accountTypeBadge(std::string_view account_type);

// The text with its first byte b replaced by the character with code (b - 32) mod 256 written
// in UTF-8 (one byte below 128, two bytes from 128 on), then the rest from the second byte on.
// No test is made on b: "draft" -> "Draft", "Asset" -> "!sset". Empty stays empty.
[[nodiscard]] std::string capitalize(std::string_view word);

// a - b.
[[nodiscard]] double sub(double a, double b);

// The table of the six functions under their template names, built on first use.
[[nodiscard]] const tmpl::FuncMap& viewFunctions();
// The same table as a shared handle, which a template set keeps without copying it.
[[nodiscard]] const std::shared_ptr<const tmpl::FuncMap>& sharedViewFunctions();

}  // namespace handlers
