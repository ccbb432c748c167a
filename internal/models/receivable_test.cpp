#include "internal/models/receivable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

using base::Date;

// Runs the test in a zone ten hours east of UTC (a POSIX zone: no zone files needed), so that
// an invoice created late in the UTC day is issued on the next local day.
class ReceivableTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "EAST-10", 1);
    tzset();
    DatabaseTest::SetUp();
  }
  void TearDown() override {
    DatabaseTest::TearDown();
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // An invoice stored as the postings store one, with every date given. created_at is UTC.
  int64_t AddInvoice(int64_t customer, double amount, std::string status, std::string created_at,
                     std::string due_date, std::optional<std::string> paid_date = std::nullopt) {
    Sql("INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date, paid_date, "
        "created_at) VALUES (?, 'INV-' || (SELECT COALESCE(MAX(id), 0) + 1 FROM invoices), ?, ?, "
        "?, ?, ?)",
        {customer, status, amount, due_date,
         paid_date ? sqlite::Arg(*paid_date) : sqlite::Arg(nullptr), created_at});
    const int64_t id = Int("SELECT MAX(id) FROM invoices");
    // What is owed is read from the payment postings: a paid invoice has one, on its paid date.
    if (status == "paid" && paid_date) {
      testing::AddPaymentPosting(
          *db_, Text("SELECT invoice_number FROM invoices WHERE id = ?", {id}), amount, *paid_date);
    }
    return id;
  }

  ReceivablesReport Report(const Date& day) {
    auto r = ReceivablesAsOf(*db_, day);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : ReceivablesReport{};
  }

  Statement StatementOf(int64_t customer, const Date& from, const Date& to) {
    auto s = CustomerStatement(*db_, customer, {from, to});
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : Statement{};
  }

 private:
  std::optional<std::string> saved_tz_;
};

// Each invoice is due n days before the report's day; its amount is a power of two, so each
// column's sum names the invoices in it.
TEST_F(ReceivableTest, AgingColumnsBreakAtTheirEdges) {
  const int64_t c = AddCustomer("Edge Co");
  const Date day{2025, 6, 30};
  struct Case {
    int days_past_due;
    int column;
  };
  const Case cases[] = {{-5, 0}, {0, 0},  {1, 1},  {30, 1}, {31, 2},
                        {60, 2}, {61, 3}, {90, 3}, {91, 4}, {400, 4}};
  std::array<double, kAgingColumns> want{};
  double amount = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.days_past_due);
    EXPECT_EQ(AgingColumn(k.days_past_due), k.column);
    AddInvoice(c, amount, "pending", "2024-01-01 00:00:00",
               base::FormatDate(base::AddDays(day, -k.days_past_due)));
    want[k.column] += amount;
    amount *= 2;
  }
  const ReceivablesReport r = Report(day);
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0].Amounts.Columns, want);
  EXPECT_EQ(r.Rows[0].Invoices, 10);
  EXPECT_EQ(r.Totals.Total, amount - 1);
}

