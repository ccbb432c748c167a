// The CSV writer of tabular.h.
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>

#include "platform/tabular/internal.h"
#include "platform/tabular/tabular.h"

namespace tabular {
namespace {

// Rows are gathered into pieces of about this size before they go to the output.
constexpr size_t kPiece = 16 << 10;

class CsvWriter final : public Writer {
 public:
  CsvWriter(std::vector<Column> columns, Output& out) : columns_(std::move(columns)), out_(out) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i) buffer_ += ',';
      field(columns_[i].name, false);
    }
    buffer_ += "\r\n";
    flush();
  }

  base::Result<void> Row(std::span<const Cell> cells) override {
    if (cells.size() != columns_.size())
      return base::Fail(internal::WrongRowLength(cells.size(), columns_));
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) buffer_ += ',';
      std::visit([&](const auto& v) { cell(v); }, cells[i]);
    }
    buffer_ += "\r\n";
    if (buffer_.size() >= kPiece) flush();
    return base::Ok();
  }

  base::Result<void> Finish() override {
    flush();
    return base::Ok();
  }

 private:
  void cell(std::monostate) {}
  void cell(std::string_view text) { field(text, LooksLikeFormula(text)); }
  void cell(double number) { buffer_ += internal::Cents(number); }
  void cell(int64_t number) { fmt::format_to(std::back_inserter(buffer_), "{}", number); }

  // One field, quoted when it must be, with the guard's "'" first when asked.
  void field(std::string_view text, bool guard) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quote) buffer_ += '"';
    if (guard) buffer_ += '\'';
    for (char c : text) {
      if (c == '"') buffer_ += '"';
      buffer_ += c;
    }
    if (quote) buffer_ += '"';
  }

  void flush() {
    if (buffer_.empty()) return;
    out_.Write(buffer_);
    buffer_.clear();
  }

  std::vector<Column> columns_;
  Output& out_;
  std::string buffer_;
};

}  // namespace

bool LooksLikeFormula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

std::unique_ptr<Writer> NewCsvWriter(std::vector<Column> columns, Output& out) {
  return std::make_unique<CsvWriter>(std::move(columns), out);
}

namespace internal {

std::string Cents(double number) {
  if (!std::isfinite(number)) return std::isnan(number) ? "nan" : (number < 0 ? "-inf" : "inf");
  std::string text = fmt::format("{:.2f}", number);
  if (text == "-0.00") text = "0.00";
  return text;
}

base::Error WrongRowLength(size_t given, const std::vector<Column>& columns) {
  return base::Errorf("a row of {} cells in a table of {} columns", given, columns.size());
}

}  // namespace internal
}  // namespace tabular
