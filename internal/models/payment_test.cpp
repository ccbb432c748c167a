// Payments of an invoice in parts: what each posts, when the invoice turns paid, what is refused,
// how undo and void treat several payments, and that the books check holds after every step and
// catches payments that disagree with their invoice.
#include "internal/models/payment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/models/books.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/posting.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kToday = "2026-06-15";

class PaymentTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(AddCustomer("Acme"), {60, 40})));
  }

  template <typename Work>
  auto InTx(Work work) -> decltype(work(std::declval<sqlite::Tx&>())) {
    auto tx = db_->Begin(sqlite::TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    auto r = work(*tx);
    if (r) {
      if (auto c = tx->Commit(); !c) return base::Fail(c.error());
    }
    return r;
  }

  base::Result<PaymentMade> Pay(double amount, std::string date, std::string method = "cash",
                                std::string reference = "") {
    return InTx([&](sqlite::Tx& tx) {
      return InvoicePaymentAdd(tx, 1, {amount, std::move(date), std::move(method), reference},
                               kToday);
    });
  }
  base::Result<InvoicePosted> Undo() {
    return InTx([&](sqlite::Tx& tx) { return InvoicePaymentReverse(tx, 1); });
  }

  Invoice Read() {
    auto i = InvoiceGetByID(*db_, 1);
    EXPECT_TRUE(i.has_value());
    return i ? *i : Invoice{};
  }
  double Balance(std::string_view code) {
    return Real("SELECT balance FROM gl_accounts WHERE code = ?", {code});
  }
  // "date description 1000:debit/credit 1100:debit/credit" of the entry.
  std::string Entry(int64_t id) {
    return Text(
        "SELECT je.entry_date || ' ' || je.description || ' ' || group_concat(a.code || ':' || "
        "jl.debit || '/' || jl.credit, ' ') FROM journal_entries je JOIN journal_lines jl ON "
        "jl.journal_entry_id = je.id JOIN gl_accounts a ON a.id = jl.account_id "
        "WHERE je.id = ? AND je.reference = 'INV-00001' GROUP BY je.id",
        {id});
  }
};

TEST_F(PaymentTest, PartsThenTheRestSettleTheInvoiceOnItsLatestPaymentsDay) {
  auto first = Pay(40, "2026-06-10", "bank transfer", "4471");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->StatusAfter, "pending");
  EXPECT_DOUBLE_EQ(first->OwedAfter, 60);
  EXPECT_EQ(Entry(first->Posted.EntryID),
            "2026-06-10 Payment received for INV-00001 - bank transfer, ref 4471 "
            "1000:40.0/0.0 1100:0.0/40.0");
  Invoice i = Read();
  EXPECT_EQ(i.Status, "pending");
  EXPECT_FALSE(i.PaidDate.has_value());
  EXPECT_DOUBLE_EQ(i.Owed(), 60);
  EXPECT_DOUBLE_EQ(InvoiceTotalOutstanding(*db_), 60);
  EXPECT_EQ(Balance("1000"), 40);
  EXPECT_EQ(Balance("1100"), 60);
  testing::ExpectBooksAgree(*db_);

  // The rest, dated before the first payment: the invoice is paid on the later of the two days.
  auto rest = Pay(60, "2026-06-01", "cheque");
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(rest->StatusAfter, "paid");
  EXPECT_EQ(rest->Posted.StatusBefore, "pending");
  EXPECT_EQ(Entry(rest->Posted.EntryID),
            "2026-06-01 Payment received for INV-00001 - cheque 1000:60.0/0.0 1100:0.0/60.0");
  i = Read();
  EXPECT_EQ(i.Status, "paid");
  EXPECT_EQ(i.PaidDate, "2026-06-10");
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 0);
  EXPECT_EQ(Balance("1100"), 0);

  auto payments = InvoicePaymentsGet(*db_, "INV-00001");
  ASSERT_TRUE(payments.has_value());
  ASSERT_EQ(payments->size(), 2u);
  EXPECT_EQ((*payments)[0].Method, "bank transfer");
  EXPECT_EQ((*payments)[0].Reference, "4471");
  EXPECT_EQ((*payments)[1].Method, "cheque");
  EXPECT_EQ((*payments)[1].Reference, "");
  EXPECT_DOUBLE_EQ(PaidOf(*payments), 100);
  testing::ExpectBooksAgree(*db_);

  // Nothing is owed any more.
  auto more = Pay(1, "2026-06-15");
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().Message(), kInvoiceAlreadyPaid);
}

