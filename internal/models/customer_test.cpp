#include "internal/models/customer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/models/order.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

using ::testing::ElementsAreArray;

// Compared with the whole message, so a change in the error's wording fails the test too.
constexpr std::string_view kFkRefused = "constraint failed: FOREIGN KEY constraint failed (787)";

class CustomerTest : public testing::DatabaseTest {};

// Keeps the list's order, so comparing names checks the sorting as well as the matching.
std::vector<std::string> names(const std::vector<Customer>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Name);
  return out;
}

// The list with what each customer owes: the same customers in the same order as
// CustomerGetAll, each with the sum of their pending invoices only.
TEST_F(CustomerTest, ListWithOwedSumsPendingInvoicesPerCustomer) {
  const int64_t zeta = AddCustomer("Zeta Ltd", "info@zeta.org");
  const int64_t acme = AddCustomer("ACME Trading", "sales@acme.example");
  AddCustomer("Bob", "bob@mail.com");
  const char* insert =
      "INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date, paid_date) "
      "VALUES (?, ?, ?, ?, '2025-01-31', ?)";
  Sql(insert, {acme, "INV-00001", "pending", 100.25, nullptr});
  Sql(insert, {acme, "INV-00002", "pending", 50.5, nullptr});
  Sql(insert, {acme, "INV-00003", "paid", 1000.0, "2025-01-10"});
  Sql(insert, {zeta, "INV-00004", "void", 7.0, nullptr});
  Sql(insert, {zeta, "INV-00005", "pending", 3.0, nullptr});

  for (std::string search : {"", "a", "mail.com"}) {
    SCOPED_TRACE(search);
    auto plain = CustomerGetAll(*db_, search);
    auto owed = CustomerGetAllWithOwed(*db_, search);
    ASSERT_TRUE(plain.has_value() && owed.has_value());
    ASSERT_EQ(owed->size(), plain->size());
    for (size_t k = 0; k < plain->size(); ++k) {
      EXPECT_EQ((*owed)[k].Record.ID, (*plain)[k].ID);
      EXPECT_EQ((*owed)[k].Record.Email, (*plain)[k].Email);
      EXPECT_EQ((*owed)[k].Record.CreatedAt, (*plain)[k].CreatedAt);
      const double want = (*plain)[k].ID == acme ? 150.75 : (*plain)[k].ID == zeta ? 3.0 : 0.0;
      EXPECT_EQ((*owed)[k].Owed, want) << (*plain)[k].Name;
    }
  }
}

// The names differ in case and in their first byte: 'Z' (0x5A) sorts before 'a' (0x61), and the
// lead byte of 'É' (0xC3 in UTF-8) after both.
TEST_F(CustomerTest, SearchMatchesNameOrEmailWithLikeRulesAndSortsByBytes) {
  AddCustomer("Zeta Ltd", "info@zeta.org");
  AddCustomer("ACME Trading", "sales@acme.example");
  AddCustomer("acme ltd", "office@mail.com");
  AddCustomer("Bob", "bob@mail.com");
  AddCustomer("Émile", "e@x.org");
  // Phone and address are not searched.
  Sql("UPDATE customers SET phone = '555-0199', address = 'Harbour Road' WHERE name = 'Bob'");

  // The search is wrapped in '%' before matching: "a%d" becomes "%a%d%", an 'a' with a 'd'
  // anywhere after it, which "Zeta Ltd" satisfies, while "_" becomes "%_%", which any non-empty
  // name satisfies.
  struct Case {
    std::string search;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"ACME Trading", "Bob", "Zeta Ltd", "acme ltd", "Émile"}},   // byte order
      {"acme", {"ACME Trading", "acme ltd"}},                           // ASCII case ignored
      {"mail.com", {"Bob", "acme ltd"}},                                // e-mail, anywhere
      {"_", {"ACME Trading", "Bob", "Zeta Ltd", "acme ltd", "Émile"}},  // '_' is a wildcard
      {"a%d", {"ACME Trading", "Zeta Ltd", "acme ltd"}},                // '%' is a wildcard
      {"émile", {}},                                                    // LIKE folds A-Z only
      {"555", {}},
      {"Harbour", {}},
  };
  for (const auto& c : cases) {
    auto got = CustomerGetAll(*db_, c.search);
    // ASSERT ends the test here on an error, before the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.search << ": " << got.error().Message();
    EXPECT_THAT(names(*got), ElementsAreArray(c.want)) << "search " << c.search;
  }
}

