// The escaping functions of each context, and attribute classification.
//
// Every escaper reads its input as UTF-8 and treats each byte that does not start a valid
// sequence as U+FFFD, so no context ever passes a broken sequence on.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "platform/tmpl/escape_internal.h"
#include "platform/tmpl/internal.h"

namespace tmpl::internal {

// Bytes are rewritten by one of three kinds of loop: a table lookup for HTML, percent-encoding for
// URLs and a switch for script strings. The loops that check UTF-8 do so through DecodeRune and
// take U+FFFD with a length of 1 as the mark of an invalid byte. Values become script through
// AppendJson, and AppendJsValue then pads the result. The checks and ClassifyAttr write nothing:
// they judge a string and leave the action to the caller. The escapers append to `out` and keep
// what it already holds; the tables are constants, so calls share no changing state.
uint32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Stays 1 on every failure, so a caller steps over one bad byte and tries again at the next. A
  // cut-off E2 82 at the end of the input thus reads as two invalid bytes, not one.
  len = 1;
  if (c < 0x80) return c;
  // The bounds test comes first, so a sequence cut short by the end of `s` is refused without
  // reading past it. Only `i` itself must be in range on entry.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character;
  // they fall through to the final U+FFFD.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(i + 1)) return 0xFFFD;
    len = 2;
    return ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0xFFFD;
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // The lead byte alone does not rule these out: E0 80 80 is an overlong zero and ED A0 80 is
    // the surrogate 0xD800. Both return before `len` is raised.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    len = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0xFFFD;
    uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                 (b(i + 3) & 0x3Fu);
    // F0 80 80 80 is overlong, and F4 90 80 80 gives 0x110000, just past the end of Unicode.
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    len = 4;
    return r;
  }
  return 0xFFFD;
}

