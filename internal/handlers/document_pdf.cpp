#include "internal/handlers/document_pdf.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace handlers {
namespace {

constexpr pdf::Color kInk{15 / 255.0, 23 / 255.0, 42 / 255.0};       // slate-900
constexpr pdf::Color kText{51 / 255.0, 65 / 255.0, 85 / 255.0};      // slate-700
constexpr pdf::Color kMuted{100 / 255.0, 116 / 255.0, 139 / 255.0};  // slate-500
constexpr pdf::Color kRule{226 / 255.0, 232 / 255.0, 240 / 255.0};   // slate-200
constexpr pdf::Color kBand{248 / 255.0, 250 / 255.0, 252 / 255.0};   // slate-50

// No letter spacing: readers of the text (pdftotext, a PDF viewer's search) would split the
// words where the gaps widen.
const pdf::Style kLabel{.size = 7.5, .bold = true, .color = kMuted};
const pdf::Style kLabelRight{
    .size = 7.5, .bold = true, .color = kMuted, .align = pdf::Align::kRight};
const pdf::Style kBody{.size = 9.5, .color = kText};
const pdf::Style kBodyRight{.size = 9.5, .color = kText, .align = pdf::Align::kRight};
const pdf::Style kSmall{.size = 8, .color = kMuted, .align = pdf::Align::kCenter};
const pdf::Style kTotalLabel{.size = 11, .bold = true, .color = kInk};
const pdf::Style kTotal{.size = 15, .bold = true, .color = kInk, .align = pdf::Align::kRight};
const pdf::Style kUnderLast{.size = 12, .bold = true, .color = kInk, .align = pdf::Align::kRight};

constexpr double kCellPad = 6;    // above and below the text of a line
constexpr double kColumnGap = 8;  // between two columns of the table

// Draws, or only measures when `draw` is false: the layout runs once to count its pages and
// once more to draw them, numbered, so both runs take exactly the same steps.
class Pen {
 public:
  Pen(pdf::Document& doc, bool draw) : doc_(doc), draw_(draw) {}
  double Text(double x, double y, double w, std::string_view text, const pdf::Style& s) {
    return draw_ ? doc_.Text(x, y, w, text, s) : doc_.Measure(text, s, w);
  }
  double Measure(std::string_view text, const pdf::Style& s, double w) const {
    return doc_.Measure(text, s, w);
  }
  void Line(double x1, double y1, double x2, double y2, double t, pdf::Color c) {
    if (draw_) doc_.Line(x1, y1, x2, y2, t, c);
  }
  void Fill(double x, double y, double w, double h, pdf::Color c) {
    if (draw_) doc_.Fill(x, y, w, h, c);
  }
  void Stamp(double cx, double cy, std::string_view text, const pdf::Style& s) {
    if (draw_) doc_.Stamp(cx, cy, 0, text, s, 0.85);
  }
  void NewPage() {
    ++page_;
    if (draw_) doc_.NewPage();
  }
  [[nodiscard]] int page() const { return page_; }

 private:
  pdf::Document& doc_;
  bool draw_;
  int page_ = 1;
};

class Layout {
 public:
  Layout(const PaperDocument& d, pdf::Document& doc) : d_(d), doc_(doc) {
    // Columns left to right. A column with a width widens to its widest text, so that a figure
    // never wraps (and never runs into the next line); the one without takes what is left.
    std::vector<double> widths;
    double fixed = 0;
    for (size_t i = 0; i < d.columns.size(); ++i) {
      const PaperColumn& c = d.columns[i];
      double w = 0;
      if (c.width > 0) {
        // One layout of the whole column, a line a row, measures its widest line.
        std::string cells;
        for (const std::vector<std::string>& r : d.rows) {
          if (i < r.size() && !r[i].empty()) cells += r[i] + '\n';
        }
        w = std::max(
            {c.width, doc.MeasureWidth(cells, kBody) + 1, doc.MeasureWidth(c.heading, kLabel) + 1});
      }
      widths.push_back(w);
      fixed += w;
    }
    const double gaps = kColumnGap * static_cast<double>(std::max<size_t>(d.columns.size(), 1) - 1);
    const double rest = std::max(0.0, width() - fixed - gaps);
    double x = left();
    for (size_t i = 0; i < d.columns.size(); ++i) {
      const double w = d.columns[i].width > 0 ? widths[i] : rest;
      if (d.columns[i].width <= 0) wrapping_ = static_cast<int>(i);
      x_.push_back(x);
      w_.push_back(w);
      x += w + kColumnGap;
    }
    line_height_ = doc.Measure("Ag", kBody, 0);
  }

