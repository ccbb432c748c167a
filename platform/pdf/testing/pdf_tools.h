// Test support: what poppler's own tools read out of a PDF, as independent readers of what
// platform/pdf writes. Each writes the bytes to a temporary file, runs the tool on it and
// gives its standard output; a tool that fails or is missing gives its exit status in the
// error. The tools come from Debian's poppler-utils.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pdf::testing {

// pdftotext -layout: the text of every page in reading order, pages separated by form feeds.
[[nodiscard]] base::Result<std::string> PdfText(std::string_view pdf);
// pdfinfo: "Title:", "Pages:", ... one field a line.
[[nodiscard]] base::Result<std::string> PdfInfo(std::string_view pdf);
// pdffonts: one line per font with its type and whether it is embedded.
[[nodiscard]] base::Result<std::string> PdfFonts(std::string_view pdf);

// A word where pdftotext -bbox finds it: its text and its box's top-left corner in points from
// the top-left of its page (the first page is 1).
struct Word {
  std::string text;
  double x = 0, y = 0;
  int page = 0;
};
[[nodiscard]] base::Result<std::vector<Word>> PdfWords(std::string_view pdf);

// PdfText's text without blanks, line ends, form feeds and the bidi marks pdftotext puts
// around right-to-left runs: poppler guesses word gaps from glyph positions and splits some
// Arabic words at a joining letter ("ش ركة"), so text in any script is compared squeezed.
[[nodiscard]] std::string Squeezed(std::string_view text);
// The pages of PdfText's text: each ends in a form feed.
[[nodiscard]] int PageCount(std::string_view text);

}  // namespace pdf::testing