// The inverse of DecodeRune: 0x20AC is written as E2 82 AC. Surrogates and values beyond Unicode
// are replaced first, so the bytes written are valid UTF-8 for any `r`. Zero is written as a NUL
// byte.
void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A table-driven escaper: bytes below 0x80 map to a replacement (or pass when the entry is
// empty); bytes from 0x80 up are validated as UTF-8 and copied, or replaced by U+FFFD.
struct Table {
  std::array<std::string_view, 128> repl{};
  std::array<bool, 256> special{};
  constexpr void Set(unsigned char c, std::string_view r) {
    repl[c] = r;
    special[c] = true;
  }
  constexpr void Pass(unsigned char c) {
    repl[c] = {};
    special[c] = false;
  }
  constexpr Table() {
    for (int c = 0x80; c < 256; ++c) special[c] = true;
  }
};

// Copies each run of unmarked bytes in one append and stops only at marked ones. With kHtml,
// "ab<c" is written as "ab", then "&lt;", then "c".
void Apply(const Table& t, std::string& out, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n && !t.special[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += t.repl[c];
      ++i;
      continue;
    }
    size_t len = 1;
    uint32_t r = DecodeRune(s, i, len);
    // The length tells a malformed byte from a U+FFFD that the input really contains: the latter
    // is EF BF BD, has length 3 and is copied as it is.
    if (r == 0xFFFD && len == 1) {
      out += kReplacement;
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
}

constexpr Table MakeHtmlTable() {
  Table t;
  t.Set(0, kReplacement);
  t.Set('"', "&#34;");
  t.Set('&', "&amp;");
  t.Set('\'', "&#39;");
  t.Set('+', "&#43;");
  t.Set('<', "&lt;");
  t.Set('>', "&gt;");
  return t;
}
constexpr Table kHtml = MakeHtmlTable();

// Adds the characters that matter when no quotes surround the value. A blank would end an unquoted
// value and start a new attribute, so "a b" becomes "a&#32;b".
constexpr Table MakeNoSpaceTable() {
  Table t = MakeHtmlTable();
  t.Set('\t', "&#9;");
  t.Set('\n', "&#10;");
  t.Set('\v', "&#11;");
  t.Set('\f', "&#12;");
  t.Set('\r', "&#13;");
  t.Set(' ', "&#32;");
  t.Set('=', "&#61;");
  t.Set('`', "&#96;");
  return t;
}
constexpr Table kNoSpace = MakeNoSpaceTable();

// The built-in html leaves '+' as it is, as text/template's does.
constexpr Table MakeBuiltinHtmlTable() {
  Table t = MakeHtmlTable();
  t.Pass('+');
  return t;
}
constexpr Table kBuiltinHtml = MakeBuiltinHtmlTable();

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Percent-encodes every byte that `keep` refuses; invalid UTF-8 reads as U+FFFD.
template <typename Keep>
void PercentEncode(std::string& out, std::string_view s, Keep keep) {
  // `keep` is asked about ASCII bytes only; the bytes of a longer sequence are all encoded. U+00E9
  // becomes "%c3%a9" and a stray FF becomes "%ef%bf%bd".
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (keep(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
      }
      ++i;
      continue;
    }
    size_t len = 1;
    uint32_t r = DecodeRune(s, i, len);
    std::string_view bytes = (r == 0xFFFD && len == 1) ? kReplacement : s.substr(i, len);
    for (unsigned char b : bytes) {
      out += '%';
      out += kHexLower[b >> 4];
      out += kHexLower[b & 15];
    }
    i += len;
  }
}

// A non-ASCII sequence at s[i] inside a JS or JSON string: copied, but for an invalid byte
// (\ufffd) and U+2028/U+2029, which end a line in older JavaScript. Returns the bytes read.
size_t AppendJsRune(std::string& out, std::string_view s, size_t i) {
  size_t len = 1;
  uint32_t r = DecodeRune(s, i, len);
  if (r == 0xFFFD && len == 1) {
    out += "\\ufffd";
  } else if (r == 0x2028 || r == 0x2029) {
    out += r == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.substr(i, len));
  }
  return len;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += AppendJsRune(out, s, i);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHexLower[c >> 4];
          out += kHexLower[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// encoding/json's form of a double: plain digits between 1e-6 and 1e21, else an exponent
// without leading zeros.
void AppendJsonNumber(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is tested apart because it is below 1e-6 yet must print as plain digits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    // "1e-07" -> "1e-7"
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Writes a value as JSON, calling itself for the elements of lists and maps. Plain text and HTML
// values take the same path, so being marked as HTML spares a value no escaping here. Map keys are
// escaped like any other string.
void AppendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      AppendInt(out, v.AsInt());
      return;
    case Value::Kind::kDouble:
      // JSON has no form for NaN or the infinities.
      if (std::isnan(v.AsDouble()) || std::isinf(v.AsDouble())) {
        out += "null";
      } else {
        AppendJsonNumber(out, v.AsDouble());
      }
      return;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
      AppendJsonString(out, v.AsString());
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, k);
        out += ':';
        AppendJson(out, e);
      }
      out += '}';
      return;
    }
    case Value::Kind::kSeq:
      out += "null";  // only inside a list or map: an action refuses to print a sequence
      return;
    case Value::Kind::kTime: {
      // RFC 3339 in UTC, as encoding/json writes a time.
      std::string t;
      AppendTime(t, v.AsTime());  // "2006-01-02 15:04:05[.frac] +0000 UTC"
      // Cuts the zone, then turns the blank at index 10, between date and time, into T:
      // "2006-01-02 15:04:05 +0000 UTC" becomes "2006-01-02T15:04:05Z". This relies on
      // AppendTime's exact layout, with the date taking ten characters.
      t.resize(t.size() - std::string_view(" +0000 UTC").size());
      t[10] = 'T';
      t += 'Z';
      AppendJsonString(out, t);
      return;
    }
  }
}

bool IsJsIdentPart(unsigned char c) { return IsAlnum(c) || c == '_' || c == '$'; }

}  // namespace

// Not the plain-text escaper of platform/http: this one also escapes + and NUL and replaces
// invalid UTF-8, as the contexts need.
void EscapeHtml(std::string& out, std::string_view s) { Apply(kHtml, out, s); }

}  // namespace tmpl::internal

