// The escaping analysis: walks each tree with the markup context in hand, rewrites text
// (dropping HTML comments), picks the escaper of every action and derives one copy of each
// called template per context it is called from.
#include <algorithm>
#include <array>

#include "platform/tmpl/escape_internal.h"

namespace tmpl::internal {

namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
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
    default:
      return "";
  }
}

Elem ElemOf(std::string_view name) {
  for (Elem e : {Elem::kScript, Elem::kStyle, Elem::kTextarea, Elem::kTitle}) {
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

// The context at the start of an attribute value of kind `a`.
Ctx ValueStart(Ctx c, Delim d) {
  c.delim = d;
  c.url = UrlPart::kNone;
  c.js = JsCtx::kRegexp;
  switch (c.attr) {
    case AttrKind::kUrl:
      c.state = State::kUrl;
      break;
    case AttrKind::kJs:
      c.state = State::kJs;
      break;
    case AttrKind::kCss:
      c.state = State::kCss;
      break;
    default:
      c.state = State::kAttr;
  }
  return c;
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
bool IsCssState(State s) {
  return s == State::kCss || s == State::kCssDqStr || s == State::kCssSqStr ||
         s == State::kCssCmt || s == State::kCssUrl;
}

bool IsRegexpKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "break",  "case",  "continue", "delete", "do",   "else", "finally", "in",    "instanceof",
      "return", "throw", "try",      "typeof", "void", "new",  "of",      "yield", "await"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// JavaScript: tracks strings, comments, regular expressions and template literals.
base::Result<void> TransitionJs(Ctx& c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char ch = s[i];
    switch (c.state) {
      case State::kJs:
        if (IsHtmlSpace(ch) || ch == '\v') {
          ++i;
        } else if (ch == '"') {
          c.state = State::kJsDqStr;
          ++i;
        } else if (ch == '\'') {
          c.state = State::kJsSqStr;
          ++i;
        } else if (ch == '`') {
          c.state = State::kJsTmpl;
          ++i;
        } else if (ch == '/') {
          if (i + 1 < n && s[i + 1] == '/') {
            c.state = State::kJsLineCmt;
            i += 2;
          } else if (i + 1 < n && s[i + 1] == '*') {
            c.state = State::kJsBlockCmt;
            i += 2;
          } else if (c.js == JsCtx::kRegexp) {
            c.state = State::kJsRegexp;
            ++i;
          } else if (c.js == JsCtx::kDivOp) {
            c.js = JsCtx::kRegexp;
            ++i;
          } else {
            return base::Fail("'/' could start a division or regexp");
          }
        } else if (IsAsciiLetter(ch) || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' ||
                   static_cast<unsigned char>(ch) >= 0x80) {
          size_t k = i;
          while (k < n && (IsAsciiLetter(s[k]) || (s[k] >= '0' && s[k] <= '9') || s[k] == '_' ||
                           s[k] == '$' || static_cast<unsigned char>(s[k]) >= 0x80 ||
                           ((s[i] >= '0' && s[i] <= '9') && s[k] == '.'))) {
            ++k;
          }
          bool member = i > 0 && s[i - 1] == '.';
          c.js = (!member && IsRegexpKeyword(s.substr(i, k - i))) ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = k;
        } else if (ch == '+' || ch == '-') {
          size_t k = i;
          while (k < n && s[k] == ch) ++k;
          c.js = ((k - i) % 2 == 1) ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = k;
        } else if (ch == ')' || ch == ']') {
          c.js = JsCtx::kDivOp;
          ++i;
        } else {
          c.js = JsCtx::kRegexp;
          ++i;
        }
        break;
      case State::kJsDqStr:
      case State::kJsSqStr: {
        char quote = c.state == State::kJsDqStr ? '"' : '\'';
        if (ch == '\\') {
          i += 2;
        } else if (ch == quote) {
          c.state = State::kJs;
          c.js = JsCtx::kDivOp;
          ++i;
        } else {
          ++i;
        }
        break;
      }
      case State::kJsTmpl:
        if (ch == '\\') {
          i += 2;
        } else if (ch == '`') {
          c.state = State::kJs;
          c.js = JsCtx::kDivOp;
          ++i;
        } else {
          ++i;
        }
        break;
      case State::kJsRegexp:
        if (ch == '\\') {
          i += 2;
        } else if (ch == '[') {
          ++i;
          while (i < n && s[i] != ']') i += s[i] == '\\' ? 2 : 1;
          if (i >= n) return base::Fail("unfinished character class in a JS regexp");
          ++i;
        } else if (ch == '/') {
          c.state = State::kJs;
          c.js = JsCtx::kDivOp;
          ++i;
        } else {
          ++i;
        }
        break;
      case State::kJsLineCmt:
        if (ch == '\n' || ch == '\r') c.state = State::kJs;
        ++i;
        break;
      case State::kJsBlockCmt:
        if (ch == '*' && i + 1 < n && s[i + 1] == '/') {
          c.state = State::kJs;
          i += 2;
        } else {
          ++i;
        }
        break;
      default:
        return base::Fail("internal: not a JS state");
    }
  }
  return {};
}

// Bytes that can change the CSS state; everything else is skipped in bulk, which matters for
// the large inline stylesheets of the layouts.
constexpr std::array<bool, 256> MakeCssStops() {
  std::array<bool, 256> t{};
  t['"'] = t['\''] = t['/'] = t['('] = true;
  return t;
}
constexpr std::array<bool, 256> kCssStops = MakeCssStops();

base::Result<void> TransitionCss(Ctx& c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (c.state == State::kCss) {
      while (i < n && !kCssStops[static_cast<unsigned char>(s[i])]) ++i;
      if (i >= n) break;
    }
    char ch = s[i];
    switch (c.state) {
      case State::kCss:
        if (ch == '"') {
          c.state = State::kCssDqStr;
        } else if (ch == '\'') {
          c.state = State::kCssSqStr;
        } else if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
          c.state = State::kCssCmt;
          ++i;
        } else if (ch == '(') {
          size_t k = i;
          while (k > 0 && IsHtmlSpace(s[k - 1])) --k;
          if (k >= 3 && IEquals(s.substr(k - 3, 3), "url")) c.state = State::kCssUrl;
        }
        ++i;
        break;
      case State::kCssDqStr:
      case State::kCssSqStr: {
        char quote = c.state == State::kCssDqStr ? '"' : '\'';
        if (ch == '\\') {
          i += 2;
          break;
        }
        if (ch == quote || ch == '\n') c.state = State::kCss;
        ++i;
        break;
      }
      case State::kCssCmt:
        if (ch == '*' && i + 1 < n && s[i + 1] == '/') {
          c.state = State::kCss;
          ++i;
        }
        ++i;
        break;
      case State::kCssUrl:
        if (ch == ')') c.state = State::kCss;
        ++i;
        break;
      default:
        return base::Fail("internal: not a CSS state");
    }
  }
  return {};
}

