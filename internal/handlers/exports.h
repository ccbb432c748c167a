// What the lists share beyond their rows: the period they are narrowed to (?from=&to=), the
// links that keep a list's filters, and their downloads (?format=csv, xlsx, ledger).
//
// A download is a table (platform/tabular): columns with a kind, and a callback that writes
// the rows one at a time. Any list or report becomes one in a few lines:
//
//   const std::vector<tabular::Column> columns = {{"Account", tabular::Kind::kText},
//                                                 {"Amount", tabular::Kind::kMoney}};
//   return exportTable(*this, w, r, *format, {"income-statement", "", period.From, period.To},
//                      "Income statement", columns, [&](const RowWriter& row) {
//                        for (const auto& line : report.Lines) {
//                          const tabular::Cell cells[] = {line.Name, line.Amount};
//                          if (auto ok = row(cells); !ok) return ok;
//                        }
//                        return base::Ok();
//                      });
//
// Thread safety: functions of their arguments (and of the clock), safe from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/handlers/handler.h"
#include "internal/models/period.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/tabular/tabular.h"
#include "platform/tmpl/tmpl.h"

namespace handlers {

// What a list is asked for: the page itself, or a download of its rows.
enum class ListFormat { kPage, kCsv, kXlsx, kLedger };

// The query key "format": empty or "html" is the page, "csv", "xlsx" and (where `ledger` is
// true) "ledger" the downloads. Any other value answers 400 ("Unknown format "pdf": ...") and
// gives nothing.
[[nodiscard]] std::optional<ListFormat> readFormat(http::Response& w, const http::Request& r,
                                                   bool ledger = false);

// The period of the query keys "from" and "to" (YYYY-MM-DD each, either may be empty or
// absent for an open end), read by the reports' rule (report_values.h OpenPeriodFromQuery): a
// value that is not a calendar date, or an end before the start, answers 400 with the reason
// ("from must be a date written YYYY-MM-DD, such as 2026-03-31; got "2025-02-30"") and gives
// nothing.
[[nodiscard]] std::optional<models::ListPeriod> readPeriod(http::Response& w,
                                                           const http::Request& r);

// "path?k1=v1&k2=v2" with the values percent-encoded; pairs with an empty value are left out,
// and so is the "?" when none is left.
[[nodiscard]] std::string listHref(
    std::string_view path, std::initializer_list<std::pair<std::string_view, std::string>> query);

// The page data "Period" of a page with a period form (templates/parts/period.html, the same on
// every page that takes a period), for the page at `path` whose other filters are `keep` (kept
// by every link and by the form, as hidden fields). `open`: either end may be left empty (a
// list, an account's ledger); otherwise the page always shows a whole period (a report) and
// the form needs both dates.
//   .From .To       the period's ends as shown (empty for an open end)
//   .Set            true when an open page is narrowed to a period
//   .Required       true when the form needs both dates (not `open`)
//   .Action         the form's target (`path`)
//   .Hidden         the kept filters: {.Name .Value}
//   .Named          the named periods (report_values.h NamedPeriods) on today's local date:
//                   {.Label .Token .Href .Current}, Current when the page shows exactly that
//                   period
//   .ClearHref      the page with its filters and no period (empty unless `open`)
[[nodiscard]] tmpl::Value periodValue(
    std::string_view path, const models::ListPeriod& period,
    std::initializer_list<std::pair<std::string_view, std::string>> keep, bool open = true);

// The page data "Downloads" of a list: {.Label .Href .Title} for CSV, Excel and, when `ledger`,
// the plain-text journal; each the list's address `path` with its filters `keep` and "format".
[[nodiscard]] tmpl::Value downloadsValue(
    std::string_view path, std::initializer_list<std::pair<std::string_view, std::string>> keep,
    bool ledger = false);

// Writes one row of a download; fails when the writer refuses it (a row of the wrong length,
// a cell a spreadsheet cannot hold).
using RowWriter = std::function<base::Result<void>(std::span<const tabular::Cell>)>;

// The parts of a download's file name: "orders", "fulfilled", "2025-10-01", "2025-12-31"
// make orders-fulfilled-2025-10-01-to-2025-12-31.csv (see exportTable).
struct FileName {
  std::string stem;
  std::string filter;  // a status, a search; empty for none
  std::string from;
  std::string to;
};

// The file name of a download: stem, filter, "from-D" / "to-D" (both: "D1-to-D2"), joined by
// "-", each part cut to letters, digits, "-" and "_" (others become "-"), at most 100 bytes,
// with the extension.
[[nodiscard]] std::string downloadName(const FileName& name, std::string_view extension);

// Answers a download (format kCsv or kXlsx) of a table: Content-Type, Content-Disposition
// "attachment" with downloadName, then the header row and every row `rows` writes through the
// RowWriter it is given. CSV goes out as it is written (a long one streamed); XLSX is built in
// a temporary file and then sent from it. A failure (of `rows`, or of the writer) before
// anything was sent answers 500 with its text; once the CSV has begun going out, the download
// is cut short (http::Response::cut_short) so the client does not take it for whole. Either
// way the failure is logged.
void exportTable(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                 const FileName& name, std::string_view sheet, std::vector<tabular::Column> columns,
                 const std::function<base::Result<void>(const RowWriter&)>& rows);

// Sets the download headers for a body of `content_type` named `file_name`.
void setDownloadHeaders(http::Response& w, std::string_view content_type,
                        std::string_view file_name);

// Writes what a download could not finish: 500 with `e`'s text when nothing was sent yet,
// otherwise the download is cut short; logs it either way.
void failDownload(http::Response& w, const http::Request& r, const base::Error& e);

}  // namespace handlers
