// The schema and the first data of a new database.
#pragma once

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace database {

// Creates each of the eight tables that does not exist yet, one statement at a time and
// outside any transaction, in the order users, customers, orders, order_lines, invoices,
// gl_accounts, journal_entries, journal_lines. An existing table is never altered. On the
// first failure gives "migration <n> failed: <cause>" (n counted from 0) and keeps the tables
// made before it. Logs "Migrations completed" on success.
[[nodiscard]] base::Result<void> runMigrations(sqlite::DB& db);

// Seeds an empty users table with the administrator "admin" (bcrypt of ADMIN_PASSWORD, read
// only then; an unset or empty value is an error naming ADMIN_PASSWORD) and an empty
// gl_accounts table with the thirteen accounts of the chart. Tables that hold rows are left
// alone. Errors: "hashing password: ...", "inserting admin user: ...",
// "inserting account <code>: ..."; no step runs in a transaction.
[[nodiscard]] base::Result<void> seedData(sqlite::DB& db);

}  // namespace database
