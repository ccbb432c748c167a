// The escaping analysis: walks each tree with the markup context in hand, rewrites text
// (dropping HTML comments), picks the escaper of every action and derives one copy of each
// called template per context it is called from. How text moves the context is in
// transition.cpp.
#include <algorithm>

#include "platform/tmpl/escape_internal.h"

namespace tmpl::internal {

namespace {

// Where a context inside a tag stands once the markup goes on: between attributes is as
// good as right after a name (<input {{if .C}}checked{{end}}>). Right after "=" is not the
// start of an empty value: the browser skips the blanks and takes whatever follows as the
// value, so a branch that left it there cannot meet one that wrote a value
// (<a onclick={{if .C}}f(){{end}} title="...">).
Ctx Nudge(Ctx c) {
  if (c.state == State::kTag || c.state == State::kAfterName) c.state = State::kAttrName;
  return c;
}

// The context after two paths that meet, or nullopt when they cannot be reconciled.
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
      // A name written into a meta tag could be "content", whose value the template wrote
      // as plain text.
      if (c.elem == Elem::kMeta)
        return base::Fail("appears as an attribute name of a meta element");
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
      return ActionEscape{Esc::kText, wrap, c};
    case State::kUrl:
      switch (c.url) {
        case UrlPart::kNone:
          after.url = UrlPart::kPreQuery;
          return ActionEscape{c.attr == AttrKind::kRefresh ? Esc::kRefresh : Esc::kUrlStart, wrap,
                              after};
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
    case State::kTrigger:  // plain words only: no value may open a [filter]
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
      auto r = TransitionText(c, in.text, kept);
      if (!r) return base::Fail(ErrorAt(t, in.pos, r.error().Message()));
      n.text = drops ? std::string_view(*kept) : in.text;
      if (n.text.size() >= Sink::kStaticText) n.memo = std::make_shared<TextMemo>();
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
        std::string_view src = t.source->text;
        std::string_view body = src.substr(in.pipe->pos, in.pipe->end - in.pipe->pos);
        return base::Fail(
            ErrorAt(t, in.pos, fmt::format("{{{{{}}}}} {}", body, e.error().Message())));
      }
      n.esc = e->esc;
      n.wrap = e->wrap;
      out.push_back(std::move(n));
      return e->after;
    }
    case Node::Type::kIf:
    case Node::Type::kWith:
    case Node::Type::kRange:
      return EscapeControl(t, c, in, out);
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

namespace {

std::string Mismatch(std::string_view kw, Ctx a, Ctx b) {
  std::string msg = fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", kw,
                                a.ToString(), b.ToString());
  if (a.state == State::kBeforeValue || b.state == State::kBeforeValue) {
    msg += " (a branch leaves an attribute value empty after =)";
  }
  return msg;
}

}  // namespace

// The body of a range may run many times: it must leave the context where it found it (or
// one that joins with it), and so must every {{break}} and {{continue}}.
base::Result<Ctx> Analysis::EscapeRangeBody(const Tree& t, Ctx c, const Node& in, Node& n) {
  loop_exits_.emplace_back();
  struct PopExits {
    std::vector<std::vector<Ctx>>& exits;
    ~PopExits() { exits.pop_back(); }
  } pop{loop_exits_};
  Ctx start = c;
  for (int attempt = 0; attempt < 4; ++attempt) {
    n.list.clear();
    loop_exits_.back().clear();
    auto end = EscapeList(t, start, in.list, n.list);
    if (!end) return end;
    auto j = Join(start, *end);
    if (!j) return base::Fail(ErrorAt(t, in.pos, Mismatch("range", start, *end)));
    for (Ctx exit : loop_exits_.back()) {
      auto k = Join(*j, exit);
      if (!k) return base::Fail(ErrorAt(t, in.pos, Mismatch("range", *j, exit)));
      j = k;
    }
    if (*j == start) return start;
    start = *j;
  }
  return base::Fail(ErrorAt(t, in.pos, Mismatch("range", c, start)));
}

base::Result<Ctx> Analysis::EscapeControl(const Tree& t, Ctx c, const Node& in, NodeList& out) {
  DepthGuard depth(depth_);
  if (depth.TooDeep()) {
    return base::Fail(ErrorAt(t, in.pos, fmt::format("blocks nest deeper than {}", kMaxDepth)));
  }
  Node n(alloc());
  n.type = in.type;
  n.pos = in.pos;
  n.pipe = in.pipe;
  std::string_view kw = in.type == Node::Type::kIf     ? "if"
                        : in.type == Node::Type::kWith ? "with"
                                                       : "range";
  auto body_end = in.type == Node::Type::kRange ? EscapeRangeBody(t, c, in, n)
                                                : EscapeList(t, c, in.list, n.list);
  if (!body_end) return body_end;
  Ctx else_end = c;
  if (!in.else_list.empty()) {
    auto end = EscapeList(t, c, in.else_list, n.else_list);
    if (!end) return end;
    else_end = *end;
  }
  auto j = Join(*body_end, else_end);
  if (!j) return base::Fail(ErrorAt(t, in.pos, Mismatch(kw, *body_end, else_end)));
  out.push_back(std::move(n));
  return *j;
}

void Analysis::Forget(size_t mark) {
  for (size_t i = mark; i < order_.size(); ++i) derived_.erase(order_[i]);
  order_.resize(mark);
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
  DepthGuard depth(depth_);
  if (depth.TooDeep()) {
    return base::Fail(ErrorAt(caller, pos, fmt::format("calls nest deeper than {}", kMaxDepth)));
  }
  const Tree& parsed = *found->second;
  const size_t mark = order_.size();
  order_.push_back(key);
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
  if (end && d.recursed && !(*end == c)) {
    end = base::Fail(
        ErrorAt(caller, pos, fmt::format("cannot compute output context for template {}", name)));
  }
  if (!end) {
    Forget(mark);
    return base::Fail(end.error());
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
