// The markup state machine of the escaping analysis: how a piece of template text moves the
// context. One function per state, both for the HTML around values (text, tags, attribute
// names and values, element content) and for the languages inside attribute values and raw
// text elements (JavaScript, CSS, URLs, hx-trigger).
#include <algorithm>
#include <array>
#include <optional>

#include "platform/tmpl/escape_internal.h"

namespace tmpl::internal {

namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view ElemName(Elem e) {
  switch (e) {
    case Elem::kScript:
      return "script";
    case Elem::kStyle:
      return "style";
    case Elem::kTextarea:
      return "textarea";
    case Elem::kTitle:
      return "title";
    case Elem::kMeta:
      return "meta";
    default:
      return "";
  }
}

Elem ElemOf(std::string_view name) {
  for (Elem e : {Elem::kScript, Elem::kStyle, Elem::kTextarea, Elem::kTitle, Elem::kMeta}) {
    if (IEquals(name, ElemName(e))) return e;
  }
  return Elem::kNone;
}

// The kind of an attribute as the context keeps it: plain attributes are kNone, so that a
// name written by the template and one written by an action compare equal.
AttrKind Kind(std::string_view name) {
  AttrKind k = ClassifyAttr(name);
  return k == AttrKind::kPlain ? AttrKind::kNone : k;
}

// Back in a tag after an attribute value or an end tag name.
Ctx InTag(Elem e) {
  Ctx c;
  c.state = State::kTag;
  c.elem = e;
  return c;
}

bool IsJsState(State s) {
  return s == State::kJs || s == State::kJsDqStr || s == State::kJsSqStr || s == State::kJsTmpl ||
         s == State::kJsRegexp || s == State::kJsLineCmt || s == State::kJsBlockCmt;
}

// ---- JavaScript ----
// Each step reads one token (or the rest of a string or comment) of `s` from `i` on.

bool IsRegexpKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "break",  "case",  "continue", "delete", "do",   "else", "finally", "in",    "instanceof",
      "return", "throw", "try",      "typeof", "void", "new",  "of",      "yield", "await"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

bool IsJsWordByte(char ch) {
  return IsAsciiAlnum(ch) || ch == '_' || ch == '$' || static_cast<unsigned char>(ch) >= 0x80;
}

// A slash after a word is a division, unless the word is a keyword that an expression follows.
size_t JsWord(Ctx& c, std::string_view s, size_t i) {
  const bool number = s[i] >= '0' && s[i] <= '9';
  size_t k = i;
  while (k < s.size() && (IsJsWordByte(s[k]) || (number && s[k] == '.'))) ++k;
  bool member = i > 0 && s[i - 1] == '.';
  c.js = (!member && IsRegexpKeyword(s.substr(i, k - i))) ? JsCtx::kRegexp : JsCtx::kDivOp;
  return k;
}

base::Result<size_t> JsSlash(Ctx& c, std::string_view s, size_t i) {
  char next = i + 1 < s.size() ? s[i + 1] : '\0';
  if (next == '/' || next == '*') {
    c.state = next == '/' ? State::kJsLineCmt : State::kJsBlockCmt;
    return i + 2;
  }
  if (c.js == JsCtx::kUnknown) return base::Fail("'/' could start a division or regexp");
  if (c.js == JsCtx::kRegexp) {
    c.state = State::kJsRegexp;
  } else {
    c.js = JsCtx::kRegexp;
  }
  return i + 1;
}

// In an hx-trigger filter, the ] that closes it returns to the trigger's plain words.
void JsBracket(Ctx& c, char ch) {
  if (c.attr != AttrKind::kTrigger) return;
  if (ch == '[') {
    ++c.brackets;
  } else if (c.brackets > 0) {
    --c.brackets;
  } else {
    c.state = State::kTrigger;
  }
}

base::Result<size_t> JsCode(Ctx& c, std::string_view s, size_t i) {
  char ch = s[i];
  if (IsHtmlSpace(ch) || ch == '\v') return i + 1;
  switch (ch) {
    case '"':
      c.state = State::kJsDqStr;
      return i + 1;
    case '\'':
      c.state = State::kJsSqStr;
      return i + 1;
    case '`':
      c.state = State::kJsTmpl;
      return i + 1;
    case '/':
      return JsSlash(c, s, i);
    case '+':
    case '-': {
      // x++ /y/ is a division, x + /y/ a regexp.
      size_t k = i;
      while (k < s.size() && s[k] == ch) ++k;
      c.js = ((k - i) % 2 == 1) ? JsCtx::kRegexp : JsCtx::kDivOp;
      return k;
    }
    case ')':
    case ']':
      c.js = JsCtx::kDivOp;
      if (ch == ']') JsBracket(c, ch);
      return i + 1;
    case '[':
      c.js = JsCtx::kRegexp;
      if (c.brackets == UINT8_MAX) return base::Fail("brackets nest too deeply in hx-trigger");
      JsBracket(c, ch);
      return i + 1;
    default:
      if (IsJsWordByte(ch)) return JsWord(c, s, i);
      c.js = JsCtx::kRegexp;
      return i + 1;
  }
}

// The inside of '...', "..." and `...`: the same rules but for the closing quote. (An
// action inside a template literal is refused, so its ${...} needs no tracking.)
base::Result<size_t> JsQuoted(Ctx& c, std::string_view s, size_t i) {
  const char quote = c.state == State::kJsDqStr ? '"' : c.state == State::kJsSqStr ? '\'' : '`';
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      c.state = State::kJs;
      c.js = JsCtx::kDivOp;
      return i + 1;
    }
  }
  return s.size();
}

