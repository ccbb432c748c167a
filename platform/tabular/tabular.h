// tabular: tables written out row by row, as CSV or as an XLSX spreadsheet.
//
// A table is a list of columns, each with a name and a kind, and rows of cells written one at a
// time: a writer never holds more than the row it is given (CSV) or the row being written
// (XLSX, which libxlsxwriter's constant-memory mode keeps on disk until the workbook is closed).
// So an export of any length costs the memory of one row plus the writer's buffer.
//
//   std::vector<tabular::Column> columns = {{"Number", tabular::Kind::kText},
//                                           {"Amount", tabular::Kind::kMoney}};
//   auto writer = tabular::NewCsvWriter(columns, out);
//   for (...) {
//     tabular::Cell row[] = {invoice.InvoiceNumber, invoice.Amount};
//     if (auto ok = (*writer)->Row(row); !ok) return ok;
//   }
//   return (*writer)->Finish();
//
// Cells by column kind:
//   kText     a text (std::string_view); written as it is, but for the formula guard below
//   kMoney    a double, written with two decimals: rounded to the cent as printf's "%.2f"
//             rounds (the nearest, ties to even on the double's exact value); -0.00 is 0.00
//   kInteger  an int64_t, written in decimal
//   kDate     a text: a calendar date "YYYY-MM-DD" (base::ParseDate) is a date; any other
//             text, as the books may store one, is written as text (the guard applies)
//   any kind  std::monostate: an empty cell
// A cell of another type than its column's kind is written by its own type (a text as text,
// a double with two decimals, an integer in decimal); a money cell that is not finite is
// written as the text "inf", "-inf" or "nan".
//
// The formula guard: a text cell that begins with "=", "+", "-", "@", a tab or a carriage
// return is one that a spreadsheet would run as a formula. CSV writes it with a leading "'",
// which the spreadsheet shows as text and drops; XLSX writes it as a string cell, which no
// spreadsheet evaluates. Nothing else in the cell changes.
//
// Thread safety: a writer belongs to one thread. Writers of different tables share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace tabular {

enum class Kind { kText, kMoney, kInteger, kDate };

struct Column {
  std::string name;
  Kind kind = Kind::kText;
};

// One cell of a row; texts are borrowed and need only live until Row returns.
using Cell = std::variant<std::monostate, std::string_view, double, int64_t>;

// Where a writer puts the bytes it writes (a response, a file, a string).
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Output into a string, for tests and small tables.
class StringOutput final : public Output {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Writes one table.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one row: exactly one cell per column, in column order (another count fails and
  // writes nothing of the row).
  [[nodiscard]] virtual base::Result<void> Row(std::span<const Cell> cells) = 0;
  // Ends the table: everything not yet written goes to the output. Called once; no Row after.
  [[nodiscard]] virtual base::Result<void> Finish() = 0;
};

// True for a text that a spreadsheet would read as a formula (see the guard above).
[[nodiscard]] bool LooksLikeFormula(std::string_view text);

// CSV as RFC 4180 has it: UTF-8 (texts are written as their bytes), fields separated by
// commas, records ended by CRLF, a field quoted (with its quotes doubled) when it holds a
// comma, a quote, a CR or a LF; a header row of the column names first, written at once.
// Numbers are plain: no grouping, a point for decimals, money with two decimals; dates ISO.
// The output receives the bytes as rows are written, in pieces of a few kilobytes at most.
// Never fails but for a row of the wrong length.
[[nodiscard]] std::unique_ptr<Writer> NewCsvWriter(std::vector<Column> columns, Output& out);

struct XlsxOptions {
  // The worksheet's name (at most 31 characters, none of []:*?/\ ; others are replaced by
  // "_" and the name cut to 31 characters).
  std::string sheet_name = "Sheet1";
  // Where the workbook and libxlsxwriter's own temporary files are written while the table
  // is built; they are removed by Finish and by the writer's destruction, whatever happened.
  std::string temp_dir = "/tmp";
};

// An XLSX workbook of one worksheet: the header row in bold and frozen, money as numbers with
// the format "#,##0.00" (the value is the cent-rounded number that CSV writes), integers as
// numbers, dates as dates formatted "yyyy-mm-dd", texts as string cells. The workbook is
// written to a temporary file in constant-memory mode; Finish closes it and copies the file to
// the output in pieces, then removes it: nothing reaches the output before Finish, so a
// failure before then leaves the output untouched.
// Errors: the temporary file cannot be made ("creating the spreadsheet: <system error>");
// libxlsxwriter refuses a cell or the file ("writing the spreadsheet: <its message>"), for
// instance a text longer than a cell holds (32,767 characters) or more than 1,048,575 rows;
// the file cannot be read back. Texts that are not valid UTF-8, and control characters
// that XML cannot carry, are written with U+FFFD in their place, so the file always opens.
[[nodiscard]] base::Result<std::unique_ptr<Writer>> NewXlsxWriter(std::vector<Column> columns,
                                                                  Output& out,
                                                                  const XlsxOptions& options);

}  // namespace tabular
