#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/models/testing/database_fixture.h"

namespace handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ReceivablePages : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    acme_ = Exec("INSERT INTO customers (name, address) VALUES ('Acme & Co', '1 Quay Street')");
    quiet_ = Exec("INSERT INTO customers (name) VALUES ('Quiet Ltd')");
    // Noon UTC is the same day in every zone within twelve hours of UTC.
    invoice(acme_, 120, "pending", "2025-01-10 12:00:00", "2025-02-09", "");
    invoice(acme_, 30, "paid", "2025-01-15 12:00:00", "2025-03-14", "2025-03-05");
    invoice(acme_, 7, "void", "2025-01-15 12:00:00", "2025-02-14", "");
    invoice(quiet_, 50, "paid", "2025-01-20 12:00:00", "2025-02-19", "2025-01-25");
  }
  void invoice(int64_t customer, double amount, std::string_view status,
               std::string_view created_at, std::string_view due, std::string_view paid) {
    const int64_t id = Exec(
        "INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date, paid_date, "
        "created_at) VALUES (?, (SELECT printf('INV-%05d', COALESCE(MAX(id), 0) + 1) FROM "
        "invoices), ?, ?, "
        "?, NULLIF(?, ''), ?)",
        {customer, status, amount, due, paid, created_at});
    // What is owed is read from the payment postings.
    if (status == "paid") {
      models::testing::AddPaymentPosting(
          db(), QueryText("SELECT invoice_number FROM invoices WHERE id = ?", {id}), amount, paid);
    }
  }
  int64_t acme_ = 0, quiet_ = 0;
};

TEST_F(ReceivablePages, ReportShowsTheAgedAmountsOfTheDayAndLinksToStatements) {
  handler().business.Name = "Harbour Traders";
  // 28 Feb: the 120 is 19 days past due, the 30 (paid in March) not yet due; Quiet Ltd paid.
  testing::Answer a = Get("/reports/receivables?as_of=2025-02-28");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("<title>Aged receivables · Ostrell</title>"));
  EXPECT_THAT(a.body, HasSubstr("Harbour Traders"));
  EXPECT_THAT(a.body, HasSubstr("at the end of Feb 28, 2025"));
  EXPECT_THAT(a.body, HasSubstr(R"(value="2025-02-28")"));
  EXPECT_THAT(
      a.body,
      HasSubstr(
          R"(<a href="/customers/1/statement?to=2025-02-28" class="link">Acme &amp; Co</a>)"));
  EXPECT_THAT(a.body, HasSubstr("$30.00"));
  EXPECT_THAT(a.body, HasSubstr("$120.00"));
  EXPECT_THAT(a.body, HasSubstr("$150.00"));
  EXPECT_THAT(a.body, HasSubstr("Total (2 invoices)"));
  EXPECT_THAT(a.body, Not(HasSubstr("Quiet Ltd")));
  EXPECT_THAT(a.body, Not(HasSubstr("$7.00")));

  // Before the first invoice nothing was owed; without a day the report is today's.
  EXPECT_THAT(Get("/reports/receivables?as_of=2025-01-01").body,
              HasSubstr("Nothing was owed at the end of Jan 01, 2025."));
  testing::Answer today = Get("/reports/receivables");
  EXPECT_THAT(today.body, HasSubstr("value=\"" + testing::TodayOnLocalClock() + "\""));
  EXPECT_THAT(today.body, HasSubstr("$120.00"));
  EXPECT_THAT(today.body, Not(HasSubstr("$150.00")));
}

