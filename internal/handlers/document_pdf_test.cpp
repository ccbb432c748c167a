#include "internal/handlers/document_pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/pdf/testing/pdf_tools.h"

namespace handlers {
namespace {

using ::testing::HasSubstr;

// The line of `text` that holds `part`.
std::string lineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
  return text.substr(begin, text.find('\n', at) - begin);
}

// A figure wider than its column widens the column rather than wrapping inside it: it stays on
// its row's one line, whole, beside the row's other texts, and so does the heading.
TEST(PaperDocument, FiguresWiderThanTheirColumnStayOnOneLine) {
  PaperDocument d{.heading = "Statement", .footer = "Test"};
  d.columns = {{"DETAILS"}, {"QTY", 20, true}, {"AMOUNT", 30, true, true}};
  d.rows = {{"Small", "1", "$1.00"},
            {"Large", "12345.6789", "$123456789012.00"},
            {"Other", "2", "$2.00"}};
  auto bytes = TypesetDocument(d);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto text = pdf::testing::PdfText(*bytes);
  ASSERT_TRUE(text) << text.error().Message();
  const std::string large = lineWith(*text, "Large");
  EXPECT_THAT(large, HasSubstr("12345.6789"));
  EXPECT_THAT(large, HasSubstr("$123456789012.00"));
  EXPECT_THAT(lineWith(*text, "DETAILS"), HasSubstr("AMOUNT"));
  EXPECT_THAT(lineWith(*text, "Other"), HasSubstr("$2.00"));
}

}  // namespace
}  // namespace handlers
