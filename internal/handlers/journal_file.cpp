#include "internal/handlers/journal_file.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/models/period.h"
#include "platform/base/calendar.h"

namespace handlers {
namespace {

constexpr int kMinDecimals = 2;
constexpr int kMaxDecimals = 10;
// Amounts are summed exactly in units of 10^-kMaxDecimals.
using Units = __int128;
constexpr Units kUnitsPerOne = 10'000'000'000;

// The text with every control character as a blank and ";" as ",": what a description, a
// code or an account name may carry on one line of the file. True in `changed` when it did.
std::string oneLine(std::string_view text, bool& changed) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += ' ';
      changed = true;
    } else if (c == ';') {
      out += ',';
      changed = true;
    } else {
      out += c;
    }
  }
  return out;
}

// An account as "code name", on one line, with single blanks (two end the name in both tools)
// and no blank at either end.
std::string accountName(const models::JournalLine& line, bool& changed) {
  std::string raw =
      line.AccountCode.empty() ? line.AccountName : line.AccountCode + " " + line.AccountName;
  std::string flat = oneLine(raw, changed);
  std::string out;
  for (char c : flat) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out != flat) changed = true;
  // "(" or "[" first would make it a virtual posting.
  if (!out.empty() && (out.front() == '(' || out.front() == '[')) {
    out.insert(0, "- ");
    changed = true;
  }
  if (out.empty()) {
    out = "account " + std::to_string(line.AccountID);
    changed = true;
  }
  return out;
}

// The amount with the fewest decimals (two at least) that reads back as the same double, or
// within a few units of its last place: a sum of cents such as 6294.010000000001 is the
// 6294.01 it was meant to be, while 100.005 keeps its third decimal.
std::string amountText(double v) {
  const double noise = std::fabs(v) * 8 * std::numeric_limits<double>::epsilon();
  for (int d = kMinDecimals; d < kMaxDecimals; ++d) {
    std::string text = fmt::format("{:.{}f}", v, d);
    if (std::fabs(std::strtod(text.c_str(), nullptr) - v) <= noise) return text;
  }
  return fmt::format("{:.{}f}", v, kMaxDecimals);
}

// A decimal text of at most kMaxDecimals decimals in exact units.
Units toUnits(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  Units whole = 0, frac = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '.'; ++i) whole = whole * 10 + (text[i] - '0');
  int digits = 0;
  for (++i; i < text.size(); ++i, ++digits) frac = frac * 10 + (text[i] - '0');
  for (; digits < kMaxDecimals; ++digits) frac *= 10;
  const Units units = whole * kUnitsPerOne + frac;
  return negative ? -units : units;
}

// Units as a decimal text with two to kMaxDecimals decimals.
std::string unitsText(Units units) {
  const bool negative = units < 0;
  if (negative) units = -units;
  std::string whole;
  Units w = units / kUnitsPerOne;
  do {
    whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(w % 10)));
    w /= 10;
  } while (w != 0);
  std::string frac = fmt::format("{:010d}", static_cast<int64_t>(units % kUnitsPerOne));
  while (frac.size() > kMinDecimals && frac.back() == '0') frac.pop_back();
  return (negative ? "-" : "") + whole + "." + frac;
}

}  // namespace

std::string JournalTransaction(const models::JournalEntry& entry) {
  std::vector<std::string> notes;
  std::string out;
  if (entry.Lines.empty()) {
    bool changed = false;
    fmt::format_to(std::back_inserter(out),
                   "; entry #{} ({}, \"{}\") has no lines: it is not a transaction\n\n", entry.ID,
                   oneLine(entry.EntryDate, changed), oneLine(entry.Description, changed));
    return out;
  }

  std::string date = entry.EntryDate;
  if (!base::IsCalendarDate(date)) {
    date = models::UtcDate(entry.CreatedAt);
    bool changed = false;
    notes.push_back(fmt::format(
        "the entry's date \"{}\" is not a calendar date: dated by the day it was stored",
        oneLine(entry.EntryDate, changed)));
  }
  bool code_changed = false;
  std::string code = oneLine(entry.Reference, code_changed);
  for (char& c : code) {
    if (c == ')') c = ']', code_changed = true;
  }
  while (!code.empty() && code.back() == ' ') code.pop_back();
  if (code_changed) notes.push_back("the reference had characters a code cannot hold");
  bool description_changed = false;
  std::string description = oneLine(entry.Description, description_changed);
  if (description_changed) {
    notes.push_back("the description had line breaks, tabs or \";\", written as blanks and \",\"");
  }
  if (code.empty() && !description.empty() &&
      (description.front() == '*' || description.front() == '!' || description.front() == '(')) {
    description.insert(0, "- ");
    notes.push_back("\"- \" put before a description that would read as a status or a code");
  }

  out += date;
  if (!code.empty()) out += " (" + code + ")";
  if (!description.empty()) out += " " + description;
  out += '\n';
  fmt::format_to(std::back_inserter(out), "    ; entry #{}\n", entry.ID);

  std::string postings;
  Units sum = 0;
  bool names_changed = false;
  for (size_t i = 0; i < entry.Lines.size(); ++i) {
    const models::JournalLine& line = entry.Lines[i];
    double amount = line.Debit - line.Credit;
    if (!std::isfinite(amount)) {
      notes.push_back(fmt::format("line {}'s amount is not a finite number: written as 0", i + 1));
      amount = 0;
    }
    const std::string text = amountText(amount);
    sum += toUnits(text);
    fmt::format_to(std::back_inserter(postings), "    {}  {}\n", accountName(line, names_changed),
                   text);
  }
  if (names_changed) notes.push_back("account names were put on one line with single blanks");
  if (sum != 0) {
    fmt::format_to(std::back_inserter(postings), "    {}  {}\n", kUnbalancedAccount,
                   unitsText(-sum));
    notes.push_back(fmt::format("the lines add up to {}, not 0: \"{}\" takes the difference",
                                unitsText(sum), kUnbalancedAccount));
  }
  for (const std::string& note : notes) out += "    ; " + note + "\n";
  out += postings;
  out += '\n';
  return out;
}

}  // namespace handlers