// What was owed at the end of 2025-03-31 (local, UTC+10): each invoice's part stated by hand.
TEST_F(ReceivableTest, ReportCountsWhatWasOwedAtTheEndOfTheDay) {
  const int64_t acme = AddCustomer("acme");
  const int64_t bolt = AddCustomer("Bolt Ltd");
  AddCustomer("Nobody Owes");
  const Date day{2025, 3, 31};
  // acme: 100 pending, 45 days past due; 200 paid after the day; 400 paid on the day (not
  // owed); 800 issued after the day (14:00 UTC on the 31st is 00:00 on 1 April locally); 1600
  // void; 3200 issued 13:59 UTC on the 31st (23:59 locally), due in the future.
  AddInvoice(acme, 100, "pending", "2025-01-10 09:00:00", "2025-02-14");
  AddInvoice(acme, 200, "paid", "2025-03-01 09:00:00", "2025-03-31", "2025-04-01");
  AddInvoice(acme, 400, "paid", "2025-03-01 09:00:00", "2025-03-31", "2025-03-31");
  AddInvoice(acme, 800, "pending", "2025-03-31 14:00:00", "2025-04-30");
  AddInvoice(acme, 1600, "void", "2025-01-10 09:00:00", "2025-02-09");
  AddInvoice(acme, 3200, "pending", "2025-03-31 13:59:59", "2025-04-30");
  // Bolt: 5 due 95 days before the day, still pending; 7 paid long before.
  AddInvoice(bolt, 5, "pending", "2024-11-01 00:00:00", "2024-12-26");
  AddInvoice(bolt, 7, "paid", "2024-11-01 00:00:00", "2024-12-01", "2024-11-20");

  const ReceivablesReport r = Report(day);
  ASSERT_EQ(r.Rows.size(), 2u);
  // Byte order: "Bolt Ltd" before "acme".
  EXPECT_EQ(r.Rows[0].CustomerID, bolt);
  EXPECT_EQ(r.Rows[0].Amounts.Columns, (std::array<double, 5>{0, 0, 0, 0, 5}));
  EXPECT_EQ(r.Rows[1].CustomerID, acme);
  EXPECT_EQ(r.Rows[1].CustomerName, "acme");
  EXPECT_EQ(r.Rows[1].Amounts.Columns, (std::array<double, 5>{200 + 3200, 0, 100, 0, 0}));
  EXPECT_EQ(r.Rows[1].Invoices, 3);
  EXPECT_EQ(r.Totals.Columns, (std::array<double, 5>{3400, 0, 100, 0, 5}));
  EXPECT_EQ(r.Totals.Total, 3505);
  EXPECT_EQ(r.Invoices, 4);

  // A day later the 200 is paid and the 800 issued; nothing is owed before the first invoice.
  EXPECT_EQ(Report({2025, 4, 1}).Totals.Total, 100 + 800 + 3200 + 5);
  EXPECT_TRUE(Report({2024, 10, 31}).Rows.empty());
}

// The report against SQLite's own reading of the same rule (its localtime conversion, julianday
// for the days past due) on random books, at several days.
TEST_F(ReceivableTest, ReportAgreesWithAnIndependentQueryOnRandomBooks) {
  std::mt19937 rng(7);
  std::vector<int64_t> customers;
  for (int k = 0; k < 4; ++k) customers.push_back(AddCustomer("Customer " + std::to_string(k)));
  const char* statuses[] = {"pending", "paid", "paid", "void"};
  for (int n = 0; n < 300; ++n) {
    const Date created = base::AddDays({2025, 1, 1}, rng() % 200);
    const std::string at = base::FormatDate(created) + (rng() % 2 ? " 15:30:00" : " 03:00:00");
    const std::string status = statuses[rng() % 4];
    std::optional<std::string> paid;
    if (status == "paid") paid = base::FormatDate(base::AddDays(created, rng() % 120));
    AddInvoice(customers[rng() % customers.size()], 1 + rng() % 1000 / 4.0, status, at,
               base::FormatDate(base::AddDays(created, 30)), paid);
  }
  for (const Date& day :
       {Date{2025, 1, 1}, Date{2025, 3, 15}, Date{2025, 7, 19}, Date{2026, 1, 1}}) {
    SCOPED_TRACE(base::FormatDate(day));
    const std::string d = base::FormatDate(day);
    std::map<int64_t, std::array<double, 5>> want;
    {
      auto rows = db_->Query(
          "SELECT customer_id, amount, CAST(julianday(?1) - julianday(due_date) AS INTEGER) "
          "FROM invoices WHERE date(created_at, 'localtime') <= ?1 "
          "AND (status = 'pending' OR (status = 'paid' AND paid_date > ?1))",
          {d});
      ASSERT_TRUE(rows.has_value());
      while (rows->Next()) {
        int64_t customer = 0, days = 0;
        double amount = 0;
        ASSERT_TRUE(rows->Scan(customer, amount, days).has_value());
        const int column = days <= 0 ? 0 : days <= 30 ? 1 : days <= 60 ? 2 : days <= 90 ? 3 : 4;
        want[customer][column] += amount;
      }
    }  // the result set is closed before the report's query
    std::map<int64_t, std::array<double, 5>> got;
    for (const ReceivableRow& row : Report(day).Rows) got[row.CustomerID] = row.Amounts.Columns;
    EXPECT_EQ(got, want);
  }
}

