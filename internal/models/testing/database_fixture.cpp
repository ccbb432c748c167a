#include "internal/models/testing/database_fixture.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "internal/database/database.h"
#include "internal/models/books.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "platform/crypto/bcrypt.h"

namespace models::testing {

namespace fs = std::filesystem;

void DatabaseTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  dir_ = fs::temp_directory_path() / ("models_test_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  auto db = database::Initialize(
      (dir_ / "ostrell.db").string(),
      {.admin_password = std::string(kAdminPassword), .bcrypt_cost = crypto::kBcryptMinCost});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  db_ = std::move(*db);
}

void DatabaseTest::TearDown() {
  db_.reset();
  fs::remove_all(dir_);
}

void DatabaseTest::Sql(std::string_view sql, sqlite::Args args) {
  auto r = db_->Exec(sql, args);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
}

int64_t DatabaseTest::Int(std::string_view sql, sqlite::Args args) {
  int64_t v = 0;
  auto r = db_->QueryRow(sql, args, v);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return v;
}

double DatabaseTest::Real(std::string_view sql, sqlite::Args args) {
  double v = 0;
  auto r = db_->QueryRow(sql, args, v);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return v;
}

std::string DatabaseTest::Text(std::string_view sql, sqlite::Args args) {
  std::string v;
  auto r = db_->QueryRow(sql, args, v);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return v;
}

std::string DatabaseTest::Dump() {
  std::string out;
  for (const char* table : {"users", "customers", "orders", "order_lines", "invoices",
                            "gl_accounts", "journal_entries", "journal_lines", "sqlite_sequence"}) {
    // quote() keeps the kind of each value (1 vs 1.0 vs '1' vs NULL) in the dump.
    std::string columns;
    {
      auto rows = db_->Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
      EXPECT_TRUE(rows.has_value());
      if (!rows) return out;
      while (rows->Next()) {
        std::string c;
        EXPECT_TRUE(rows->Scan(c).has_value());
        if (!columns.empty()) columns += " || '|' || ";
        columns += "quote(\"" + c + "\")";
      }
    }
    out += std::string("== ") + table + "\n";
    auto rows = db_->Query("SELECT " + columns + " FROM " + table + " ORDER BY rowid");
    EXPECT_TRUE(rows.has_value()) << table;
    if (!rows) return out;
    while (rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line).has_value());
      out += line + "\n";
    }
  }
  return out;
}

int64_t DatabaseTest::AddCustomer(std::string name, std::string email) {
  Customer c;
  c.Name = std::move(name);
  c.Email = std::move(email);
  auto r = CustomerInsert(*db_, c);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return c.ID;
}

int64_t DatabaseTest::AddOrder(int64_t customer_id, std::initializer_list<double> prices) {
  Order o;
  o.CustomerID = customer_id;
  o.Status = "draft";
  o.OrderDate = "2024-05-01";
  auto r = OrderInsert(*db_, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  for (double p : prices) {
    OrderLine l;
    l.OrderID = o.ID;
    l.Description = "item";
    l.Quantity = 1;
    l.UnitPrice = p;
    auto s = OrderLineInsert(*db_, l);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
  }
  return o.ID;
}

void AddPaymentPosting(sqlite::DB& db, std::string_view number, double amount,
                       std::string_view date, bool undo) {
  auto entry = db.Exec(
      "INSERT INTO journal_entries (entry_date, description, reference) VALUES (?, ?, ?)",
      {date, (undo ? "Payment reversed for " : "Payment received for ") + std::string(number),
       number});
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  const double cash = undo ? -amount : amount;  // what the entry debits to 1000, less its credit
  for (auto [code, debit, credit] : {std::tuple{"1000", std::max(cash, 0.0), std::max(-cash, 0.0)},
                                     {"1100", std::max(-cash, 0.0), std::max(cash, 0.0)}}) {
    auto line = db.Exec(
        "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
        "VALUES (?, (SELECT id FROM gl_accounts WHERE code = ?), ?, ?)",
        {entry->last_insert_id, code, debit, credit});
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    auto moved = db.Exec("UPDATE gl_accounts SET balance = balance + ? WHERE code = ?",
                         {debit - credit, code});
    ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  }
}

void ExpectBooksAgree(sqlite::DB& db) {
  auto count = [&](std::string_view sql) {
    int64_t n = -1;
    auto r = db.QueryRow(sql, {}, n);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
    return n;
  };

  auto tb = GetTrialBalance(db);
  ASSERT_TRUE(tb.has_value());
  double debits = 0, credits = 0;
  for (const auto& row : *tb) {
    debits += row.Debit;
    credits += row.Credit;
  }
  EXPECT_GT(debits, 0);
  EXPECT_NEAR(debits, credits, 1e-9 * debits);

  // The rules of the books check (stored balances under the 4000 rule, order totals, invoice
  // numbers, balanced entries, the file's integrity); the stricter ones follow.
  auto report = BooksCheck(db);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  for (const auto& fault : report->Faults) {
    ADD_FAILURE() << fault.Kind << ": " << fault.Count << " " << fault.Error << " "
                  << (fault.Examples.empty() ? "" : fault.Examples.front());
  }
  EXPECT_EQ(report->Accounts, 13);

  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices i WHERE (SELECT COUNT(*) FROM journal_entries "
                  "je WHERE je.reference = i.invoice_number AND je.description = 'Invoice ' || "
                  "i.invoice_number || ' - Order #' || i.order_id || ' fulfilled') != 1"),
            0)
      << "invoices without exactly one generating entry";
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal_lines jl JOIN journal_entries je ON "
                  "jl.journal_entry_id = je.id JOIN invoices i ON i.invoice_number = "
                  "je.reference WHERE je.description LIKE 'Invoice %' AND NOT ((jl.debit = "
                  "i.amount AND jl.credit = 0) OR (jl.credit = i.amount AND jl.debit = 0))"),
            0)
      << "generating lines not over the invoice's amount";
  // What the payment entries naming an invoice add up to on its cash line, read without the
  // books check's SQL: the payments by their description's start, less the undone ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT i.status, i.amount, (SELECT COALESCE(SUM(CASE "
                  "WHEN je.description LIKE 'Payment reversed for %' THEN -jl.credit ELSE "
                  "jl.debit END), 0) FROM journal_entries je JOIN journal_lines jl ON "
                  "jl.journal_entry_id = je.id JOIN gl_accounts a ON a.id = jl.account_id AND "
                  "a.code = '1000' WHERE je.reference = i.invoice_number AND (je.description "
                  "LIKE 'Payment received for %' OR je.description LIKE 'Payment reversed for "
                  "%')) AS paid FROM invoices i) WHERE CASE status "
                  "WHEN 'paid' THEN ABS(amount - paid) > 0.005 "
                  "WHEN 'pending' THEN paid != 0 AND paid >= amount - 0.005 "
                  "ELSE paid != 0 END"),
            0)
      << "invoices whose status disagrees with their payments";
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries je WHERE (je.description LIKE "
                  "'Invoice %' OR je.description LIKE 'Payment received for %' OR "
                  "je.description LIKE 'Payment reversed for %') AND (SELECT "
                  "COUNT(*) FROM journal_lines WHERE journal_entry_id = je.id) != 2"),
            0)
      << "automatic entries without exactly two lines";
}

}  // namespace models::testing
