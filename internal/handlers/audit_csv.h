// A small CSV writer for the audit list's download.
//
// Cells are quoted as RFC 4180 asks (a cell holding a comma, a double quote, a CR or an LF is
// enclosed in double quotes, with each double quote doubled), rows end in CRLF. A cell that a
// spreadsheet would take for a formula (one beginning with "=", "+", "-", "@", a tab or a CR)
// is prefixed with "'", so that opening the file never runs what a user typed.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace handlers {

// Appends one cell, quoted and guarded as above, to `out` (no separator).
void AppendCsvCell(std::string& out, std::string_view cell);

// Appends one row: the cells separated by commas, then CRLF.
void AppendCsvRow(std::string& out, const std::vector<std::string>& cells);

}  // namespace handlers
