#include "internal/handlers/view_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace handlers {
namespace {

TEST(FormatMoney, Table) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1234.5, "$1234.50"}, {-12.3, "$-12.30"},
      {0, "$0.00"},         {1e6, "$1000000.00"},  // no grouping of thousands
      {0.125, "$0.12"},                            // exact half: to even
      {0.375, "$0.38"},                            // exact half: to even
      {2.675, "$2.67"},                            // stored just below the half
      {1.005, "$1.00"},                            // stored just below the half
      {0.005, "$0.01"},                            // stored just above the half
      {-0.001, "$-0.00"},                          // the sign survives rounding to zero
      {19.999, "$20.00"},
  };
  for (const auto& [amount, want] : cases) {
    EXPECT_EQ(formatMoney(amount), want) << "amount " << amount;
  }
}

TEST(FormatDate, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-05", "Mar 05, 2024"},
      {"2024-01-01", "Jan 01, 2024"},
      {"2024-12-31", "Dec 31, 2024"},
      {"2024-02-29", "Feb 29, 2024"},  // leap year
      {"2000-02-29", "Feb 29, 2000"},  // divisible by 400: leap
      {"2023-02-29", "2023-02-29"},    // not a leap year
      {"1900-02-29", "1900-02-29"},    // divisible by 100 only: not leap
      {"2024-04-31", "2024-04-31"},    // April has 30 days
      {"2024-04-00", "2024-04-00"},
      {"2024-13-01", "2024-13-01"},
      {"2024-00-10", "2024-00-10"},
      {"2024-5-01", "2024-5-01"},  // one-digit month
      {"2024-05-1", "2024-05-1"},
      {"24-05-01", "24-05-01"},
      {"2024/05/01", "2024/05/01"},
      {"2O24-05-01", "2O24-05-01"},
      {"2024-03-05T10:30:00Z", "2024-03-05T10:30:00Z"},  // a time after the date
      {"2024-03-05 10:30:00", "2024-03-05 10:30:00"},
      {"2024-03-05 ", "2024-03-05 "},
      {" 2024-03-05", " 2024-03-05"},
      {"", ""},
  };
  for (const auto& [date, want] : cases) {
    EXPECT_EQ(formatDate(date), want) << "date \"" << date << "\"";
  }
}

std::string span(std::string_view classes, std::string_view text) {
  return "<span class=\"inline-flex items-center px-2.5 py-0.5 rounded-full text-xs font-medium " +
         std::string(classes) + "\">" + std::string(text) + "</span>";
}

TEST(StatusBadge, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"draft", span("bg-gray-100 text-gray-800", "draft")},
      {"confirmed", span("bg-blue-100 text-blue-800", "confirmed")},
      {"fulfilled", span("bg-green-100 text-green-800", "fulfilled")},
      {"cancelled", span("bg-red-100 text-red-800", "cancelled")},
      {"pending", span("bg-yellow-100 text-yellow-800", "pending")},
      {"paid", span("bg-green-100 text-green-800", "paid")},
      {"overdue", span("bg-red-100 text-red-800", "overdue")},
      {"Paid", span("bg-gray-100 text-gray-800", "Paid")},  // case-sensitive
      {"", span("bg-gray-100 text-gray-800", "")},
      {"<b>\"it's\" & co</b>",
       span("bg-gray-100 text-gray-800", "&lt;b&gt;&#34;it&#39;s&#34; &amp; co&lt;/b&gt;")},
  };
  for (const auto& [status, want] : cases) {
    EXPECT_EQ(statusBadge(status), want) << "status \"" << status << "\"";
  }
}

TEST(AccountTypeBadge, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"asset", span("bg-blue-100 text-blue-800", "asset")},
      {"liability", span("bg-red-100 text-red-800", "liability")},
      {"equity", span("bg-purple-100 text-purple-800", "equity")},
      {"revenue", span("bg-green-100 text-green-800", "revenue")},
      {"expense", span("bg-orange-100 text-orange-800", "expense")},
      {"Asset", span("bg-gray-100 text-gray-800", "Asset")},
      {"paid", span("bg-gray-100 text-gray-800", "paid")},  // a status word is no account type
      {"<x>", span("bg-gray-100 text-gray-800", "&lt;x&gt;")},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(accountTypeBadge(type), want) << "type \"" << type << "\"";
  }
}