// A statement's lines, balances and closing, with the invoices and payments on each side of the
// period's edges; its closing balance is the customer's total in the report of its last day.
TEST_F(ReceivableTest, StatementRunsTheBalanceThroughThePeriod) {
  const int64_t c = AddCustomer("Statement Co");
  const int64_t other = AddCustomer("Someone Else");
  AddInvoice(other, 9999, "pending", "2025-03-05 00:00:00", "2025-04-04");
  // Before the period: 100 still owed, 200 paid before it, 400 paid in it.
  AddInvoice(c, 100, "pending", "2025-02-01 00:00:00", "2025-03-03");
  AddInvoice(c, 200, "paid", "2025-02-02 00:00:00", "2025-03-04", "2025-02-20");
  const int64_t b = AddInvoice(c, 400, "paid", "2025-02-03 00:00:00", "2025-03-05", "2025-03-10");
  // In it: 10 issued on the first day (local: 14:00 UTC on 28 Feb) and paid on 3 March; 20 on
  // the last day (local 31 March, 13:00 UTC), pending; 40 issued on 10 March and paid after the
  // period; 80 void.
  const int64_t d = AddInvoice(c, 10, "paid", "2025-02-28 14:00:00", "2025-03-30", "2025-03-03");
  const int64_t e = AddInvoice(c, 20, "pending", "2025-03-31 13:00:00", "2025-04-30");
  const int64_t f = AddInvoice(c, 40, "paid", "2025-03-10 01:00:00", "2025-04-09", "2025-04-02");
  AddInvoice(c, 80, "void", "2025-03-10 01:00:00", "2025-04-09");
  // After it (local 1 April).
  AddInvoice(c, 160, "pending", "2025-03-31 14:00:00", "2025-04-30");
  // Its payment dated (UTC) the day before it was issued locally: counted on the issue day.
  const int64_t g = AddInvoice(c, 5, "paid", "2025-03-20 20:00:00", "2025-04-19", "2025-03-20");

  const Statement s = StatementOf(c, {2025, 3, 1}, {2025, 3, 31});
  EXPECT_EQ(s.Opening, 100 + 400);
  struct Want {
    StatementLine::Kind kind;
    Date date;
    int64_t invoice;
    double balance;
  };
  using K = StatementLine::Kind;
  // On 10 March the invoice comes before the payment: invoices first on a day.
  const Want want[] = {
      {K::kInvoice, {2025, 3, 1}, d, 510},  {K::kPayment, {2025, 3, 3}, d, 500},
      {K::kInvoice, {2025, 3, 10}, f, 540}, {K::kPayment, {2025, 3, 10}, b, 140},
      {K::kInvoice, {2025, 3, 21}, g, 145}, {K::kPayment, {2025, 3, 21}, g, 140},
      {K::kInvoice, {2025, 3, 31}, e, 160},
  };
  ASSERT_EQ(s.Lines.size(), std::size(want));
  for (size_t k = 0; k < std::size(want); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(s.Lines[k].LineKind, want[k].kind);
    EXPECT_EQ(s.Lines[k].Date, want[k].date);
    EXPECT_EQ(s.Lines[k].InvoiceID, want[k].invoice);
    EXPECT_EQ(s.Lines[k].Balance, want[k].balance);
  }
  EXPECT_EQ(s.Charges, 10 + 40 + 5 + 20);
  EXPECT_EQ(s.Payments, 10 + 400 + 5);
  EXPECT_EQ(s.Closing, 100 + 20 + 40);
  EXPECT_EQ(s.Lines[0].DueDate, "2025-03-30");

  for (const Date& to : {Date{2025, 2, 28}, Date{2025, 3, 31}, Date{2025, 4, 5}}) {
    SCOPED_TRACE(base::FormatDate(to));
    double owed = 0;
    for (const ReceivableRow& row : Report(to).Rows) {
      if (row.CustomerID == c) owed = row.Amounts.Total;
    }
    EXPECT_EQ(StatementOf(c, {2025, 1, 1}, to).Closing, owed);
  }
  // No invoice at all: an empty statement.
  const Statement none = StatementOf(999, {2025, 3, 1}, {2025, 3, 31});
  EXPECT_TRUE(none.Lines.empty());
  EXPECT_EQ(none.Closing, 0);
}