namespace tmpl {

void AppendHtmlEscaped(std::string& out, std::string_view text) { internal::EscapeHtml(out, text); }

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  internal::EscapeHtml(out, text);
  return out;
}

}  // namespace tmpl

namespace tmpl::internal {

void EscapeHtmlNoSpace(std::string& out, std::string_view s) {
  // An empty unquoted value would let the next attribute of the markup become this one's
  // value.
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  Apply(kNoSpace, out, s);
}

void BuiltinHtmlEscape(std::string& out, std::string_view s) { Apply(kBuiltinHtml, out, s); }

// Accepts a URL with no scheme or with http, https or mailto in any case. A colon after a slash
// belongs to a path, so "/a:b" passes. The text before the first colon must otherwise match
// exactly: "javascript:x" is refused, and so is " http:" with its leading blank.
bool IsSafeUrl(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  // Only `a` is lower-cased, so `b` must be given in lower case.
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return ieq(scheme, "http") || ieq(scheme, "https") || ieq(scheme, "mailto");
}

// Returns the index where the URL of a refresh value begins, past the delay, the separator, "url="
// and one opening quote. In "5; url=/next" the steps end at 1, 2, 3, 6 and 7, and 7 is the slash.
// Each part may be absent, so a bare URL such as "/next" gives 0.
size_t RefreshUrlStart(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  size_t i = 0;
  auto skip = [&](auto pred) {
    while (i < s.size() && pred(s[i])) ++i;
  };
  skip(blank);
  skip([](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  skip(blank);
  if (i < s.size() && (s[i] == ';' || s[i] == ',')) ++i;
  skip(blank);
  // "url" is optional; its '=' then is not, or "url" is the URL itself.
  if (size_t at = i; s.size() - i >= 3 && (s[i] | 0x20) == 'u' && (s[i + 1] | 0x20) == 'r' &&
                     (s[i + 2] | 0x20) == 'l') {
    i += 3;
    skip(blank);
    if (i < s.size() && s[i] == '=') {
      ++i;
      skip(blank);
    } else if (i < s.size()) {
      // No = follows, so the letters belong to the URL: "5;urls/x" goes back to index 2. When
      // "url" ends the text, the index stays at the end instead.
      i = at;
    }
  }
  if (i < s.size() && (s[i] == '\'' || s[i] == '"')) ++i;
  return i;
}

// For text that is already a URL: delimiters keep their meaning, and % is kept so that existing
// escapes are not encoded twice. "a b%20c" becomes "a%20b%20c". Quotes, parentheses and angle
// brackets are encoded.
void NormalizeUrl(std::string& out, std::string_view s) {
  PercentEncode(out, s, [](unsigned char c) {
    if (IsAlnum(c)) return true;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
      case '-':
      case '.':
      case '_':
      case '~':
      case '%':
        return true;
      default:
        return false;
    }
  });
}

// For a single piece of a URL: delimiters and % are encoded as well, so the value cannot add a
// parameter. "a&b=c" becomes "a%26b%3dc".
void EscapeUrlQuery(std::string& out, std::string_view s) {
  PercentEncode(out, s, [](unsigned char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

void EscapeJsString(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += AppendJsRune(out, s, i);
      continue;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '"':
      case '&':
      case '\'':
      case '+':
      case '<':
      case '>':
      case '`':
        out += "\\u00";
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHexLower[c >> 4];
          out += kHexLower[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

void BuiltinJsEscape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = 1;
      uint32_t r = DecodeRune(s, i, len);
      if (r == 0xFFFD && len == 1) {
        out += "\\uFFFD";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
      case '>':
      case '&':
      case '=':
        out += "\\u00";
        out += kHexUpper[c >> 4];
        out += kHexUpper[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexUpper[c >> 4];
          out += kHexUpper[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

// Works on raw bytes without decoding UTF-8, so a stray FF becomes "%FF" rather than an encoded
// U+FFFD. A blank becomes +, where EscapeUrlQuery writes "%20".
void BuiltinUrlQuery(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
}

void AppendJsValue(std::string& out, const Value& v) {
  size_t start = out.size();
  AppendJson(out, v);
  if (out.size() == start) return;
  // Keep a number or keyword from running into a neighbouring identifier: "x in{{.N}}".
  bool pad = IsJsIdentPart(static_cast<unsigned char>(out[start])) ||
             IsJsIdentPart(static_cast<unsigned char>(out.back()));
  // Either end being an identifier character pads both: 5 becomes " 5 " and -1 becomes " -1 ".
  // Strings, lists and maps begin and end with punctuation and get no blanks.
  if (pad) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), ' ');
    out += ' ';
  }
}

// Admits only listed characters, so "10px" passes while "url(x)" fails at the parenthesis. Quotes,
// colons, semicolons, slashes, backslashes and non-ASCII bytes are refused too. An empty string
// passes.
bool IsSafeCss(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsAlnum(c)) continue;
    switch (c) {
      case ' ':
      case '#':
      case '%':
      case '.':
      case ',':
      case '_':
      case '+':
        continue;
      case '-':
        // "--" could close an HTML comment or start a custom property.
        if (i > 0 && s[i - 1] == '-') return false;
        continue;
      default:
        return false;
    }
  }
  return true;
}

AttrKind ClassifyAttr(std::string_view raw) {
  // Lower-cased into a stack buffer: this runs for every attribute of every page.
  char buf[64];
  // Must outlive `n`, which points into it when the name is longer than the stack buffer.
  std::string heap;
  char* lower = buf;
  if (raw.size() > sizeof buf) {
    heap.resize(raw.size());
    lower = heap.data();
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view n(lower, raw.size());
  if (n.starts_with("data-")) {
    // The rest is judged as if the prefix were absent: "data-onclick" counts as script and
    // "data-hx-get" as a URL. This branch skips the colon rule, which keeps "data-hx-on:click"
    // whole for the hx- tests.
    n.remove_prefix(5);
  } else if (size_t colon = n.find(':'); colon != std::string_view::npos && !n.starts_with("hx-")) {
    if (n.substr(0, colon) == "xmlns") return AttrKind::kUrl;
    // Drops a namespace prefix, so "xlink:href" is judged as "href". Names starting with hx- are
    // exempt, since "hx-on:click" would otherwise be cut to "click" and pass as plain.
    n.remove_prefix(colon + 1);
  }
  if (n.starts_with("hx-")) {
    std::string_view h = n.substr(3);
    if (h.starts_with("on")) return AttrKind::kJs;  // hx-on:click, hx-on-click, hx-on::x
    if (h == "get" || h == "post" || h == "put" || h == "delete" || h == "patch" ||
        h == "push-url" || h == "replace-url") {
      return AttrKind::kUrl;
    }
    // htmx evaluates these as script: hx-vars always, the others behind a "js:" prefix.
    if (h == "vals" || h == "headers" || h == "vars" || h == "request") return AttrKind::kJs;
    // hx-trigger runs its [filters] as script.
    if (h == "trigger") return AttrKind::kTrigger;
    // Returns before the general tests below, so a new hx- attribute that holds a URL or script
    // must be listed above to be classified as such.
    return AttrKind::kPlain;
  }
  if (n.starts_with("on")) return AttrKind::kJs;
  if (n == "style") return AttrKind::kCss;
  if (n == "srcdoc") return AttrKind::kMarkup;
  if (n.empty()) return AttrKind::kPlain;
  // The attributes whose value is a URL.
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "ping",       "usemap", "xmlns",
  };
  if (std::ranges::find(kUrlAttrs, n) != std::end(kUrlAttrs)) return AttrKind::kUrl;
  // Any other name that mentions a source, URI or URL (src, srcset, data-url, ...).
  for (std::string_view part : {"src", "uri", "url"}) {
    if (n.find(part) != std::string_view::npos) return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// Letters and digits only, which rules out prefixed names such as "data-x" and "hx-get" as well as
// blanks and =. The classification then refuses names whose value would need more than plain-text
// escaping, such as "href", "style" or "onclick".
bool IsSafeAttrName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return ClassifyAttr(s) == AttrKind::kPlain;
}

}  // namespace tmpl::internal