base::Result<size_t> JsRegexp(Ctx& c, std::string_view s, size_t i) {
  char ch = s[i];
  if (ch == '\\') return i + 2;
  if (ch == '[') {
    ++i;
    while (i < s.size() && s[i] != ']') i += s[i] == '\\' ? 2 : 1;
    if (i >= s.size()) return base::Fail("unfinished character class in a JS regexp");
    return i + 1;
  }
  if (ch == '/') {
    c.state = State::kJs;
    c.js = JsCtx::kDivOp;
  }
  return i + 1;
}

base::Result<size_t> JsLineComment(Ctx& c, std::string_view s, size_t i) {
  size_t end = s.find_first_of("\n\r", i);
  if (end == std::string_view::npos) return s.size();
  c.state = State::kJs;
  return end + 1;
}

// The rest of a block comment or url( ): up to `close`, then back to the code of `back`.
base::Result<size_t> SkipPast(Ctx& c, std::string_view s, size_t i, std::string_view close,
                              State back) {
  size_t end = s.find(close, i);
  if (end == std::string_view::npos) return s.size();
  c.state = back;
  return end + close.size();
}

// ---- CSS ----

// Bytes that can change the CSS state; everything else is skipped in bulk, which matters for
// the large inline stylesheets of the layouts.
constexpr std::array<bool, 256> MakeCssStops() {
  std::array<bool, 256> t{};
  t['"'] = t['\''] = t['/'] = t['('] = true;
  return t;
}
constexpr std::array<bool, 256> kCssStops = MakeCssStops();

base::Result<size_t> CssCode(Ctx& c, std::string_view s, size_t i) {
  while (i < s.size() && !kCssStops[static_cast<unsigned char>(s[i])]) ++i;
  if (i >= s.size()) return i;
  char ch = s[i];
  if (ch == '"') {
    c.state = State::kCssDqStr;
  } else if (ch == '\'') {
    c.state = State::kCssSqStr;
  } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    c.state = State::kCssCmt;
    return i + 2;
  } else if (ch == '(') {
    size_t k = i;
    while (k > 0 && IsHtmlSpace(s[k - 1])) --k;
    if (k >= 3 && IEquals(s.substr(k - 3, 3), "url")) c.state = State::kCssUrl;
  }
  return i + 1;
}

// A CSS string ends at its quote or, unfinished, at a newline.
base::Result<size_t> CssQuoted(Ctx& c, std::string_view s, size_t i) {
  const char quote = c.state == State::kCssDqStr ? '"' : '\'';
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == quote || s[i] == '\n') {
      c.state = State::kCss;
      return i + 1;
    }
  }
  return s.size();
}