TEST_F(CustomerTest, InsertReadUpdateDeleteAndCount) {
  EXPECT_EQ(CustomerCount(*db_), 0);

  Customer c;
  c.Name = "  Acme  ";  // stored as given
  c.Email = "a@b.c";
  c.Phone = "+1 555";
  c.Address = "1 Road\nTown";
  ASSERT_TRUE(CustomerInsert(*db_, c).has_value());
  EXPECT_GT(c.ID, 0);
  EXPECT_EQ(c.CreatedAt, sqlite::Time{});  // only a read shows the stored times

  auto got = CustomerGetByID(*db_, c.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Name, "  Acme  ");
  EXPECT_EQ(got->Email, "a@b.c");
  EXPECT_EQ(got->Phone, "+1 555");
  EXPECT_EQ(got->Address, "1 Road\nTown");
  // The expected time comes from the stored text, not from a clock read in the test, so a second
  // ticking over cannot fail it.
  const auto stored = sqlite::ParseTime(Text("SELECT created_at FROM customers"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(got->CreatedAt, *stored);
  EXPECT_EQ(CustomerCount(*db_), 1);

  // Update overwrites the texts, moves updated_at and leaves created_at.
  Sql("UPDATE customers SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 "
      "00:00:00'");
  c.Name = "Acme Two";
  ASSERT_TRUE(CustomerUpdate(*db_, c).has_value());
  got = CustomerGetByID(*db_, c.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "Acme Two");
  EXPECT_EQ(got->CreatedAt, *sqlite::ParseTime("2020-01-01 00:00:00"));
  // CURRENT_TIMESTAMP has whole seconds, so an update right after the insert could show the same
  // time; moving both times back to 2020 first makes the difference certain.
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);

  // Ids that name no row: a read is not-found, writes succeed and change nothing.
  for (int64_t id : {int64_t{0}, c.ID + 1}) {
    // The table holds one row, c.ID, so neither 0 nor c.ID + 1 names a customer.
    auto missing = CustomerGetByID(*db_, id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().IsNotFound());
    EXPECT_EQ(missing.error().Message(), "sql: no rows in result set");
    Customer ghost = c;
    ghost.ID = id;
    ghost.Name = "ghost";
    EXPECT_TRUE(CustomerUpdate(*db_, ghost).has_value());
    EXPECT_TRUE(CustomerDelete(*db_, id).has_value());
  }
  // Joining the names of all rows shows both that no ghost was written and that the real row
  // survived the deletes.
  EXPECT_EQ(Text("SELECT group_concat(name) FROM customers"), "Acme Two");

  // A customer with an order cannot go; without it, it can.
  const int64_t order = AddOrder(c.ID);
  auto refused = CustomerDelete(*db_, c.ID);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kFkRefused);
  EXPECT_EQ(CustomerCount(*db_), 1);
  // Removing the order and repeating the same delete shows that the reference alone caused the
  // refusal.
  ASSERT_TRUE(OrderDelete(*db_, order).has_value());
  EXPECT_TRUE(CustomerDelete(*db_, c.ID).has_value());
  EXPECT_EQ(CustomerCount(*db_), 0);
}

TEST_F(CustomerTest, UnreadableRowsAndFailingQueriesAreErrorsAndCountsZero) {
  AddCustomer("Good");
  AddCustomer("Bad");
  Sql("UPDATE customers SET created_at = NULL WHERE name = 'Bad'");
  // "Good" is readable, yet the NULL time in "Bad" must fail the whole call.
  auto list = CustomerGetAll(*db_, "");
  EXPECT_FALSE(list.has_value());  // no partial list
  auto one = CustomerGetByID(*db_, Int("SELECT id FROM customers WHERE name = 'Bad'"));
  ASSERT_FALSE(one.has_value());
  // The row exists, so a caller must be able to tell this failure from a missing customer.
  EXPECT_FALSE(one.error().IsNotFound());

  Sql("DELETE FROM customers");
  Sql("DROP TABLE customers");
  // With the table gone the statement itself fails, where above it was the reading of a row.
  EXPECT_FALSE(CustomerGetAll(*db_, "x").has_value());
  EXPECT_EQ(CustomerCount(*db_), 0);
  Customer c;
  c.Name = "x";
  EXPECT_FALSE(CustomerInsert(*db_, c).has_value());
  // A failed insert must not make the record look stored.
  EXPECT_EQ(c.ID, 0);
}

}  // namespace
}  // namespace models
