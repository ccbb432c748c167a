#include "bench/models/datagen.h"

#include <gtest/gtest.h>

#include "internal/models/customer.h"
#include "internal/models/testing/database_fixture.h"

namespace bench {
namespace {

class DatagenTest : public models::testing::DatabaseTest {};

// The load tests and benchmarks rely on the generated books agreeing like real ones.
TEST_F(DatagenTest, GeneratesConsistentBooksOnceOnly) {
  Scale scale{50, 300, 120, 80};
  auto got = GenerateData(*db_, scale, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->customers, 50);
  EXPECT_EQ(got->orders, 300);
  EXPECT_EQ(got->invoices, 120);
  EXPECT_EQ(got->journal_entries, 120 + got->paid_invoices + got->part_paid_invoices + 80);
  EXPECT_GT(got->paid_invoices, 0);
  EXPECT_GT(got->part_paid_invoices, 0);
  EXPECT_EQ(models::CustomerCount(*db_), 50);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM order_lines"), got->order_lines);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM journal_lines"), got->journal_lines);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM orders WHERE status = 'fulfilled'"), 120);
  models::testing::ExpectBooksAgree(*db_);

  const std::string before = Dump();
  auto again = GenerateData(*db_, scale, 3);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(Dump(), before);
}

}  // namespace
}  // namespace bench
