// Documents typeset as PDF: pages of real text (selectable and searchable, its fonts embedded
// as subsets), rules and boxes, drawn by cairo with text laid out by pango.
//
// A Document is a pen over a sequence of pages of one size. Positions are in points (1/72 inch)
// from the top-left corner of the page; text is placed by the top-left corner of its box and
// wrapped at a given width, and every text call says how tall the text came out, so that the
// caller can stack blocks and decide where a page breaks (Measure gives the height without
// drawing). Text is UTF-8 in any script the font covers (Greek, Arabic, ...): pango shapes it
// and orders right-to-left runs; bytes that are not UTF-8 are drawn as U+FFFD. Line feeds start
// new lines.
//
// Example:
//   auto doc = pdf::Document::Create({.title = "Report"});
//   if (!doc) return doc.error();
//   double y = doc->Top();
//   y += doc->Text(doc->Left(), y, doc->Width(), "Report", {.size = 20, .bold = true});
//   doc->NewPage();
//   base::Result<std::string> bytes = doc->Finish();
//
// Thread safety: pango's font machinery is not safe to share between threads, so a Document
// holds a process-wide lock from Create until it is destroyed: documents on different threads
// are typeset one after another. A thread that creates a second Document while its first one
// lives gets an error instead of waiting on itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pdf {

struct Color {
  double r = 0, g = 0, b = 0;
};

enum class Align { kLeft, kCenter, kRight };

// How a piece of text is set. The font family is the document's (PageSetup::font_family).
struct Style {
  double size = 10;  // points
  bool bold = false;
  Color color{};
  Align align = Align::kLeft;  // within the width the text is given
  double letter_spacing = 0;   // points added between letters
};

// A page's size and margins in points, the font, and the document's metadata. The default is
// an A4 page with 48-point margins set in DejaVu Sans (Debian's fonts-dejavu-core).
struct PageSetup {
  double width = 595.28;
  double height = 841.89;
  double margin = 48;
  std::string font_family = "DejaVu Sans";
  std::string title{};   // the PDF's Title
  std::string author{};  // the PDF's Author
};

class Document {
 public:
  // A document with one empty page. Fails when a Document already lives on this thread, or
  // when cairo cannot make the surface (its status text).
  [[nodiscard]] static base::Result<Document> Create(const PageSetup& setup = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The box inside the margins.
  [[nodiscard]] double Left() const;
  [[nodiscard]] double Top() const;
  [[nodiscard]] double Width() const;
  [[nodiscard]] double Bottom() const;
  [[nodiscard]] double PageWidth() const;
  [[nodiscard]] double PageHeight() const;

  // The height `text` takes set in `style` and wrapped at `width` (0 for empty text).
  [[nodiscard]] double Measure(std::string_view text, const Style& style, double width) const;
  // The width of `text` on one line, unwrapped.
  [[nodiscard]] double MeasureWidth(std::string_view text, const Style& style) const;

  // Draws `text` with the top-left of its box at (x, y), wrapped at `width` and aligned within
  // it; returns its height (as Measure).
  double Text(double x, double y, double width, std::string_view text, const Style& style);

  // A straight line `thickness` points wide.
  void Line(double x1, double y1, double x2, double y2, double thickness, Color color);
  // A filled rectangle.
  void Fill(double x, double y, double width, double height, Color color);

  // A stamp: `text` on one line in an outlined box, turned by `degrees` (counter-clockwise)
  // about the point (cx, cy), drawn at `opacity` (0 to 1) over what is already on the page.
  void Stamp(double cx, double cy, double degrees, std::string_view text, const Style& style,
             double opacity);

  // Ends the current page; drawing goes on on a new, empty one.
  void NewPage();
  // The pages so far, the current one included.
  [[nodiscard]] int Pages() const;

  // Ends the document and gives its bytes. The Document draws nothing after this. Fails with
  // cairo's status text when the document could not be written.
  [[nodiscard]] base::Result<std::string> Finish();

 private:
  struct State;
  explicit Document(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pdf
