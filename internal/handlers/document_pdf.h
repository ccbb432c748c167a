// The look the business's documents (the invoice, the customer's statement) share on paper,
// typeset as PDF by platform/pdf on A4 pages:
//
//   - a masthead on the first page: the title and what it is of (a number, a period), an
//     optional stamp beside them, the seller at the right; under a rule, the party the document
//     is for (a label, the name, the address, e-mail and phone) and the document's terms, two
//     to a row;
//   - a table of lines under column headings, which runs on over as many pages as it needs:
//     every page after the first opens with a short header (a line of its own and the seller's
//     name) and the column headings again;
//   - after the last line a total, and a band with a sentence of terms;
//   - every page numbered at its foot, "<footer> · Page n of N".
//
// A document says what it prints as a PaperDocument; TypesetDocument lays it out. A line is
// never split over two pages, and the total stays with its band.
//
// Thread safety: a pure function of its argument (platform/pdf typesets one document at a time
// across the process).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/handlers/handler.h"
#include "platform/base/error.h"
#include "platform/pdf/pdf.h"

namespace handlers {

// Stamp colours: a settled document and a cancelled one.
inline constexpr pdf::Color kPaperPaid{4 / 255.0, 120 / 255.0, 87 / 255.0};   // emerald-700
inline constexpr pdf::Color kPaperVoid{185 / 255.0, 28 / 255.0, 28 / 255.0};  // red-700

// A column of the table. Exactly one column should have width 0: it takes the width the others
// leave, and its text wraps; the others hold one line each (a date, an amount), and widen past
// their width to their widest text.
struct PaperColumn {
  std::string heading{};
  double width = 0;     // points at least, or 0 for the rest
  bool right = false;   // set flush right (figures)
  bool strong = false;  // set in the darkest ink (the column that sums up a line)
};

// A word stamped beside the title, such as PAID.
struct PaperStamp {
  std::string text{};
  pdf::Color color{};
};

struct PaperDocument {
  // The PDF's metadata.
  std::string title{};
  std::string author{};

  // The masthead.
  std::string heading{};     // "Invoice", "Statement"
  std::string subheading{};  // what it is of: "INV-00001", a period
  std::optional<PaperStamp> stamp{};
  Business seller{};          // each detail printed only when set
  std::string party_label{};  // "BILLED TO"
  std::string party_name{};
  std::vector<std::string> party_details{};  // one block each (an address keeps its line feeds);
                                             // empty ones are skipped
  std::vector<std::pair<std::string, std::string>> terms{};  // label, value

  // The short header of every page after the first, and the text before each page's number.
  std::string continued{};  // "Invoice INV-00001 (continued)"
  std::string footer{};     // "INV-00001"

  // The lines: each row has one text per column (an empty text prints nothing).
  std::vector<PaperColumn> columns{};
  std::vector<std::vector<std::string>> rows{};

  // After the last line.
  std::string total_label{};  // "Total due"
  std::string total{};        // "$61.50"
  // Figures under the total, each a label and its value ("Paid to date", "$20.00"); the last
  // is printed the stronger, as what the others come to.
  std::vector<std::pair<std::string, std::string>> under_total{};
  std::string closing_text{};
};

// The PDF's bytes, or platform/pdf's error.
[[nodiscard]] base::Result<std::string> TypesetDocument(const PaperDocument& document);

}  // namespace handlers
