#include "platform/pdf/pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

namespace pdf {
namespace {

// Guards the one font map every document sets its text with (pango's font maps and the
// fontconfig state behind them are not to be used from two threads at once).
std::mutex font_mutex;
// True on a thread while a Document it created lives: it holds font_mutex.
thread_local bool holds_font_lock = false;

PangoFontMap* fontMap() {
  // Made once and kept for the process: loading the fonts again per document would be slow.
  static PangoFontMap* map = pango_cairo_font_map_new();
  return map;
}

// The text as pango may take it: valid UTF-8 (a byte that is not becomes U+FFFD), and control
// characters other than line feed shown as blanks rather than as boxes of hex digits.
std::string cleanText(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  for (char& c : out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = ' ';
  }
  return out;
}

int pangoUnits(double points) { return static_cast<int>(std::lround(points * PANGO_SCALE)); }

cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

struct Document::State {
  PageSetup setup;
  std::string bytes;  // what cairo has written so far
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoContext* context = nullptr;
  PangoFontDescription* regular = nullptr;
  PangoFontDescription* bold = nullptr;
  int pages = 1;
  bool finished = false;
  std::unique_lock<std::mutex> lock;

  ~State() {
    if (regular != nullptr) pango_font_description_free(regular);
    if (bold != nullptr) pango_font_description_free(bold);
    if (context != nullptr) g_object_unref(context);
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
    if (lock.owns_lock()) holds_font_lock = false;
  }