// ---- URLs and hx-trigger ----

base::Result<size_t> Url(Ctx& c, std::string_view s, size_t i) {
  s.remove_prefix(i);
  if (c.attr == AttrKind::kRefresh && c.url == UrlPart::kNone) {
    // "0;url=" written in the template: the URL, and its scheme check, are still to come.
    size_t start = RefreshUrlStart(s);
    i += start;
    s.remove_prefix(start);
  }
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (c.url == UrlPart::kNone &&
             std::any_of(s.begin(), s.end(), [](char ch) { return !IsHtmlSpace(ch); })) {
    c.url = UrlPart::kPreQuery;
  }
  return i + s.size();
}

// htmx runs the text between [ and its ] as a JavaScript expression.
base::Result<size_t> Trigger(Ctx& c, std::string_view s, size_t i) {
  size_t open = s.find('[', i);
  if (open == std::string_view::npos) return s.size();
  c.state = State::kJs;
  c.js = JsCtx::kRegexp;
  c.brackets = 0;
  return open + 1;
}

// True for the states whose text the analysis follows in its own language; kAttr and
// kRcdata are plain text with nothing to track.
bool HasInnerLanguage(State s) {
  return IsJsState(s) || s == State::kCss || s == State::kCssDqStr || s == State::kCssSqStr ||
         s == State::kCssCmt || s == State::kCssUrl || s == State::kUrl || s == State::kTrigger;
}

// One step of the language inside a value or element, by state. (A switch rather than a
// table of functions: the steps inline into the loop, which runs per token.)
base::Result<size_t> InnerStep(Ctx& c, std::string_view s, size_t i) {
  switch (c.state) {
    case State::kJs:
      return JsCode(c, s, i);
    case State::kJsDqStr:
    case State::kJsSqStr:
    case State::kJsTmpl:
      return JsQuoted(c, s, i);
    case State::kJsRegexp:
      return JsRegexp(c, s, i);
    case State::kJsLineCmt:
      return JsLineComment(c, s, i);
    case State::kJsBlockCmt:
      return SkipPast(c, s, i, "*/", State::kJs);
    case State::kCss:
      return CssCode(c, s, i);
    case State::kCssDqStr:
    case State::kCssSqStr:
      return CssQuoted(c, s, i);
    case State::kCssCmt:
      return SkipPast(c, s, i, "*/", State::kCss);
    case State::kCssUrl:
      return SkipPast(c, s, i, ")", State::kCss);
    case State::kUrl:
      return Url(c, s, i);
    case State::kTrigger:
      return Trigger(c, s, i);
    default:
      return s.size();
  }
}

// The content of an attribute value or a raw-text element, in its own language.
base::Result<void> TransitionInner(Ctx& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && HasInnerLanguage(c.state)) {
    auto next = InnerStep(c, s, i);
    if (!next) return base::Fail(next.error());
    i = *next;
  }
  return {};
}

// True when `s` ends in what may be the start of a character reference ("&", "&quot",
// "&#3"): the text after it, written by an action, would decide what it means.
bool EndsInOpenReference(std::string_view s) {
  size_t amp = s.rfind('&');
  if (amp == std::string_view::npos) return false;
  std::string_view tail = s.substr(amp + 1);
  if (!tail.empty() && tail[0] == '#') tail.remove_prefix(1);
  return std::all_of(tail.begin(), tail.end(), IsAsciiAlnum);
}

// ---- HTML ----

// Where TransitionText writes the text to keep: a string, or nowhere when the caller knows
// there is nothing to drop.
class TextOut {
 public:
  explicit TextOut(std::string* s) : s_(s) {}
  void append(std::string_view v) {
    if (s_ != nullptr) s_->append(v);
  }

 private:
  std::string* s_;
};

// A text being run through the markup: each step reads from `i` on, moves `c`, and keeps
// what it read (less HTML comments) in `out`. A step returns false, with `error` set, on
// markup the analysis refuses (a plain bool: steps run for every tag and attribute).
struct Scan {
  std::string_view text;
  size_t i = 0;
  Ctx c;
  TextOut out;

