// The XLSX writer of tabular.h, over libxlsxwriter.
#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/calendar.h"
#include "platform/tabular/internal.h"
#include "platform/tabular/tabular.h"

namespace tabular {
namespace {

constexpr size_t kCopyPiece = 64 << 10;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

base::Error systemError(std::string_view step, int error) {
  return base::Errorf("creating the spreadsheet: {}: {}", step, std::strerror(error));
}

base::Error xlsxError(lxw_error error) {
  return base::Errorf("writing the spreadsheet: {}", lxw_strerror(error));
}

// The length of the valid UTF-8 sequence at the start of `s` that XML 1.0 may carry, or 0: a
// malformed or overlong sequence, a surrogate, U+FFFE, U+FFFF, or a control character other
// than tab, line feed and carriage return.
size_t xmlCharLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

// The text with U+FFFD for every byte that xmlCharLength refuses.
std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = xmlCharLength(text);
    if (n == 0) {
      out += kReplacement;
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string sheetName(std::string_view name) {
  std::string out;
  for (char c : name)
    out += std::string_view("[]:*?/\\").find(c) == std::string_view::npos ? c : '_';
  if (out.size() > 31) out.resize(31);
  if (out.empty()) out = "Sheet1";
  return out;
}

class XlsxWriter final : public Writer {
 public:
  XlsxWriter(std::vector<Column> columns, Output& out) : columns_(std::move(columns)), out_(out) {}

  ~XlsxWriter() override {
    // A workbook never finished is closed to free it (and its temporary files); the file it
    // leaves is removed with ours.
    if (workbook_ != nullptr) (void)workbook_close(workbook_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Result<void> Open(const XlsxOptions& options) {
    std::string pattern = options.temp_dir + "/ostrell-export-XXXXXX.xlsx";
    const int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) return base::Fail(systemError(options.temp_dir, errno));
    ::close(fd);
    path_ = pattern;
    temp_dir_ = options.temp_dir;
    lxw_workbook_options opts{};
    opts.constant_memory = LXW_TRUE;
    opts.tmpdir = temp_dir_.data();
    workbook_ = workbook_new_opt(path_.c_str(), &opts);
    if (workbook_ == nullptr) return base::Fail("creating the spreadsheet: libxlsxwriter failed");
    const std::string name = sheetName(options.sheet_name);
    sheet_ = workbook_add_worksheet(workbook_, name.c_str());
    bold_ = workbook_add_format(workbook_);
    money_ = workbook_add_format(workbook_);
    date_ = workbook_add_format(workbook_);
    if (sheet_ == nullptr || bold_ == nullptr || money_ == nullptr || date_ == nullptr) {
      return base::Fail("creating the spreadsheet: libxlsxwriter failed");
    }
    format_set_bold(bold_);
    format_set_num_format(money_, "#,##0.00");
    format_set_num_format(date_, "yyyy-mm-dd");
    // Widths are set before the first row: in constant-memory mode rows go to disk as written.
    for (size_t i = 0; i < columns_.size(); ++i) {
      const auto col = static_cast<lxw_col_t>(i);
      const double width = columns_[i].kind == Kind::kText
                               ? std::clamp<double>(columns_[i].name.size() + 4, 12, 40)
                               : std::max<double>(columns_[i].name.size() + 2, 12);
      if (lxw_error e = worksheet_set_column(sheet_, col, col, width, nullptr); e != LXW_NO_ERROR) {
        return base::Fail(xlsxError(e));
      }
    }
    worksheet_freeze_panes(sheet_, 1, 0);
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (auto e = text(static_cast<lxw_col_t>(i), columns_[i].name, bold_); !e) return e;
    }
    ++row_;
    return base::Ok();
  }

  base::Result<void> Row(std::span<const Cell> cells) override {
    if (cells.size() != columns_.size())
      return base::Fail(internal::WrongRowLength(cells.size(), columns_));
    for (size_t i = 0; i < cells.size(); ++i) {
      const auto col = static_cast<lxw_col_t>(i);
      auto written =
          std::visit([&](const auto& v) { return cell(col, columns_[i].kind, v); }, cells[i]);
      if (!written) return written;
    }
    ++row_;
    return base::Ok();
  }

  base::Result<void> Finish() override {
    lxw_error closed = workbook_close(workbook_);
    workbook_ = nullptr;
    if (closed != LXW_NO_ERROR) return base::Fail(xlsxError(closed));
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(systemError("reading it back", errno));
    ::unlink(path_.c_str());
    path_.clear();
    std::string piece(kCopyPiece, '\0');
    while (true) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        ::close(fd);
        return base::Fail(systemError("reading it back", error));
      }
      if (n == 0) break;
      out_.Write(std::string_view(piece.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return base::Ok();
  }

 private:
  base::Result<void> check(lxw_error e) {
    if (e == LXW_NO_ERROR) return base::Ok();
    return base::Fail(xlsxError(e));
  }

  base::Result<void> text(lxw_col_t col, std::string_view value, lxw_format* format) {
    const std::string clean = xmlText(value);
    return check(worksheet_write_string(sheet_, row_, col, clean.c_str(), format));
  }

  base::Result<void> cell(lxw_col_t, Kind, std::monostate) { return base::Ok(); }

  base::Result<void> cell(lxw_col_t col, Kind kind, std::string_view value) {
    if (kind == Kind::kDate) {
      if (std::optional<base::Date> d = base::ParseDate(value)) {
        lxw_datetime when{};
        when.year = d->year;
        when.month = d->month;
        when.day = d->day;
        return check(worksheet_write_datetime(sheet_, row_, col, &when, date_));
      }
    }
    // A string cell whatever the text: never a formula.
    return text(col, value, nullptr);
  }

  base::Result<void> cell(lxw_col_t col, Kind, double value) {
    const std::string cents = internal::Cents(value);
    if (!std::isfinite(value)) return text(col, cents, nullptr);
    return check(
        worksheet_write_number(sheet_, row_, col, std::strtod(cents.c_str(), nullptr), money_));
  }

  base::Result<void> cell(lxw_col_t col, Kind, int64_t value) {
    return check(worksheet_write_number(sheet_, row_, col, static_cast<double>(value), nullptr));
  }

  std::vector<Column> columns_;
  Output& out_;
  std::string path_;      // the workbook's file while it exists
  std::string temp_dir_;  // kept for libxlsxwriter, which holds on to the pointer
  lxw_workbook* workbook_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* bold_ = nullptr;
  lxw_format* money_ = nullptr;
  lxw_format* date_ = nullptr;
  lxw_row_t row_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Writer>> NewXlsxWriter(std::vector<Column> columns, Output& out,
                                                    const XlsxOptions& options) {
  auto writer = std::make_unique<XlsxWriter>(std::move(columns), out);
  if (auto opened = writer->Open(options); !opened) return base::Fail(opened.error());
  return std::unique_ptr<Writer>(std::move(writer));
}

}  // namespace tabular
