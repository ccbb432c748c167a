// The walks that downloads read lists with (OrderEach, InvoiceEach, CustomerEach) give the
// lists' own rows in the lists' own order, across batch boundaries and ties.
#include <gtest/gtest.h>

#include <vector>

#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/order.h"
#include "internal/models/read.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

class EachTest : public testing::DatabaseTest {
 protected:
  // Two batches and a part, with created_at, names and due dates that repeat (ties).
  void SetUp() override {
    DatabaseTest::SetUp();
    Sql("INSERT INTO customers (name, email) WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL "
        "SELECT i + 1 FROM k WHERE i < ?1) SELECT 'Customer ' || (i % 97), 'c' || i || '@x.test' "
        "FROM k",
        {rows_});
    Sql("INSERT INTO orders (customer_id, status, order_date, created_at) "
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
        "SELECT i, CASE i % 3 WHEN 0 THEN 'draft' ELSE 'fulfilled' END, "
        "date('2025-01-01', '+' || (i % 200) || ' days'), "
        "datetime('2025-01-01', '+' || (i % 500) || ' hours') FROM k",
        {rows_});
    Sql("INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date, created_at) "
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
        "SELECT i, 'INV-' || i, CASE i % 2 WHEN 0 THEN 'paid' ELSE 'pending' END, i, "
        "date('2025-01-01', '+' || (i % 300) || ' days'), "
        "datetime('2025-01-01', '+' || (i % 700) || ' hours') FROM k",
        {rows_});
  }
  const int64_t rows_ = 2 * internal::kExportBatch + 3;
};

template <typename Record>
std::vector<int64_t> ids(const std::vector<Record>& list) {
  std::vector<int64_t> out;
  for (const Record& r : list) out.push_back(r.ID);
  return out;
}

TEST_F(EachTest, WalksGiveTheListsInTheirOrder) {
  const ListPeriod spring{.From = "2025-03-01", .To = "2025-05-31"};
  for (const char* status : {"", "draft"}) {
    for (const ListPeriod& period : {ListPeriod{}, spring}) {
      SCOPED_TRACE(std::string(status) + " " + period.From);
      auto list = OrderGetAll(*db_, status, period);
      ASSERT_TRUE(list.has_value());
      std::vector<int64_t> walked;
      ASSERT_TRUE(OrderEach(*db_, status, period, [&](Order& o) {
                    walked.push_back(o.ID);
                    return base::Ok();
                  }).has_value());
      EXPECT_EQ(walked, ids(*list));
      EXPECT_FALSE(walked.empty());
    }
  }
  for (const char* status : {"", "paid"}) {
    SCOPED_TRACE(status);
    auto list = InvoiceGetAll(*db_, status, {.From = "2025-01-10", .To = ""});
    ASSERT_TRUE(list.has_value());
    std::vector<int64_t> walked;
    ASSERT_TRUE(
        InvoiceEach(*db_, status, std::nullopt, {.From = "2025-01-10", .To = ""}, [&](Invoice& i) {
          walked.push_back(i.ID);
          return base::Ok();
        }).has_value());
    EXPECT_EQ(walked, ids(*list));
  }
  auto overdue = InvoiceGetOverdue(*db_, "2025-06-01");
  ASSERT_TRUE(overdue.has_value());
  std::vector<int64_t> walked;
  ASSERT_TRUE(InvoiceEach(*db_, "", "2025-06-01", {}, [&](Invoice& i) {
                walked.push_back(i.ID);
                return base::Ok();
              }).has_value());
  EXPECT_EQ(walked, ids(*overdue));
  for (const char* search : {"", "Customer 1"}) {
    SCOPED_TRACE(search);
    auto list = CustomerGetAll(*db_, search);
    ASSERT_TRUE(list.has_value());
    std::vector<int64_t> customers;
    ASSERT_TRUE(CustomerEach(*db_, search, [&](Customer& c) {
                  customers.push_back(c.ID);
                  return base::Ok();
                }).has_value());
    EXPECT_EQ(customers, ids(*list));
  }
}

TEST_F(EachTest, AFailureOfEachEndsTheWalk) {
  int seen = 0;
  auto walked = OrderEach(*db_, "", {}, [&](Order&) -> base::Result<void> {
    if (++seen == 5) return base::Fail("the client went away");
    return base::Ok();
  });
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().Message(), "the client went away");
  EXPECT_EQ(seen, 5);
}

}  // namespace
}  // namespace models
