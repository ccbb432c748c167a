#include "internal/handlers/invoice_pdf.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "internal/handlers/view_functions.h"
#include "platform/pdf/pdf.h"

namespace handlers {
namespace {

constexpr pdf::Color kInk{15 / 255.0, 23 / 255.0, 42 / 255.0};       // slate-900
constexpr pdf::Color kText{51 / 255.0, 65 / 255.0, 85 / 255.0};      // slate-700
constexpr pdf::Color kMuted{100 / 255.0, 116 / 255.0, 139 / 255.0};  // slate-500
constexpr pdf::Color kRule{226 / 255.0, 232 / 255.0, 240 / 255.0};   // slate-200
constexpr pdf::Color kBand{248 / 255.0, 250 / 255.0, 252 / 255.0};   // slate-50
constexpr pdf::Color kPaid{4 / 255.0, 120 / 255.0, 87 / 255.0};      // emerald-700
constexpr pdf::Color kVoid{185 / 255.0, 28 / 255.0, 28 / 255.0};     // red-700

// No letter spacing: readers of the text (pdftotext, a PDF viewer's search) would split the
// words where the gaps widen.
const pdf::Style kLabel{.size = 7.5, .bold = true, .color = kMuted};
const pdf::Style kBody{.size = 9.5, .color = kText};
const pdf::Style kBodyRight{.size = 9.5, .color = kText, .align = pdf::Align::kRight};
const pdf::Style kSmall{.size = 8, .color = kMuted};

constexpr double kCellPad = 6;  // above and below the text of a line

// Through strftime rather than fmt's chrono support, which the clang of the fuzz build cannot
// compile with Debian 13's {fmt}.
std::string utcDate(sqlite::Time t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &utc));
}

// The quantity as the page prints a number: the shortest text that reads back as it.
std::string quantity(double q) { return fmt::format("{}", q); }

struct Row {
  std::string description, qty, unit_price, amount;
};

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
  pdf::Document& doc() { return doc_; }

 private:
  pdf::Document& doc_;
  bool draw_;
  int page_ = 1;
};

class Layout {
 public:
  Layout(const InvoiceSheet& s, pdf::Document& doc) : s_(s), doc_(doc) {
    const models::Invoice& inv = s.invoice;
    if (s.lines) {
      for (const models::OrderLine& l : *s.lines) {
        rows_.push_back({l.Description, quantity(l.Quantity), formatMoney(l.UnitPrice),
                         formatMoney(l.LineTotal)});
      }
    } else {
      rows_.push_back({inv.OrderID ? fmt::format("Goods and services of order #{}", *inv.OrderID)
                                   : "Goods and services",
                       "", "", formatMoney(inv.Amount)});
    }
    // Columns: the description takes what the figures leave.
    const double w = doc.Width();
    amount_w_ = 90;
    price_w_ = s.lines ? 90 : 0;
    qty_w_ = s.lines ? 50 : 0;
    desc_w_ = w - amount_w_ - price_w_ - qty_w_ - (s.lines ? 24 : 8);
  }

