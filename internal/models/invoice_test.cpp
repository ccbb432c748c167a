#include "internal/models/invoice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/models/customer.h"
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
    ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(acme_, {100})).has_value());
    ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, AddOrder(zeta_, {20.5})).has_value());
    Sql("INSERT INTO invoices (order_id, customer_id, invoice_number, amount, due_date) "
        "VALUES (NULL, ?, 'MANUAL-1', 0.25, '2025-03-31')",
        {acme_});
    ASSERT_TRUE(InvoiceMarkPaid(*db_, 1).has_value());
    Sql("UPDATE invoices SET created_at = '2024-06-0' || id || ' 12:00:00'");
  }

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
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 20.5 + 0.25);
  ASSERT_TRUE(InvoiceMarkPaid(*db_, 2).has_value());
  EXPECT_EQ(InvoiceCountByStatus(*db_, "pending"), 1);
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 0.25);
  ASSERT_TRUE(InvoiceMarkPaid(*db_, 3).has_value());
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 0);
}

TEST_F(InvoiceTest, ReadsNullableFieldsAndDatesAsStoredWithTheCurrentCustomerName) {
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
  EXPECT_EQ(paid->DueDate, Text("SELECT date('now', '+30 days')"));
  EXPECT_EQ(paid->CreatedAt, *sqlite::ParseTime("2024-06-01 12:00:00"));

  auto manual = InvoiceGetByID(*db_, 3);
  ASSERT_TRUE(manual.has_value());
  EXPECT_FALSE(manual->OrderID.has_value());
  EXPECT_FALSE(manual->PaidDate.has_value());
  EXPECT_EQ(manual->DueDate, "2025-03-31");
  EXPECT_EQ(manual->Amount, 0.25);
  EXPECT_EQ(manual->CustomerName, "Acme Renamed");

  for (int64_t id : {0, 4}) {
    auto missing = InvoiceGetByID(*db_, id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().IsNotFound());
  }
}

TEST_F(InvoiceTest, FailuresGiveErrorsOrZero) {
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
