// Lexer and parser: template text to trees.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/tmpl/internal.h"

namespace tmpl::internal {

std::pair<int, int> Source::Locate(size_t offset) const {
  offset = std::min(offset, text.size());
  std::string_view before(text.data(), offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t last = before.rfind('\n');
  size_t start = last == std::string_view::npos ? 0 : last + 1;
  return {static_cast<int>(line), static_cast<int>(offset - start)};
}

namespace {

enum class Tok : uint8_t {
  kEnd,  // the closing delimiter
  kField,
  kDot,
  kVar,
  kIdent,
  kString,
  kNumber,
  kChar,
  kBool,
  kNil,
  kPipe,
  kLParen,
  kRParen,
  kDeclare,
  kAssign,
  kComma,
};

struct Token {
  Tok kind;
  uint32_t pos;
  uint32_t end;
  bool space_before;
  std::string_view text;
  Value value;  // strings, numbers, chars, bools
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// s == lit, compared inline: the parser's hot paths compare short keywords and delimiters,
// and a call to string_view's operator== for each costs more than the comparison.
template <size_t N>
bool Is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Builtin LookupBuiltin(std::string_view name) {
  static const std::pair<std::string_view, Builtin> kTable[] = {
      {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
      {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
      {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
      {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
      {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"html", Builtin::kHtml},   {"js", Builtin::kJs},         {"urlquery", Builtin::kUrlquery},
      {"call", Builtin::kCall},
  };
  for (const auto& [n, b] : kTable) {
    if (n == name) return b;
  }
  return Builtin::kNone;
}

class Parser {
 public:
  Parser(std::shared_ptr<const Source> src, const FuncMap* funcs)
      : src_(std::move(src)), text_(src_->text), funcs_(funcs), alloc_(&src_->arena) {}

  base::Result<std::vector<std::shared_ptr<Tree>>> Run() {
    auto top = std::make_shared<Tree>(alloc_);
    top->name = src_->name;
    top->source = src_;
    cur_ = top.get();
    vars_.push_back({"$"});
    std::string stop;
    auto r = ParseList(top->root, /*top_level=*/true, stop);
    if (!r) return base::Fail(r.error());
    top->empty = IsEmpty(top->root);
    trees_.push_back(top);
    return std::move(trees_);
  }

 private:
  // ---- errors ----
  base::Error ErrorAt(uint32_t pos, std::string_view msg) const {
    auto [line, col] = src_->Locate(pos);
    return base::Errorf("template: {}:{}: {}", src_->name, line, msg);
  }

  // ---- text and delimiters ----

  // Reads text up to the next action, returning it (trimmed as the markers ask) and leaving
  // pos_ just past the opening delimiter (and a left trim marker), or at the end.
  std::string_view NextText(bool& at_action, uint32_t& action_pos) {
    size_t open = text_.find("{{", pos_);
    size_t text_end = open == std::string_view::npos ? text_.size() : open;
    std::string_view t = text_.substr(pos_, text_end - pos_);
    if (trim_next_) {
      size_t k = 0;
      while (k < t.size() && IsSpace(t[k])) ++k;
      t.remove_prefix(k);
      trim_next_ = false;
    }
    if (open == std::string_view::npos) {
      at_action = false;
      pos_ = text_.size();
      return t;
    }
    at_action = true;
    action_pos = static_cast<uint32_t>(open);
    pos_ = open + 2;
    if (pos_ + 1 < text_.size() && text_[pos_] == '-' && IsSpace(text_[pos_ + 1])) {
      while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
      pos_ += 2;
    }
    return t;
  }

  // After "{{" (and a trim marker): skips a comment if one starts here. Returns true when a
  // comment was consumed (with its closing delimiter).
  base::Result<bool> SkipComment(uint32_t action_pos) {
    size_t p = pos_;
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    if (text_.substr(p, 2) != "/*") return false;
    size_t close = text_.find("*/", p + 2);
    if (close == std::string_view::npos) return base::Fail(ErrorAt(action_pos, "unclosed comment"));
    size_t q = close + 2;
    if (Is(text_.substr(q, 2), "}}")) {
      pos_ = q + 2;
      return true;
    }
    if (Is(text_.substr(q, 4), " -}}") ||
        (q + 3 < text_.size() && IsSpace(text_[q]) && Is(text_.substr(q + 1, 3), "-}}"))) {
      pos_ = q + 4;
      trim_next_ = true;
      return true;
    }
    return base::Fail(ErrorAt(action_pos, "comment ends before closing delimiter"));
  }

  // ---- lexing one action ----

  void Push(Tok k, uint32_t start, size_t len, bool space, Value v = Value()) {
    toks_.push_back(Token{k, start, static_cast<uint32_t>(start + len), space,
                          text_.substr(start, len), std::move(v)});
    pos_ = start + len;
  }

  base::Result<void> LexAction(uint32_t action_pos) {
    toks_.clear();
    ti_ = 0;
    int parens = 0;
    while (true) {
      bool space = false;
      while (pos_ < text_.size() && IsSpace(text_[pos_])) {
        ++pos_;
        space = true;
      }
      if (pos_ >= text_.size()) return base::Fail(ErrorAt(action_pos, "unclosed action"));
      uint32_t start = static_cast<uint32_t>(pos_);
      if (space && Is(text_.substr(pos_, 3), "-}}")) {
        trim_next_ = true;
        Push(Tok::kEnd, start, 0, space);
        pos_ = start + 3;
        return {};
      }
      if (Is(text_.substr(pos_, 2), "}}")) {
        if (parens > 0) return base::Fail(ErrorAt(start, "unclosed left paren"));
        Push(Tok::kEnd, start, 2, space);
        return {};
      }
      if (auto r = LexToken(start, space, parens); !r) return r;
    }
  }

  // One token of an action at `start`, other than its end.
  base::Result<void> LexToken(uint32_t start, bool space, int& parens) {
    char c = text_[pos_];
    auto push = [&](Tok k, size_t len, Value v = Value()) {
      Push(k, start, len, space, std::move(v));
    };
    if (c == '|') {
      push(Tok::kPipe, 1);
    } else if (c == '(') {
      ++parens;
      push(Tok::kLParen, 1);
    } else if (c == ')') {
      if (--parens < 0) return base::Fail(ErrorAt(start, "unexpected right paren"));
      push(Tok::kRParen, 1);
    } else if (c == ',') {
      push(Tok::kComma, 1);
    } else if (Is(text_.substr(pos_, 2), ":=")) {
      push(Tok::kDeclare, 2);
    } else if (c == '=') {
      push(Tok::kAssign, 1);
    } else if (c == '"' || c == '`') {
      return LexString(start);
    } else if (c == '\'') {
      return LexChar(start);
    } else if (c == '$' || (c == '.' && !(pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1])))) {
      size_t k = pos_ + 1;
      while (k < text_.size() && IsIdentChar(text_[k])) ++k;
      push(c == '$' ? Tok::kVar : k == pos_ + 1 ? Tok::kDot : Tok::kField, k - pos_);
    } else if (c == '.' || IsDigit(c) ||
               ((c == '-' || c == '+') && pos_ + 1 < text_.size() &&
                (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.'))) {
      return LexNumber(start);
    } else if (IsIdentStart(c)) {
      size_t k = pos_;
      while (k < text_.size() && IsIdentChar(text_[k])) ++k;
      std::string_view word = text_.substr(pos_, k - pos_);
      if (Is(word, "true") || Is(word, "false")) {
        push(Tok::kBool, k - pos_, Value(Is(word, "true")));
      } else {
        push(Is(word, "nil") ? Tok::kNil : Tok::kIdent, k - pos_);
      }
    } else {
      size_t len = 1;
      uint32_t r = DecodeRune(text_, pos_, len);
      std::string ch;
      AppendRune(ch, r);
      return base::Fail(ErrorAt(start, fmt::format("unexpected \"{}\" in command", ch)));
    }
    return {};
  }

  base::Result<void> LexString(uint32_t start) {
    char quote = text_[pos_];
    size_t k = pos_ + 1;
    std::string value;
    if (quote == '`') {
      size_t close = text_.find('`', k);
      if (close == std::string_view::npos) {
        return base::Fail(ErrorAt(start, "unterminated raw quoted string"));
      }
      value = text_.substr(k, close - k);
      k = close + 1;
    } else {
      while (true) {
        if (k >= text_.size() || text_[k] == '\n') {
          return base::Fail(ErrorAt(start, "unterminated quoted string"));
        }
        char c = text_[k];
        if (c == '"') {
          ++k;
          break;
        }
        if (c != '\\') {
          value += c;
          ++k;
          continue;
        }
        auto e = Unescape(k, value, '"');
        if (!e) return base::Fail(ErrorAt(start, e.error().Message()));
      }
    }
    toks_.push_back(Token{Tok::kString, start, static_cast<uint32_t>(k), false,
                          text_.substr(start, k - start), Value(std::move(value))});
    toks_.back().space_before = start > 0 && IsSpace(text_[start - 1]);
    pos_ = k;
    return {};
  }

  // Decodes the escape at text_[k] ('\\'), appending it to `out` and advancing k.
  base::Result<void> Unescape(size_t& k, std::string& out, char quote) {
    if (k + 1 >= text_.size()) return base::Fail("unterminated quoted string");
    char e = text_[k + 1];
    k += 2;
    auto hex = [&](int digits) -> base::Result<uint32_t> {
      uint32_t v = 0;
      for (int d = 0; d < digits; ++d, ++k) {
        if (k >= text_.size()) return base::Fail("invalid syntax");
        char h = text_[k];
        int x = IsDigit(h)               ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (x < 0) return base::Fail("invalid syntax");
        v = v * 16 + static_cast<uint32_t>(x);
      }
      return v;
    };
    switch (e) {
      case 'a':
        out += '\a';
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'v':
        out += '\v';
        return {};
      case '\\':
        out += '\\';
        return {};
      case 'x': {
        auto v = hex(2);
        if (!v) return base::Fail(v.error());
        out += static_cast<char>(*v);
        return {};
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        if (!v) return base::Fail(v.error());
        if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return base::Fail("invalid syntax");
        AppendRune(out, *v);
        return {};
      }
      default:
        if (e == quote) {
          out += e;
          return {};
        }
        if (e >= '0' && e <= '7') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int d = 0; d < 2; ++d, ++k) {
            if (k >= text_.size() || text_[k] < '0' || text_[k] > '7') {
              return base::Fail("invalid syntax");
            }
            v = v * 8 + static_cast<uint32_t>(text_[k] - '0');
          }
          if (v > 255) return base::Fail("invalid syntax");
          out += static_cast<char>(v);
          return {};
        }
        return base::Fail("invalid syntax");
    }
  }

  base::Result<void> LexChar(uint32_t start) {
    size_t k = pos_ + 1;
    std::string value;
    if (k < text_.size() && text_[k] == '\\') {
      auto e = Unescape(k, value, '\'');
      if (!e) return base::Fail(ErrorAt(start, "malformed character constant"));
    } else if (k < text_.size()) {
      size_t len = 1;
      DecodeRune(text_, k, len);
      value = text_.substr(k, len);
      k += len;
    }
    if (k >= text_.size() || text_[k] != '\'' || value.empty()) {
      return base::Fail(ErrorAt(start, "unterminated character constant"));
    }
    ++k;
    size_t len = 1;
    uint32_t r = DecodeRune(value, 0, len);
    if (value.size() == 1) r = static_cast<unsigned char>(value[0]);
    toks_.push_back(Token{Tok::kChar, start, static_cast<uint32_t>(k), IsSpace(text_[start - 1]),
                          text_.substr(start, k - start), Value(static_cast<int64_t>(r))});
    pos_ = k;
    return {};
  }

  base::Result<void> LexNumber(uint32_t start) {
    size_t k = pos_;
    if (text_[k] == '+' || text_[k] == '-') ++k;
    while (k < text_.size() &&
           (IsIdentChar(text_[k]) || text_[k] == '.' ||
            ((text_[k] == '+' || text_[k] == '-') && k > 0 &&
             (text_[k - 1] == 'e' || text_[k - 1] == 'E' || text_[k - 1] == 'p' ||
              text_[k - 1] == 'P') &&
             !(Is(text_.substr(pos_, 2), "0x") || Is(text_.substr(pos_, 2), "0X"))))) {
      ++k;
    }
    std::string_view lit = text_.substr(pos_, k - pos_);
    auto value = ParseNumber(lit);
    if (!value) return base::Fail(ErrorAt(start, fmt::format("bad number syntax: \"{}\"", lit)));
    toks_.push_back(Token{Tok::kNumber, start, static_cast<uint32_t>(k),
                          start > 0 && IsSpace(text_[start - 1]), lit, *value});
    pos_ = k;
    return {};
  }

  static std::optional<Value> ParseNumber(std::string_view lit) {
    std::string s;
    for (char c : lit) {
      if (c != '_') s += c;
    }
    bool neg = false;
    std::string_view v = s;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    int base = 10;
    if (v.size() > 2 && v[0] == '0') {
      char b = static_cast<char>(v[1] | 0x20);
      if (b == 'x') base = 16;
      if (b == 'o') base = 8;
      if (b == 'b') base = 2;
      if (base != 10) v.remove_prefix(2);
    }
    bool is_float = base == 10 && v.find_first_of(".eE") != std::string_view::npos;
    if (!is_float) {
      if (base == 10 && v.size() > 1 && v[0] == '0') base = 8;  // Go's legacy octal
      uint64_t u = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
      if (neg) {
        if (u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return Value(static_cast<int64_t>(0 - u));
      }
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return Value(static_cast<int64_t>(u));
    }
    double d = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), d);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    // An integral float literal ("1e3", "2.0") is still a float, as in Go's typed contexts.
    return Value(neg ? -d : d);
  }

  // ---- token access ----
  const Token& Peek() const { return toks_[ti_]; }
  const Token& Next() { return toks_[ti_ < toks_.size() - 1 ? ti_++ : ti_]; }

  // ---- variables ----
  bool VarDefined(std::string_view name) const {
    for (const auto& scope : vars_) {
      for (const auto& v : scope) {
        if (v == name) return true;
      }
    }
    return false;
  }

  // ---- pipelines ----

  // Parses a pipeline up to the closing delimiter (or a right paren when `in_paren`).
  base::Result<std::shared_ptr<Pipe>> ParsePipe(std::string_view context, bool allow_decl,
                                                bool in_paren, bool range_decl) {
    auto pipe = std::allocate_shared<Pipe>(alloc_, alloc_);
    pipe->pos = Peek().pos;
    // Declarations: $x := , $x = , $i, $e :=
    if (allow_decl && Peek().kind == Tok::kVar) {
      size_t save = ti_;
      std::vector<const Token*> names{&toks_[ti_]};
      size_t k = ti_ + 1;
      if (range_decl && toks_[k].kind == Tok::kComma && toks_[k + 1].kind == Tok::kVar) {
        names.push_back(&toks_[k + 1]);
        k += 2;
      }
      Tok op = toks_[k].kind;
      if (op == Tok::kDeclare || (op == Tok::kAssign && names.size() == 1)) {
        ti_ = k + 1;
        pipe->is_assign = op == Tok::kAssign;
        for (const Token* n : names) {
          if (pipe->is_assign && !VarDefined(n->text)) {
            return base::Fail(ErrorAt(n->pos, fmt::format("undefined variable \"{}\"", n->text)));
          }
          pipe->decls.emplace_back(n->text);
        }
      } else if (names.size() > 1) {
        return base::Fail(
            ErrorAt(toks_[save].pos, "too many declarations in " + std::string(context)));
      } else {
        ti_ = save;
      }
    }
    while (true) {
      Command cmd(alloc_);
      cmd.pos = Peek().pos;
      while (true) {
        const Token& t = Peek();
        if (t.kind == Tok::kEnd || t.kind == Tok::kPipe || t.kind == Tok::kRParen) break;
        if (!cmd.args.empty() && !t.space_before && t.kind != Tok::kLParen) {
          return base::Fail(ErrorAt(t.pos, fmt::format("unexpected \"{}\" in operand", t.text)));
        }
        auto term = ParseOperand();
        if (!term) return base::Fail(term.error());
        cmd.args.push_back(std::move(*term));
      }
      const Token& stop = Peek();
      if (cmd.args.empty()) {
        return base::Fail(ErrorAt(stop.pos, "missing value for " + std::string(context)));
      }
      cmd.end = cmd.args.back().end;
      // Only a function or a field chain takes arguments.
      if (cmd.args.size() > 1 && cmd.args[0].kind != Term::Kind::kFunc &&
          cmd.args[0].kind != Term::Kind::kField) {
        return base::Fail(ErrorAt(
            cmd.args[0].pos,
            "can't give argument to non-function " +
                std::string(text_.substr(cmd.args[0].pos, cmd.args[0].end - cmd.args[0].pos))));
      }
      if (!pipe->cmds.empty() && cmd.args[0].kind != Term::Kind::kFunc &&
          cmd.args[0].kind != Term::Kind::kField) {
        return base::Fail(ErrorAt(cmd.args[0].pos, "non executable command in pipeline stage " +
                                                       std::to_string(pipe->cmds.size() + 1)));
      }
      pipe->cmds.push_back(std::move(cmd));
      if (stop.kind == Tok::kPipe) {
        Next();
        continue;
      }
      if (stop.kind == Tok::kRParen && !in_paren) {
        return base::Fail(ErrorAt(stop.pos, "unexpected right paren"));
      }
      if (stop.kind == Tok::kEnd && in_paren) {
        return base::Fail(ErrorAt(stop.pos, "unclosed left paren"));
      }
      pipe->end = stop.pos;
      break;
    }
    return pipe;
  }

  base::Result<Term> ParseOperand() {
    const Token& t = Next();
    Term term;
    term.pos = t.pos;
    term.end = t.end;
    switch (t.kind) {
      case Tok::kDot:
        term.kind = Term::Kind::kDot;
        break;
      case Tok::kField:
        term.kind = Term::Kind::kField;
        term.fields = t.text;
        break;
      case Tok::kVar:
        if (!VarDefined(t.text)) {
          return base::Fail(ErrorAt(t.pos, fmt::format("undefined variable \"{}\"", t.text)));
        }
        term.kind = Term::Kind::kVar;
        term.name = t.text;
        break;
      case Tok::kIdent: {
        term.kind = Term::Kind::kFunc;
        term.name = t.text;
        if (funcs_ != nullptr) {
          if (auto it = funcs_->find(t.text); it != funcs_->end()) term.func = &it->second;
        }
        if (term.func == nullptr) term.builtin = LookupBuiltin(t.text);
        if (term.func == nullptr && term.builtin == Builtin::kNone) {
          return base::Fail(ErrorAt(t.pos, fmt::format("function \"{}\" not defined", t.text)));
        }
        break;
      }
      case Tok::kString:
      case Tok::kNumber:
      case Tok::kChar:
      case Tok::kBool:
        term.kind = Term::Kind::kLiteral;
        term.literal = t.value;
        break;
      case Tok::kNil:
        term.kind = Term::Kind::kNil;
        break;
      case Tok::kLParen: {
        DepthGuard nest(depth_);
        if (nest.TooDeep()) return base::Fail(ErrorAt(t.pos, TooDeep()));
        auto inner = ParsePipe("parenthesized pipeline", /*allow_decl=*/false, true, false);
        if (!inner) return base::Fail(inner.error());
        const Token& close = Next();  // the right paren
        term.kind = Term::Kind::kPipe;
        term.pipe = std::move(*inner);
        term.end = close.end;
        break;
      }
      default:
        return base::Fail(ErrorAt(t.pos, fmt::format("unexpected \"{}\" in operand", t.text)));
    }
    // A field chain directly after the term: .A.B, $x.A, (pipe).A
    while (Peek().kind == Tok::kField && !Peek().space_before) {
      if (term.kind != Term::Kind::kField && term.kind != Term::Kind::kVar &&
          term.kind != Term::Kind::kPipe) {
        return base::Fail(
            ErrorAt(Peek().pos, fmt::format("unexpected . after term \"{}\"",
                                            text_.substr(term.pos, term.end - term.pos))));
      }
      const Token& f = Next();
      // Chained fields touch each other in the source: extend the view over this one.
      if (term.fields.empty()) {
        term.fields = f.text;
      } else {
        term.fields = std::string_view(
            term.fields.data(),
            static_cast<size_t>(f.text.data() + f.text.size() - term.fields.data()));
      }
      term.end = f.end;
    }
    if (Peek().kind == Tok::kDot && !Peek().space_before) {
      return base::Fail(ErrorAt(Peek().pos, "unexpected . after term"));
    }
    return term;
  }

  base::Result<std::string> ParseTemplateName(std::string_view context) {
    const Token& t = Next();
    if (t.kind != Tok::kString) {
      return base::Fail(
          ErrorAt(t.pos, fmt::format("unexpected \"{}\" in {} clause", t.text, context)));
    }
    return t.value.AsString();
  }

  base::Result<void> ExpectEnd(std::string_view context) {
    const Token& t = Peek();
    if (t.kind != Tok::kEnd) {
      return base::Fail(ErrorAt(t.pos, fmt::format("unexpected \"{}\" in {}", t.text, context)));
    }
    return {};
  }

  // ---- lists and control structures ----

  static bool IsEmpty(const NodeList& list) {
    for (const Node& n : list) {
      if (n.type != Node::Type::kText) return false;
      if (!std::all_of(n.text.begin(), n.text.end(), IsSpace)) return false;
    }
    return true;
  }

  void AppendText(NodeList& list, std::string_view t, uint32_t pos) {
    if (t.empty()) return;
    if (!list.empty() && list.back().type == Node::Type::kText) {
      // A comment stood between the two pieces.
      std::string& joined = cur_->owned.emplace_front(list.back().text);
      joined += t;
      list.back().text = joined;
      return;
    }
    Node n(alloc_);
    n.type = Node::Type::kText;
    n.pos = pos;
    n.text = t;
    list.push_back(std::move(n));
  }

  // Parses nodes until {{end}} or {{else...}} (or the end of the text at the top level).
  // `stop` receives "end", "else" (tokens of the else action left unread) or "" at EOF.
  base::Result<void> ParseList(NodeList& list, bool top_level, std::string& stop) {
    list.reserve(8);  // from the arena: a little slack costs less than regrowing
    while (true) {
      bool at_action = false;
      uint32_t action_pos = 0;
      uint32_t text_pos = static_cast<uint32_t>(pos_);
      std::string_view t = NextText(at_action, action_pos);
      AppendText(list, t, text_pos);
      if (!at_action) {
        if (!top_level) return base::Fail(ErrorAt(static_cast<uint32_t>(pos_), "unexpected EOF"));
        stop.clear();
        return {};
      }
      auto comment = SkipComment(action_pos);
      if (!comment) return base::Fail(comment.error());
      if (*comment) continue;
      auto lexed = LexAction(action_pos);
      if (!lexed) return base::Fail(lexed.error());
      auto ended = ParseAction(list, top_level, action_pos, stop);
      if (!ended) return base::Fail(ended.error());
      if (*ended) return {};
    }
  }

  // One lexed action: {{end}} or {{else}} (true: the list ends), a definition, a block, a
  // template call, a loop jump or a pipeline to print.
  base::Result<bool> ParseAction(NodeList& list, bool top_level, uint32_t action_pos,
                                 std::string& stop) {
    const Token& first = Peek();
    if (first.kind == Tok::kEnd)
      return base::Fail(ErrorAt(action_pos, "missing value for command"));
    // Copied: nested parsing lexes further actions into the token buffer (the text is a view
    // of the source).
    const uint32_t pos = first.pos;
    const std::string_view kw = first.kind == Tok::kIdent ? first.text : std::string_view();
    if (Is(kw, "end") || Is(kw, "else")) {
      if (top_level) return base::Fail(ErrorAt(pos, fmt::format("unexpected {{{{{}}}}}", kw)));
      Next();
      if (Is(kw, "end")) {
        if (auto e = ExpectEnd("end"); !e) return base::Fail(e.error());
      }
      stop = kw;
      return true;
    }
    if (Is(kw, "define")) {
      if (!top_level) return base::Fail(ErrorAt(pos, "unexpected <define> in command"));
      Next();
      auto name = ParseTemplateName("define");
      if (!name) return base::Fail(name.error());
      if (auto e = ExpectEnd("define clause"); !e) return base::Fail(e.error());
      if (auto r = ParseDefinition(*name, pos); !r) return base::Fail(r.error());
      return false;
    }
    Node n(alloc_);
    base::Result<void> r;
    if (Is(kw, "if") || Is(kw, "range") || Is(kw, "with")) {
      Next();
      r = ParseControl(Is(kw, "if")      ? Node::Type::kIf
                       : Is(kw, "range") ? Node::Type::kRange
                                         : Node::Type::kWith,
                       pos, n);
    } else if (Is(kw, "template") || Is(kw, "block")) {
      r = ParseTemplateCall(kw, pos, n);
    } else if (Is(kw, "break") || Is(kw, "continue")) {
      r = ParseLoopJump(kw, pos, n);
    } else {
      r = ParseCommandAction(pos, n);
    }
    if (!r) return base::Fail(r.error());
    list.push_back(std::move(n));
    return false;
  }

  // {{template "name" pipeline}} and {{block "name" pipeline}}...{{end}}.
  base::Result<void> ParseTemplateCall(std::string_view kw, uint32_t pos, Node& n) {
    Next();
    auto name = ParseTemplateName(kw);
    if (!name) return base::Fail(name.error());
    n.type = Node::Type::kTemplate;
    n.pos = pos;
    n.name = *name;
    if (Peek().kind != Tok::kEnd) {
      auto p = ParsePipe(std::string(kw) + " clause", false, false, false);
      if (!p) return base::Fail(p.error());
      n.pipe = std::move(*p);
    } else if (Is(kw, "block")) {
      return base::Fail(ErrorAt(pos, "missing value for block clause"));
    }
    if (Is(kw, "block")) return ParseDefinition(*name, pos);
    return {};
  }

  base::Result<void> ParseLoopJump(std::string_view kw, uint32_t pos, Node& n) {
    if (range_depth_ == 0) {
      return base::Fail(ErrorAt(pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw)));
    }
    Next();
    if (auto e = ExpectEnd(kw); !e) return base::Fail(e.error());
    n.type = Is(kw, "break") ? Node::Type::kBreak : Node::Type::kContinue;
    n.pos = pos;
    return {};
  }

  // {{pipeline}}: a value to print, or a declaration.
  base::Result<void> ParseCommandAction(uint32_t pos, Node& n) {
    n.type = Node::Type::kAction;
    n.pos = pos;
    auto p = ParsePipe("command", /*allow_decl=*/true, false, false);
    if (!p) return base::Fail(p.error());
    if (!(*p)->is_assign) {
      for (const auto& d : (*p)->decls) vars_.back().push_back(d);
    }
    n.pipe = std::move(*p);
    return {};
  }

  // Parses the body of a define or block up to its {{end}}, adding a tree to the output.
  base::Result<void> ParseDefinition(const std::string& name, uint32_t pos) {
    auto tree = std::make_shared<Tree>(alloc_);
    tree->name = name;
    tree->source = src_;
    auto saved_vars = std::move(vars_);
    int saved_depth = range_depth_;
    Tree* saved_cur = cur_;
    cur_ = tree.get();
    vars_ = {{"$"}};
    range_depth_ = 0;
    std::string stop;
    auto r = ParseList(tree->root, /*top_level=*/false, stop);
    vars_ = std::move(saved_vars);
    range_depth_ = saved_depth;
    cur_ = saved_cur;
    if (!r) return r;
    if (stop != "end") return base::Fail(ErrorAt(pos, "unexpected {{else}}"));
    tree->empty = IsEmpty(tree->root);
    trees_.push_back(std::move(tree));
    return {};
  }

  // After the keyword of if/range/with: the pipeline, the body, and the else part.
  base::Result<void> ParseControl(Node::Type type, uint32_t pos, Node& n) {
    // An {{else if}} counts as a level too: the chain becomes nested nodes.
    DepthGuard nest(depth_);
    if (nest.TooDeep()) return base::Fail(ErrorAt(pos, TooDeep()));
    std::string_view context = type == Node::Type::kIf      ? "if"
                               : type == Node::Type::kRange ? "range"
                                                            : "with";
    n.type = type;
    n.pos = pos;
    vars_.emplace_back();
    auto p = ParsePipe(context, true, false, type == Node::Type::kRange);
    if (!p) return base::Fail(p.error());
    for (const auto& d : (*p)->decls) vars_.back().push_back(d);
    n.pipe = std::move(*p);
    if (type == Node::Type::kRange) ++range_depth_;
    std::string stop;
    auto body = ParseList(n.list, false, stop);
    if (type == Node::Type::kRange) --range_depth_;
    if (!body) return base::Fail(body.error());
    if (Is(stop, "else")) {
      const Token& t = Peek();
      bool chained = t.kind == Tok::kIdent && ((type == Node::Type::kIf && Is(t.text, "if")) ||
                                               (type == Node::Type::kWith && Is(t.text, "with")));
      if (chained) {
        // {{else if x}} is {{else}}{{if x}}...{{end}}{{end}} sharing one {{end}}.
        uint32_t inner_pos = t.pos;
        Next();
        Node inner(alloc_);
        auto r = ParseControl(type, inner_pos, inner);
        vars_.pop_back();
        if (!r) return r;
        n.else_list.push_back(std::move(inner));
        return {};
      }
      auto e = ExpectEnd("else");
      if (!e) return base::Fail(e.error());
      auto r = ParseList(n.else_list, false, stop);
      if (!r) return base::Fail(r.error());
      if (stop != "end") return base::Fail(ErrorAt(pos, "expected end; found {{else}}"));
    }
    vars_.pop_back();
    return {};
  }

  static std::string TooDeep() {
    return fmt::format("blocks and parentheses nest deeper than {}", kMaxDepth);
  }

  std::shared_ptr<const Source> src_;
  std::string_view text_;
  const FuncMap* funcs_;
  Alloc alloc_;  // the source's arena
  size_t pos_ = 0;
  bool trim_next_ = false;
  std::vector<Token> toks_;
  size_t ti_ = 0;
  std::vector<std::vector<std::string>> vars_;
  int range_depth_ = 0;
  // Blocks and parentheses open around the parse position: every later pass over the tree
  // recurses as deep, so parsing bounds them all.
  int depth_ = 0;
  std::vector<std::shared_ptr<Tree>> trees_;
  Tree* cur_ = nullptr;  // the tree whose body is being parsed
};

}  // namespace

base::Result<std::vector<std::shared_ptr<Tree>>> ParseText(std::shared_ptr<const Source> src,
                                                           const FuncMap* funcs) {
  Parser p(std::move(src), funcs);
  return p.Run();
}

}  // namespace tmpl::internal