void TransitionUrl(Ctx& c, std::string_view s) {
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (c.url == UrlPart::kNone &&
             std::any_of(s.begin(), s.end(), [](char ch) { return !IsHtmlSpace(ch); })) {
    c.url = UrlPart::kPreQuery;
  }
}

// The content of an attribute value or a raw-text element, in its own language.
base::Result<void> TransitionInner(Ctx& c, std::string_view s) {
  if (IsJsState(c.state)) return TransitionJs(c, s);
  if (IsCssState(c.state)) return TransitionCss(c, s);
  if (c.state == State::kUrl) TransitionUrl(c, s);
  return {};
}

// Attribute values are HTML-encoded: the browser decodes them before running the script or
// style inside, so quotes written as &#34; still open and close strings.
void DecodeEntities(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    uint32_t r = 0;
    if (name == "quot")
      r = '"';
    else if (name == "apos")
      r = '\'';
    else if (name == "amp")
      r = '&';
    else if (name == "lt")
      r = '<';
    else if (name == "gt")
      r = '>';
    else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      for (char d : digits) {
        int v = (d >= '0' && d <= '9')                      ? d - '0'
                : hex && Lower(d) >= 'a' && Lower(d) <= 'f' ? Lower(d) - 'a' + 10
                                                            : -1;
        if (v < 0 || r > 0x10FFFF) {
          r = 0;
          break;
        }
        r = r * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
    }
    if (r == 0) {
      out += s[i++];
      continue;
    }
    AppendRune(out, r);
    i = semi + 1;
  }
}

}  // namespace