// A remainder within half a cent settles the invoice; the pay action pays what is still owed.
TEST_F(PaymentTest, WithinHalfACentIsPaidAndThePayActionPaysTheRest) {
  ASSERT_TRUE(Pay(99.99, "2026-06-15"));
  EXPECT_EQ(Read().Status, "pending");  // a cent is still owed
  ASSERT_TRUE(Pay(0.006, "2026-06-15"));
  EXPECT_EQ(Read().Status, "paid");
  testing::ExpectBooksAgree(*db_);

  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(AddCustomer("Bolt"), {80})));
  ASSERT_TRUE(InTx([&](sqlite::Tx& tx) {
    return InvoicePaymentAdd(tx, 2, {30, "2026-06-14", "card", "x"}, kToday);
  }));
  auto paid = InTx([&](sqlite::Tx& tx) { return InvoiceMarkPaid(tx, 2); });
  ASSERT_TRUE(paid.has_value()) << paid.error().Message();
  EXPECT_DOUBLE_EQ(paid->Amount, 50);
  EXPECT_EQ(Text("SELECT description FROM journal_entries WHERE id = ?", {paid->EntryID}),
            "Payment received for INV-00002");
  EXPECT_EQ(Text("SELECT status FROM invoices WHERE id = 2"), "paid");
  testing::ExpectBooksAgree(*db_);
}

TEST_F(PaymentTest, RefusalsNameTheFieldAndWriteNothing) {
  ASSERT_TRUE(Pay(30, "2026-06-01"));
  Sql("INSERT INTO journal_entries (entry_date, description, reference) "
      "VALUES ('2026-03-31', 'Closing', 'CLOSE-2026-03-31')");
  struct Case {
    std::string name;
    PaymentInput input;
    std::string message;
    bool invalid;  // a field's fault (400), else a refusal of the business (409)
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"zero", {0, "2026-06-15", "cash", ""}, "Amount must be more than 0", true},
      {"negative", {-5, "2026-06-15", "cash", ""}, "Amount must be more than 0", true},
      {"not a number", {nan, "2026-06-15", "cash", ""}, "Amount must be more than 0", true},
      {"beyond the limit", {2e9, "2026-06-15", "cash", ""}, "Amount must be a number from", true},
      {"more than owed",
       {70.01, "2026-06-15", "cash", ""},
       "Amount must be at most 70.00, what is still owed on INV-00001",
       true},
      {"tomorrow", {10, "2026-06-16", "cash", ""}, "Date must not be in the future", true},
      {"no such day", {10, "2026-02-30", "cash", ""}, "Date must be a date, as YYYY-MM-DD", true},
      {"empty date", {10, "", "cash", ""}, "Date must be a date, as YYYY-MM-DD", true},
      {"method in capitals", {10, "2026-06-15", "Cash", ""}, "Method must be cash, bank", true},
      {"unknown method", {10, "2026-06-15", "barter", ""}, "Method must be cash, bank", true},
      {"closed period",
       {10, "2026-03-31", "cash", ""},
       "The books are closed through 2026-03-31",
       false},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = InTx([&](sqlite::Tx& tx) { return InvoicePaymentAdd(tx, 1, c.input, kToday); });
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.message));
    EXPECT_EQ(r.error().IsInvalid(), c.invalid);
    EXPECT_EQ(r.error().IsRefused(), !c.invalid);
  }
  EXPECT_EQ(Dump(), before);
  // Exactly what is owed, and a hair over it, are taken.
  ASSERT_TRUE(Pay(70.004, "2026-06-15"));
  EXPECT_EQ(Read().Status, "paid");
}

