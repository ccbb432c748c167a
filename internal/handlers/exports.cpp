#include "internal/handlers/exports.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>
#include <variant>

#include "internal/handlers/report_values.h"
#include "platform/base/calendar.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

// Output into the response: a long body goes out as it is written.
class ResponseOutput final : public tabular::Output {
 public:
  explicit ResponseOutput(http::Response& w) : w_(w) {}
  void Write(std::string_view bytes) override { w_.Write(bytes); }

 private:
  http::Response& w_;
};

std::string percentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

// One part of a file name: letters, digits, "-" and "_"; runs of anything else become one "-".
std::string namePart(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (plain) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

using Query = std::initializer_list<std::pair<std::string_view, std::string>>;

std::string hrefWith(std::string_view path, Query keep,
                     std::initializer_list<std::pair<std::string_view, std::string>> more) {
  std::string href(path);
  char sep = '?';
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    href += sep;
    href += key;
    href += '=';
    href += percentEncode(value);
    sep = '&';
  };
  for (const auto& [key, value] : keep) add(key, value);
  for (const auto& [key, value] : more) add(key, value);
  return href;
}

}  // namespace

std::optional<ListFormat> readFormat(http::Response& w, const http::Request& r, bool ledger) {
  const std::string format = r.QueryValue("format");
  if (format.empty() || format == "html") return ListFormat::kPage;
  if (format == "csv") return ListFormat::kCsv;
  if (format == "xlsx") return ListFormat::kXlsx;
  if (ledger && format == "ledger") return ListFormat::kLedger;
  http::Error(w,
              fmt::format("Unknown format \"{}\": this list is given as html, csv or xlsx{}",
                          format, ledger ? ", or ledger" : ""),
              400);
  return std::nullopt;
}

std::optional<models::ListPeriod> readPeriod(http::Response& w, const http::Request& r) {
  // The reports' rule for an open period, so that every page reads from and to alike.
  OpenPeriodQuery asked = OpenPeriodFromQuery(r);
  if (const auto* message = std::get_if<std::string>(&asked)) {
    http::Error(w, *message, 400);
    return std::nullopt;
  }
  const OpenPeriod& p = std::get<OpenPeriod>(asked);
  return models::ListPeriod{.From = p.from ? base::FormatDate(*p.from) : std::string(),
                            .To = p.to ? base::FormatDate(*p.to) : std::string()};
}

std::string listHref(std::string_view path, Query query) { return hrefWith(path, query, {}); }

tmpl::Value periodValue(std::string_view path, const models::ListPeriod& period, Query keep,
                        bool open) {
  tmpl::List hidden;
  for (const auto& [key, value] : keep) {
    if (!value.empty()) hidden.push_back(tmpl::Map{{"Name", std::string(key)}, {"Value", value}});
  }
  const base::Date today = base::LocalToday();
  tmpl::List named;
  for (const auto& [name, label] : NamedPeriods()) {
    const base::Period p = base::PeriodOf(name, today);
    const std::string from = base::FormatDate(p.from);
    const std::string to = base::FormatDate(p.to);
    named.push_back(tmpl::Map{{"Label", label},
                              {"Token", std::string(base::NamedPeriodToken(name))},
                              {"Href", hrefWith(path, keep, {{"from", from}, {"to", to}})},
                              {"Current", period.From == from && period.To == to}});
  }
  return tmpl::Map{{"From", period.From},
                   {"To", period.To},
                   {"Set", open && !period.Whole()},
                   {"Required", !open},
                   {"Action", std::string(path)},
                   {"Hidden", std::move(hidden)},
                   {"Named", std::move(named)},
                   {"ClearHref", open ? hrefWith(path, keep, {}) : std::string()}};
}

tmpl::Value downloadsValue(std::string_view path, Query keep, bool ledger) {
  tmpl::List out;
  out.push_back(tmpl::Map{{"Label", "CSV"},
                          {"Title", "Download these rows as CSV"},
                          {"Href", hrefWith(path, keep, {{"format", "csv"}})}});
  out.push_back(tmpl::Map{{"Label", "Excel"},
                          {"Title", "Download these rows as an Excel workbook (.xlsx)"},
                          {"Href", hrefWith(path, keep, {{"format", "xlsx"}})}});
  if (ledger) {
    out.push_back(tmpl::Map{{"Label", "hledger"},
                            {"Title", "Download these entries as a journal for hledger or Ledger"},
                            {"Href", hrefWith(path, keep, {{"format", "ledger"}})}});
  }
  return out;
}

std::string downloadName(const FileName& name, std::string_view extension) {
  std::string out = namePart(name.stem);
  auto add = [&](std::string_view part) {
    std::string clean = namePart(part);
    if (clean.empty()) return;
    if (!out.empty()) out += '-';
    out += clean;
  };
  add(name.filter);
  if (!name.from.empty() && !name.to.empty()) {
    add(name.from + "-to-" + name.to);
  } else if (!name.from.empty()) {
    add("from-" + name.from);
  } else if (!name.to.empty()) {
    add("to-" + name.to);
  }
  if (out.size() > 100) out.resize(100);
  if (out.empty()) out = "export";
  out += '.';
  out += extension;
  return out;
}

void setDownloadHeaders(http::Response& w, std::string_view content_type,
                        std::string_view file_name) {
  w.Set("Content-Type", content_type);
  // The name is made of letters, digits, "-", "_" and ".": nothing to quote or escape.
  w.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name));
  w.Set("X-Content-Type-Options", "nosniff");
  w.Set("Cache-Control", "no-store");
}

void failDownload(http::Response& w, const http::Request& r, const base::Error& e) {
  if (w.Started()) {
    http::LogFailure(r, e.Message());
    w.cut_short = true;
    return;
  }
  std::erase_if(w.headers, [](const auto& field) {
    return field.first == "Content-Disposition" || field.first == "Content-Type";
  });
  w.ClearBody();
  http::Error(w, e.Message(), 500);
}

void exportTable(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                 const FileName& name, std::string_view sheet, std::vector<tabular::Column> columns,
                 const std::function<base::Result<void>(const RowWriter&)>& rows) {
  ResponseOutput out(w);
  std::unique_ptr<tabular::Writer> writer;
  if (format == ListFormat::kXlsx) {
    auto made = tabular::NewXlsxWriter(std::move(columns), out,
                                       {.sheet_name = std::string(sheet), .temp_dir = h.temp_dir});
    if (!made) return failDownload(w, r, made.error());
    writer = std::move(*made);
    setDownloadHeaders(w, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                       downloadName(name, "xlsx"));
  } else {
    setDownloadHeaders(w, "text/csv; charset=utf-8", downloadName(name, "csv"));
    writer = tabular::NewCsvWriter(std::move(columns), out);
  }
  auto written = rows([&](std::span<const tabular::Cell> cells) { return writer->Row(cells); });
  if (!written) return failDownload(w, r, written.error());
  if (auto finished = writer->Finish(); !finished) return failDownload(w, r, finished.error());
}

}  // namespace handlers
