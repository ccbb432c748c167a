#include "internal/models/audit.h"

#include <fmt/format.h>

#include "internal/models/read.h"

namespace models {
namespace {

constexpr std::string_view kSelectAudit =
    "SELECT id, at, username, action, record_kind, record_id, summary FROM audit_log";

base::Result<void> scanAudit(sqlite::Rows& rows, AuditEntry& e) {
  return rows.Scan(e.ID, e.At, e.Username, e.Action, e.RecordKind, e.RecordID, e.Summary);
}

}  // namespace

base::Result<void> AuditWrite(sqlite::Conn& db, std::string_view who, const AuditRecord& record) {
  return internal::exec(db,
                        "INSERT INTO audit_log (username, action, record_kind, record_id, summary) "
                        "VALUES (?, ?, ?, ?, ?)",
                        {who, record.Action, record.RecordKind, record.RecordID, record.Summary});
}

base::Result<std::vector<AuditEntry>> AuditGetForRecord(sqlite::Conn& db, std::string_view kind,
                                                        int64_t id) {
  std::string sql(kSelectAudit);
  sql += " WHERE record_kind = ? AND record_id = ? ORDER BY id";
  return internal::readAll<AuditEntry>(db.Query(sql, {kind, id}), scanAudit);
}

base::Result<std::vector<AuditEntry>> AuditGetAll(sqlite::Conn& db, const AuditFilter& filter,
                                                  int64_t limit) {
  // Every filter is bound; an empty one matches every row.
  std::string sql(kSelectAudit);
  sql +=
      " WHERE (?1 = '' OR username = ?1) AND (?2 = '' OR record_kind = ?2)"
      " AND (?3 = '' OR at >= ?3) AND (?4 = '' OR at < date(?4, '+1 day'))"
      " ORDER BY id DESC LIMIT ?5";
  return internal::readAll<AuditEntry>(
      db.Query(sql, {filter.Username, filter.RecordKind, filter.From, filter.To,
                     limit > 0 ? limit : int64_t{-1}}),
      scanAudit);
}

base::Result<std::vector<std::string>> AuditUsernames(sqlite::Conn& db) {
  return internal::readAll<std::string>(
      db.Query("SELECT DISTINCT username FROM audit_log ORDER BY username"),
      [](sqlite::Rows& rows, std::string& name) { return rows.Scan(name); });
}

std::string AuditChange(std::string_view field, std::string_view before, std::string_view after) {
  if (before == after) return {};
  return fmt::format("{}: \"{}\" → \"{}\"", field, before, after);
}

}  // namespace models
