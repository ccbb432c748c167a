/*
 * Checks the invoice readers against a small database with three known invoices, two made by the
 * real postings and one inserted by hand. The tests rely on ids 1 to 3 and on the creation times
 * SetUp assigns, then pay, rename or add records to see the readers follow. Overdue results are
 * compared across the list, the single-record rule and the totals. Failures are provoked by
 * spoiling a row or renaming the table.
 */
#include "internal/models/invoice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/models/customer.h"
#include "internal/models/ledger.h"
#include "internal/models/posting.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

class InvoiceTest : public testing::DatabaseTest {
 protected:
  // Three invoices: 1 (Acme, 100, paid), 2 (Zeta, 20.5, pending), 3 (Acme, 0.25, pending,
  // no order), created in that order, a second apart.
  void SetUp() override {
    DatabaseTest::SetUp();
    acme_ = AddCustomer("Acme");
    zeta_ = AddCustomer("Zeta");
    // Going through the posting also writes the journal entry that the reference lookup finds
    // later, and gives the invoice its number and its due date.
    ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(acme_, {100})).has_value());
    ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(zeta_, {20.5})).has_value());
    // Inserted directly, so no journal entry names MANUAL-1. The fixed due date gives the overdue
    // test a boundary that does not depend on the day of the run, and the status is left to the
    // column's default.
    Sql("INSERT INTO invoices (order_id, customer_id, invoice_number, amount, due_date) "
        "VALUES (NULL, ?, 'MANUAL-1', 0.25, '2025-03-31')",
        {acme_});
    ASSERT_TRUE(InvoiceMarkPaid(*db_, 1).has_value());
    // Rows inserted in quick succession can share a creation second, which would leave
    // newest-first order undefined. The id becomes the day, so invoice 2 gets 2024-06-02 12:00:00;
    // this pattern gives a valid date for single-digit ids only.
    Sql("UPDATE invoices SET created_at = '2024-06-0' || id || ' 12:00:00'");
  }

  // Keeps the list's order, so comparing ids checks the sorting as well as the selection.
  static std::vector<int64_t> ids(const std::vector<Invoice>& list) {
    std::vector<int64_t> out;
    for (const auto& i : list) out.push_back(i.ID);
    return out;
  }

  int64_t acme_ = 0, zeta_ = 0;
};

TEST_F(InvoiceTest, ListsNewestFirstByExactStatusAndByCustomer) {
  struct Case {
    std::string status;
    // "Pending" finds nothing because the match is case-sensitive, and "overdue" because it is
    // derived from the due date rather than stored as a status.
    std::vector<int64_t> want;
  } cases[] = {
      {"", {3, 2, 1}}, {"pending", {3, 2}}, {"paid", {1}}, {"Pending", {}}, {"overdue", {}},
  };
  for (const auto& c : cases) {
    auto got = InvoiceGetAll(*db_, c.status);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(ids(*got), ::testing::ElementsAreArray(c.want)) << "status " << c.status;
  }
  auto acme = InvoiceGetByCustomerID(*db_, acme_);
  ASSERT_TRUE(acme.has_value());
  EXPECT_THAT(ids(*acme), ::testing::ElementsAre(3, 1));
  auto nobody = InvoiceGetByCustomerID(*db_, 999);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->empty());

  EXPECT_EQ(InvoiceCountByStatus(*db_, "pending"), 2);
  EXPECT_EQ(InvoiceCountByStatus(*db_, "Pending"), 0);
  // Both amounts and their sum, 20.75, are exact in binary, so plain equality holds.
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 20.5 + 0.25);
  ASSERT_TRUE(InvoiceMarkPaid(*db_, 2).has_value());
  EXPECT_EQ(InvoiceCountByStatus(*db_, "pending"), 1);
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 0.25);
  // Paying the last pending invoice leaves SUM without rows, which must read as 0.
  ASSERT_TRUE(InvoiceMarkPaid(*db_, 3).has_value());
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 0);
}

TEST_F(InvoiceTest, ReadsNullableFieldsAndDatesAsStoredWithTheCurrentCustomerName) {
  // The rename comes after the invoices exist, so seeing the new name proves it is read from the
  // customer row and not from a copy kept at invoicing.
  Customer renamed;
  renamed.ID = acme_;
  renamed.Name = "Acme Renamed";
  ASSERT_TRUE(CustomerUpdate(*db_, renamed).has_value());

  auto paid = InvoiceGetByID(*db_, 1);
  ASSERT_TRUE(paid.has_value()) << paid.error().Message();
  EXPECT_EQ(paid->InvoiceNumber, "INV-00001");
  EXPECT_EQ(paid->Status, "paid");
  EXPECT_EQ(paid->OrderID, std::optional<int64_t>(1));
  EXPECT_EQ(paid->CustomerName, "Acme Renamed");
  EXPECT_EQ(paid->PaidDate, Text("SELECT date('now')"));
  // SQLite works out the expected date, as it depends on the day of the run: a generated invoice
  // falls due 30 days later.
  EXPECT_EQ(paid->DueDate, Text("SELECT date('now', '+30 days')"));
  EXPECT_EQ(paid->CreatedAt, *sqlite::ParseTime("2024-06-01 12:00:00"));

  auto manual = InvoiceGetByID(*db_, 3);
  ASSERT_TRUE(manual.has_value());
  EXPECT_FALSE(manual->OrderID.has_value());
  EXPECT_FALSE(manual->PaidDate.has_value());
  EXPECT_EQ(manual->DueDate, "2025-03-31");
  EXPECT_EQ(manual->Amount, 0.25);
  EXPECT_EQ(manual->CustomerName, "Acme Renamed");

  // These ids lie just outside the stored range of 1 to 3.
  for (int64_t id : {0, 4}) {
    auto missing = InvoiceGetByID(*db_, id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().IsNotFound());
  }
}