  std::string error;  // why the markup is refused, once a step returned false

  size_t size() const { return text.size(); }
  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }
  // Keeps the text from i up to `end` and moves on to it.
  void KeepTo(size_t end) {
    out.append(text.substr(i, end - i));
    i = end;
  }
  void KeepRest() { KeepTo(text.size()); }
};

bool Text(Scan& s) {
  size_t lt = s.text.find('<', s.i);
  if (lt == std::string_view::npos) {
    s.KeepRest();
    return true;
  }
  s.KeepTo(lt);
  if (s.text.substr(s.i, 4) == "<!--") {
    s.c.state = State::kHtmlCmt;
    s.i += 4;
    return true;
  }
  size_t j = s.i + 1;
  bool end_tag = j < s.size() && s.text[j] == '/';
  if (end_tag) ++j;
  if (j < s.size() && !IsAsciiLetter(s.text[j])) {
    s.KeepTo(s.i + 1);  // a '<' that opens no tag
    return true;
  }
  size_t k = j;
  while (k < s.size() && !IsHtmlSpace(s.text[k]) && s.text[k] != '/' && s.text[k] != '>') ++k;
  if (k >= s.size()) {
    // The tag name may go on after the next node: nothing may follow here.
    s.KeepRest();
    s.c.state = State::kTagName;
    return true;
  }
  std::string_view name = s.text.substr(j, k - j);
  s.KeepTo(k);
  s.c = InTag(end_tag ? Elem::kNone : ElemOf(name));
  return true;
}

bool HtmlComment(Scan& s) {
  size_t end = s.text.find("-->", s.i);
  if (end == std::string_view::npos) {
    s.i = s.size();
    return true;
  }
  s.c.state = State::kText;
  s.i = end + 3;
  return true;
}

// Keeps the blanks at s.i; false when the text ends with them.
bool KeepBlanks(Scan& s) {
  size_t k = s.i;
  while (k < s.size() && IsHtmlSpace(s.text[k])) ++k;
  s.KeepTo(k);
  return s.i < s.size();
}

// After the > of a start tag.
void EnterContent(Ctx& c) {
  Elem e = c.elem;
  c = Ctx();
  c.elem = e;
  switch (e) {
    case Elem::kScript:
      c.state = State::kJs;
      break;
    case Elem::kStyle:
      c.state = State::kCss;
      break;
    case Elem::kTextarea:
    case Elem::kTitle:
      c.state = State::kRcdata;
      break;
    default:
      c.elem = Elem::kNone;  // a void element such as meta: nothing of it is left open
      c.state = State::kText;
  }
}

bool AttrName(Scan& s) {
  size_t k = s.i;
  while (k < s.size() && !IsHtmlSpace(s.text[k]) && s.text[k] != '=' && s.text[k] != '>' &&
         s.text[k] != '/') {
    char ch = s.text[k];
    if (ch == '"' || ch == '\'' || ch == '<') {
      std::string msg;
      AppendQuoted(msg, s.text.substr(k, 1));
      msg += " in attribute name: ";
      AppendQuoted(msg, s.text.substr(s.i, k - s.i + 1));
      return s.Fail(msg);
    }
    ++k;
  }
  if (k == s.i) {
    s.KeepTo(k + 1);  // a stray '=' where a name should start
    return true;
  }
  std::string_view name = s.text.substr(s.i, k - s.i);
  // A meta's content may be a refresh to another URL ("0;url=..."), javascript: included.
  s.c.attr = s.c.elem == Elem::kMeta && IEquals(name, "content") ? AttrKind::kRefresh : Kind(name);
  s.KeepTo(k);
  // At the end of the text the name may go on after the next node; the next text tells.
  s.c.state = k >= s.size() ? State::kAttrName : State::kAfterName;
  return true;
}

// Between attributes, or after a name: blanks, then =, >, / or the next name.
bool Tag(Scan& s) {
  if (!KeepBlanks(s)) return true;
  char ch = s.text[s.i];
  if (ch == '=' && s.c.state == State::kAfterName) {
    s.KeepTo(s.i + 1);
    s.c.state = State::kBeforeValue;
  } else if (ch == '>') {
    s.KeepTo(s.i + 1);
    EnterContent(s.c);
  } else if (ch == '/') {
    s.KeepTo(s.i + 1);
    s.c.state = State::kTag;
  } else {
    return AttrName(s);
  }
  return true;
}