std::string Ctx::ToString() const {
  static constexpr std::string_view kStates[] = {
      "Text",      "RCDATA",     "HTMLCmt",     "TagName",  "Tag",       "AttrName",
      "AfterName", "NameAction", "BeforeValue", "Attr",     "URL",       "JS",
      "JSDqStr",   "JSSqStr",    "JSTmplLit",   "JSRegexp", "JSLineCmt", "JSBlockCmt",
      "CSS",       "CSSDqStr",   "CSSSqStr",    "CSSCmt",   "CSSURL"};
  static constexpr std::string_view kDelims[] = {"", " delimDoubleQuote", " delimSingleQuote",
                                                 " delimSpaceOrTagEnd"};
  static constexpr std::string_view kUrls[] = {"", " urlPartPreQuery", " urlPartQueryOrFrag",
                                               " urlPartUnknown"};
  static constexpr std::string_view kElems[] = {"", " elementScript", " elementStyle",
                                                " elementTextarea", " elementTitle"};
  std::string s = "{state";
  s += kStates[static_cast<int>(state)];
  s += kDelims[static_cast<int>(delim)];
  s += kUrls[static_cast<int>(url)];
  if (IsJsState(state))
    s += js == JsCtx::kRegexp ? "" : js == JsCtx::kDivOp ? " jsCtxDivOp" : " jsCtxUnknown";
  static constexpr std::string_view kAttrs[] = {
      "", " attrPlain", " attrURL", " attrScript", " attrStyle", " attrStrict", " attrMarkup"};
  s += kAttrs[static_cast<int>(attr)];
  s += kElems[static_cast<int>(elem)];
  s += '}';
  return s;
}

namespace {

// Where TransitionText writes the text to keep: a string, or nowhere when the caller knows
// there is nothing to drop.
class TextOut {
 public:
  explicit TextOut(std::string* s) : s_(s) {}
  void append(std::string_view v) {
    if (s_ != nullptr) s_->append(v);
  }
  TextOut& operator+=(char c) {
    if (s_ != nullptr) s_->push_back(c);
    return *this;
  }

 private:
  std::string* s_;
};

base::Result<Ctx> Transition(Ctx c, std::string_view text, TextOut out);

}  // namespace

base::Result<Ctx> TransitionText(Ctx c, std::string_view text, std::string& out) {
  return Transition(c, text, TextOut(&out));
}