  // Runs the layout; with draw, pages are numbered out of `total`. Gives the page count.
  int Run(bool draw, int total) {
    Pen pen(doc_, draw);
    total_ = total;
    double y = masthead(pen);
    y = tableHeading(pen, y);
    for (const std::vector<std::string>& r : d_.rows) {
      const double h = rowHeight(pen, r);
      if (y + h > bottom()) {
        footer(pen);
        pen.NewPage();
        y = tableHeading(pen, continuationHeader(pen));
      }
      y = row(pen, y, r, h);
    }
    if (y + closingHeight(pen) > bottom()) {
      footer(pen);
      pen.NewPage();
      y = continuationHeader(pen);
    }
    closing(pen, y);
    footer(pen);
    return pen.page();
  }

 private:
  [[nodiscard]] double left() const { return doc_.Left(); }
  [[nodiscard]] double width() const { return doc_.Width(); }
  [[nodiscard]] double right() const { return doc_.Left() + doc_.Width(); }
  // Where the lines stop: room is left for the page number.
  [[nodiscard]] double bottom() const { return doc_.Bottom() - 18; }

  double masthead(Pen& pen) {
    double y = doc_.Top();
    // Left: the title and what it is of. Right: the seller, each detail only when set.
    double ly = y;
    ly += pen.Text(left(), ly, width() / 2, d_.heading, {.size = 24, .bold = true, .color = kInk});
    ly += 2;
    ly += pen.Text(left(), ly, width() / 2, d_.subheading,
                   {.size = 12, .bold = true, .color = kText});
    if (d_.stamp) {
      // The stamp sits beside the title, where the screen shows the status badge.
      pen.Stamp(left() + width() / 2 - 40, y + 22, d_.stamp->text,
                {.size = 22, .bold = true, .color = d_.stamp->color});
    }
    double ry = y;
    const double sw = width() / 2 - 20;
    const double sx = right() - sw;
    const Business& b = d_.seller;
    if (!b.Name.empty()) {
      ry += pen.Text(sx, ry, sw, b.Name,
                     {.size = 13, .bold = true, .color = kInk, .align = pdf::Align::kRight});
    }
    for (const std::string* detail : {&b.Address, &b.Email, &b.Phone}) {
      if (detail->empty()) continue;
      ry += 2 + pen.Text(sx, ry + 2, sw, *detail, kBodyRight);
    }
    y = std::max(ly, ry) + 18;
    pen.Line(left(), y, right(), y, 0.75, kRule);
    y += 18;

    // Left: the party. Right: the terms, two to a row.
    const double cw = width() / 2 - 12;
    double by = y;
    by += pen.Text(left(), by, cw, d_.party_label, kLabel) + 3;
    by += pen.Text(left(), by, cw, d_.party_name, {.size = 11.5, .bold = true, .color = kInk});
    for (const std::string& detail : d_.party_details) {
      if (detail.empty()) continue;
      by += 2 + pen.Text(left(), by + 2, cw, detail, kBody);
    }
    const auto& terms = d_.terms;
    const double tx = left() + width() / 2 + 12;
    const double tw = (right() - tx - 12) / 2;
    double ty = y;
    for (size_t i = 0; i < terms.size(); i += 2) {
      double h = 0;
      for (size_t j = i; j < std::min(i + 2, terms.size()); ++j) {
        const double x = tx + static_cast<double>(j - i) * (tw + 12);
        double cy = ty + pen.Text(x, ty, tw, terms[j].first, kLabel) + 3;
        cy += pen.Text(x, cy, tw, terms[j].second, {.size = 10, .color = kInk});
        h = std::max(h, cy - ty);
      }
      ty += h + 12;
    }
    return std::max(by, ty) + 22;
  }

