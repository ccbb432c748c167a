// Who did what: the change helper that writes every change's audit rows with it, the gate's
// check of a session's user, the "History" of a record, and the audit list.
#include "internal/models/audit.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "internal/handlers/exports.h"
#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/models/user.h"
#include "platform/http/answers.h"
#include "platform/session/session.h"

namespace handlers {
namespace {

// The most rows the page shows; the CSV has every row that passes the filters.
constexpr int64_t kAuditPageRows = 500;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "3 Jan 2027 19:57" for the stored UTC time "2027-01-03 19:57:12"; other text unchanged.
std::string shortTime(std::string_view at) {
  if (at.size() < 16 || at[4] != '-' || at[7] != '-' || at[10] != ' ') return std::string(at);
  const int month = (at[5] - '0') * 10 + (at[6] - '0');
  if (month < 1 || month > 12) return std::string(at);
  const int day = (at[8] - '0') * 10 + (at[9] - '0');
  return fmt::format("{} {} {} {}", day, kMonths[month - 1], at.substr(0, 4), at.substr(11, 5));
}

std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

tmpl::Value auditValue(const models::AuditEntry& e) {
  tmpl::Map m{
      {"ID", e.ID},
      {"At", e.At},
      {"When", shortTime(e.At)},
      {"Username", e.Username},
      {"Action", e.Action},
      {"RecordKind", e.RecordKind},
      {"Summary", e.Summary},
      // "Posted by maria, 3 Jan 2027 19:57"
      {"Line", fmt::format("{} by {}, {}", capitalised(e.Action), e.Username, shortTime(e.At))}};
  m["RecordID"] = e.RecordID ? tmpl::Value(*e.RecordID) : tmpl::Value();
  // The page of the record, for the kinds that have one.
  std::string link;
  if (e.RecordID) {
    const std::string id = std::to_string(*e.RecordID);
    if (e.RecordKind == models::kAuditCustomer) link = "/customers/" + id;
    if (e.RecordKind == models::kAuditOrder) link = "/orders/" + id;
    if (e.RecordKind == models::kAuditInvoice) link = "/invoices/" + id;
    if (e.RecordKind == models::kAuditEntry) link = "/ledger/journal/" + id;
  }
  m["Link"] = std::move(link);
  return tmpl::Value(std::move(m));
}

}  // namespace

base::Result<void> Handler::change(http::Request& r, const ChangeWork& work) {
  const std::string who = getUsername(r);
  auto tx = DB.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  // Every early return destroys the Tx, which rolls the change and its rows back together.
  std::vector<models::AuditRecord> rows;
  if (auto done = work(*tx, rows); !done) return done;
  for (const models::AuditRecord& row : rows) {
    if (auto written = models::AuditWrite(*tx, who, row); !written) {
      return base::Fail(written.error().Wrap("writing the audit log"));
    }
  }
  return tx->Commit();
}

base::Result<bool> Handler::sessionValid(const session::Session& s) {
  auto id = s.values.find("user_id");
  auto pw = s.values.find("pw");
  if (id == s.values.end() || pw == s.values.end()) return false;
  const int64_t* user_id = std::get_if<int64_t>(&id->second);
  const std::string* fingerprint = std::get_if<std::string>(&pw->second);
  if (user_id == nullptr || fingerprint == nullptr) return false;
  // A read: it runs on one of the handle's readers, beside the pages' reads and writes.
  auto now = models::SessionFingerprint(DB, *user_id);
  if (!now && (now.error().IsUnavailable() || now.error().IsOutcomeUnknown())) {
    return base::Fail(now.error());
  }
  // A disabled user's hash carries the mark, so its fingerprint matches no session.
  return now && *now == *fingerprint;
}

tmpl::Value Handler::history(const http::Request& r, std::string_view kind, int64_t id) {
  auto rows = models::AuditGetForRecord(DB, kind, id);
  tmpl::List list;
  if (!rows) {
    logReadFailure(r, rows.error());
    return tmpl::Value(std::move(list));
  }
  for (const models::AuditEntry& e : *rows) list.push_back(auditValue(e));
  return tmpl::Value(std::move(list));
}

void Handler::AuditList(http::Response& w, http::Request& r) {
  const std::optional<ListFormat> format = readFormat(w, r);
  if (!format) return;
  // The days as every dated list reads them: a day that is not one is refused, not matched.
  const std::optional<models::ListPeriod> period = readPeriod(w, r);
  if (!period) return;
  models::AuditFilter filter{.Username = r.QueryValue("user"),
                             .RecordKind = r.QueryValue("kind"),
                             .From = period->From,
                             .To = period->To};
  const bool download = *format != ListFormat::kPage;
  auto rows = models::AuditGetAll(DB, filter, download ? 0 : kAuditPageRows + 1);
  if (!rows) return answerFailure(w, r, rows.error());

  if (download) {
    const std::vector<tabular::Column> columns = {
        {"id", tabular::Kind::kInteger},       {"at_utc", tabular::Kind::kText},
        {"user", tabular::Kind::kText},        {"action", tabular::Kind::kText},
        {"record_kind", tabular::Kind::kText}, {"record_id", tabular::Kind::kInteger},
        {"summary", tabular::Kind::kText}};
    return exportTable(
        *this, w, r, *format, {"audit-log", filter.Username, filter.From, filter.To}, "Audit log",
        columns, [&](const RowWriter& row) -> base::Result<void> {
          for (const models::AuditEntry& e : *rows) {
            const tabular::Cell cells[] = {
                e.ID,     e.At,         e.Username,
                e.Action, e.RecordKind, e.RecordID ? tabular::Cell(*e.RecordID) : tabular::Cell(),
                e.Summary};
            if (auto ok = row(cells); !ok) return ok;
          }
          return base::Ok();
        });
  }

  auto users = models::AuditUsernames(DB);
  if (!users) logReadFailure(r, users.error());
  const bool more = rows->size() > static_cast<size_t>(kAuditPageRows);
  if (more) rows->resize(kAuditPageRows);
  tmpl::List list;
  for (const models::AuditEntry& e : *rows) list.push_back(auditValue(e));
  tmpl::List user_list;
  if (users) {
    for (std::string& u : *users) user_list.push_back(tmpl::Value(std::move(u)));
  }
  tmpl::List kinds;
  for (std::string_view k : {models::kAuditCustomer, models::kAuditOrder, models::kAuditInvoice,
                             models::kAuditEntry, models::kAuditUser, models::kAuditSession}) {
    kinds.push_back(tmpl::Value(std::string(k)));
  }
  tmpl::Map data = pageData(r, "Audit Log", "audit");
  data["Rows"] = tmpl::Value(std::move(list));
  data["More"] = more;
  data["Limit"] = kAuditPageRows;
  data["Users"] = tmpl::Value(std::move(user_list));
  data["Kinds"] = tmpl::Value(std::move(kinds));
  data["FilterUser"] = filter.Username;
  data["FilterKind"] = filter.RecordKind;
  data["FilterFrom"] = filter.From;
  data["FilterTo"] = filter.To;
  data["Downloads"] = downloadsValue("/audit", {{"user", filter.Username},
                                                {"kind", filter.RecordKind},
                                                {"from", filter.From},
                                                {"to", filter.To}});
  render(w, {"layout.html", "audit/list.html"}, tmpl::Value(std::move(data)));
}

}  // namespace handlers
