#include "internal/models/read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "internal/models/posting.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

using ::testing::HasSubstr;

// json() raises "malformed JSON" while a row is being stepped to, so these failures happen
// after earlier rows were read, not when the statement is prepared.
constexpr std::string_view kMalformed = "malformed JSON";

class ReadTest : public testing::DatabaseTest {};

TEST_F(ReadTest, AStepThatFailsPartWayIsAnErrorNotAShortList) {
  int scanned = 0;
  auto scan = [&](sqlite::Rows& rows, int64_t& v) {
    ++scanned;
    return rows.Scan(v);
  };
  auto got = internal::readAll<int64_t>(
      db_->Query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
                 "SELECT CASE WHEN i < 3 THEN i ELSE json('no json ' || i) END FROM n"),
      scan);
  ASSERT_FALSE(got.has_value()) << "a list of " << got->size() << " came back as whole";
  EXPECT_EQ(scanned, 2) << "the failure must come after rows were read";
  EXPECT_THAT(got.error().Message(), HasSubstr(kMalformed));
  EXPECT_EQ(Int("SELECT 1"), 1) << "the result set is closed on the way out";
}

// Each list function over a table whose third row cannot be stepped to: the table is swapped
// for a view of it whose column `poisoned` raises from id 3 on.
TEST_F(ReadTest, ListFunctionsGiveTheStepErrorInsteadOfAShortList) {
  const int64_t customer = AddCustomer("Acme");
  AddCustomer("Bolt");
  AddCustomer("Crane");
  const int64_t order = AddOrder(customer, {1, 2, 3});
  for (int i = 0; i < 2; ++i) AddOrder(customer, {4});
  for (int64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, id).has_value());
  }

  struct Case {
    const char* table;
    const char* columns;  // the view's columns, `poisoned` among them
    const char* poisoned;
    std::function<bool(sqlite::Conn&)> fails;  // true when the call gave an error
  } cases[] = {
      {"customers", "id, name, email, phone, address, created_at, updated_at", "email",
       [](sqlite::Conn& db) { return !CustomerGetAll(db, "").has_value(); }},
      {"orders", "id, customer_id, status, order_date, total_amount, notes, created_at, updated_at",
       "notes", [](sqlite::Conn& db) { return !OrderGetAll(db, "").has_value(); }},
      {"order_lines", "id, order_id, description, quantity, unit_price, line_total", "description",
       [order](sqlite::Conn& db) { return !OrderLinesGetByOrderID(db, order).has_value(); }},
      {"order_lines", "id, order_id, description, quantity, unit_price, line_total", "description",
       [order](sqlite::Conn& db) { return !OrderGetByID(db, order).has_value(); }},
      {"invoices",
       "id, order_id, customer_id, invoice_number, status, amount, due_date, paid_date, created_at",
       "status", [](sqlite::Conn& db) { return !InvoiceGetAll(db, "").has_value(); }},
      {"invoices",
       "id, order_id, customer_id, invoice_number, status, amount, due_date, paid_date, created_at",
       "status",
       [customer](sqlite::Conn& db) { return !InvoiceGetByCustomerID(db, customer).has_value(); }},
      {"gl_accounts", "id, code, name, type, balance, created_at", "name",
       [](sqlite::Conn& db) { return !GLAccountGetAll(db).has_value(); }},
      {"gl_accounts", "id, code, name, type, balance, created_at", "name",
       [](sqlite::Conn& db) { return !GetTrialBalance(db).has_value(); }},
      {"journal_entries", "id, entry_date, description, reference, created_at", "description",
       [](sqlite::Conn& db) { return !JournalEntryGetAll(db).has_value(); }},
      {"journal_lines", "id, journal_entry_id, account_id, debit, credit", "account_id",
       [](sqlite::Conn& db) { return !JournalEntryGetByID(db, 2).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.poisoned);
    std::string columns = c.columns;
    const std::string name = c.poisoned;
    columns.replace(
        columns.find(name), name.size(),
        "CASE WHEN id < 3 THEN " + name + " ELSE json('no json ' || id) END AS " + name);
    ASSERT_GE(Int(std::string("SELECT COUNT(*) FROM ") + c.table), 3);
    EXPECT_FALSE(c.fails(*db_)) << "the unpoisoned read must succeed";
    Sql(std::string("ALTER TABLE ") + c.table + " RENAME TO " + c.table + "_rows");
    Sql(std::string("CREATE VIEW ") + c.table + " AS SELECT " + columns + " FROM " + c.table +
        "_rows");
    EXPECT_TRUE(c.fails(*db_));
    Sql(std::string("DROP VIEW ") + c.table);
    Sql(std::string("ALTER TABLE ") + c.table + "_rows RENAME TO " + c.table);
  }
}

}  // namespace
}  // namespace models