// An attribute name ends at a blank, =, > or /; anything else would make it a longer name.
bool EndName(Ctx& c, char next) {
  if (!IsHtmlSpace(next) && next != '=' && next != '>' && next != '/') return false;
  c.state = State::kAfterName;
  return true;
}

bool NameAction(Scan& s) {
  return EndName(s.c, s.text[s.i]) ||
         s.Fail("an attribute name written by an action runs into more name");
}

bool BeforeValue(Scan& s) {
  if (!KeepBlanks(s)) return true;
  char ch = s.text[s.i];
  if (ch == '>') {
    s.c.state = State::kTag;  // an empty value: the > ends the tag
    return true;
  }
  Delim d = Delim::kSpace;
  if (ch == '"' || ch == '\'') {
    d = ch == '"' ? Delim::kDouble : Delim::kSingle;
    s.KeepTo(s.i + 1);
  }
  s.c = ValueStart(s.c, d);
  return true;
}

std::optional<std::string> BadUnquotedBytes(std::string_view seg) {
  size_t bad = seg.find_first_of("\"'<=`");
  if (bad == std::string_view::npos) return std::nullopt;
  std::string msg;
  AppendQuoted(msg, seg.substr(bad, 1));
  msg += " in unquoted attr: ";
  AppendQuoted(msg, seg);
  return msg;
}

// The value of an attribute up to its end. Its language matters only when an action follows
// within the value: at its end the context returns to the tag whatever the inside left.
bool AttrValue(Scan& s) {
  size_t end = s.c.delim == Delim::kDouble   ? s.text.find('"', s.i)
               : s.c.delim == Delim::kSingle ? s.text.find('\'', s.i)
                                             : s.text.find_first_of(" \t\n\r\f>", s.i);
  std::string_view seg = s.text.substr(s.i, (end == std::string_view::npos ? s.size() : end) - s.i);
  if (s.c.delim == Delim::kSpace) {
    if (auto bad = BadUnquotedBytes(seg)) return s.Fail(std::move(*bad));
  }
  if (end == std::string_view::npos && HasInnerLanguage(s.c.state)) {
    // The browser decodes character references before it runs the script or style inside,
    // so &#34; still opens and closes strings.
    std::string decoded;
    std::string_view inner = seg;
    if (seg.find('&') != std::string_view::npos) {
      DecodeAttrReferences(seg, decoded);
      inner = decoded;
    }
    if (auto r = TransitionInner(s.c, inner); !r) return s.Fail(r.error().Message());
    // A reference the action's text could complete. In a URL's query "&name=" is common and
    // what follows is percent-encoded there, so it cannot change the context.
    bool in_query = s.c.state == State::kUrl && s.c.url == UrlPart::kQueryOrFrag;
    if (!in_query && EndsInOpenReference(seg)) {
      return s.Fail("a character reference is split by an action");
    }
  }
  s.KeepTo(s.i + seg.size());
  if (end == std::string_view::npos) return true;
  if (s.c.delim != Delim::kSpace) s.KeepTo(end + 1);
  s.c = InTag(s.c.elem);
  return true;
}

// Where the end tag of the raw-text element `name` starts in `text` from `i`, or npos.
size_t FindEndTag(std::string_view text, size_t i, std::string_view name) {
  for (size_t at = text.find("</", i); at != std::string_view::npos; at = text.find("</", at + 2)) {
    size_t after = at + 2 + name.size();
    if (IEquals(text.substr(at + 2, name.size()), name) &&
        (after >= text.size() || IsHtmlSpace(text[after]) || text[after] == '/' ||
         text[after] == '>')) {
      return at;
    }
  }
  return std::string_view::npos;
}

