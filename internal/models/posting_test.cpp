#include "internal/models/posting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "internal/models/amounts.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

class PostingTest : public testing::DatabaseTest {
 protected:
  double Balance(const std::string& code) {
    return Real("SELECT balance FROM gl_accounts WHERE code = ?", {code});
  }
  // "code:debit/credit" for each line of the entry, in order.
  std::vector<std::string> Lines(int64_t entry_id) {
    auto je = JournalEntryGetByID(*db_, entry_id);
    EXPECT_TRUE(je.has_value());
    std::vector<std::string> out;
    if (!je) return out;
    for (const auto& l : je->Lines) {
      out.push_back(fmt::format("{}:{}/{}", l.AccountCode, l.Debit, l.Credit));
    }
    return out;
  }
};

TEST_F(PostingTest, FulfilThenPayPostsBothEntries) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {100, 50});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order).has_value());

  auto inv = InvoiceGetByID(*db_, 1);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->InvoiceNumber, "INV-00001");
  EXPECT_EQ(inv->Amount, 150);
  EXPECT_EQ(inv->Status, "pending");
  EXPECT_EQ(inv->OrderID, std::optional<int64_t>(order));
  EXPECT_EQ(inv->DueDate, Text("SELECT date('now', '+30 days')"));
  EXPECT_FALSE(inv->PaidDate.has_value());
  auto je = JournalEntryGetByID(*db_, 1);
  ASSERT_TRUE(je.has_value());
  EXPECT_EQ(je->Description, fmt::format("Invoice INV-00001 - Order #{} fulfilled", order));
  EXPECT_EQ(je->Reference, "INV-00001");
  EXPECT_EQ(je->EntryDate, Text("SELECT date('now')"));
  EXPECT_THAT(Lines(1), ::testing::ElementsAre("1100:150/0", "4000:0/150"));
  EXPECT_EQ(Balance("1100"), 150);
  EXPECT_EQ(Balance("4000"), 150);

  ASSERT_TRUE(InvoiceMarkPaid(*db_, 1).has_value());
  inv = InvoiceGetByID(*db_, 1);
  EXPECT_EQ(inv->Status, "paid");
  EXPECT_EQ(inv->PaidDate, Text("SELECT date('now')"));
  je = JournalEntryGetByID(*db_, 2);
  ASSERT_TRUE(je.has_value());
  EXPECT_EQ(je->Description, "Payment received for INV-00001");
  EXPECT_EQ(je->Reference, "INV-00001");
  EXPECT_THAT(Lines(2), ::testing::ElementsAre("1000:150/0", "1100:0/150"));
  EXPECT_EQ(Balance("1000"), 150);
  EXPECT_EQ(Balance("1100"), 0);
  EXPECT_EQ(Balance("4000"), 150);

  // The generation does not look at the order's invoices: a second one posts again. A second
  // payment is refused, with nothing written.
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order).has_value());
  EXPECT_EQ(InvoiceGetByID(*db_, 2)->InvoiceNumber, "INV-00002");
  auto again = InvoiceMarkPaid(*db_, 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().IsRefused());
  EXPECT_EQ(again.error().Message(), kInvoiceAlreadyPaid);
  EXPECT_EQ(Balance("1000"), 150);
  EXPECT_EQ(Balance("1100"), 150);
  EXPECT_EQ(Balance("4000"), 300);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM journal_entries"), 3);

  // A total of 0 still posts an invoice and two zero lines, and has nothing to pay.
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(AddCustomer("Zeta"))).has_value());
  EXPECT_EQ(InvoiceGetByID(*db_, 3)->Amount, 0);
  EXPECT_THAT(Lines(4), ::testing::ElementsAre("1100:0/0", "4000:0/0"));
  EXPECT_EQ(InvoiceMarkPaid(*db_, 3).error().Message(), kInvoiceAlreadyPaid);
}

TEST_F(PostingTest, ConcurrentPostingsDrawDistinctNumbers) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {10});
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::string> errors[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = (i % 3 == 2) ? InvoiceMarkPaid(*db_, 1) : GenerateInvoiceFromOrder(*db_, order);
          if (!r) errors[t].push_back(r.error().Message());
        }
      });
    }
  }
  // Every pay is of invoice 1: one is posted, each other is refused.
  std::vector<std::string> all;
  for (const auto& e : errors) all.insert(all.end(), e.begin(), e.end());
  EXPECT_THAT(all, ::testing::Each(std::string(kInvoiceAlreadyPaid)));
  EXPECT_EQ(all.size(), size_t{kThreads * kEach / 3 - 1});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM journal_entries WHERE description LIKE 'Payment received%'"),
            1);
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT invoice_number) FROM invoices"), kThreads * kEach * 2 / 3);
  testing::ExpectBooksAgree(*db_);
}

TEST_F(PostingTest, NumbersWidenPastFiveDigits) {
  const int64_t cust = AddCustomer("Acme");
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
      "INSERT INTO invoices (id, customer_id, invoice_number, amount, due_date) "
      "SELECT i, ?, printf('INV-%05d', i), 0, '2025-01-01' FROM n",
      {cust});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(cust, {1})).has_value());
  EXPECT_EQ(InvoiceGetByID(*db_, 100000)->InvoiceNumber, "INV-100000");
  EXPECT_EQ(Text("SELECT reference FROM journal_entries"), "INV-100000");
}

