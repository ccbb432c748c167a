// Test support: what poppler's own tools read out of a PDF, as independent readers of what
// platform/pdf writes. Each writes the bytes to a temporary file, runs the tool on it and
// gives its standard output; a tool that fails or is missing gives its exit status in the
// error. The tools come from Debian's poppler-utils.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pdf::testing {

// pdftotext -layout: the text of every page in reading order, pages separated by form feeds.
[[nodiscard]] base::Result<std::string> PdfText(std::string_view pdf);
// pdfinfo: "Title:", "Pages:", ... one field a line.
[[nodiscard]] base::Result<std::string> PdfInfo(std::string_view pdf);
// pdffonts: one line per font with its type and whether it is embedded.
[[nodiscard]] base::Result<std::string> PdfFonts(std::string_view pdf);

}  // namespace pdf::testing