// The trail from an order to its invoices and from an invoice to its postings.
TEST_F(InvoiceTest, FindsTheInvoicesOfAnOrderAndAnInvoiceByNumber) {
  // A second fulfil of order 1 makes a second invoice for it (id 4).
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, 1).has_value());
  // Invoice 3 appears in no case: its order_id is NULL, which equals no number in SQL, not even 0.
  const struct {
    int64_t order;
    std::vector<int64_t> want;
  } cases[] = {{1, {1, 4}}, {2, {2}}, {999, {}}, {0, {}}};
  for (const auto& c : cases) {
    auto got = InvoiceGetByOrderID(*db_, c.order);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(ids(*got), ::testing::ElementsAreArray(c.want)) << "order " << c.order;
  }
  auto found = InvoiceGetByNumber(*db_, "INV-00004");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->ID, 4);
  EXPECT_EQ(found->OrderID, std::optional<int64_t>(1));
  // Each differs from a stored number in one way: letter case, a missing zero, or no text at all.
  for (const char* number : {"inv-00004", "INV-0004", ""}) {
    auto missing = InvoiceGetByNumber(*db_, number);
    ASSERT_FALSE(missing.has_value()) << number;
    EXPECT_TRUE(missing.error().IsNotFound());
  }

  // INV-00001 was generated and paid: two postings name it, in that order, each balanced.
  auto entries = JournalEntryGetByReference(*db_, "INV-00001");
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Description, "Invoice INV-00001 - Order #1 fulfilled");
  EXPECT_EQ((*entries)[1].Description, "Payment received for INV-00001");
  // The totals come from the lookup's own summing query. Lines stays empty because that lookup
  // does not load them; JournalEntryGetByID does.
  for (const JournalEntry& e : *entries) {
    EXPECT_EQ(e.TotalDebit, 100);
    EXPECT_EQ(e.TotalCredit, 100);
    EXPECT_TRUE(e.Lines.empty());
  }
  auto none = JournalEntryGetByReference(*db_, "MANUAL-1");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(InvoiceTest, OverdueIsPendingAndDueBeforeToday) {
  // Invoice 2's due date moves with the day of the run, so it is read back, and the day after it
  // is the first on which the invoice counts as overdue.
  const std::string due2 = Text("SELECT due_date FROM invoices WHERE id = 2");
  const std::string after2 = Text("SELECT date(?, '+1 day')", {due2});
  const struct {
    std::string today;
    std::vector<int64_t> want;  // oldest due first
  } cases[] = {
      {"2025-03-31", {}},  // invoice 3 is due that day: not late yet
      {"2025-04-01", {3}},
      {after2, {3, 2}},
      {"2999-01-01", {3, 2}},  // invoice 1 is paid, never overdue
  };
  // For each date, the SQL list, InvoiceIsOverdue applied to every invoice, and the SQL totals
  // must agree. On 2025-04-01 that means one invoice and 0.25; on after2, two invoices and 20.75.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today);
    auto got = InvoiceGetOverdue(*db_, c.today);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(ids(*got), ::testing::ElementsAreArray(c.want));
    auto all = InvoiceGetAll(*db_, "");
    ASSERT_TRUE(all.has_value());
    size_t flagged = 0;
    double sum = 0;
    for (const Invoice& i : *all) {
      if (InvoiceIsOverdue(i, c.today)) {
        ++flagged;
        sum += i.Amount;
      }
    }
    EXPECT_EQ(flagged, c.want.size()) << "the list's rule and the record's agree";
    // Starts at the opposite of the expected value, so the check passes only if the call really
    // writes it.
    bool ok = false;
    const OverdueTotals totals = InvoiceOverdueTotals(*db_, c.today, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(totals.Count, static_cast<int64_t>(c.want.size()));
    EXPECT_DOUBLE_EQ(totals.Amount, sum);
  }
  // With the table renamed, statements that name invoices fail, which exercises the error paths.
  Sql("ALTER TABLE invoices RENAME TO invoices_gone");
  bool ok = true;
  EXPECT_EQ(InvoiceOverdueTotals(*db_, "2999-01-01", &ok), OverdueTotals{});
  EXPECT_FALSE(ok);
  EXPECT_FALSE(InvoiceGetOverdue(*db_, "2999-01-01").has_value());
}

TEST_F(InvoiceTest, FailuresGiveErrorsOrZero) {
  // A NULL creation time cannot be read into CreatedAt, so one bad row fails every list that
  // includes it. Acme's list still succeeds because its query does not select invoice 2.
  Sql("UPDATE invoices SET created_at = NULL WHERE id = 2");
  EXPECT_FALSE(InvoiceGetAll(*db_, "").has_value());
  EXPECT_FALSE(InvoiceGetByCustomerID(*db_, zeta_).has_value());
  EXPECT_TRUE(InvoiceGetByCustomerID(*db_, acme_).has_value());
  Sql("ALTER TABLE invoices RENAME TO invoices_gone");
  EXPECT_EQ(InvoiceCountByStatus(*db_, "pending"), 0);
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 0);
}

}  // namespace
}  // namespace models
