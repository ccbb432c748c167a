#include "internal/models/testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include "internal/database/database.h"
#include "internal/models/customer.h"
#include "internal/models/order.h"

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
  ::setenv("ADMIN_PASSWORD", std::string(kAdminPassword).c_str(), 1);
  auto db = database::Initialize((dir_ / "ostrell.db").string());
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

}  // namespace models::testing
