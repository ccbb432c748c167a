#include "internal/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto/bcrypt.h"

namespace database {
namespace {

namespace fs = std::filesystem;

// Every row of a query, each as "a|b|c" with NULL shown as "NULL".
std::vector<std::string> dump(sqlite::DB& db, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = db.Query(sql);
  EXPECT_TRUE(rows.has_value()) << sql;
  if (!rows) return out;
  while (rows->Next()) {
    // Read up to six columns as optional text.
    std::optional<std::string> c[6];
    std::string line;
    for (int n = 6; n >= 1; --n) {
      auto r = n == 6   ? rows->Scan(c[0], c[1], c[2], c[3], c[4], c[5])
               : n == 5 ? rows->Scan(c[0], c[1], c[2], c[3], c[4])
               : n == 4 ? rows->Scan(c[0], c[1], c[2], c[3])
               : n == 3 ? rows->Scan(c[0], c[1], c[2])
               : n == 2 ? rows->Scan(c[0], c[1])
                        : rows->Scan(c[0]);
      if (!r) continue;
      for (int i = 0; i < n; ++i) {
        if (i > 0) line.push_back('|');
        line.append(c[i] ? *c[i] : std::string("NULL"));
      }
      break;
    }
    out.push_back(line);
  }
  return out;
}

// Every index of the schema as "table|column".
constexpr const char* kIndexes =
    "SELECT m.tbl_name, i.name FROM sqlite_master m, pragma_index_info(m.name) i "
    "WHERE m.type = 'index' AND m.sql IS NOT NULL AND m.tbl_name <> 'audit_log' "
    "ORDER BY m.tbl_name, i.name";
const std::vector<std::string> kWantIndexes = {"invoices|customer_id",
                                               "invoices|order_id",
                                               "journal_entries|reference",
                                               "journal_lines|account_id",
                                               "journal_lines|journal_entry_id",
                                               "order_lines|order_id",
                                               "orders|customer_id"};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("database_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "ostrell.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A connection to the file without running Initialize, to prepare odd starting states.
  std::unique_ptr<sqlite::DB> raw() {
    auto db = sqlite::DB::Open(path_);
    EXPECT_TRUE(db && (*db)->Ping());
    return std::move(*db);
  }

  fs::path dir_;
  std::string path_;
  SeedOptions seed_{.admin_password = "first-secret", .bcrypt_cost = crypto::kBcryptMinCost};
};

TEST_F(DatabaseTest, FreshFileGetsTheSchema) {
  auto db = Initialize(path_, seed_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  // PRAGMA table_info: name|type|notnull|default|pk
  std::map<std::string, std::vector<std::string>> want_columns = {
      {"users",
       {"id|INTEGER|0|NULL|1", "username|TEXT|1|NULL|0", "password_hash|TEXT|1|NULL|0",
        "created_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
      {"customers",
       {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "email|TEXT|1|''|0", "phone|TEXT|1|''|0",
        "address|TEXT|1|''|0", "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
        "updated_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
      {"orders",
       {"id|INTEGER|0|NULL|1", "customer_id|INTEGER|1|NULL|0", "status|TEXT|1|'draft'|0",
        "order_date|DATE|1|date('now')|0", "total_amount|REAL|1|0|0", "notes|TEXT|1|''|0",
        "created_at|DATETIME|0|CURRENT_TIMESTAMP|0", "updated_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
      {"order_lines",
       {"id|INTEGER|0|NULL|1", "order_id|INTEGER|1|NULL|0", "description|TEXT|1|NULL|0",
        "quantity|REAL|1|1|0", "unit_price|REAL|1|0|0", "line_total|REAL|1|0|0"}},
      {"invoices",
       {"id|INTEGER|0|NULL|1", "order_id|INTEGER|0|NULL|0", "customer_id|INTEGER|1|NULL|0",
        "invoice_number|TEXT|1|NULL|0", "status|TEXT|1|'pending'|0", "amount|REAL|1|0|0",
        "due_date|DATE|1|NULL|0", "paid_date|DATE|0|NULL|0",
        "created_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
      {"gl_accounts",
       {"id|INTEGER|0|NULL|1", "code|TEXT|1|NULL|0", "name|TEXT|1|NULL|0", "type|TEXT|1|NULL|0",
        "balance|REAL|1|0|0", "created_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
      {"journal_entries",
       {"id|INTEGER|0|NULL|1", "entry_date|DATE|1|date('now')|0", "description|TEXT|1|NULL|0",
        "reference|TEXT|1|''|0", "created_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
      {"journal_lines",
       {"id|INTEGER|0|NULL|1", "journal_entry_id|INTEGER|1|NULL|0", "account_id|INTEGER|1|NULL|0",
        "debit|REAL|1|0|0", "credit|REAL|1|0|0"}},
  };
  // PRAGMA foreign_key_list, in declaration order: from|table|to|on_delete
  std::map<std::string, std::vector<std::string>> want_keys = {
      {"users", {}},
      {"customers", {}},
      {"orders", {"customer_id|customers|id|NO ACTION"}},
      {"order_lines", {"order_id|orders|id|CASCADE"}},
      {"invoices", {"order_id|orders|id|NO ACTION", "customer_id|customers|id|NO ACTION"}},
      {"gl_accounts", {}},
      {"journal_entries", {}},
      {"journal_lines",
       {"journal_entry_id|journal_entries|id|CASCADE", "account_id|gl_accounts|id|NO ACTION"}},
  };
  EXPECT_EQ(
      dump(**db,
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
           "'sqlite_%' ORDER BY rowid"),
      (std::vector<std::string>{"users", "customers", "orders", "order_lines", "invoices",
                                "gl_accounts", "journal_entries", "journal_lines", "audit_log"}));
  for (const auto& [table, want] : want_columns) {
    EXPECT_EQ(dump(**db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                             table + "') ORDER BY cid"),
              want)
        << table;
    // SQLite lists a table's foreign keys last-declared first; id gives the declaration order.
    EXPECT_EQ(dump(**db,
                   "SELECT \"from\", \"table\", \"to\", on_delete FROM "
                   "pragma_foreign_key_list('" +
                       table + "') ORDER BY id DESC"),
              want_keys[table])
        << table;
  }
  EXPECT_EQ(dump(**db,
                 "SELECT sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE type = "
                 "'table' AND name NOT LIKE 'sqlite_%'"),
            (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "1", "0"}));
  EXPECT_EQ(dump(**db, kIndexes), kWantIndexes);
  // The audit log's two triggers are the only ones (its index is left out of kIndexes).
  EXPECT_EQ(dump(**db, "SELECT tbl_name FROM sqlite_master WHERE type = 'trigger'"),
            (std::vector<std::string>{"audit_log", "audit_log"}));
}

TEST_F(DatabaseTest, AnOlderFileGetsTheIndexesAtItsNextStart) {
  {
    auto db = Initialize(path_, seed_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto names = dump(**db,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "AND tbl_name <> 'audit_log'");
    ASSERT_EQ(names.size(), kWantIndexes.size());
    for (const std::string& name : names) ASSERT_TRUE((*db)->Exec("DROP INDEX " + name));
    ASSERT_TRUE((*db)->Exec("INSERT INTO customers (name) VALUES ('Kept')"));
  }
  auto db = Initialize(path_, seed_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(dump(**db, kIndexes), kWantIndexes);
  EXPECT_EQ(dump(**db, "SELECT name FROM customers"), std::vector<std::string>{"Kept"});
}

// The file holds the password hashes and the books: it and its companions are the owner's
// alone, whatever the umask; a file another start left open to others is named in a warning
// with the command that closes it.
TEST_F(DatabaseTest, TheFileAndItsCompanionsAreTheOwnersAlone) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const mode_t was = ::umask(mask);
    {
      auto db = Initialize(path_, seed_);
      ::umask(was);
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      ASSERT_TRUE((*db)->Exec("INSERT INTO customers (name) VALUES ('Acme')"));
      std::string name;
      ASSERT_TRUE((*db)->QueryRow("SELECT name FROM customers", {}, name));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st{};
        ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path_ << suffix;
      }
    }
  }

  auto startLog = [&] {
    ::testing::internal::CaptureStderr();
    auto db = Initialize(path_, seed_);
    EXPECT_TRUE(db.has_value());
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(startLog().find("Warning"), std::string::npos) << "a 0600 file is not warned about";
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  const std::string log = startLog();
  EXPECT_NE(log.find("Warning: " + path_ +
                     " can be read or written by other accounts (mode "
                     "0644); to keep it to this account, run: chmod 600 " +
                     path_ + "\n"),
            std::string::npos)
      << log;
}

TEST_F(DatabaseTest, SeedsAdminAndChartOnceOnly) {
  {
    auto db = Initialize(path_, seed_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    std::string hash;
    int64_t id = 0;
    ASSERT_TRUE((*db)->QueryRow("SELECT id, password_hash FROM users WHERE username = 'admin'", {},
                                id, hash));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(hash.substr(0, 7), "$2a$04$") << "hashed at the cost it was given";
    EXPECT_EQ(crypto::BcryptVerify("first-secret", hash), true);
    auto accounts = dump(**db, "SELECT id, code, name, type, balance FROM gl_accounts ORDER BY id");
    ASSERT_EQ(accounts.size(), 13u);
    EXPECT_EQ(accounts.front(), "1|1000|Cash|asset|0");
    EXPECT_EQ(accounts[5], "6|3000|Owner's Equity|equity|0");
    EXPECT_EQ(accounts.back(), "13|5300|Utilities Expense|expense|0");
  }
  auto before = [&](sqlite::DB& db) {
    auto rows = dump(db, "SELECT id, username, password_hash FROM users");
    auto accounts = dump(db, "SELECT * FROM gl_accounts ORDER BY id");
    rows.insert(rows.end(), accounts.begin(), accounts.end());
    return rows;
  };
  std::vector<std::string> first;
  {
    auto db = raw();
    first = before(*db);
  }
  // A second start with another password, or none at all, changes nothing.
  seed_.admin_password = "other";
  auto again = Initialize(path_, seed_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(before(**again), first);
  seed_.admin_password.clear();
  auto third = Initialize(path_, seed_);
  ASSERT_TRUE(third.has_value()) << third.error().Message();
}

TEST_F(DatabaseTest, SeedingFailuresAndPartialStates) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // run on the file before Initialize
    std::string password;
    std::string want_error;  // empty for success
    std::string want_users, want_accounts;
  } cases[] = {
      {"no password",
       {},
       "",
       "seeding data: ADMIN_PASSWORD environment variable must be set to create the admin user",
       "0",
       "0"},
      {"73 bytes",
       {},
       std::string(73, 'p'),
       "seeding data: hashing password: bcrypt: password length exceeds 72 bytes",
       "0",
       "0"},
      {"72 bytes", {}, std::string(72, 'p'), "", "1", "13"},
      {"users present, chart missing",
       {"CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE, "
        "password_hash TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
        "INSERT INTO users (username, password_hash) VALUES ('clerk', 'x')"},
       "",
       "",
       "1",
       "13"},
      {"one account only",
       {"CREATE TABLE gl_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL "
        "UNIQUE, name TEXT NOT NULL, type TEXT NOT NULL, balance REAL NOT NULL DEFAULT 0, "
        "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
        "INSERT INTO gl_accounts (code, name, type) VALUES ('1000', 'Cash', 'asset')"},
       "pw",
       "",
       "1",
       "1"},
      {"a table in the way",
       {"CREATE TABLE gl_accounts (id INTEGER PRIMARY KEY, code TEXT)"},
       "pw",
       "seeding data: inserting account 1000: SQL logic error: table gl_accounts has no column "
       "named name (1)",
       "1",
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.setup.empty()) {
      auto db = raw();
      for (const auto& sql : c.setup) ASSERT_TRUE(db->Exec(sql).has_value()) << sql;
    }
    seed_.admin_password = c.password;
    auto got = Initialize(path_, seed_);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    auto db = raw();
    EXPECT_EQ(dump(*db, "SELECT COUNT(*) FROM users"), std::vector<std::string>{c.want_users});
    EXPECT_EQ(dump(*db, "SELECT COUNT(*) FROM gl_accounts"),
              std::vector<std::string>{c.want_accounts});
  }
}

TEST_F(DatabaseTest, ExistingTableWithOtherColumnsIsLeftAlone) {
  {
    auto db = raw();
    ASSERT_TRUE(db->Exec("CREATE TABLE customers (id INTEGER PRIMARY KEY, nickname TEXT)"));
  }
  auto db = Initialize(path_, seed_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(dump(**db, "SELECT name FROM pragma_table_info('customers') ORDER BY cid"),
            (std::vector<std::string>{"id", "nickname"}));
  EXPECT_EQ(dump(**db,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                 "LIKE 'sqlite_%'"),
            std::vector<std::string>{"9"});
}

TEST_F(DatabaseTest, ConstraintsAndDefaultsOfTheSchema) {
  auto opened = Initialize(path_, seed_);
  ASSERT_TRUE(opened.has_value());
  sqlite::DB& db = **opened;
  ASSERT_TRUE(db.Exec("INSERT INTO customers (name) VALUES ('Acme')"));
  ASSERT_TRUE(db.Exec("INSERT INTO orders (customer_id) VALUES (1)"));
  ASSERT_TRUE(db.Exec("INSERT INTO journal_entries (description) VALUES ('x')"));
  EXPECT_EQ(dump(db, "SELECT order_date = date('now'), status, total_amount FROM orders"),
            std::vector<std::string>{"1|draft|0"});
  EXPECT_EQ(dump(db, "SELECT entry_date = date('now'), reference FROM journal_entries"),
            std::vector<std::string>{"1|"});
  const std::string fk = "constraint failed: FOREIGN KEY constraint failed (787)";
  struct Case {
    const char* sql;
    std::string want;
  } refused[] = {
      {"INSERT INTO order_lines (order_id, description) VALUES (99, 'x')", fk},
      {"INSERT INTO journal_lines (journal_entry_id, account_id) VALUES (1, 99)", fk},
      {"DELETE FROM customers WHERE id = 1", fk},
      {"INSERT INTO gl_accounts (code, name, type) VALUES ('1000', 'Again', 'asset')",
       "constraint failed: UNIQUE constraint failed: gl_accounts.code (2067)"},
      {"INSERT INTO invoices (customer_id, invoice_number) VALUES (1, 'INV-1')",
       "constraint failed: NOT NULL constraint failed: invoices.due_date (1299)"},
  };
  for (const auto& c : refused) {
    auto r = db.Exec(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().Message(), c.want) << c.sql;
  }
  // Deleting an order takes its lines with it.
  ASSERT_TRUE(db.Exec("INSERT INTO order_lines (order_id, description) VALUES (1, 'x')"));
  ASSERT_TRUE(db.Exec("DELETE FROM orders WHERE id = 1"));
  EXPECT_EQ(dump(db, "SELECT COUNT(*) FROM order_lines"), std::vector<std::string>{"0"});
  // Ids are never reused, even after the highest row is gone.
  ASSERT_TRUE(db.Exec("INSERT INTO orders (customer_id) VALUES (1)"));
  EXPECT_EQ(dump(db, "SELECT id FROM orders"), std::vector<std::string>{"2"});
}

TEST_F(DatabaseTest, UnopenableFileIsAPingError) {
  auto got = Initialize((dir_ / "missing-dir" / "ostrell.db").string(), seed_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "pinging database: unable to open database file (14)");
}

// A file of the version before the audit log gets the table (with its index and triggers) at
// its next start; its own rows and schema are left exactly as they were.
TEST(AuditLogMigration, AnOlderFileGetsTheTableAndNothingElseChanges) {
  const fs::path dir =
      fs::temp_directory_path() / ("ostrell_db_audit_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "ostrell.db").string();
  const SeedOptions seed{.admin_password = "first-secret", .bcrypt_cost = crypto::kBcryptMinCost};
  auto everything_but_the_log = [](sqlite::DB& db) {
    std::vector<std::string> out =
        dump(db,
             "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
             "WHERE tbl_name <> 'audit_log' ORDER BY name");
    for (const char* query : {"SELECT id, username, password_hash, created_at FROM users",
                              "SELECT id, name, email, created_at, updated_at FROM customers",
                              "SELECT id, code, name, type, balance, created_at FROM gl_accounts",
                              "SELECT seq || name FROM sqlite_sequence"}) {
      for (std::string& row : dump(db, query)) out.push_back(row);
    }
    return out;
  };
  std::vector<std::string> before;
  {
    auto db = Initialize(path, seed);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Exec("INSERT INTO customers (name) VALUES ('Acme')"));
    ASSERT_TRUE((*db)->Exec("DROP TABLE audit_log"));  // as the older version made the file
    before = everything_but_the_log(**db);
  }
  auto db = Initialize(path, seed);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(everything_but_the_log(**db), before);
  EXPECT_EQ(dump(**db,
                 "SELECT type || ' ' || name FROM sqlite_master WHERE tbl_name = "
                 "'audit_log' ORDER BY name"),
            (std::vector<std::string>{"table audit_log", "trigger audit_log_no_delete",
                                      "trigger audit_log_no_update", "index audit_log_record"}));
  db->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace database
