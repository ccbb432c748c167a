// Who did what: the rows of `audit_log`, one per change of the books or the staff accounts, and
// one per login, failed login and logout.
//
// A change writes its rows with AuditWrite on the transaction that makes the change, so the
// commit stores both or neither: a crash never keeps a change without its row, or a row without
// its change. Rows are only added (the table's triggers refuse an update or a delete).
//
// Who: the logged-in user's name for a page, "command line (<system user>)" for a command of the
// binary. What: an action word in the past tense ("created", "posted", "voided"), which the
// pages print capitalised ("Posted by maria, 3 Jan 2027 19:57"). Which: a record kind
// (kCustomer ... kUser, or kSession for logins) and its id (none for a failed login). The
// summary says what changed, with the values before and after; it never holds a password.
//
// Thread safety: as every record function, on a sqlite::Conn that belongs to the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// The record kinds.
inline constexpr std::string_view kAuditCustomer = "customer";
inline constexpr std::string_view kAuditOrder = "order";
inline constexpr std::string_view kAuditInvoice = "invoice";
inline constexpr std::string_view kAuditEntry = "journal_entry";
inline constexpr std::string_view kAuditUser = "user";
inline constexpr std::string_view kAuditSession = "session";

// What one change records about one record.
struct AuditRecord {
  std::string Action;
  std::string_view RecordKind;
  std::optional<int64_t> RecordID;
  std::string Summary;
};

// One stored row. At is the UTC time as stored ("YYYY-MM-DD HH:MM:SS").
struct AuditEntry {
  int64_t ID = 0;
  std::string At;
  std::string Username;
  std::string Action;
  std::string RecordKind;
  std::optional<int64_t> RecordID;
  std::string Summary;
};

// Appends one row for `who`, stamped with the database's current UTC time. Errors: the
// database's own (the caller's transaction then rolls the change back with it).
[[nodiscard]] base::Result<void> AuditWrite(sqlite::Conn& db, std::string_view who,
                                            const AuditRecord& record);

// The rows about one record, oldest first. Failure: the error, never a short list.
[[nodiscard]] base::Result<std::vector<AuditEntry>> AuditGetForRecord(sqlite::Conn& db,
                                                                      std::string_view kind,
                                                                      int64_t id);

// What the audit page filters by; an empty field filters nothing. From and To are calendar
// days (YYYY-MM-DD, UTC), both included.
struct AuditFilter {
  std::string Username;
  std::string RecordKind;
  std::string From;
  std::string To;
};

// The rows that pass `filter`, newest first; at most `limit` of them when limit > 0. Failure:
// the error, never a short list.
[[nodiscard]] base::Result<std::vector<AuditEntry>> AuditGetAll(sqlite::Conn& db,
                                                                const AuditFilter& filter,
                                                                int64_t limit = 0);

// Every name that has a row, in text order, for the page's choice of user.
[[nodiscard]] base::Result<std::vector<std::string>> AuditUsernames(sqlite::Conn& db);

// "a → b" for a change of one field, or empty when the two are equal; for summaries.
[[nodiscard]] std::string AuditChange(std::string_view field, std::string_view before,
                                      std::string_view after);

}  // namespace models
