// A seeded random run of the whole sales and ledger flow, after which the books must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "internal/models/amounts.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/posting.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

class InvariantTest : public testing::DatabaseTest {};

TEST_F(InvariantTest, BooksAgreeAfterARandomRun) {
  std::mt19937 rng(20240501);
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  auto amount = [&] {
    // Cents mostly; now and then an arbitrary double, as a form may send, an amount at the
    // limit either way (taken, until a total would pass its own), or one just beyond it
    // (refused).
    switch (pick(0, 19)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return std::uniform_real_distribution<double>(0, 500)(rng);
      case 4:
      case 5:
        return kMaxAmount;
      case 6:
        return -kMaxAmount;
      case 7:
        return std::nextafter(kMaxAmount, std::numeric_limits<double>::infinity());
      default:
        return static_cast<double>(pick(1, 50000)) / 100;
    }
  };
  const double quantities[] = {1, 2, 0.5, 3, 1.25, 10};
  const char* statuses[] = {"draft", "confirmed", "fulfilled", "cancelled"};

  AddCustomer("First");
  int ok = 0, refused = 0;
  for (int step = 0; step < 400; ++step) {
    const int64_t customers = Int("SELECT COALESCE(MAX(id), 0) FROM customers");
    const int64_t orders = Int("SELECT COALESCE(MAX(id), 0) FROM orders");
    const int64_t invoices = Int("SELECT COALESCE(MAX(id), 0) FROM invoices");
    base::Result<void> r;
    switch (pick(0, 9)) {
      case 0:
        AddCustomer("Customer " + std::to_string(step));
        break;
      case 1:
        AddOrder(pick(1, customers));
        break;
      case 2:
      case 3: {
        OrderLine l;
        l.OrderID = pick(1, orders + 1);  // sometimes an order that does not exist
        l.Description = "line";
        l.Quantity = quantities[pick(0, 5)];
        l.UnitPrice = amount();
        r = OrderLineInsert(*db_, l);
        break;
      }
      case 4: {
        const int64_t lines = Int("SELECT COALESCE(MAX(id), 0) FROM order_lines");
        const int64_t line = pick(0, lines);
        int64_t order = pick(0, orders);  // now and then not the line's own order
        if (pick(0, 3) != 0) {
          // Dropped: a line id that names no line leaves the random order, which is wanted.
          (void)db_->QueryRow("SELECT order_id FROM order_lines WHERE id = ?", {line}, order);
        }
        r = OrderLineDelete(*db_, line, order);
        break;
      }
      case 5:
        r = OrderUpdateStatus(*db_, pick(1, orders), statuses[pick(0, 3)]);
        break;
      case 6:
      case 7:
        r = GenerateInvoiceFromOrder(*db_, pick(0, orders + 1));
        break;
      case 8:
        r = InvoiceMarkPaid(*db_, pick(0, invoices + 1));
        break;
      case 9: {
        JournalEntry je;
        je.EntryDate = "2024-05-01";
        je.Description = "manual";
        je.Reference = "MAN";
        for (int pair = 0, n = static_cast<int>(pick(1, 2)); pair < n; ++pair) {
          const double x = amount();
          JournalLine debit, credit;
          debit.AccountID = pick(1, 13);
          debit.Debit = x;
          credit.AccountID = pick(1, 13);
          credit.Credit = x;
          je.Lines.push_back(debit);
          je.Lines.push_back(credit);
        }
        if (pick(0, 9) == 0) je.Lines[0].Debit += 0.5;        // unbalanced: refused
        if (pick(0, 9) == 0) je.Lines.back().AccountID = 99;  // no such account: refused
        r = JournalEntryInsert(*db_, je);
        break;
      }
    }
    (r ? ok : refused)++;
  }
  ASSERT_GT(ok, 200);
  ASSERT_GT(refused, 10);  // the refusals were exercised too
  ASSERT_GT(Int("SELECT COUNT(*) FROM invoices WHERE status = 'paid'"), 5);

  EXPECT_GT(Int("SELECT COUNT(*) FROM order_lines"), 20);
  EXPECT_GT(Int("SELECT COUNT(*) FROM invoices"), 20);
  // The limits were reached, and held.
  EXPECT_GT(Int("SELECT COUNT(*) FROM journal_lines WHERE ABS(debit) = ? OR ABS(credit) = ?",
                {kMaxAmount, kMaxAmount}),
            0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM journal_lines WHERE NOT (ABS(debit) <= ? AND "
                "ABS(credit) <= ?)",
                {kMaxAmount, kMaxAmount}),
            0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM order_lines WHERE NOT (ABS(line_total) <= ?)", {kMaxAmount}),
            0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM orders WHERE NOT (ABS(total_amount) <= ?)", {kMaxAmount}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM gl_accounts WHERE NOT (ABS(balance) <= ?)", {kMaxBalance}),
            0);
  testing::ExpectBooksAgree(*db_);
  // Every entry here balances exactly, so the trial balance agrees to the cent, amounts at the
  // limit beside cents included.
  auto tb = GetTrialBalance(*db_);
  ASSERT_TRUE(tb.has_value());
  double debits = 0, credits = 0;
  for (const auto& row : *tb) debits += row.Debit, credits += row.Credit;
  EXPECT_GT(debits, kMaxAmount);
  EXPECT_NEAR(debits, credits, 0.005);
}

}  // namespace
}  // namespace models
