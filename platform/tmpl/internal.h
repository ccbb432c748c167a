// Internal structures of the template engine shared by the parser, the escaping analysis
// and the executor. Not part of the public interface.
#pragma once

#include <cstdint>
#include <forward_list>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/tmpl.h"

namespace tmpl::internal {

// The source of one parsed text, kept alive by every tree parsed from it so that error
// messages can point at lines and quote the offending piece.
//
// Every node, pipeline and command parsed from the text is allocated from the source's
// arena, which is released with the source: parsing a page makes a few hundred small
// allocations, and the arena turns them into a handful.
struct Source {
  Source(std::string n, std::string t)
      : name(std::move(n)), text(std::move(t)), arena(4096 + text.size() / 4) {}

  std::string name;  // the parse name: a file's base name or the name given to Parse
  std::string text;
  mutable std::pmr::monotonic_buffer_resource arena;

  // 1-based line and 0-based byte column of `offset`. Counted when asked: only error
  // messages need it.
  std::pair<int, int> Locate(size_t offset) const;
};

// How deep blocks ({{if}}, {{else if}}, {{range}}, {{with}}), parenthesized pipelines and
// template calls may nest: in parsing (within one template), in the escaping analysis and
// in execution (across calls). Deeper is a template bug; the limit turns what would be a
// stack overflow into an error.
inline constexpr int kMaxDepth = 1000;

// Counts one level of nesting in `depth` for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool TooDeep() const { return depth_ > kMaxDepth; }

 private:
  int& depth_;
};

// Built-in functions, resolved at parse time.
enum class Builtin : uint8_t {
  kNone,
  kAnd,
  kOr,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintf,
  kPrintln,
  kHtml,
  kJs,
  kUrlquery,
  kCall,
};

struct Pipe;

// The allocator of every list below: the arena of a Source or of an Analysis.
using Alloc = std::pmr::polymorphic_allocator<>;

// One operand of a command.
struct Term {
  enum class Kind : uint8_t {
    kDot,      // .
    kField,    // .A.B   (fields applied to dot)
    kVar,      // $x.A.B (fields applied to the variable)
    kFunc,     // identifier: a function of the table or a built-in
    kLiteral,  // string, number, bool
    kNil,      // nil
    kPipe,     // (pipeline).A.B
  };
  Kind kind = Kind::kDot;
  uint32_t pos = 0;  // offset in the source
  uint32_t end = 0;  // end offset, for error context
  std::string name;  // variable name (with $) or function name
  // The field chain as written, ".A.B" (a view of the source), empty when there is none.
  std::string_view fields;
  Value literal;
  std::shared_ptr<const Pipe> pipe;
  const Func* func = nullptr;  // kFunc: a table function, or null for a built-in
  Builtin builtin = Builtin::kNone;
};

struct Command {
  using allocator_type = Alloc;
  explicit Command(const Alloc& a) : args(a) {}
  Command(const Command& o, const Alloc& a) : pos(o.pos), end(o.end), args(o.args, a) {}
  Command(Command&& o, const Alloc& a) : pos(o.pos), end(o.end), args(std::move(o.args), a) {}
  Command(const Command&) = default;
  Command(Command&&) = default;

  uint32_t pos = 0;
  uint32_t end = 0;
  std::pmr::vector<Term> args;
};

struct Pipe {
  explicit Pipe(const Alloc& a) : cmds(a) {}

  uint32_t pos = 0;
  uint32_t end = 0;
  bool is_assign = false;          // $x = ... rather than $x := ...
  std::vector<std::string> decls;  // declared or assigned variables
  std::pmr::vector<Command> cmds;
};

// How an action's value is escaped, decided by the analysis from the markup around it.
enum class Esc : uint8_t {
  kUnset,     // not yet analysed
  kDrop,      // inside an HTML comment: nothing is written
  kHtml,      // HTML text: Html values pass, everything else is escaped
  kText,      // RCDATA and attribute values: everything is escaped as text
  kAttrName,  // an attribute name: safe names only
  kUrlStart,  // the start of a URL: scheme check, then normalisation
  kRefresh,   // the start of a meta content: the same check on the URL of a refresh in it
  kUrlPath,   // inside a URL before ? or #: normalisation
  kUrlQuery,  // in a URL's query or fragment: query escaping
  kJsVal,     // a JavaScript expression: a JSON literal
  kJsStr,     // inside a JavaScript string literal
  kCss,       // a CSS value: safe values only
};
// What wraps the primary escaper when the action sits in an attribute value.
enum class Wrap : uint8_t { kNone, kQuoted, kUnquoted };

struct Tree;