// Each case breaks one later step of a posting; the posting must fail with the step's error and
// leave every table exactly as it was.
TEST_F(PostingTest, AFailingStepUndoesTheWholePosting) {
  const int64_t cust = AddCustomer("Acme");
  const int64_t order = AddOrder(cust, {40});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order).has_value());  // invoice 1, to be paid

  const std::string kBoom = "constraint failed: boom (1811)";
  const std::string kFk = "constraint failed: FOREIGN KEY constraint failed (787)";
  auto generate = [&] { return GenerateInvoiceFromOrder(*db_, order); };
  auto pay = [&] { return InvoiceMarkPaid(*db_, 1); };
  struct Case {
    const char* name;
    std::string breaker;  // SQL run before the posting; undone afterwards by `mender`
    std::string mender;
    std::function<base::Result<void>()> posting;
    std::string want;
  } cases[] = {
      {"generate: invoice insert", "UPDATE invoices SET invoice_number = 'INV-00002'",
       "UPDATE invoices SET invoice_number = 'INV-00001'", generate,
       "creating invoice: constraint failed: UNIQUE constraint failed: invoices.invoice_number "
       "(2067)"},
      {"generate: entry insert",
       "CREATE TRIGGER t BEFORE INSERT ON journal_entries BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER t", generate, "creating journal entry: " + kBoom},
      {"generate: revenue line",
       "CREATE TRIGGER t BEFORE INSERT ON journal_lines WHEN NEW.credit > 0 BEGIN "
       "SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER t", generate, "creating revenue credit line: " + kBoom},
      {"generate: second balance update",
       "CREATE TRIGGER t BEFORE UPDATE ON gl_accounts WHEN NEW.code = '4000' BEGIN "
       "SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER t", generate, "updating balance of account 4000: " + kBoom},
      {"generate: balance update changes no row",
       "CREATE TRIGGER t AFTER INSERT ON journal_lines WHEN NEW.credit > 0 BEGIN "
       "UPDATE gl_accounts SET code = '4000x' WHERE code = '4000'; END",
       "DROP TRIGGER t", generate, "updating balance of account 4000: 0 rows changed, expected 1"},
      {"pay: status update",
       "CREATE TRIGGER t BEFORE UPDATE ON invoices BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER t", pay, kBoom},
      {"pay: entry insert",
       "CREATE TRIGGER t BEFORE INSERT ON journal_entries BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER t", pay, kBoom},
      {"pay: receivable line",
       "CREATE TRIGGER t BEFORE INSERT ON journal_lines WHEN NEW.credit > 0 BEGIN "
       "SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER t", pay, "creating AR credit line: " + kBoom},
      {"pay: receivable balance",
       "CREATE TRIGGER t BEFORE UPDATE ON gl_accounts WHEN NEW.code = '1100' BEGIN "
       "SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER t", pay, "updating balance of account 1100: " + kBoom},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql(c.breaker);
    const std::string before = Dump();
    auto r = c.posting();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(Dump(), before);
    Sql(c.mender);
  }
  // With all mended, both postings go through again.
  EXPECT_TRUE(generate().has_value());
  EXPECT_TRUE(pay().has_value());
}

TEST_F(PostingTest, AMissingAccountFailsAtItsLineAndUndoesThePosting) {
  // On a fresh chart no line names an account yet, so one can be removed.
  const int64_t order = AddOrder(AddCustomer("Acme"), {10});
  Sql("DELETE FROM gl_accounts WHERE code = '4000'");
  const std::string before = Dump();
  auto r = GenerateInvoiceFromOrder(*db_, order);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "creating revenue credit line: constraint failed: FOREIGN KEY constraint failed (787)");
  EXPECT_EQ(Dump(), before);
}

TEST_F(PostingTest, UnknownOrderOrInvoiceIsNotFoundAndWritesNothing) {
  AddOrder(AddCustomer("Acme"), {10});
  const std::string before = Dump();
  for (auto r : {GenerateInvoiceFromOrder(*db_, 42), InvoiceMarkPaid(*db_, 42),
                 GenerateInvoiceFromOrder(*db_, 0), InvoiceMarkPaid(*db_, 0)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().IsNotFound());
    EXPECT_EQ(r.error().Message(), "sql: no rows in result set");
  }
  EXPECT_EQ(Dump(), before);
}

// A posting whose amount the books cannot hold (a row written past the pages), or that would
// carry a balance beyond kMaxBalance, is refused whole; so no balance reaches infinity.
TEST_F(PostingTest, PostingsStayWithinTheLimits) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {kMaxAmount});
  const int64_t wild = AddOrder(1);
  Sql("UPDATE orders SET total_amount = 1e300 WHERE id = ?", {wild});
  std::string before = Dump();
  auto r = GenerateInvoiceFromOrder(*db_, wild);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Order total must be a number from -1,000,000,000 to 1,000,000,000");
  EXPECT_EQ(Dump(), before);

  // Fulfilled at the limit twice: both post.
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order).has_value());
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order).has_value());
  EXPECT_EQ(Balance("1100"), 2 * kMaxAmount);

  // Receivables one posting short of the limit: the next fulfil reaches it, the one after is
  // refused, and a payment (which lowers them) is still taken.
  Sql("UPDATE gl_accounts SET balance = ? WHERE code = '1100'", {kMaxBalance - kMaxAmount});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order).has_value());
  EXPECT_EQ(Balance("1100"), kMaxBalance);
  before = Dump();
  r = GenerateInvoiceFromOrder(*db_, order);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the balance of account 1100 would pass 1,000,000,000,000");
  EXPECT_EQ(Dump(), before);
  ASSERT_TRUE(InvoiceMarkPaid(*db_, 1).has_value());
  EXPECT_EQ(Balance("1100"), kMaxBalance - kMaxAmount);

  Sql("UPDATE invoices SET amount = -1e10 WHERE id = 2");
  before = Dump();
  r = InvoiceMarkPaid(*db_, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Invoice amount must be a number from -1,000,000,000 to 1,000,000,000");
  EXPECT_EQ(Dump(), before);
}

}  // namespace
}  // namespace models
