// The report pages and the account ledger as a browser gets them: figures, links, the period
// and day they were asked for, and the refusals of a bad period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/handlers/testing/page_fixture.h"
#include "platform/base/calendar.h"

namespace handlers {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;

class ReportPages : public testing::PageTest {
 protected:
  int64_t account(const char* code) {
    return QueryInt("SELECT id FROM gl_accounts WHERE code = ?", {code});
  }
  // An entry of two lines, debit `dr` and credit `cr` by `amount`; gives its id.
  int64_t post(const std::string& date, const char* dr, const char* cr, double amount,
               const std::string& reference = "") {
    const int64_t id =
        Exec("INSERT INTO journal_entries (entry_date, description, reference) VALUES (?, ?, ?)",
             {date, "Entry <" + date + ">", reference});
    Exec(
        "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) VALUES "
        "(?1, ?2, ?4, 0), (?1, ?3, 0, ?4)",
        {id, account(dr), account(cr), amount});
    return id;
  }
};

TEST_F(ReportPages, IncomeStatementShowsThePeriodBesideThePreviousOne) {
  handler().business.Name = "Acme & Sons";
  post("2024-01-01", "1100", "4000", 1000);
  post("2024-03-31", "5100", "1000", 250.5);
  post("2023-12-31", "1100", "4000", 400);
  post("2023-12-31", "4000", "3100", 400, "CLOSE-2023");  // left out of the statement
  const int64_t undated = post("", "1100", "4000", 77);
  Answer a = Get("/reports/income-statement?from=2024-01-01&to=2024-03-31");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr("<title>Income Statement · Ostrell</title>"));
  EXPECT_THAT(a.body, HasSubstr("data-business-name>Acme &amp; Sons<"));
  EXPECT_THAT(a.body,
              HasSubstr("Jan 01, 2024 to Mar 31, 2024, beside Oct 01, 2023 to Dec 31, 2023"));
  // Net income 1000 - 250.50 beside 400 before, and the change.
  EXPECT_THAT(a.body, HasSubstr("<td class=\"num\" data-amount>$749.50</td>\n        "
                                "<td class=\"num\" data-previous>$400.00</td>\n        "
                                "<td class=\"num\" data-change>$349.50</td>"));
  EXPECT_THAT(a.body, HasSubstr("href=\"/ledger/accounts/" + std::to_string(account("4000")) +
                                "?from=2024-01-01&amp;to=2024-03-31\""));
  EXPECT_THAT(a.body, HasSubstr("Left out: entries without a valid date (1)"));
  EXPECT_THAT(a.body, HasSubstr("href=\"/ledger/journal/" + std::to_string(undated) + "\""));
  // The picker offers the named periods; the one shown is marked when it is one of them.
  EXPECT_THAT(a.body, HasSubstr("data-period=\"last-quarter\""));
  EXPECT_THAT(a.body, HasSubstr("value=\"2024-01-01\""));
}

TEST_F(ReportPages, IncomeStatementWithoutAPeriodIsThisMonth) {
  const std::string today = testing::TodayOnLocalClock();
  const std::string first = today.substr(0, 8) + "01";
  post(today, "1000", "4100", 12.34);
  Answer a = Get("/reports/income-statement");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr("value=\"" + first + "\""));
  EXPECT_THAT(a.body, HasSubstr("class=\"pill-active\" aria-current=\"true\" "
                                "data-period=\"this-month\""));
  EXPECT_THAT(a.body, HasSubstr("data-amount>$12.34<"));
}

TEST_F(ReportPages, ABadPeriodOrDayIsRefusedWithItsReason) {
  struct Case {
    const char* target;
    const char* message;
  } cases[] = {
      {"/reports/income-statement?from=2024-01-01", "A period needs both from and to"},
      {"/reports/income-statement?from=2024-02-30&to=2024-03-01", "from must be a date"},
      {"/reports/income-statement?from=2024-03-02&to=2024-03-01",
       "The period ends (2024-03-01) before it begins (2024-03-02)"},
      {"/reports/balance-sheet?as_of=31/12/2024", "as_of must be a date written YYYY-MM-DD"},
      {"/ledger/trial-balance?as_of=2024-13-01", "as_of must be a date"},
      {"/ledger/accounts/1?to=tomorrow", "to must be a date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, 400);
    EXPECT_THAT(a.body, HasSubstr(c.message));
  }
}

TEST_F(ReportPages, BalanceSheetShowsUnclosedEarningsAndWhatItLeftOut) {
  post("2024-01-10", "1000", "3000", 5000);
  post("2024-02-01", "1100", "4000", 300);
  post("2024-02-02", "5200", "1000", 100);
  post("2024-06-01", "1000", "4000", 9999);  // after the day
  const int64_t undated = post("soon", "1000", "3000", 1);
  Answer a = Get("/reports/balance-sheet?as_of=2024-03-31");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr("As at Mar 31, 2024"));
  EXPECT_THAT(a.body, HasSubstr("data-balance=\"balanced\""));
  EXPECT_THAT(a.body, HasSubstr("data-total=\"assets\">\n        <td>Total assets</td>\n        "
                                "<td class=\"num\" data-amount>$5200.00</td>"));
  EXPECT_THAT(a.body, HasSubstr("(revenue less expenses to date)</span></td>\n        "
                                "<td class=\"num\" data-amount>$200.00</td>"));
  EXPECT_THAT(a.body, HasSubstr("Left out: entries without a valid date (1), listed below."));
  // Each account leads to its ledger up to the day, whose closing balance is the sheet's figure.
  EXPECT_THAT(a.body, HasSubstr("href=\"/ledger/accounts/" + std::to_string(account("1000")) +
                                "?to=2024-03-31\""));
  EXPECT_THAT(a.body, HasSubstr("/ledger/journal/" + std::to_string(undated)));

  // A line with no partner (written past the form) shows as a difference, never hidden.
  const int64_t e = Exec(
      "INSERT INTO journal_entries (entry_date, description) VALUES "
      "('2024-03-01', 'half')");
  Exec(
      "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) VALUES (?, ?, 42, "
      "0)",
      {e, account("1200")});
  Answer out = Get("/reports/balance-sheet?as_of=2024-03-31");
  EXPECT_THAT(out.body, HasSubstr("data-balance=\"out\""));
  EXPECT_THAT(out.body, HasSubstr("by $42.00"));
}