TEST_F(ReceivablePages, StatementListsThePeriodWithItsRunningBalance) {
  handler().business = {
      .Name = "Harbour Traders", .Address = "9 Dock Road", .Email = "", .Phone = ""};
  testing::Answer a = Get("/customers/1/statement?from=2025-01-12&to=2025-03-31");
  ASSERT_EQ(a.status, 200);
  const std::string& b = a.body;
  EXPECT_THAT(b, HasSubstr("<title>Statement for Acme &amp; Co · Ostrell</title>"));
  EXPECT_THAT(b, HasSubstr("Jan 12, 2025 &ndash; Mar 31, 2025"));
  EXPECT_THAT(b, HasSubstr("9 Dock Road"));
  EXPECT_THAT(b, HasSubstr("1 Quay Street"));
  // Opening 120; the 30 invoiced (150) and paid (120); the void invoice nowhere.
  const size_t opening = b.find(R"(data-opening>$120.00)");
  const size_t invoiced = b.find("INV-00002</a><span class=\"text-slate-500\">, due Mar 14, 2025");
  const size_t paid = b.find("Payment for <a class=\"link\" href=\"/invoices/2\">INV-00002</a>");
  ASSERT_NE(opening, std::string::npos);
  ASSERT_NE(invoiced, std::string::npos);
  ASSERT_NE(paid, std::string::npos);
  EXPECT_LT(invoiced, paid);
  EXPECT_THAT(b.substr(invoiced, paid - invoiced), HasSubstr(R"(data-balance>$150.00)"));
  EXPECT_THAT(b.substr(paid), HasSubstr(R"(data-balance>$120.00)"));
  EXPECT_THAT(b, HasSubstr(R"(data-closing>$120.00)"));
  EXPECT_THAT(b, Not(HasSubstr("INV-00003")));
}

TEST_F(ReceivablePages, BadDatesAndUnknownCustomersAreRefused) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/reports/receivables?as_of=2025-02-30", 400,
       "as_of must be a date written YYYY-MM-DD, such as 2026-03-31; got \"2025-02-30\"\n"},
      {"/customers/1/statement?from=2025-13-01", 400,
       "from must be a date written YYYY-MM-DD, such as 2026-03-31; got \"2025-13-01\"\n"},
      {"/customers/1/statement?to=31/03/2025", 400,
       "to must be a date written YYYY-MM-DD, such as 2026-03-31; got \"31/03/2025\"\n"},
      {"/customers/1/statement?from=2025-04-01&to=2025-03-31", 400,
       "The period ends (2025-03-31) before it begins (2025-04-01)\n"},
      // Only a start, after today: the period would end (today) before it begins.
      {"/customers/1/statement?from=2999-01-01", 400,
       "The period ends (" + testing::TodayOnLocalClock() + ") before it begins (2999-01-01)\n"},
      {"/customers/99/statement", 404, "Customer not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // Without a start, the statement runs from the first of the month it ends in.
  EXPECT_THAT(Get("/customers/1/statement?to=2025-03-20").body,
              HasSubstr("Mar 01, 2025 &ndash; Mar 20, 2025"));
}

TEST_F(ReceivablePages, CustomerListAndPageShowWhatIsOwed) {
  testing::Answer list = Get("/customers");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"(data-sort="number" data-sum>Owed</th>)"));
  EXPECT_THAT(list.body, HasSubstr(R"(<td>$120.00</td>)"));
  EXPECT_THAT(list.body, HasSubstr(R"(<td>$0.00</td>)"));
  // A search sums the invoices of the customers it finds.
  testing::Answer found = Get("/customers?search=acme");
  EXPECT_THAT(found.body, HasSubstr(R"(<td>$120.00</td>)"));
  EXPECT_THAT(found.body, Not(HasSubstr("Quiet Ltd")));

  testing::Answer page = Get("/customers/1");
  EXPECT_THAT(page.body, HasSubstr(R"(data-outstanding>$120.00)"));
  EXPECT_THAT(page.body, HasSubstr("1 invoice not paid yet"));
  EXPECT_THAT(page.body, HasSubstr(R"(data-overdue-amount>$120.00)"));
  EXPECT_THAT(page.body, HasSubstr(R"(href="/customers/1/statement")"));
  EXPECT_THAT(Get("/customers/2").body, HasSubstr("Nothing owed"));
}

}  // namespace
}  // namespace handlers