namespace {

base::Result<Ctx> Transition(Ctx c, std::string_view text, TextOut out) {
  size_t i = 0;
  const size_t n = text.size();
  if (c.state == State::kTagName) return base::Fail("a tag name is split by an action");
  if (c.state == State::kAttrName) {
    // After {{if .C}}checked{{end}}: the name ended, unless this text carries it on.
    char ch = text.empty() ? ' ' : text[0];
    if (!IsHtmlSpace(ch) && ch != '=' && ch != '>' && ch != '/') {
      return base::Fail("an attribute name is split by an action");
    }
    c.state = State::kAfterName;
  }
  while (i < n) {
    switch (c.state) {
      case State::kText: {
        size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) {
          out.append(text.substr(i));
          return c;
        }
        out.append(text.substr(i, lt - i));
        i = lt;
        if (text.substr(i, 4) == "<!--") {
          c.state = State::kHtmlCmt;
          i += 4;
          break;
        }
        size_t j = i + 1;
        bool end_tag = j < n && text[j] == '/';
        if (end_tag) ++j;
        if (j >= n) {
          out.append(text.substr(i));
          c.state = State::kTagName;
          return c;
        }
        if (!IsAsciiLetter(text[j])) {
          out += '<';
          ++i;
          break;
        }
        size_t k = j;
        while (k < n && !IsHtmlSpace(text[k]) && text[k] != '/' && text[k] != '>') ++k;
        if (k >= n) {
          out.append(text.substr(i));
          c.state = State::kTagName;
          return c;
        }
        c = InTag(end_tag ? Elem::kNone : ElemOf(text.substr(j, k - j)));
        out.append(text.substr(i, k - i));
        i = k;
        break;
      }
      case State::kHtmlCmt: {
        size_t end = text.find("-->", i);
        if (end == std::string_view::npos) return c;
        c.state = State::kText;
        i = end + 3;
        break;
      }
      case State::kTag:
      case State::kAfterName: {
        size_t ws = i;
        while (i < n && IsHtmlSpace(text[i])) ++i;
        out.append(text.substr(ws, i - ws));
        if (i >= n) return c;
        char ch = text[i];
        if (ch == '=' && c.state == State::kAfterName) {
          out += '=';
          ++i;
          c.state = State::kBeforeValue;
          break;
        }
        if (ch == '>') {
          out += '>';
          ++i;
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
              c.state = State::kText;
          }
          break;
        }
        if (ch == '/') {
          out += '/';
          ++i;
          c.state = State::kTag;
          break;
        }
        size_t k = i;
        while (k < n && !IsHtmlSpace(text[k]) && text[k] != '=' && text[k] != '>' &&
               text[k] != '/') {
          if (text[k] == '"' || text[k] == '\'' || text[k] == '<') {
            std::string msg;
            AppendQuoted(msg, text.substr(k, 1));
            msg += " in attribute name: ";
            AppendQuoted(msg, text.substr(i, k - i + 1));
            return base::Fail(msg);
          }
          ++k;
        }
        if (k == i) {
          // A stray '=' where a name should start.
          out += ch;
          ++i;
          break;
        }
        out.append(text.substr(i, k - i));
        c.attr = Kind(text.substr(i, k - i));
        if (k >= n) {
          // The name may go on after the next node; the next text tells (see kAttrName).
          c.state = State::kAttrName;
          return c;
        }
        c.state = State::kAfterName;
        i = k;
        break;
      }
      case State::kNameAction: {
        char ch = text[i];
        if (!IsHtmlSpace(ch) && ch != '=' && ch != '>' && ch != '/') {
          return base::Fail("an attribute name written by an action runs into more name");
        }
        c.state = State::kAfterName;
        break;
      }
      case State::kBeforeValue: {
        while (i < n && IsHtmlSpace(text[i])) out += text[i++];
        if (i >= n) return c;
        char ch = text[i];
        if (ch == '>') {
          c.state = State::kTag;
          break;
        }
        Delim d = Delim::kSpace;
        if (ch == '"' || ch == '\'') {
          d = ch == '"' ? Delim::kDouble : Delim::kSingle;
          out += ch;
          ++i;
        }
        c = ValueStart(c, d);
        break;
      }
      default: {
        if (c.delim != Delim::kNone) {
          // Inside an attribute value: find its end.
          size_t end;
          if (c.delim == Delim::kDouble) {
            end = text.find('"', i);
          } else if (c.delim == Delim::kSingle) {
            end = text.find('\'', i);
          } else {
            end = text.find_first_of(" \t\n\r\f>", i);
          }
          std::string_view seg = text.substr(i, (end == std::string_view::npos ? n : end) - i);
          if (c.delim == Delim::kSpace) {
            size_t bad = seg.find_first_of("\"'<=`");
            if (bad != std::string_view::npos) {
              std::string msg;
              AppendQuoted(msg, seg.substr(bad, 1));
              msg += " in unquoted attr: ";
              AppendQuoted(msg, seg);
              return base::Fail(msg);
            }
          }
          // The language inside matters only when an action follows within the value: at
          // its end the context returns to the tag whatever the inside left behind.
          if (end == std::string_view::npos && c.state != State::kAttr) {
            std::string decoded;
            std::string_view inner = seg;
            if (seg.find('&') != std::string_view::npos) {
              DecodeEntities(seg, decoded);
              inner = decoded;
            }
            auto r = TransitionInner(c, inner);
            if (!r) return base::Fail(r.error());
          }
          out.append(seg);
          if (end == std::string_view::npos) return c;
          i = end;
          if (c.delim != Delim::kSpace) {
            out += text[i];
            ++i;
          }
          c = InTag(c.elem);
          break;
        }
        // The content of <script>, <style>, <textarea>, <title>: up to the end tag.
        std::string_view name = ElemName(c.elem);
        size_t end = i;
        while (true) {
          end = text.find("</", end);
          if (end == std::string_view::npos) break;
          size_t after = end + 2 + name.size();
          if (IEquals(text.substr(end + 2, name.size()), name) &&
              (after >= n || IsHtmlSpace(text[after]) || text[after] == '/' ||
               text[after] == '>')) {
            break;
          }
          end += 2;
        }
        std::string_view seg = text.substr(i, (end == std::string_view::npos ? n : end) - i);
        // As for attribute values, only content that an action follows needs its language
        // tracked; an end tag resets the context. This skips the big inline stylesheets.
        if (end == std::string_view::npos && c.state != State::kRcdata) {
          auto r = TransitionInner(c, seg);
          if (!r) return base::Fail(r.error());
        }
        out.append(seg);
        if (end == std::string_view::npos) return c;
        out.append(text.substr(end, 2 + name.size()));
        i = end + 2 + name.size();
        c = InTag(Elem::kNone);
        break;
      }
    }
  }
  return c;
}