TEST(Capitalize, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"draft", "Draft"},
      {"asset", "Asset"},
      {"Asset", "!sset"},
      {"_x", "?x"},
      {" x", std::string("\0x", 2)},
      {"\x10", "\xC3\xB0"},                            // U+00F0
      {"\xC3\xA9t\xC3\xA9", "\xC2\xA3\xA9t\xC3\xA9"},  // "été": U+00A3, then the lone 0xA9
      {"\x1F", "\xC3\xBF"},                            // wraps round to 255: U+00FF
      {"a", "A"},
      {"", ""},
  };
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(capitalize(word), want) << "word \"" << word << "\"";
  }
}

TEST(Sub, Table) {
  const std::vector<std::tuple<double, double, double>> cases = {
      {10, 2.5, 7.5},
      {1, 3, -2},
      {0, 0, 0},
      {150.75, 150.75, 0},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(sub(a, b), want) << a << " - " << b;
  }
}

// The table as templates see it: names, kinds of arguments, and which results go in
// unescaped.
TEST(ViewFunctions, CalledFromTemplates) {
  struct Case {
    std::string text;
    tmpl::Value data;
    std::string want;
  };
  tmpl::Map data{{"Amount", 0.375},
                 {"Count", int64_t{3}},
                 {"Date", "2024-02-29"},
                 {"Status", "paid"},
                 {"Word", "\\b>"}};
  const std::vector<Case> cases = {
      {R"({{formatMoney .Amount}})", data, "$0.38"},
      {R"({{formatMoney .Count}})", data, "$3.00"},
      {R"({{formatDate .Date}})", data, "Feb 29, 2024"},
      {R"({{statusBadge .Status}})", data, span("bg-green-100 text-green-800", "paid")},
      {R"({{accountTypeBadge "equity"}})", data, span("bg-purple-100 text-purple-800", "equity")},
      {R"({{capitalize .Status}})", data, "Paid"},
      {R"({{capitalize .Word}})", data, "&lt;b&gt;"},  // a plain text, so escaped
      {R"({{sub 10 .Amount}})", data, "9.625"},
      {R"({{formatMoney (sub .Amount 0.25)}})", data, "$0.12"},
  };
  for (const auto& c : cases) {
    tmpl::Set set;
    set.Funcs(sharedViewFunctions());
    ASSERT_TRUE(set.Parse("t", c.text)) << c.text;
    std::string out;
    auto ok = set.Execute("t", c.data, out);
    ASSERT_TRUE(ok) << c.text << ": " << ok.error().Message();
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(ViewFunctions, WrongArgumentsFailExecution) {
  tmpl::Map data{{"Name", "Acme"}, {"Amount", 5.0}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({{formatMoney .Name}})", "expected float64; got string"},
      {R"({{formatMoney .Missing}})", "expected float64"},
      {R"({{formatDate .Amount}})", "expected string; got float64"},
      {R"({{statusBadge 1}})", "expected string"},
      {R"({{sub .Amount}})", "wrong number of args for sub: want 2 got 1"},
      {R"({{capitalize "a" "b"}})", "wrong number of args for capitalize: want 1 got 2"},
  };
  for (const auto& [text, want] : cases) {
    tmpl::Set set;
    set.Funcs(sharedViewFunctions());
    ASSERT_TRUE(set.Parse("t", text)) << text;
    std::string out;
    auto ok = set.Execute("t", tmpl::Value(data), out);
    ASSERT_FALSE(ok) << text << " gave " << out;
    EXPECT_NE(ok.error().Message().find(want), std::string::npos)
        << text << ": " << ok.error().Message();
  }
}

}  // namespace
}  // namespace handlers
