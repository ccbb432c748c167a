#include "internal/handlers/view_functions.h"

#include <array>
#include <cstdio>
#include <utility>

#include "platform/tmpl/tmpl.h"

namespace handlers {
namespace {

constexpr std::string_view kBadgeBase =
    "inline-flex items-center px-2.5 py-0.5 rounded-full text-xs font-medium ";
constexpr std::string_view kBadgeFallback = "bg-gray-100 text-gray-800";

using BadgeTable = std::array<std::pair<std::string_view, std::string_view>, 8>;

constexpr BadgeTable kStatusClasses = {{
    {"draft", "bg-gray-100 text-gray-800"},
    {"confirmed", "bg-blue-100 text-blue-800"},
    {"fulfilled", "bg-green-100 text-green-800"},
    {"cancelled", "bg-red-100 text-red-800"},
    {"pending", "bg-yellow-100 text-yellow-800"},
    {"paid", "bg-green-100 text-green-800"},
    {"overdue", "bg-red-100 text-red-800"},
    {"void", "bg-slate-200 text-slate-600 line-through"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAccountTypeClasses = {{
    {"asset", "bg-blue-100 text-blue-800"},
    {"liability", "bg-red-100 text-red-800"},
    {"equity", "bg-purple-100 text-purple-800"},
    {"revenue", "bg-green-100 text-green-800"},
    {"expense", "bg-orange-100 text-orange-800"},
}};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <typename Table>
std::string badge(const Table& table, std::string_view word) {
  std::string_view classes = kBadgeFallback;
  for (const auto& [key, value] : table) {
    if (key == word) {
      classes = value;
      break;
    }
  }
  std::string out;
  out.reserve(kBadgeBase.size() + classes.size() + word.size() + 24);
  out += "<span class=\"";
  out += kBadgeBase;
  out += classes;
  out += "\">";
  tmpl::AppendHtmlEscaped(out, word);
  out += "</span>";
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int twoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string formatMoney(double amount) {
  // printf rounds the exact binary value to nearest, ties to even, which is the rule wanted;
  // the largest doubles print 309 digits before the point.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "$%.2f", amount);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string formatDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::string(date);
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(date[i])) return std::string(date);
  }
  int year = twoDigits(date, 0) * 100 + twoDigits(date, 2);
  int month = twoDigits(date, 5);
  int day = twoDigits(date, 8);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return std::string(date);
  std::string out;
  out.reserve(12);
  out += kMonths[month - 1];
  out += ' ';
  out += date.substr(8, 2);
  out += ", ";
  out += date.substr(0, 4);
  return out;
}

std::string statusBadge(std::string_view status) { return badge(kStatusClasses, status); }

std::string accountTypeBadge(std::string_view account_type) {
  return badge(kAccountTypeClasses, account_type);
}

std::string capitalize(std::string_view word) {
  if (word.empty()) return {};
  auto code = static_cast<unsigned char>(static_cast<unsigned char>(word[0]) - 32);
  std::string out;
  out.reserve(word.size() + 1);
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  out += word.substr(1);
  return out;
}

double sub(double a, double b) { return a - b; }

const std::shared_ptr<const tmpl::FuncMap>& sharedViewFunctions() {
  static const std::shared_ptr<const tmpl::FuncMap> kFuncs = [] {
    tmpl::FuncMap funcs;
    tmpl::AddFunc(funcs, "formatMoney", [](double amount) { return formatMoney(amount); });
    tmpl::AddFunc(funcs, "formatDate", [](std::string_view date) { return formatDate(date); });
    tmpl::AddFunc(funcs, "statusBadge",
                  [](std::string_view status) { return tmpl::Html{statusBadge(status)}; });
    tmpl::AddFunc(funcs, "capitalize", [](std::string_view word) { return capitalize(word); });
    tmpl::AddFunc(funcs, "accountTypeBadge", [](std::string_view account_type) {
      return tmpl::Html{accountTypeBadge(account_type)};
    });
    tmpl::AddFunc(funcs, "sub", [](double a, double b) { return sub(a, b); });
    return std::make_shared<const tmpl::FuncMap>(std::move(funcs));
  }();
  return kFuncs;
}

const tmpl::FuncMap& viewFunctions() { return *sharedViewFunctions(); }

}  // namespace handlers