// The context after two paths that meet, or nullopt when they cannot be reconciled.
// Where a context inside a tag stands once the markup goes on: between attributes is as
// good as right after a name (<input {{if .C}}checked{{end}}>), and right after "=" is the
// start of an unquoted value (<p title={{if .C}}{{.}}{{end}}>).
Ctx Nudge(Ctx c) {
  if (c.state == State::kTag || c.state == State::kAfterName) {
    c.state = State::kAttrName;
  } else if (c.state == State::kBeforeValue) {
    c = ValueStart(c, Delim::kSpace);
  }
  return c;
}

std::optional<Ctx> Join(Ctx a, Ctx b) {
  if (a == b) return a;
  if (Ctx na = Nudge(a), nb = Nudge(b); !(na == a && nb == b) && na == nb) return na;
  Ctx x = a, y = b;
  x.url = y.url = UrlPart::kNone;
  if (x == y) {
    a.url = UrlPart::kUnknown;
    return a;
  }
  x = a;
  y = b;
  x.js = y.js = JsCtx::kRegexp;
  if (x == y) {
    a.js = JsCtx::kUnknown;
    return a;
  }
  return std::nullopt;
}

struct ActionEscape {
  Esc esc;
  Wrap wrap;
  Ctx after;
};

// How an action in context `c` is escaped, or why it cannot be.
base::Result<ActionEscape> EscapeFor(Ctx c) {
  switch (c.state) {
    case State::kText:
      return ActionEscape{Esc::kHtml, Wrap::kNone, c};
    case State::kRcdata:
      return ActionEscape{Esc::kText, Wrap::kQuoted, c};
    case State::kHtmlCmt:
      return ActionEscape{Esc::kDrop, Wrap::kNone, c};
    case State::kTag:
    case State::kAfterName: {
      Ctx after = c;
      after.state = State::kNameAction;
      after.attr = AttrKind::kNone;  // a safe name is a plain attribute
      return ActionEscape{Esc::kAttrName, Wrap::kNone, after};
    }
    case State::kTagName:
      return base::Fail("appears inside a tag name");
    case State::kAttrName:
    case State::kNameAction:
      return base::Fail("appears inside an attribute name");
    case State::kBeforeValue:
      return EscapeFor(ValueStart(c, Delim::kSpace));
    default:
      break;
  }
  Wrap wrap = c.delim == Delim::kNone    ? Wrap::kNone
              : c.delim == Delim::kSpace ? Wrap::kUnquoted
                                         : Wrap::kQuoted;
  Ctx after = c;
  switch (c.state) {
    case State::kAttr:
      if (c.attr == AttrKind::kMarkup) {
        return base::Fail("appears in an attribute that holds a document (srcdoc)");
      }
      return ActionEscape{c.attr == AttrKind::kStrict ? Esc::kCss : Esc::kText, wrap, c};
    case State::kUrl:
      switch (c.url) {
        case UrlPart::kNone:
          after.url = UrlPart::kPreQuery;
          return ActionEscape{Esc::kUrlStart, wrap, after};
        case UrlPart::kPreQuery:
          return ActionEscape{Esc::kUrlPath, wrap, c};
        case UrlPart::kQueryOrFrag:
          return ActionEscape{Esc::kUrlQuery, wrap, c};
        case UrlPart::kUnknown:
          return base::Fail("appears in an ambiguous context within a URL");
      }
      break;
    case State::kJs:
      after.js = JsCtx::kDivOp;
      return ActionEscape{Esc::kJsVal, wrap, after};
    case State::kJsDqStr:
    case State::kJsSqStr:
      return ActionEscape{Esc::kJsStr, wrap, c};
    case State::kJsTmpl:
      return base::Fail("appears in a JS template literal");
    case State::kJsRegexp:
      return base::Fail("appears in a JS regular expression");
    case State::kJsLineCmt:
    case State::kJsBlockCmt:
      return base::Fail("appears in a JS comment");
    case State::kCss:
      return ActionEscape{Esc::kCss, wrap, c};
    case State::kCssDqStr:
    case State::kCssSqStr:
      return base::Fail("appears in a CSS string");
    case State::kCssCmt:
      return base::Fail("appears in a CSS comment");
    case State::kCssUrl:
      return base::Fail("appears in a CSS url()");
    default:
      break;
  }
  return base::Fail("appears in an unknown context");
}

}  // namespace