// The content of <script>, <style>, <textarea>, <title>: up to the end tag. As for attribute
// values, only content that an action follows needs its language tracked; an end tag resets
// the context. This skips the big inline stylesheets.
bool ElementContent(Scan& s) {
  std::string_view name = ElemName(s.c.elem);
  size_t end = FindEndTag(s.text, s.i, name);
  if (end == std::string_view::npos) {
    if (auto r = TransitionInner(s.c, s.text.substr(s.i)); !r) {
      return s.Fail(r.error().Message());
    }
    s.KeepRest();
    return true;
  }
  s.KeepTo(end + 2 + name.size());
  s.c = InTag(Elem::kNone);
  return true;
}

// One step of the markup, by state.
bool Step(Scan& s) {
  switch (s.c.state) {
    case State::kText:
      return Text(s);
    case State::kHtmlCmt:
      return HtmlComment(s);
    case State::kTag:
    case State::kAfterName:
      return Tag(s);
    case State::kNameAction:
      return NameAction(s);
    case State::kBeforeValue:
      return BeforeValue(s);
    default:
      return s.c.delim != Delim::kNone ? AttrValue(s) : ElementContent(s);
  }
}

}  // namespace

Ctx ValueStart(Ctx c, Delim d) {
  c.delim = d;
  c.url = UrlPart::kNone;
  c.js = JsCtx::kRegexp;
  c.brackets = 0;
  switch (c.attr) {
    case AttrKind::kUrl:
    case AttrKind::kRefresh:
      c.state = State::kUrl;
      break;
    case AttrKind::kJs:
      c.state = State::kJs;
      break;
    case AttrKind::kCss:
      c.state = State::kCss;
      break;
    case AttrKind::kTrigger:
      c.state = State::kTrigger;
      break;
    default:
      c.state = State::kAttr;
  }
  return c;
}

base::Result<Ctx> TransitionText(Ctx c, std::string_view text, std::string* kept) {
  if (c.state == State::kTagName) return base::Fail("a tag name is split by an action");
  if (c.state == State::kAttrName) {
    // After {{if .C}}checked{{end}}: the name ended, unless this text carries it on.
    if (!EndName(c, text.empty() ? ' ' : text[0])) {
      return base::Fail("an attribute name is split by an action");
    }
  }
  Scan s{.text = text, .i = 0, .c = c, .out = TextOut(kept), .error = {}};
  while (s.i < s.size()) {
    if (!Step(s)) return base::Fail(std::move(s.error));
  }
  return s.c;
}

std::string Ctx::ToString() const {
  static constexpr std::string_view kStates[] = {
      "Text",      "RCDATA",     "HTMLCmt",     "TagName",  "Tag",       "AttrName",
      "AfterName", "NameAction", "BeforeValue", "Attr",     "URL",       "JS",
      "JSDqStr",   "JSSqStr",    "JSTmplLit",   "JSRegexp", "JSLineCmt", "JSBlockCmt",
      "CSS",       "CSSDqStr",   "CSSSqStr",    "CSSCmt",   "CSSURL",    "Trigger"};
  static constexpr std::string_view kDelims[] = {"", " delimDoubleQuote", " delimSingleQuote",
                                                 " delimSpaceOrTagEnd"};
  static constexpr std::string_view kUrls[] = {"", " urlPartPreQuery", " urlPartQueryOrFrag",
                                               " urlPartUnknown"};
  static constexpr std::string_view kElems[] = {
      "", " elementScript", " elementStyle", " elementTextarea", " elementTitle", " elementMeta"};
  static constexpr std::string_view kAttrs[] = {
      "",           " attrPlain",   " attrURL",    " attrScript",
      " attrStyle", " attrTrigger", " attrMarkup", " attrRefresh"};
  std::string s = "{state";
  s += kStates[static_cast<int>(state)];
  s += kDelims[static_cast<int>(delim)];
  s += kUrls[static_cast<int>(url)];
  if (IsJsState(state))
    s += js == JsCtx::kRegexp ? "" : js == JsCtx::kDivOp ? " jsCtxDivOp" : " jsCtxUnknown";
  s += kAttrs[static_cast<int>(attr)];
  s += kElems[static_cast<int>(elem)];
  s += '}';
  return s;
}

}  // namespace tmpl::internal
