#include "internal/models/dashboard.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

class DashboardTest : public testing::DatabaseTest {
 protected:
  // What the single-figure functions give, one statement after another.
  DashboardFigures OneByOne(std::string_view today = {}) {
    const OverdueTotals overdue = InvoiceOverdueTotals(*db_, today);
    return {CustomerCount(*db_),
            OrderCountByStatus(*db_, "draft"),
            OrderCountByStatus(*db_, "confirmed"),
            OrderCountByStatus(*db_, "fulfilled"),
            InvoiceCountByStatus(*db_, "pending"),
            InvoiceTotalOutstanding(*db_),
            RevenueThisMonth(*db_),
            overdue.Count,
            overdue.Amount};
  }

  // Orders in every status (and a status word in another case), invoices pending and not,
  // amounts that do not add up exactly in binary, and revenue lines on both sides of the
  // month's start, in later months, on a non-revenue account, on an empty and an odd date,
  // and on a revenue account added beside the seeded ones.
  void Fill() {
    const int64_t acme = AddCustomer("Acme"), zeta = AddCustomer("Zeta");
    const char* statuses[] = {"draft",     "draft",     "confirmed", "fulfilled",
                              "fulfilled", "fulfilled", "cancelled", "Draft"};
    for (const char* s : statuses) {
      Sql("UPDATE orders SET status = ? WHERE id = ?", {s, AddOrder(acme, {0.1, 0.2})});
    }
    const struct {
      const char* status;
      double amount;
    } invoices[] = {
        {"pending", 0.1}, {"pending", 0.2}, {"paid", 5}, {"pending", 1e9 + 0.3}, {"overdue", 7}};
    int n = 0;
    for (const auto& i : invoices) {
      Sql("INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date) "
          "VALUES (?, ?, ?, ?, '2030-01-01')",
          {zeta, "T-" + std::to_string(++n), i.status, i.amount});
    }
    Sql("INSERT INTO gl_accounts (code, name, type) VALUES ('4900', 'Other Income', 'revenue')");
    const struct {
      const char* date_sql;
      const char* code;
      double debit, credit;
    } lines[] = {
        {"date('now', 'start of month', '-1 day')", "4000", 0, 100},
        {"date('now', 'start of month')", "4000", 0, 0.1},
        {"date('now', 'start of month', '+1 month')", "4100", 0, 0.2},
        {"date('now')", "4000", 30, 0},
        {"date('now')", "5000", 0, 7},
        {"date('now')", "4900", 0, 0.3},
        {"''", "4000", 0, 9},
        {"strftime('%m/%d/%Y', 'now')", "4000", 0, 11},
    };
    for (const auto& l : lines) {
      Sql(std::string("INSERT INTO journal_entries (entry_date, description) VALUES (") +
          l.date_sql + ", 'e')");
      Sql("INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) VALUES "
          "((SELECT MAX(id) FROM journal_entries), (SELECT id FROM gl_accounts WHERE code = ?), "
          "?, ?)",
          {l.code, l.debit, l.credit});
    }
  }
};

TEST_F(DashboardTest, FiguresEqualTheSingleFigureFunctions) {
  DashboardCache cache;
  bool complete = false;
  EXPECT_EQ(ReadDashboardFigures(*db_, &complete), DashboardFigures{}) << "freshly seeded";
  EXPECT_TRUE(complete);
  EXPECT_EQ(cache.Get(*db_), DashboardFigures{});

  Fill();
  const DashboardFigures want = OneByOne();
  EXPECT_EQ(want.DraftOrders, 2);
  EXPECT_EQ(want.FulfilledOrders, 3);
  EXPECT_EQ(want.PendingInvoices, 3);
  // The credits of the lines that count, as SQLite's SUM adds them up in the lines' order (in
  // plain order before SQLite 3.43, compensated after: the last bits differ between the two).
  EXPECT_EQ(want.RevenueThisMonth, Real("SELECT SUM(column1) FROM (VALUES (0.1), (0.2), (0.3))"));
  EXPECT_EQ(ReadDashboardFigures(*db_, &complete), want);
  EXPECT_TRUE(complete);
  EXPECT_EQ(cache.Get(*db_), want);
}

TEST_F(DashboardTest, CacheReadsAgainAfterEveryChangeAndOnlyThen) {
  Fill();
  DashboardCache cache;
  EXPECT_EQ(cache.Get(*db_), OneByOne());
  EXPECT_EQ(cache.Get(*db_), OneByOne());
  EXPECT_EQ(cache.Reads(), 1u) << "nothing changed between the visits";

  AddCustomer("Through the handle");
  EXPECT_EQ(cache.Get(*db_).CustomerCount, 3);
  Sql("UPDATE invoices SET status = 'paid' WHERE amount > 1000");
  EXPECT_EQ(cache.Get(*db_), OneByOne());
  EXPECT_EQ(cache.Reads(), 3u);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "ostrell.db").string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "UPDATE orders SET status = 'fulfilled'", nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  const DashboardFigures after = cache.Get(*db_);
  EXPECT_EQ(after.FulfilledOrders, 8) << "a change by another process is seen";
  EXPECT_EQ(after, OneByOne());
}

// The invoices of Fill are due on 2030-01-01; the overdue figure counts the pending ones from
// the next day on, and the cache reads again when the day moves though nothing changed.
TEST_F(DashboardTest, OverdueCountsPendingInvoicesDueBeforeTodayAndTheDayIsPartOfTheKey) {
  Fill();
  DashboardCache cache;
  const struct {
    const char* today;
    int64_t count;
    double amount;
  } cases[] = {
      {"2030-01-01", 0, 0},  // due today is not yet late
      {"2030-01-02", 3, 0.1 + 0.2 + (1e9 + 0.3)},
      {"", 0, 0},
  };
  uint64_t reads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today);
    const DashboardFigures got = cache.Get(*db_, c.today);
    EXPECT_EQ(got.OverdueInvoices, c.count);
    EXPECT_EQ(got.OverdueAmount, c.amount);
    EXPECT_EQ(got, OneByOne(c.today));
    EXPECT_EQ(InvoiceOverdueTotals(*db_, c.today), (OverdueTotals{c.count, c.amount}));
    EXPECT_EQ(cache.Reads(), ++reads) << "a new day reads the figures again";
    EXPECT_EQ(cache.Get(*db_, c.today), got);
    EXPECT_EQ(cache.Reads(), reads) << "the same day keeps them";
  }
  Sql("UPDATE invoices SET status = 'paid' WHERE amount > 1000");
  EXPECT_EQ(cache.Get(*db_, "2030-01-02").OverdueInvoices, 2) << "a paid invoice is not overdue";
}

TEST_F(DashboardTest, AFailedStatementShowsZeroAndIsNotKept) {
  Fill();
  const DashboardFigures full = OneByOne();
  Sql("ALTER TABLE orders RENAME TO orders_gone");
  DashboardFigures want = full;
  want.DraftOrders = want.ConfirmedOrders = want.FulfilledOrders = 0;
  bool complete = true;
  EXPECT_EQ(ReadDashboardFigures(*db_, &complete), want);
  EXPECT_FALSE(complete);

  DashboardCache cache;
  EXPECT_EQ(cache.Get(*db_), want);
  EXPECT_EQ(cache.Get(*db_), want);
  EXPECT_EQ(cache.Reads(), 2u) << "incomplete figures are read again at every visit";

  Sql("ALTER TABLE orders_gone RENAME TO orders");
  EXPECT_EQ(cache.Get(*db_), full);
}

}  // namespace
}  // namespace models