TEST_F(ReportPages, TrialBalanceAsAtADayAddsTheNetBalanceOnItsSide) {
  post("2024-01-10", "1000", "3000", 5000);
  post("2024-05-01", "5100", "1000", 7000);
  Answer whole = Get("/ledger/trial-balance");
  ASSERT_EQ(whole.status, 200);
  EXPECT_THAT(whole.body, HasSubstr("data-net>$2000.00 Cr</td>"));  // 1000 Cash overdrawn
  EXPECT_THAT(whole.body,
              HasSubstr("href=\"/ledger/accounts/" + std::to_string(account("1000")) + "\""));
  Answer before = Get("/ledger/trial-balance?as_of=2024-04-30");
  ASSERT_EQ(before.status, 200);
  EXPECT_THAT(before.body, HasSubstr("As at Apr 30, 2024"));
  EXPECT_THAT(before.body, HasSubstr("data-net>$5000.00 Dr</td>"));
  EXPECT_THAT(before.body, Not(HasSubstr("$7000.00")));
  EXPECT_THAT(before.body, HasSubstr("data-total=\"debit\">$5000.00<"));
}

TEST_F(ReportPages, AccountLedgerListsThePeriodWithItsRunningBalance) {
  const int64_t cash = account("1000");
  post("2024-01-31", "1000", "3000", 100);
  const int64_t second = post("2024-02-01", "1000", "4000", 20);
  const int64_t first = post("2024-02-01", "1000", "4000", 5);  // stored later, same day
  const int64_t refund = post("2024-02-29", "4000", "1000", 7.5);
  post("2024-03-01", "1000", "4000", 1000);
  post("", "1000", "4000", 3);
  Answer a = Get("/ledger/accounts/" + std::to_string(cash) + "?from=2024-02-01&to=2024-02-29");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr("<h1 class=\"page-title\">Ledger of 1000 Cash</h1>"));
  EXPECT_THAT(a.body, HasSubstr("data-opening>\n        <td colspan=\"6\">Opening balance on Feb "
                                "01, 2024</td>\n        <td class=\"num\" data-amount>$100.00"));
  const size_t at_second = a.body.find("data-line=\"" + std::to_string(second) + "\"");
  const size_t at_first = a.body.find("data-line=\"" + std::to_string(first) + "\"");
  const size_t at_refund = a.body.find("data-line=\"" + std::to_string(refund) + "\"");
  ASSERT_NE(at_second, std::string::npos);
  EXPECT_LT(at_second, at_first);  // one day's entries by their number
  EXPECT_LT(at_first, at_refund);
  EXPECT_THAT(a.body, HasSubstr("<td class=\"num\">$120.00</td></tr>"));
  EXPECT_THAT(a.body, HasSubstr("<td class=\"num\">$125.00</td></tr>"));
  EXPECT_THAT(a.body, HasSubstr("<td class=\"num\">$7.50</td><td class=\"num\">$117.50</td></tr>"));
  EXPECT_THAT(a.body, HasSubstr("(3 lines in the period)"));
  EXPECT_THAT(a.body, HasSubstr("href=\"/ledger/journal/" + std::to_string(refund) + "\""));
  EXPECT_THAT(a.body, HasSubstr("Left out: entries without a valid date (1 line)"));
  EXPECT_THAT(a.body, Not(HasSubstr("$1000.00")));

  EXPECT_EQ(Get("/ledger/accounts/9999").status, 404);
  EXPECT_EQ(Get("/ledger/accounts/abc").status, 404);
  // The chart links each account to its ledger.
  EXPECT_THAT(Get("/ledger/accounts").body, HasSubstr("<a class=\"link\" href=\"/ledger/accounts/" +
                                                      std::to_string(cash) + "\">Cash</a>"));
}

}  // namespace
}  // namespace handlers