  // A layout of `text` in `style`, wrapped at `width` (none when width <= 0). The caller
  // unrefs it.
  PangoLayout* layout(std::string_view text, const Style& style, double width) const {
    PangoLayout* l = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_copy(style.bold ? bold : regular);
    pango_font_description_set_absolute_size(font, style.size * PANGO_SCALE);
    pango_layout_set_font_description(l, font);
    pango_font_description_free(font);
    // The paragraph runs left to right whatever its first letter (the context's base
    // direction, set to LTR in Create); a right-to-left name inside it is still ordered right
    // to left, as a browser shows it in a left-to-right page.
    pango_layout_set_auto_dir(l, FALSE);
    if (width > 0) {
      pango_layout_set_width(l, pangoUnits(width));
      pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_alignment(l, style.align == Align::kRight    ? PANGO_ALIGN_RIGHT
                                  : style.align == Align::kCenter ? PANGO_ALIGN_CENTER
                                                                  : PANGO_ALIGN_LEFT);
    if (style.letter_spacing != 0) {
      PangoAttrList* attrs = pango_attr_list_new();
      pango_attr_list_insert(attrs,
                             pango_attr_letter_spacing_new(pangoUnits(style.letter_spacing)));
      pango_layout_set_attributes(l, attrs);
      pango_attr_list_unref(attrs);
    }
    std::string clean = cleanText(text);
    pango_layout_set_text(l, clean.data(), static_cast<int>(clean.size()));
    return l;
  }

  void setColor(Color c) const { cairo_set_source_rgb(cr, c.r, c.g, c.b); }
};

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

base::Result<Document> Document::Create(const PageSetup& setup) {
  if (holds_font_lock) {
    return base::Fail("pdf: a document is already being made on this thread");
  }
  auto s = std::make_unique<State>();
  s->lock = std::unique_lock<std::mutex>(font_mutex);
  holds_font_lock = true;
  s->setup = setup;
  s->surface = cairo_pdf_surface_create_for_stream(appendTo, &s->bytes, setup.width, setup.height);
  if (cairo_status_t st = cairo_surface_status(s->surface); st != CAIRO_STATUS_SUCCESS) {
    return base::Fail(std::string("pdf: ") + cairo_status_to_string(st));
  }
  if (!setup.title.empty()) {
    cairo_pdf_surface_set_metadata(s->surface, CAIRO_PDF_METADATA_TITLE,
                                   cleanText(setup.title).c_str());
  }
  if (!setup.author.empty()) {
    cairo_pdf_surface_set_metadata(s->surface, CAIRO_PDF_METADATA_AUTHOR,
                                   cleanText(setup.author).c_str());
  }
  s->cr = cairo_create(s->surface);
  s->context = pango_font_map_create_context(fontMap());
  // Sizes are in points, the PDF's own unit; metrics unhinted so that what is measured is
  // what prints at any zoom.
  pango_cairo_context_set_resolution(s->context, 72);
  // A strong left-to-right base: the context's default is a weak one, which lets a paragraph
  // that starts with an Arabic name run right to left (the name first at the right, the rest
  // after it leftwards).
  pango_context_set_base_dir(s->context, PANGO_DIRECTION_LTR);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(s->context, options);
  cairo_font_options_destroy(options);
  pango_cairo_update_context(s->cr, s->context);
  s->regular = pango_font_description_new();
  pango_font_description_set_family(s->regular, setup.font_family.c_str());
  s->bold = pango_font_description_copy(s->regular);
  pango_font_description_set_weight(s->bold, PANGO_WEIGHT_BOLD);
  return Document(std::move(s));
}

double Document::Left() const { return state_->setup.margin; }
double Document::Top() const { return state_->setup.margin; }
double Document::Width() const { return state_->setup.width - 2 * state_->setup.margin; }
double Document::Bottom() const { return state_->setup.height - state_->setup.margin; }
double Document::PageWidth() const { return state_->setup.width; }
double Document::PageHeight() const { return state_->setup.height; }

double Document::Measure(std::string_view text, const Style& style, double width) const {
  if (text.empty()) return 0;
  PangoLayout* l = state_->layout(text, style, width);
  int w = 0, h = 0;
  pango_layout_get_size(l, &w, &h);
  g_object_unref(l);
  return static_cast<double>(h) / PANGO_SCALE;
}

double Document::MeasureWidth(std::string_view text, const Style& style) const {
  if (text.empty()) return 0;
  PangoLayout* l = state_->layout(text, style, 0);
  int w = 0, h = 0;
  pango_layout_get_size(l, &w, &h);
  g_object_unref(l);
  return static_cast<double>(w) / PANGO_SCALE;
}

double Document::Text(double x, double y, double width, std::string_view text, const Style& style) {
  if (text.empty() || state_->finished) return 0;
  PangoLayout* l = state_->layout(text, style, width);
  int w = 0, h = 0;
  pango_layout_get_size(l, &w, &h);
  cairo_t* cr = state_->cr;
  cairo_save(cr);
  state_->setColor(style.color);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, l);
  cairo_restore(cr);
  g_object_unref(l);
  return static_cast<double>(h) / PANGO_SCALE;
}

void Document::Line(double x1, double y1, double x2, double y2, double thickness, Color color) {
  if (state_->finished) return;
  cairo_t* cr = state_->cr;
  cairo_save(cr);
  state_->setColor(color);
  cairo_set_line_width(cr, thickness);
  cairo_move_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void Document::Fill(double x, double y, double width, double height, Color color) {
  if (state_->finished) return;
  cairo_t* cr = state_->cr;
  cairo_save(cr);
  state_->setColor(color);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
}

void Document::Stamp(double cx, double cy, double degrees, std::string_view text,
                     const Style& style, double opacity) {
  if (text.empty() || state_->finished) return;
  PangoLayout* l = state_->layout(text, style, 0);
  int w = 0, h = 0;
  pango_layout_get_size(l, &w, &h);
  const double tw = static_cast<double>(w) / PANGO_SCALE;
  const double th = static_cast<double>(h) / PANGO_SCALE;
  const double pad = style.size * 0.25;
  cairo_t* cr = state_->cr;
  cairo_save(cr);
  cairo_push_group(cr);
  cairo_translate(cr, cx, cy);
  cairo_rotate(cr, -degrees * std::numbers::pi / 180);
  state_->setColor(style.color);
  cairo_set_line_width(cr, std::max(1.0, style.size / 16));
  cairo_rectangle(cr, -tw / 2 - pad, -th / 2 - pad / 2, tw + 2 * pad, th + pad);
  cairo_stroke(cr);
  cairo_move_to(cr, -tw / 2, -th / 2);
  pango_cairo_show_layout(cr, l);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, opacity);
  cairo_restore(cr);
  g_object_unref(l);
}

void Document::NewPage() {
  if (state_->finished) return;
  cairo_show_page(state_->cr);
  ++state_->pages;
}

int Document::Pages() const { return state_->pages; }

base::Result<std::string> Document::Finish() {
  if (state_->finished) return base::Fail("pdf: the document was already finished");
  state_->finished = true;
  cairo_destroy(state_->cr);
  state_->cr = nullptr;
  cairo_surface_finish(state_->surface);
  cairo_status_t st = cairo_surface_status(state_->surface);
  cairo_surface_destroy(state_->surface);
  state_->surface = nullptr;
  if (st != CAIRO_STATUS_SUCCESS) {
    return base::Fail(std::string("pdf: ") + cairo_status_to_string(st));
  }
  return std::move(state_->bytes);
}

}  // namespace pdf
