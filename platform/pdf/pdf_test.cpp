#include "platform/pdf/pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/pdf/testing/pdf_tools.h"

namespace pdf {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A document of two pages: text in three scripts, a wrapped paragraph, a stamp.
std::string twoPages() {
  auto doc = Document::Create({.title = "Ελληνικά και عربي", .author = "Ostrell"});
  EXPECT_TRUE(doc) << doc.error().Message();
  double y = doc->Top();
  y += doc->Text(doc->Left(), y, doc->Width(), "Total due 1,234.50", {.size = 14, .bold = true});
  y += doc->Text(doc->Left(), y, doc->Width(), "Αθηνά Παπαδοπούλου", {});
  y += doc->Text(doc->Left(), y, doc->Width(), "شركة النور", {});
  doc->Text(doc->Left(), y, 200, "Right edge", {.align = Align::kRight});
  doc->Stamp(300, 400, 0, "PAID", {.size = 40, .bold = true, .color = {0, 0.5, 0}}, 0.6);
  doc->NewPage();
  doc->Text(doc->Left(), doc->Top(), doc->Width(), "second page", {});
  EXPECT_EQ(doc->Pages(), 2);
  auto bytes = doc->Finish();
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? *bytes : std::string();
}

TEST(Document, TextReadsBackInEveryScriptWithEmbeddedFonts) {
  const std::string bytes = twoPages();
  ASSERT_TRUE(bytes.starts_with("%PDF-"));

  auto text = testing::PdfText(bytes);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, AllOf(HasSubstr("Total due 1,234.50"), HasSubstr("Αθηνά Παπαδοπούλου"),
                           HasSubstr("PAID"), HasSubstr("Right edge")));
  EXPECT_THAT(testing::Squeezed(*text), HasSubstr("شركةالنور"));
  // Pages come out separated by a form feed, the second page's text after it.
  EXPECT_THAT(text->substr(text->find('\f')), HasSubstr("second page"));

  auto info = testing::PdfInfo(bytes);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_THAT(*info, AllOf(HasSubstr("Pages:           2"), HasSubstr("Ελληνικά και عربي"),
                           HasSubstr("Ostrell")));

  // Every font is embedded: pdffonts' "emb" column says yes on each font line.
  auto fonts = testing::PdfFonts(bytes);
  ASSERT_TRUE(fonts) << fonts.error().Message();
  EXPECT_THAT(*fonts, HasSubstr("DejaVuSans"));
  EXPECT_THAT(*fonts, Not(HasSubstr(" no  ")));
}

TEST(Document, AParagraphRunsLeftToRightWhateverItsFirstLetter) {
  // A line that opens with an Arabic name: the name stays first, at the left, the rest after
  // it; the name's own words still run right to left.
  auto doc = Document::Create();
  ASSERT_TRUE(doc);
  doc->Text(doc->Left(), doc->Top(), doc->Width(), "شركة النور · Page 1 of 2", {});
  auto bytes = doc->Finish();
  ASSERT_TRUE(bytes);
  auto words = testing::PdfWords(*bytes);
  ASSERT_TRUE(words) << words.error().Message();
  // poppler splits some Arabic words at a joining letter: a word is found by a letter of it.
  auto x = [&](std::string_view letters) {
    for (const testing::Word& w : *words) {
      if (w.text.find(letters) != std::string::npos) return w.x;
    }
    ADD_FAILURE() << "no word with " << letters;
    return -1.0;
  };
  // "ش" opens the first word of the name, "ا" the second.
  const double name = x("ش"), second = x("ا"), page = x("Page"), two = x("2");
  EXPECT_LT(second, name);
  EXPECT_LT(name, page);
  EXPECT_LT(page, two);
}

TEST(Document, WrapsAtTheWidthAndMeasuresWhatItDraws) {
  auto doc = Document::Create();
  ASSERT_TRUE(doc);
  const Style style{};
  const double one_line = doc->Measure("word", style, 200);
  EXPECT_GT(one_line, 0);
  EXPECT_EQ(doc->Measure("", style, 200), 0);
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa";
  EXPECT_GT(doc->Measure(words, style, 100), 2.5 * one_line);
  EXPECT_DOUBLE_EQ(doc->Measure(words, style, 100), doc->Text(0, 0, 100, words, style));
  EXPECT_NEAR(doc->Measure("two\nlines", style, 200), 2 * one_line, 0.01);
  EXPECT_GT(doc->MeasureWidth("wide wide wide", style), doc->MeasureWidth("wide", style));
}

TEST(Document, BytesThatAreNotUtf8AreDrawnAsReplacementCharacters) {
  auto doc = Document::Create();
  ASSERT_TRUE(doc);
  doc->Text(doc->Left(), doc->Top(), doc->Width(), "bad \xff\xfe bytes\x01 here", {});
  auto bytes = doc->Finish();
  ASSERT_TRUE(bytes);
  auto text = testing::PdfText(*bytes);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("bad \uFFFD\uFFFD bytes here"));
}

TEST(Document, OneDocumentAtATimePerThreadAndOthersWait) {
  auto first = Document::Create();
  ASSERT_TRUE(first);
  auto second = Document::Create();
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("already being made on this thread"));

  // Another thread's document waits for this one, then is made.
  bool made = false;
  std::thread other([&made] {
    auto doc = Document::Create();
    made = doc && doc->Finish().has_value();
  });
  auto bytes = first->Finish();
  ASSERT_TRUE(bytes);
  first = base::Fail("released");  // destroys the first document, letting the other thread in
  other.join();
  EXPECT_TRUE(made);
  // And a new one on this thread is fine once the first is gone.
  EXPECT_TRUE(Document::Create());
}

}  // namespace
}  // namespace pdf