// Payments in parts, one of them undone later: each day's report owes what was still owed that
// day, the statement runs through every posting, and the two agree at the end of every day.
TEST_F(ReceivableTest, PartPaymentsAndUndosCountOnTheirOwnDays) {
  const int64_t c = AddCustomer("Parts Co");
  const int64_t inv = AddInvoice(c, 100, "pending", "2025-03-01 09:00:00", "2025-03-31");
  const std::string number = Text("SELECT invoice_number FROM invoices WHERE id = ?", {inv});
  testing::AddPaymentPosting(*db_, number, 30, "2025-03-10");
  testing::AddPaymentPosting(*db_, number, 50, "2025-03-20");
  testing::AddPaymentPosting(*db_, number, 50, "2025-03-25", /*undo=*/true);
  testing::AddPaymentPosting(*db_, number, 70, "2025-04-05");
  Sql("UPDATE invoices SET status = 'paid', paid_date = '2025-04-05' WHERE id = ?", {inv});

  struct Day {
    Date day;
    std::optional<double> owed;  // none: not on the report
    int column;
  };
  const Day days[] = {
      {{2025, 2, 28}, std::nullopt, 0}, {{2025, 3, 9}, 100, 0}, {{2025, 3, 10}, 70, 0},
      {{2025, 3, 22}, 20, 0},           {{2025, 4, 1}, 70, 1},  {{2025, 4, 5}, std::nullopt, 0}};
  for (const Day& d : days) {
    SCOPED_TRACE(base::FormatDate(d.day));
    const ReceivablesReport r = Report(d.day);
    if (!d.owed) {
      EXPECT_TRUE(r.Rows.empty());
    } else {
      ASSERT_EQ(r.Rows.size(), 1u);
      EXPECT_EQ(r.Rows[0].Amounts.Columns[d.column], *d.owed);
      EXPECT_EQ(r.Totals.Total, *d.owed);
    }
    EXPECT_EQ(StatementOf(c, {2025, 1, 1}, d.day).Closing, d.owed.value_or(0));
  }

  const Statement s = StatementOf(c, {2025, 3, 15}, {2025, 4, 30});
  EXPECT_EQ(s.Opening, 70);
  std::vector<std::tuple<Date, bool, double, double>> lines;  // date, undo, payment, balance
  for (const StatementLine& l : s.Lines) lines.emplace_back(l.Date, l.Undo, l.Payment, l.Balance);
  EXPECT_THAT(lines, ::testing::ElementsAre(std::tuple{Date{2025, 3, 20}, false, 50.0, 20.0},
                                            std::tuple{Date{2025, 3, 25}, true, -50.0, 70.0},
                                            std::tuple{Date{2025, 4, 5}, false, 70.0, 0.0}));
  EXPECT_EQ(s.Payments, 70);
  EXPECT_EQ(s.Closing, 0);

  // Now, a pending invoice part paid owes the rest, overdue or not.
  const int64_t part = AddInvoice(c, 80, "pending", "2025-01-01 00:00:00", "2025-01-31");
  testing::AddPaymentPosting(*db_, Text("SELECT invoice_number FROM invoices WHERE id = ?", {part}),
                             25, "2025-01-15");
  auto invoices = InvoiceGetByCustomerID(*db_, c);
  ASSERT_TRUE(invoices.has_value());
  const CustomerOwing o = CustomerOwingOf(*invoices, "2025-02-01");
  EXPECT_EQ(o.Outstanding, 55);
  EXPECT_EQ(o.Overdue, 55);
  EXPECT_EQ(o.OutstandingInvoices, 1);
}

TEST_F(ReceivableTest, CustomerOwingCountsPendingAndWhatIsPastDue) {
  const int64_t c = AddCustomer("Owing Co");
  AddInvoice(c, 10, "pending", "2025-01-01 00:00:00", "2025-01-31");
  AddInvoice(c, 20, "pending", "2025-01-01 00:00:00", "2025-02-01");
  AddInvoice(c, 40, "paid", "2025-01-01 00:00:00", "2025-01-02", "2025-01-03");
  AddInvoice(c, 80, "void", "2025-01-01 00:00:00", "2025-01-02");
  auto invoices = InvoiceGetByCustomerID(*db_, c);
  ASSERT_TRUE(invoices.has_value());
  const CustomerOwing o = CustomerOwingOf(*invoices, "2025-02-01");
  EXPECT_EQ(o.Outstanding, 30);
  EXPECT_EQ(o.OutstandingInvoices, 2);
  EXPECT_EQ(o.Overdue, 10);  // due the day before; the 20 is due today, not overdue yet
  EXPECT_EQ(o.OverdueInvoices, 1);
}

}  // namespace
}  // namespace models