base::Error Analysis::ErrorAt(const Tree& t, uint32_t pos, std::string_view msg) const {
  auto [line, col] = t.source->Locate(pos);
  return base::Errorf("html/template:{}:{}:{}: {}", t.source->name, line, col, msg);
}

base::Result<Ctx> Analysis::EscapeList(const Tree& t, Ctx c, const NodeList& in, NodeList& out) {
  out.reserve(out.size() + in.size());
  for (const Node& n : in) {
    auto r = EscapeNode(t, c, n, out);
    if (!r) return r;
    c = *r;
  }
  return c;
}

base::Result<Ctx> Analysis::EscapeNode(const Tree& t, Ctx c, const Node& in, NodeList& out) {
  const std::string_view src = t.source->text;
  auto action_text = [&](const Node& n) {
    std::string_view body;
    if (n.pipe) body = src.substr(n.pipe->pos, n.pipe->end - n.pipe->pos);
    return fmt::format("{{{{{}}}}}", body);
  };
  if (in.type != Node::Type::kText && in.type != Node::Type::kAction &&
      (c.state == State::kTagName || c.state == State::kAttrName)) {
    return base::Fail(ErrorAt(t, in.pos, "a tag or attribute name is split by an action"));
  }
  switch (in.type) {
    case Node::Type::kText: {
      Node n(alloc());
      n.type = Node::Type::kText;
      n.pos = in.pos;
      // Only HTML comments are ever dropped: a text without one is shared with the parsed
      // tree as it is.
      bool drops = c.state == State::kHtmlCmt || in.text.find("<!--") != std::string_view::npos;
      std::string* kept = drops ? &building_->owned.emplace_front() : nullptr;
      auto r = Transition(c, in.text, TextOut(kept));
      if (!r) return base::Fail(ErrorAt(t, in.pos, r.error().Message()));
      n.text = drops ? std::string_view(*kept) : in.text;
      if (!n.text.empty()) out.push_back(std::move(n));
      return *r;
    }
    case Node::Type::kAction: {
      Node n(in, alloc());
      if (!in.pipe->decls.empty()) {
        n.esc = Esc::kDrop;  // declarations write nothing
        out.push_back(std::move(n));
        return c;
      }
      auto e = EscapeFor(c);
      if (!e) {
        return base::Fail(
            ErrorAt(t, in.pos, fmt::format("{} {}", action_text(in), e.error().Message())));
      }
      n.esc = e->esc;
      n.wrap = e->wrap;
      out.push_back(std::move(n));
      return e->after;
    }
    case Node::Type::kIf:
    case Node::Type::kWith:
    case Node::Type::kRange: {
      Node n(alloc());
      n.type = in.type;
      n.pos = in.pos;
      n.pipe = in.pipe;
      std::string_view kw = in.type == Node::Type::kIf     ? "if"
                            : in.type == Node::Type::kWith ? "with"
                                                           : "range";
      auto mismatch = [&](Ctx a, Ctx b) {
        return base::Fail(
            ErrorAt(t, in.pos,
                    fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", kw,
                                a.ToString(), b.ToString())));
      };
      Ctx body_end = c;
      if (in.type == Node::Type::kRange) {
        // The body may run many times: it must leave the context where it found it.
        loop_exits_.emplace_back();
        Ctx start = c;
        bool settled = false;
        for (int attempt = 0; attempt < 4 && !settled; ++attempt) {
          n.list.clear();
          loop_exits_.back().clear();
          auto end = EscapeList(t, start, in.list, n.list);
          if (!end) {
            loop_exits_.pop_back();
            return end;
          }
          auto j = Join(start, *end);
          if (!j) {
            loop_exits_.pop_back();
            return mismatch(start, *end);
          }
          for (Ctx exit : loop_exits_.back()) {
            auto k = Join(*j, exit);
            if (!k) {
              loop_exits_.pop_back();
              return mismatch(*j, exit);
            }
            j = k;
          }
          settled = *j == start;
          start = *j;
        }
        loop_exits_.pop_back();
        if (!settled) return mismatch(c, start);
        body_end = start;
      } else {
        auto end = EscapeList(t, c, in.list, n.list);
        if (!end) return end;
        body_end = *end;
      }
      Ctx else_end = c;
      if (!in.else_list.empty()) {
        auto end = EscapeList(t, c, in.else_list, n.else_list);
        if (!end) return end;
        else_end = *end;
      }
      auto j = Join(body_end, else_end);
      if (!j) return mismatch(body_end, else_end);
      out.push_back(std::move(n));
      return *j;
    }
    case Node::Type::kTemplate: {
      auto d = Derive(t, in.pos, in.name, c);
      if (!d) return base::Fail(d.error());
      Node n(alloc());
      n.type = in.type;
      n.pos = in.pos;
      n.name = in.name;
      n.pipe = in.pipe;
      n.target = d->first;
      out.push_back(std::move(n));
      return d->second;
    }
    case Node::Type::kBreak:
    case Node::Type::kContinue: {
      if (!loop_exits_.empty()) loop_exits_.back().push_back(c);
      out.push_back(in);
      return c;
    }
  }
  return c;
}

