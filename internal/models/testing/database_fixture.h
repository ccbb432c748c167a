// Test support for the record functions: a fresh, seeded database file per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sqlite/sqlite.h"

namespace models::testing {

// The password the fixture seeds the administrator with.
inline constexpr std::string_view kAdminPassword = "s3cret-admin";

// Creates a database with Initialize in a temporary directory (schema, administrator, chart of
// thirteen accounts) and removes the directory afterwards.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs SQL that must succeed (test set-up).
  void Sql(std::string_view sql, sqlite::Args args = {});
  // Reads one integer / double / text that a query must give.
  int64_t Int(std::string_view sql, sqlite::Args args = {});
  double Real(std::string_view sql, sqlite::Args args = {});
  std::string Text(std::string_view sql, sqlite::Args args = {});

  // Every row of every table (sqlite_sequence included), as quoted text: equal dumps mean
  // equal databases.
  std::string Dump();

  // A stored customer / an order of it with the given lines' prices (quantity 1 each).
  int64_t AddCustomer(std::string name, std::string email = "");
  int64_t AddOrder(int64_t customer_id, std::initializer_list<double> prices = {});

  std::filesystem::path dir_;
  std::unique_ptr<sqlite::DB> db_;
};

// Posts a payment of `amount` on the invoice numbered `number` as the postings write one: an
// entry dated `date`, described "Payment received for <number>", 1000 debit / 1100 credit, with
// both stored balances moved; with `undo`, the undoing of one ("Payment reversed for <number>",
// 1100 debit / 1000 credit). For tests that store invoices and date postings by hand; fails the
// test on error.
void AddPaymentPosting(sqlite::DB& db, std::string_view number, double amount,
                       std::string_view date, bool undo = false);

// Checks, with gtest expectations, that the books of `db` agree, however they were written:
//   - every rule of BooksCheck (books.h) holds: the file whole, entries balanced, every
//     account's stored balance following its lines under the 4000 rule, every order's total
//     the sum of its lines, every invoice numbered "INV-%05d" from its id;
//   - the trial balance's debit and credit columns are equal (up to summing order);
//   - every invoice has exactly one generating entry of two lines over its amount, and is paid
//     exactly when its payment entries (by reference, less the undone ones) add up to its
//     amount within half a cent;
//   - every automatic entry has two lines.
void ExpectBooksAgree(sqlite::DB& db);

}  // namespace models::testing