  // The header of every page after the first: the document's own line and the seller's name.
  double continuationHeader(Pen& pen) {
    double y = doc_.Top();
    // The seller's name keeps to the right half at most; the document's line takes the rest.
    const pdf::Style seller{.size = 10, .color = kText, .align = pdf::Align::kRight};
    const double sw = std::min(width() / 2, doc_.MeasureWidth(d_.seller.Name, seller));
    const double h = pen.Text(left(), y, width() - sw - 24, d_.continued,
                              {.size = 11, .bold = true, .color = kInk});
    double rh = 0;
    if (!d_.seller.Name.empty()) {
      rh = pen.Text(right() - width() / 2, y, width() / 2, d_.seller.Name, seller);
    }
    y += std::max(h, rh) + 10;
    pen.Line(left(), y, right(), y, 0.75, kRule);
    return y + 14;
  }

  double tableHeading(Pen& pen, double y) {
    double h = 0;
    for (size_t i = 0; i < d_.columns.size(); ++i) {
      const PaperColumn& c = d_.columns[i];
      h = std::max(h, pen.Text(x_[i], y, w_[i], c.heading, c.right ? kLabelRight : kLabel));
    }
    y += h + 6;
    pen.Line(left(), y, right(), y, 0.75, kRule);
    return y;
  }

  // The wrapping column decides; the others are one line each.
  double rowHeight(Pen& pen, const std::vector<std::string>& r) const {
    double h = line_height_;
    if (wrapping_ >= 0 && static_cast<size_t>(wrapping_) < r.size()) {
      h = std::max(h, pen.Measure(r[wrapping_], kBody, w_[wrapping_]));
    }
    return h + 2 * kCellPad;
  }

  double row(Pen& pen, double y, const std::vector<std::string>& r, double h) {
    const double ty = y + kCellPad;
    for (size_t i = 0; i < std::min(r.size(), d_.columns.size()); ++i) {
      const PaperColumn& c = d_.columns[i];
      pdf::Style s = c.right ? kBodyRight : kBody;
      if (c.strong) s.color = kInk;
      pen.Text(x_[i], ty, w_[i], r[i], s);
    }
    y += h;
    pen.Line(left(), y, right(), y, 0.5, kRule);
    return y;
  }

  // The style of a figure under the total: the last one stronger.
  [[nodiscard]] const pdf::Style& underStyle(size_t i) const {
    return i + 1 == d_.under_total.size() ? kUnderLast : kBodyRight;
  }

  double closingHeight(Pen& pen) const {
    double h = 14 + pen.Measure(d_.total, kTotal, width() / 2) + 18 +
               pen.Measure(d_.closing_text, kBody, width() - 24) + 24;
    for (size_t i = 0; i < d_.under_total.size(); ++i) {
      h += 6 + pen.Measure(d_.under_total[i].second, underStyle(i), width() / 2);
    }
    return h;
  }

  void closing(Pen& pen, double y) {
    y += 14;
    pen.Text(left(), y + 3, width() / 2, d_.total_label, kTotalLabel);
    y += pen.Text(left() + width() / 2, y, width() / 2, d_.total, kTotal);
    for (size_t i = 0; i < d_.under_total.size(); ++i) {
      const auto& [label, value] = d_.under_total[i];
      const bool last = i + 1 == d_.under_total.size();
      y += 6;
      pen.Text(left(), y, width() / 2, label, last ? kTotalLabel : kBody);
      y += pen.Text(left() + width() / 2, y, width() / 2, value, underStyle(i));
    }
    y += 18;
    const double th = pen.Measure(d_.closing_text, kBody, width() - 24);
    pen.Fill(left(), y, width(), th + 24, kBand);
    pen.Line(left(), y, right(), y, 0.75, kRule);
    pen.Text(left() + 12, y + 12, width() - 24, d_.closing_text, kBody);
  }

  void footer(Pen& pen) {
    if (total_ == 0) return;  // the counting run
    pen.Text(left(), doc_.Bottom() - 2, width(),
             fmt::format("{} · Page {} of {}", d_.footer, pen.page(), total_), kSmall);
  }

  const PaperDocument& d_;
  pdf::Document& doc_;
  std::vector<double> x_, w_;  // each column's left edge and width
  int wrapping_ = -1;          // the column that takes the rest
  double line_height_ = 0;     // one line of body text
  int total_ = 0;
};

}  // namespace

base::Result<std::string> TypesetDocument(const PaperDocument& document) {
  auto doc = pdf::Document::Create({.title = document.title, .author = document.author});
  if (!doc) return base::Fail(doc.error());
  Layout layout(document, *doc);
  const int pages = layout.Run(false, 0);
  layout.Run(true, pages);
  return doc->Finish();
}

}  // namespace handlers