base::Result<std::pair<const Tree*, Ctx>> Analysis::Derive(const Tree& caller, uint32_t pos,
                                                           const std::string& name, Ctx c) {
  auto key = std::make_pair(name, c);
  if (auto it = derived_.find(key); it != derived_.end()) {
    Derived& d = it->second;
    if (!d.done) {
      // A recursive call: assume the template leaves the context as it found it and check
      // that assumption once its analysis ends.
      d.recursed = true;
      return std::make_pair(static_cast<const Tree*>(d.tree.get()), c);
    }
    return std::make_pair(static_cast<const Tree*>(d.tree.get()), d.end);
  }
  auto found = trees_->find(name);
  if (found == trees_->end()) {
    return base::Fail(ErrorAt(caller, pos, fmt::format("no such template \"{}\"", name)));
  }
  const Tree& parsed = *found->second;
  Derived& d = derived_[key];
  d.tree = std::make_unique<Tree>(alloc());
  d.tree->name = parsed.name;
  d.tree->source = parsed.source;
  d.tree->origin = found->second;
  d.tree->empty = parsed.empty;
  // Saved loop exits belong to the caller's range, not to this template.
  auto saved_exits = std::move(loop_exits_);
  loop_exits_.clear();
  Tree* saved_building = building_;
  building_ = d.tree.get();
  auto end = EscapeList(parsed, c, parsed.root, d.tree->root);
  building_ = saved_building;
  loop_exits_ = std::move(saved_exits);
  if (!end) {
    derived_.erase(key);
    return base::Fail(end.error());
  }
  if (d.recursed && !(*end == c)) {
    derived_.erase(key);
    return base::Fail(
        ErrorAt(caller, pos, fmt::format("cannot compute output context for template {}", name)));
  }
  d.end = *end;
  d.done = true;
  return std::make_pair(static_cast<const Tree*>(d.tree.get()), d.end);
}

base::Result<const Tree*> Analysis::Entry(std::string_view name) {
  auto found = trees_->find(name);
  if (found == trees_->end()) return base::Fail(fmt::format("no template \"{}\"", name));
  auto d = Derive(*found->second, 0, std::string(name), Ctx());
  if (!d) return base::Fail(d.error());
  if (!(d->second == Ctx())) {
    return base::Fail(fmt::format("html/template:{}: ends in a non-text context: {}",
                                  found->second->name, d->second.ToString()));
  }
  return d->first;
}

}  // namespace tmpl::internal