// Everything of a node but its lists.
struct NodeHead {
  enum class Type : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Type type = Type::kText;
  uint32_t pos = 0;
  std::string_view text;             // kText: into the source or the tree's owned texts
  std::string name;                  // kTemplate: the called template
  std::shared_ptr<const Pipe> pipe;  // kAction, kIf, kRange, kWith, kTemplate (may be null)
  Esc esc = Esc::kUnset;             // kAction
  Wrap wrap = Wrap::kNone;           // kAction
  const Tree* target = nullptr;      // kTemplate, once analysed
  // kText of an escaped tree, Sink::kStaticText bytes or more: the slot the sinks may use.
  std::shared_ptr<TextMemo> memo;
};

struct Node;
using NodeList = std::pmr::vector<Node>;

struct Node : NodeHead {
  using allocator_type = Alloc;
  explicit Node(const Alloc& a) : list(a), else_list(a) {}
  Node(const Node& o, const Alloc& a) : NodeHead(o), list(o.list, a), else_list(o.else_list, a) {}
  Node(Node&& o, const Alloc& a)
      : NodeHead(std::move(o)), list(std::move(o.list), a), else_list(std::move(o.else_list), a) {}
  Node(const Node&) = default;
  Node(Node&&) = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) = default;

  NodeList list;       // body of if/range/with
  NodeList else_list;  // else branch
};

// One named template.
struct Tree {
  explicit Tree(const Alloc& a) : root(a) {}

  std::string name;
  std::shared_ptr<const Source> source;
  // For an escaped tree, the parsed tree it derives from (its texts may point there).
  std::shared_ptr<const Tree> origin;
  // Texts that are not a piece of the source: merged around a comment, or rewritten.
  std::forward_list<std::string> owned;
  NodeList root;
  bool empty = true;  // only blanks (and comments): never replaces a defined template
};

// The bytes of the file at `path`. Errors as ParseFiles gives them:
//   "open templates/x.html: no such file or directory", "read <path>: input/output error".
base::Result<std::string> ReadFile(const std::string& path);

// Parses `src` into trees: the top level named `name`, plus one per define/block. The trees
// come out in the order their definitions end, the top level last.
base::Result<std::vector<std::shared_ptr<Tree>>> ParseText(std::shared_ptr<const Source> src,
                                                           const FuncMap* funcs);

// Escaped trees derived from a set of parsed trees, one per (template, start context).
class Analysis;

// Formatting shared by printing and printf.
void AppendDouble(std::string& out, double d);  // Go's %v
void AppendInt(std::string& out, int64_t i);
void AppendTime(std::string& out, TimePoint t);
// fmt.Sprint / Sprintln / Sprintf over values.
void Sprint(std::string& out, std::span<const Value> args);
void Sprintln(std::string& out, std::span<const Value> args);
void Sprintf(std::string& out, std::string_view format, std::span<const Value> args);
// True when lists and maps in `v` nest more than `limit` levels below it.
bool NestsDeeper(const Value& v, int limit);

// The reading of a sequence value (see tmpl::Sequence), shared by all copies of the value.
struct SeqAccess {
  // Whether the sequence yields an item, pulling it ahead when none is held; the pull's
  // error (kept, and given again by every later call), or "sequence already read" once a
  // range has begun.
  static base::Result<bool> Peek(const Value& v);
  // Marks the start of the one range over the sequence; "sequence already read" when one
  // began before.
  static base::Result<void> Begin(const Value& v);
  // The next item (the one pulled ahead first), std::nullopt at the end, or the pull's error.
  static base::Result<std::optional<Value>> Next(const Value& v);
};
// Go's %q of a string.
void AppendQuoted(std::string& out, std::string_view s);

// The escapers. Each appends its result to `out`.
void EscapeHtml(std::string& out, std::string_view s);         // text and quoted attributes
void EscapeHtmlNoSpace(std::string& out, std::string_view s);  // unquoted attributes
bool IsSafeUrl(std::string_view s);                            // scheme http, https, mailto or none
// Where the URL of a meta refresh ("5; url='/next'") begins in `s`: past a delay, a ';' or
// ',', "url=" and an opening quote, each optional, as a browser reads them; 0 when none.
size_t RefreshUrlStart(std::string_view s);
void NormalizeUrl(std::string& out, std::string_view s);
void EscapeUrlQuery(std::string& out, std::string_view s);
void EscapeJsString(std::string& out, std::string_view s);  // inside a JS string literal
void AppendJsValue(std::string& out, const Value& v);       // JSON for a JS expression
bool IsSafeCss(std::string_view s);
bool IsSafeAttrName(std::string_view s);
// The text/template built-ins html, js, urlquery.
void BuiltinHtmlEscape(std::string& out, std::string_view s);
void BuiltinJsEscape(std::string& out, std::string_view s);

// Decodes the next UTF-8 sequence of s at i: returns the code point (U+FFFD for an invalid
// byte) and sets `len` to the bytes consumed (1 for an invalid byte).
uint32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, uint32_t r);

}  // namespace tmpl::internal
