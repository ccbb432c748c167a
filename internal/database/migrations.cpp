#include "internal/database/migrations.h"

#include <string_view>

#include "platform/base/log.h"

namespace database {

namespace {

// The file format of the system: columns, types, constraints and defaults in this order.
constexpr std::string_view kTables[] = {
    R"(CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS customers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    email TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL DEFAULT '',
    address TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    customer_id INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft',
    order_date DATE NOT NULL DEFAULT (date('now')),
    total_amount REAL NOT NULL DEFAULT 0,
    notes TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (customer_id) REFERENCES customers(id)
))",
    R"(CREATE TABLE IF NOT EXISTS order_lines (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER NOT NULL,
    description TEXT NOT NULL,
    quantity REAL NOT NULL DEFAULT 1,
    unit_price REAL NOT NULL DEFAULT 0,
    line_total REAL NOT NULL DEFAULT 0,
    FOREIGN KEY (order_id) REFERENCES orders(id) ON DELETE CASCADE
))",
    R"(CREATE TABLE IF NOT EXISTS invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER,
    customer_id INTEGER NOT NULL,
    invoice_number TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'pending',
    amount REAL NOT NULL DEFAULT 0,
    due_date DATE NOT NULL,
    paid_date DATE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (order_id) REFERENCES orders(id),
    FOREIGN KEY (customer_id) REFERENCES customers(id)
))",
    R"(CREATE TABLE IF NOT EXISTS gl_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    balance REAL NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS journal_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_date DATE NOT NULL DEFAULT (date('now')),
    description TEXT NOT NULL,
    reference TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS journal_lines (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    journal_entry_id INTEGER NOT NULL,
    account_id INTEGER NOT NULL,
    debit REAL NOT NULL DEFAULT 0,
    credit REAL NOT NULL DEFAULT 0,
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id) ON DELETE CASCADE,
    FOREIGN KEY (account_id) REFERENCES gl_accounts(id)
))",
    // The linking columns: without them a record's page, a line added to an order and the
    // cascade of a deleted order each read the whole table, and cost as much as the business
    // is large. An older file gets them at its next start.
    "CREATE INDEX IF NOT EXISTS idx_orders_customer_id ON orders(customer_id)",
    "CREATE INDEX IF NOT EXISTS idx_order_lines_order_id ON order_lines(order_id)",
    "CREATE INDEX IF NOT EXISTS idx_invoices_customer_id ON invoices(customer_id)",
    "CREATE INDEX IF NOT EXISTS idx_invoices_order_id ON invoices(order_id)",
    "CREATE INDEX IF NOT EXISTS idx_journal_lines_journal_entry_id ON "
    "journal_lines(journal_entry_id)",
    "CREATE INDEX IF NOT EXISTS idx_journal_lines_account_id ON journal_lines(account_id)",
};

// Who did what: one row per change, login and logout, written in the transaction of the change
// it records. Rows are only ever added: the triggers refuse to change or remove one, so a plain
// integer key is never reused and the table needs no AUTOINCREMENT (whose bookkeeping would be
// one more page written by every change). A file of
// an older version gets the table, its index and its triggers at its next start; nothing else
// in the file changes.
constexpr std::string_view kAuditLog[] = {
    R"(CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY,
    at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    username TEXT NOT NULL,
    action TEXT NOT NULL,
    record_kind TEXT NOT NULL DEFAULT '',
    record_id INTEGER,
    summary TEXT NOT NULL DEFAULT ''
))",
    "CREATE INDEX IF NOT EXISTS audit_log_record ON audit_log (record_kind, record_id)",
    R"(CREATE TRIGGER IF NOT EXISTS audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END)",
    R"(CREATE TRIGGER IF NOT EXISTS audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END)",
    // Reversals ("REV-<id>") and closings ("CLOSE-<day>") are found by their reference, on
    // every posting (is the period closed?) and on every entry's page (reversed by?).
    "CREATE INDEX IF NOT EXISTS idx_journal_entries_reference ON journal_entries(reference)",
};

struct Account {
  const char* code;
  const char* name;
  const char* type;
};

constexpr Account kChart[] = {
    {"1000", "Cash", "asset"},
    {"1100", "Accounts Receivable", "asset"},
    {"1200", "Inventory", "asset"},
    {"2000", "Accounts Payable", "liability"},
    {"2100", "Sales Tax Payable", "liability"},
    {"3000", "Owner's Equity", "equity"},
    {"3100", "Retained Earnings", "equity"},
    {"4000", "Sales Revenue", "revenue"},
    {"4100", "Service Revenue", "revenue"},
    {"5000", "Cost of Goods Sold", "expense"},
    {"5100", "Salaries Expense", "expense"},
    {"5200", "Rent Expense", "expense"},
    {"5300", "Utilities Expense", "expense"},
};

// A count whose failure leaves `counter` as it was.
void countInto(sqlite::Conn& db, std::string_view sql, int64_t& counter) {
  int64_t n = 0;
  if (db.QueryRow(sql, {}, n)) counter = n;
}

}  // namespace

base::Result<void> runMigrations(sqlite::DB& db) {
  int index = 0;
  for (std::string_view sql : kTables) {
    if (auto r = db.Exec(sql); !r) {
      return base::Fail(r.error().Wrap(fmt::format("migration {} failed", index)));
    }
    ++index;
  }
  for (std::string_view sql : kAuditLog) {
    if (auto r = db.Exec(sql); !r) {
      return base::Fail(r.error().Wrap(fmt::format("migration {} failed", index)));
    }
    ++index;
  }
  base::Log("Migrations completed");
  return base::Ok();
}

base::Result<void> seedData(sqlite::Conn& db, const SeedOptions& options) {
  int64_t count = 0;
  countInto(db, "SELECT COUNT(*) FROM users", count);
  if (count == 0) {
    if (options.admin_password.empty()) {
      return base::Fail("ADMIN_PASSWORD environment variable must be set to create the admin user");
    }
    auto hash = crypto::BcryptHash(options.admin_password, options.bcrypt_cost);
    if (!hash) return base::Fail(hash.error().Wrap("hashing password"));
    auto inserted =
        db.Exec("INSERT INTO users (username, password_hash) VALUES (?, ?)", {"admin", *hash});
    if (!inserted) return base::Fail(inserted.error().Wrap("inserting admin user"));
    base::Log("Seeded admin user (admin)");
  }

  countInto(db, "SELECT COUNT(*) FROM gl_accounts", count);
  if (count == 0) {
    for (const Account& a : kChart) {
      auto r = db.Exec("INSERT INTO gl_accounts (code, name, type) VALUES (?, ?, ?)",
                       {a.code, a.name, a.type});
      if (!r) return base::Fail(r.error().Wrap(fmt::format("inserting account {}", a.code)));
    }
    base::Log("Seeded chart of accounts");
  }
  return base::Ok();
}

}  // namespace database