  // Runs the layout; with draw, pages are numbered out of `total`. Gives the page count.
  int Run(bool draw, int total) {
    Pen pen(doc_, draw);
    total_ = total;
    double y = firstHeader(pen);
    y = tableHeading(pen, y);
    for (size_t i = 0; i < rows_.size(); ++i) {
      const double h = rowHeight(pen, rows_[i]);
      if (y + h > bottom()) {
        footer(pen);
        pen.NewPage();
        y = tableHeading(pen, continuationHeader(pen));
      }
      y = row(pen, y, rows_[i], h);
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
  [[nodiscard]] bool paid() const { return s_.invoice.Status == "paid"; }
  [[nodiscard]] bool isVoid() const { return s_.invoice.Status == "void"; }
  // An invoice of a negative amount is a credit note, as the page calls it.
  [[nodiscard]] bool isCredit() const { return s_.invoice.Amount < 0; }

  double firstHeader(Pen& pen) {
    const models::Invoice& inv = s_.invoice;
    double y = doc_.Top();
    // Left: the title and the number. Right: the seller, each detail only when set.
    double ly = y;
    ly += pen.Text(left(), ly, width() / 2, isCredit() ? "Credit note" : "Invoice",
                   {.size = 24, .bold = true, .color = kInk});
    ly += 2;
    ly += pen.Text(left(), ly, width() / 2, inv.InvoiceNumber,
                   {.size = 12, .bold = true, .color = kText});
    if (paid() || isVoid()) {
      // The stamp sits beside the title, where the screen shows the status badge.
      pen.Stamp(left() + width() / 2 - 40, y + 22, paid() ? "PAID" : "VOID",
                {.size = 22, .bold = true, .color = paid() ? kPaid : kVoid});
    }
    double ry = y;
    const double sw = width() / 2 - 20;
    const double sx = right() - sw;
    const Business& b = s_.seller;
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

    // Left: billed to. Right: the invoice's terms, two to a row.
    const double cw = width() / 2 - 12;
    double by = y;
    by += pen.Text(left(), by, cw, "BILLED TO", kLabel) + 3;
    by += pen.Text(left(), by, cw, inv.CustomerName, {.size = 11.5, .bold = true, .color = kInk});
    if (s_.customer) {
      for (const std::string* detail :
           {&s_.customer->Address, &s_.customer->Email, &s_.customer->Phone}) {
        if (detail->empty()) continue;
        by += 2 + pen.Text(left(), by + 2, cw, *detail, kBody);
      }
    }
    std::vector<std::pair<std::string, std::string>> terms = {
        {"INVOICE NUMBER", inv.InvoiceNumber},
        {"ISSUED", formatDate(utcDate(inv.CreatedAt))},
        {"DUE DATE", formatDate(inv.DueDate)},
    };
    if (inv.PaidDate) terms.emplace_back("PAID DATE", "Paid on " + formatDate(*inv.PaidDate));
    if (inv.OrderID) terms.emplace_back("ORDER", fmt::format("Order #{}", *inv.OrderID));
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

  // The header of every page after the first: the number and the seller's name.
  double continuationHeader(Pen& pen) {
    double y = doc_.Top();
    const double h =
        pen.Text(left(), y, width() / 2, "Invoice " + s_.invoice.InvoiceNumber + " (continued)",
                 {.size = 11, .bold = true, .color = kInk});
    double rh = 0;
    if (!s_.seller.Name.empty()) {
      rh = pen.Text(left() + width() / 2, y, width() / 2, s_.seller.Name,
                    {.size = 10, .color = kText, .align = pdf::Align::kRight});
    }
    y += std::max(h, rh) + 10;
    pen.Line(left(), y, right(), y, 0.75, kRule);
    return y + 14;
  }

  double tableHeading(Pen& pen, double y) {
    const pdf::Style right_label{
        .size = kLabel.size, .bold = true, .color = kMuted, .align = pdf::Align::kRight};
    double h = pen.Text(left(), y, desc_w_, "DESCRIPTION", kLabel);
    if (s_.lines) {
      pen.Text(qtyX(), y, qty_w_, "QTY", right_label);
      pen.Text(priceX(), y, price_w_, "UNIT PRICE", right_label);
    }
    pen.Text(amountX(), y, amount_w_, "AMOUNT", right_label);
    y += h + 6;
    pen.Line(left(), y, right(), y, 0.75, kRule);
    return y;
  }

  double rowHeight(Pen& pen, const Row& r) const {
    return pen.Measure(r.description.empty() ? " " : r.description, kBody, desc_w_) + 2 * kCellPad;
  }

  double row(Pen& pen, double y, const Row& r, double h) {
    const double ty = y + kCellPad;
    pen.Text(left(), ty, desc_w_, r.description, kBody);
    if (s_.lines) {
      pen.Text(qtyX(), ty, qty_w_, r.qty, kBodyRight);
      pen.Text(priceX(), ty, price_w_, r.unit_price, kBodyRight);
    }
    pen.Text(amountX(), ty, amount_w_, r.amount,
             {.size = kBody.size, .color = kInk, .align = pdf::Align::kRight});
    y += h;
    pen.Line(left(), y, right(), y, 0.5, kRule);
    return y;
  }

  [[nodiscard]] std::string totalLabel() const {
    return isVoid()     ? "Total (void)"
           : isCredit() ? "Total credit"
           : paid()     ? "Total paid"
                        : "Total due";
  }
  [[nodiscard]] std::string termsText() const {
    const models::Invoice& inv = s_.invoice;
    if (isVoid()) return "This invoice is void: nothing is owed on it.";
    if (isCredit()) {
      if (paid()) {
        return "Refunded in full" + (inv.PaidDate ? " on " + formatDate(*inv.PaidDate) : "") + ".";
      }
      return "We owe you " + formatMoney(-inv.Amount) + ", quoting " + inv.InvoiceNumber + ".";
    }
    if (paid()) {
      return "Paid in full" + (inv.PaidDate ? " on " + formatDate(*inv.PaidDate) : "") +
             ". Thank you for your business.";
    }
    return "Please pay " + formatMoney(inv.Amount) + " by " + formatDate(inv.DueDate) +
           ", quoting " + inv.InvoiceNumber + ".";
  }

  const pdf::Style kTotalLabel{.size = 11, .bold = true, .color = kInk};
  const pdf::Style kTotal{.size = 15, .bold = true, .color = kInk, .align = pdf::Align::kRight};

  double closingHeight(Pen& pen) const {
    return 14 + pen.Measure(formatMoney(s_.invoice.Amount), kTotal, width() / 2) + 18 +
           pen.Measure(termsText(), kBody, width() - 24) + 24;
  }

  void closing(Pen& pen, double y) {
    y += 14;
    pen.Text(left(), y + 3, width() / 2, totalLabel(), kTotalLabel);
    y += pen.Text(left() + width() / 2, y, width() / 2, formatMoney(s_.invoice.Amount), kTotal);
    y += 18;
    const double th = pen.Measure(termsText(), kBody, width() - 24);
    pen.Fill(left(), y, width(), th + 24, kBand);
    pen.Line(left(), y, right(), y, 0.75, kRule);
    pen.Text(left() + 12, y + 12, width() - 24, termsText(), kBody);
  }

  void footer(Pen& pen) {
    if (total_ == 0) return;  // the counting run
    pen.Text(left(), doc_.Bottom() - 2, width(),
             fmt::format("{} · Page {} of {}", s_.invoice.InvoiceNumber, pen.page(), total_),
             {.size = kSmall.size, .color = kMuted, .align = pdf::Align::kCenter});
  }

  [[nodiscard]] double amountX() const { return right() - amount_w_; }
  [[nodiscard]] double priceX() const { return amountX() - 8 - price_w_; }
  [[nodiscard]] double qtyX() const { return priceX() - 8 - qty_w_; }

  const InvoiceSheet& s_;
  pdf::Document& doc_;
  std::vector<Row> rows_;
  double desc_w_ = 0, qty_w_ = 0, price_w_ = 0, amount_w_ = 0;
  int total_ = 0;
};

}  // namespace

base::Result<std::string> InvoicePDF(const InvoiceSheet& sheet) {
  auto doc = pdf::Document::Create(
      {.title = "Invoice " + sheet.invoice.InvoiceNumber, .author = sheet.seller.Name});
  if (!doc) return base::Fail(doc.error());
  Layout layout(sheet, *doc);
  const int pages = layout.Run(false, 0);
  layout.Run(true, pages);
  return doc->Finish();
}

std::string InvoiceFileName(const models::Invoice& invoice) {
  std::string name = invoice.InvoiceNumber.empty() ? "invoice" : invoice.InvoiceNumber;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  return name + ".pdf";
}

}  // namespace handlers