// Undo takes back the latest payment that stands, one at a time; void waits until none stands.
TEST_F(PaymentTest, UndoTakesBackTheLatestPaymentAndVoidWaitsForAllOfThem) {
  auto voidIt = [&] { return InTx([&](sqlite::Tx& tx) { return InvoiceVoid(tx, 1); }); };
  ASSERT_TRUE(Pay(30, "2026-06-01", "cash"));
  auto refused = voidIt();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "Invoice INV-00001 has payments: undo them first, then void it.");
  ASSERT_TRUE(Pay(70, "2026-06-02", "card"));
  ASSERT_EQ(Read().Status, "paid");

  auto undone = Undo();
  ASSERT_TRUE(undone.has_value()) << undone.error().Message();
  EXPECT_DOUBLE_EQ(undone->Amount, 70);
  EXPECT_EQ(undone->StatusBefore, "paid");
  Invoice i = Read();
  EXPECT_EQ(i.Status, "pending");
  EXPECT_FALSE(i.PaidDate.has_value());
  EXPECT_DOUBLE_EQ(i.Owed(), 70);
  EXPECT_EQ(Text("SELECT description FROM journal_entries WHERE id = ?", {undone->EntryID}),
            "Payment reversed for INV-00001");
  testing::ExpectBooksAgree(*db_);

  undone = Undo();
  ASSERT_TRUE(undone.has_value());
  EXPECT_DOUBLE_EQ(undone->Amount, 30);
  EXPECT_DOUBLE_EQ(Read().Owed(), 100);
  auto payments = InvoicePaymentsGet(*db_, "INV-00001");
  ASSERT_TRUE(payments.has_value());
  ASSERT_EQ(payments->size(), 2u);
  EXPECT_TRUE((*payments)[0].UndoneBy && (*payments)[1].UndoneBy);
  EXPECT_EQ(LatestStanding(*payments), nullptr);
  testing::ExpectBooksAgree(*db_);

  auto nothing = Undo();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Message(),
            "Invoice INV-00001 is not paid: there is no payment to undo.");
  ASSERT_TRUE(voidIt());
  EXPECT_EQ(Balance("1000"), 0);
  EXPECT_EQ(Balance("1100"), 0);
  testing::ExpectBooksAgree(*db_);

  // A payment made after an undo is the one the next undo takes.
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(AddCustomer("Bolt"), {50})));
  for (double amount : {10.0, 20.0}) {
    ASSERT_TRUE(InTx([&](sqlite::Tx& tx) {
      return InvoicePaymentAdd(tx, 2, {amount, "2026-06-03", "cash", ""}, kToday);
    }));
    if (amount == 10.0) {
      ASSERT_TRUE(InTx([&](sqlite::Tx& tx) { return InvoicePaymentReverse(tx, 2); }));
    }
  }
  ASSERT_TRUE(InTx([&](sqlite::Tx& tx) {
    return InvoicePaymentAdd(tx, 2, {5, "2026-06-04", "cash", ""}, kToday);
  }));
  auto last = InTx([&](sqlite::Tx& tx) { return InvoicePaymentReverse(tx, 2); });
  ASSERT_TRUE(last.has_value());
  EXPECT_DOUBLE_EQ(last->Amount, 5);
  EXPECT_DOUBLE_EQ(Real("SELECT amount FROM invoices WHERE id = 2") -
                       Real(("SELECT " + internal::PaidSql("'INV-00002'")).c_str()),
                   30);
  testing::ExpectBooksAgree(*db_);
}

TEST(PaymentDescription, NamesTheMethodAndTheReferenceAndReadsBack) {
  EXPECT_EQ(PaymentDescription("INV-00001", "", ""), "Payment received for INV-00001");
  EXPECT_EQ(PaymentDescription("INV-00001", "bank transfer", "4471"),
            "Payment received for INV-00001 - bank transfer, ref 4471");
  EXPECT_EQ(PaymentDescription("INV-00001", "other", ""), "Payment received for INV-00001 - other");
  EXPECT_TRUE(IsPaymentMethod("cheque"));
  EXPECT_FALSE(IsPaymentMethod("Cheque"));
  EXPECT_FALSE(IsPaymentMethod(""));
}

// The books check finds an invoice whose payments and status disagree, however it came about.
TEST_F(PaymentTest, TheBooksCheckCatchesPaymentsThatDisagreeWithTheStatus) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"marked paid with part of it paid",
       [&] {
         ASSERT_TRUE(Pay(40, "2026-06-01"));
         Sql("UPDATE invoices SET status = 'paid', paid_date = '2026-06-01' WHERE id = 1");
       }},
      {"pending though paid in full",
       [&] { testing::AddPaymentPosting(*db_, "INV-00001", 100, "2026-06-01"); }},
      {"paid more than its amount",
       [&] {
         ASSERT_TRUE(Pay(100, "2026-06-01"));
         testing::AddPaymentPosting(*db_, "INV-00001", 5, "2026-06-01");
       }},
      {"a payment standing on a void invoice",
       [&] {
         Sql("UPDATE invoices SET status = 'void' WHERE id = 1");
         testing::AddPaymentPosting(*db_, "INV-00001", 1, "2026-06-01");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.spoil();
    auto report = BooksCheck(*db_);
    ASSERT_TRUE(report.has_value());
    std::vector<std::string> kinds;
    for (const BooksFault& f : report->Faults) {
      if (f.Kind != "accounts whose stored balance does not follow their lines") {
        kinds.push_back(f.Kind + ": " + (f.Examples.empty() ? "" : f.Examples.front()));
      }
    }
    EXPECT_THAT(kinds, ElementsAre(::testing::StartsWith(
                           "invoices whose payments do not agree with their status: INV-00001")));
  }
}

}  // namespace
}  // namespace models
