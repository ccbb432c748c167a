// The escaping analysis: markup contexts and their transitions. Not part of the public
// interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/tmpl/internal.h"

namespace tmpl::internal {

// What a value that cannot be made safe in its context is replaced with.
inline constexpr std::string_view kFailsafe = "ZgotmplZ";

enum class AttrKind : uint8_t {
  kNone,
  kPlain,    // text
  kUrl,      // href, src, hx-get, ...
  kJs,       // on*, hx-on*, hx-vals, hx-headers, hx-vars, hx-request
  kCss,      // style
  kTrigger,  // hx-trigger: plain words, and script in its [filters]
  kMarkup,   // srcdoc: a whole document; no action may write into it
  kRefresh,  // content of a meta element: a URL, possibly behind a refresh delay
};
AttrKind ClassifyAttr(std::string_view name);

void BuiltinUrlQuery(std::string& out, std::string_view s);

enum class State : uint8_t {
  kText,
  kRcdata,       // <title>, <textarea>
  kHtmlCmt,      // <!-- ... -->, dropped from the output
  kTagName,      // a tag name ran into the end of a text piece: nothing may follow
  kTag,          // inside a start tag, between attributes
  kAttrName,     // an attribute name ran into the end of a text piece
  kAfterName,    // after an attribute name and blanks
  kNameAction,   // right after an action that wrote an attribute name
  kBeforeValue,  // after name=
  kAttr,         // a plain attribute value
  kUrl,
  kJs,
  kJsDqStr,
  kJsSqStr,
  kJsTmpl,  // `template literal`
  kJsRegexp,
  kJsLineCmt,
  kJsBlockCmt,
  kCss,
  kCssDqStr,
  kCssSqStr,
  kCssCmt,
  kCssUrl,   // url( ... )
  kTrigger,  // an hx-trigger value outside a [filter]
};

enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpace };
// The element whose tag or raw text the context is in. kMeta is tracked in its tag only.
enum class Elem : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle, kMeta };
enum class UrlPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JsCtx : uint8_t { kRegexp, kDivOp, kUnknown };

struct Ctx {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  AttrKind attr = AttrKind::kNone;
  Elem elem = Elem::kNone;
  uint8_t brackets = 0;  // inside an hx-trigger filter: the [ still open within it

  auto Key() const { return std::tuple(state, delim, url, js, attr, elem, brackets); }
  bool operator==(const Ctx& o) const { return Key() == o.Key(); }
  bool operator<(const Ctx& o) const { return Key() < o.Key(); }
  std::string ToString() const;
};

// Runs the markup of `text` from context `c`. Returns the context after it and appends to
// `*kept` (unless null) the text to write: the same text less HTML comments. On a construct
// the analysis refuses, returns an error message.
base::Result<Ctx> TransitionText(Ctx c, std::string_view text, std::string* kept);

// The context at the start of an attribute value delimited by `d`, for the attribute of `c`.
Ctx ValueStart(Ctx c, Delim d);

// Appends `s` with its character references decoded as a browser decodes them in an
// attribute value: every named reference of HTML, the legacy ones without ';' (unless a
// letter, digit or '=' follows), decimal and hex references with or without ';'.
void DecodeAttrReferences(std::string_view s, std::string& out);

// Escaped trees derived from the parsed trees of a set: one per (template, start context).
class Analysis {
 public:
  explicit Analysis(const std::map<std::string, std::shared_ptr<Tree>, std::less<>>* trees)
      : trees_(trees) {}
  // The escaped form of template `name` entered from HTML text; it must end in HTML text.
  base::Result<const Tree*> Entry(std::string_view name);

 private:
  struct Derived {
    std::unique_ptr<Tree> tree;
    Ctx end;
    bool done = false;
    bool recursed = false;
  };
  base::Result<Ctx> EscapeList(const Tree& t, Ctx c, const NodeList& in, NodeList& out);
  base::Result<Ctx> EscapeNode(const Tree& t, Ctx c, const Node& in, NodeList& out);
  Alloc alloc() { return Alloc(&arena_); }
  base::Result<std::pair<const Tree*, Ctx>> Derive(const Tree& caller, uint32_t pos,
                                                   const std::string& name, Ctx c);
  base::Result<Ctx> EscapeControl(const Tree& t, Ctx c, const Node& in, NodeList& out);
  base::Result<Ctx> EscapeRangeBody(const Tree& t, Ctx c, const Node& in, Node& n);
  base::Error ErrorAt(const Tree& t, uint32_t pos, std::string_view msg) const;
  // Forgets every derivation from `mark` on in `order_`: a failed one and those derived
  // while it ran, which may point at its tree.
  void Forget(size_t mark);

  // Holds the escaped trees' lists; declared first, so released after them.
  std::pmr::monotonic_buffer_resource arena_{16384};
  const std::map<std::string, std::shared_ptr<Tree>, std::less<>>* trees_;
  std::map<std::pair<std::string, Ctx>, Derived> derived_;
  // The keys of derived_ in the order they were added.
  std::vector<std::pair<std::string, Ctx>> order_;
  // Blocks and template calls being analysed, one inside the other.
  int depth_ = 0;
  // Contexts at {{break}} and {{continue}} of the range being analysed.
  std::vector<std::vector<Ctx>> loop_exits_;
  Tree* building_ = nullptr;  // the escaped tree being built
};

}  // namespace tmpl::internal
