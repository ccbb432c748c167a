// The schema and the first data of a new database.
//
// Thread safety: both functions run once at start-up, before the handle is shared, and use
// it only through its own calls (see platform/sqlite/sqlite.h).
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/crypto/bcrypt.h"
#include "platform/sqlite/sqlite.h"

namespace database {

// What a new database's administrator is made with; main takes the password from the
// environment (ADMIN_PASSWORD), and nothing below main reads a setting of its own.
struct SeedOptions {
  // The administrator's password, used only when the users table is empty.
  std::string admin_password;
  // The bcrypt cost of its hash: the default in the server, kBcryptMinCost in tests.
  int bcrypt_cost = crypto::kBcryptDefaultCost;
};

// Creates each of the eight tables that does not exist yet, one statement at a time and
// outside any transaction, in the order users, customers, orders, order_lines, invoices,
// gl_accounts, journal_entries, journal_lines, then each missing index on a linking column:
// orders(customer_id), order_lines(order_id), invoices(customer_id), invoices(order_id),
// journal_lines(journal_entry_id), journal_lines(account_id). An existing table is never
// altered. On the
// first failure gives "migration <n> failed: <cause>" (n counted from 0) and keeps the tables
// made before it. Logs "Migrations completed" on success.
[[nodiscard]] base::Result<void> runMigrations(sqlite::DB& db);

// Seeds an empty users table with the administrator "admin" (the bcrypt hash of
// options.admin_password at options.bcrypt_cost; an empty password is then an error naming
// ADMIN_PASSWORD, the setting the operator gives it in) and an empty gl_accounts table with
// the thirteen accounts of the chart. Tables that hold rows are left alone, and the password
// is then not looked at. Errors: "hashing password: ...", "inserting admin user: ...",
// "inserting account <code>: ..."; seeding begins no transaction of its own: on the handle each
// statement stands alone, and on a transaction (a cluster's start) all of them commit together.
[[nodiscard]] base::Result<void> seedData(sqlite::Conn& db, const SeedOptions& options);

}  // namespace database
