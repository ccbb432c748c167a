// The executor and the Set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/tmpl/escape_internal.h"
#include "platform/tmpl/internal.h"
#include "platform/tmpl/tmpl.h"

namespace tmpl {

using internal::Builtin;
using internal::Command;
using internal::Esc;
using internal::Node;
using internal::Pipe;
using internal::Term;
using internal::Tree;
using internal::Wrap;

namespace {

using internal::kMaxDepth;
constexpr std::string_view kTooDeepToPrint = "value nested too deeply to print";
constexpr std::string_view kSeqNotPrinted = "a sequence cannot be printed, only ranged over";
// Output is handed to a Sink in pieces of about this size.
constexpr size_t kFlushSize = 16 * 1024;

// How a walk ended. Walk stops at the first result other than kNormal and hands it up; Range
// absorbs kBreak and kContinue from its body, while kError unwinds all the way to Run.
enum class Flow { kNormal, kBreak, kContinue, kError };

// Runs one tree against one data value. The walking methods evaluate pipelines through EvalPipe
// and append to out_. Evaluation yields a pointer that is null on failure, by which time Fail has
// recorded the error; the walker turns that null into Flow::kError, and Run turns the recorded
// error into the result. An Executor serves a single Run, because vars_ and err_ are not reset.
class Executor {
 public:
  // With no sink the threshold is SIZE_MAX, so the size checks do not trigger and the whole output
  // stays in the caller's string.
  Executor(std::string& out, Sink* sink)
      : out_(out), sink_(sink), flush_at_(sink != nullptr ? kFlushSize : SIZE_MAX) {}

  // Binds "$" to the top-level data before walking. The final Flush comes before the error check,
  // so text produced ahead of a failure still reaches the sink.
  base::Result<void> Run(const Tree& tree, const Value& data) {
    vars_.emplace_back("$", data);
    tree_ = &tree;
    Flow f = Walk(tree.root, data);
    Flush();
    if (f == Flow::kError) return base::Fail(std::move(*err_));
    return {};
  }

 private:
  void Flush() {
    if (sink_ != nullptr && !out_.empty()) {
      sink_->Write(out_);
      out_.clear();
    }
  }

  // ---- errors ----

  Flow Fail(uint32_t pos, uint32_t end, std::string_view msg) {
    // Keeps the first error. Line, column and name come from tree_, which therefore has to name
    // the tree being walked at this moment. The quoted source is cut to 20 bytes plus "...", and
    // when end is not past pos it is empty.
    if (!err_) {
      const auto& src = *tree_->source;
      auto [line, col] = src.Locate(pos);
      std::string context(src.text.substr(pos, end > pos ? end - pos : 0));
      if (context.size() > 20) context = context.substr(0, 20) + "...";
      err_ = base::Errorf("template: {}:{}:{}: executing \"{}\" at <{}>: {}", src.name, line, col,
                          tree_->name, context, msg);
    }
    return Flow::kError;
  }
  Flow Fail(const Term& t, std::string_view msg) { return Fail(t.pos, t.end, msg); }

  // ---- walking ----

  // Text and actions, nearly every node run, stay in this loop; the rest is out of line so
  // that the loop stays small.
  Flow Walk(const internal::NodeList& list, const Value& dot) {
    for (const Node& n : list) {
      if (n.type == Node::Type::kText) {
        if (n.memo != nullptr && sink_ != nullptr) {
          // Static text bypasses the buffer, so whatever was buffered before it must go out first
          // or the pieces would arrive in the wrong order.
          Flush();
          sink_->WriteStatic(n.text, *n.memo);
          continue;
        }
        out_ += n.text;
        if (out_.size() >= flush_at_) Flush();
        continue;
      }
      // Break and continue leave the list early just as an error does; the nodes after them are
      // skipped.
      Flow f = n.type == Node::Type::kAction ? Action(n, dot) : WalkNode(n, dot);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  // Evaluates a pipeline and either declares its variable or prints the value, not both.
  Flow Action(const Node& n, const Value& dot) {
    Value scratch;
    const Value* v = EvalPipe(*n.pipe, dot, scratch);
    if (v == nullptr) return Flow::kError;
    // This comes before the sequence check, so a sequence may be stored in a variable though it
    // cannot be printed. The copy is needed because v may point into vars_, which Declare changes.
    if (!n.pipe->decls.empty()) return Declare(*n.pipe, Value(*v));
    if (v->is_seq()) return Fail(n.pipe->pos, n.pipe->end, kSeqNotPrinted);
    // Printing recurses into lists and maps.
    if ((v->is_list() || v->is_map()) && internal::NestsDeeper(*v, kMaxDepth)) {
      return Fail(n.pipe->pos, n.pipe->end, kTooDeepToPrint);
    }
    Output(*v, n.esc, n.wrap);
    if (out_.size() >= flush_at_) Flush();
    return Flow::kNormal;
  }

  // Blocks and template calls nest on the stack: deep nesting is a template bug (runaway
  // recursion), stopped before the stack overflows.
  [[gnu::noinline]] Flow WalkNode(const Node& n, const Value& dot) {
    // Break and continue open no nested level, so they are answered before the depth is counted.
    if (n.type == Node::Type::kBreak) return Flow::kBreak;
    if (n.type == Node::Type::kContinue) return Flow::kContinue;
    internal::DepthGuard depth(depth_);
    if (depth.TooDeep()) {
      return Fail(n.pos, n.pos, fmt::format("exceeded maximum template depth ({})", kMaxDepth));
    }
    return WalkBlock(n, dot);
  }

  Flow WalkBlock(const Node& n, const Value& dot) {
    switch (n.type) {
      case Node::Type::kText:
      case Node::Type::kAction:
      case Node::Type::kBreak:
      case Node::Type::kContinue:
        return Flow::kError;  // handled by Walk and WalkNode
      case Node::Type::kIf:
      case Node::Type::kWith: {
        // Everything declared from here on, in the pipeline or in the body, is dropped by resizing
        // back to this mark, so the variables end with the block.
        size_t mark = vars_.size();
        Value scratch;
        const Value* v = EvalPipe(*n.pipe, dot, scratch);
        if (v == nullptr) return Flow::kError;
        // A variable's value may move when variables are declared or reassigned in the body;
        // anything else v points at (data, literals, scratch) stays put.
        Value held;
        if (EndsInVariable(*n.pipe)) {
          held = *v;
          v = &held;
        }
        if (!n.pipe->decls.empty()) Declare(*n.pipe, *v);
        // A sequence's truth pulls its first item, which may fail.
        if (v->is_seq()) {
          if (auto any = internal::SeqAccess::Peek(*v); !any) {
            vars_.resize(mark);
            return Fail(n.pipe->pos, n.pipe->end, any.error().Message());
          }
        }
        Flow f;
        if (v->Truthy()) {
          // With makes the tested value the new dot; if leaves dot alone. The else branch keeps
          // the outer dot in both cases.
          f = Walk(n.list, n.type == Node::Type::kWith ? *v : dot);
        } else {
          f = Walk(n.else_list, dot);
        }
        // The body's Flow is passed on unchanged, so a break inside an if reaches the enclosing
        // range.
        vars_.resize(mark);
        return f;
      }
      case Node::Type::kRange:
        return Range(n, dot);
      case Node::Type::kTemplate: {
        // Without a pipeline the called template gets a default Value, the same one that nil
        // evaluates to.
        Value arg;
        if (n.pipe) {
          Value scratch;
          const Value* v = EvalPipe(*n.pipe, dot, scratch);
          if (v == nullptr) return Flow::kError;
          arg = *v;
        }
        // The called template sees none of the caller's variables, just "$" bound to its argument.
        // Moving the vector keeps its storage, so references the callers hold to their variables'
        // values remain valid until it is moved back.
        auto saved_vars = std::move(vars_);
        vars_.clear();
        vars_.emplace_back("$", arg);
        const Tree* saved_tree = tree_;
        // Switched so that errors raised in the callee report its own name and source; restored
        // before the caller goes on.
        tree_ = n.target;
        Flow f = Walk(n.target->root, arg);
        tree_ = saved_tree;
        vars_ = std::move(saved_vars);
        // A break or continue left over from the called template ends here, so it cannot steer a
        // range in the caller.
        return f == Flow::kError ? f : Flow::kNormal;
      }
    }
    return Flow::kNormal;
  }

  // True for "$x" and also for "$x.A", since the field chain is part of the variable term. In both
  // cases the evaluated pointer leads into storage owned by vars_. A parenthesised pipeline is
  // another kind of term, whose result has already been copied to scratch. Needs at least one
  // command.
  static bool EndsInVariable(const Pipe& p) {
    const Command& last = p.cmds.back();
    return last.args.size() == 1 && last.args[0].kind == Term::Kind::kVar;
  }

  // Assignment changes the innermost variable of that name, in place, so a value set inside an if
  // body is still there after the block's own variables are dropped. A declaration pushes a new
  // entry, which hides an outer one of the same name until its scope is resized away.
  Flow Declare(const Pipe& p, const Value& v) {
    if (p.is_assign) {
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == p.decls[0]) {
          it->second = v;
          return Flow::kNormal;
        }
      }
      return Fail(p.pos, p.end, fmt::format("undefined variable: {}", p.decls[0]));
    }
    vars_.emplace_back(p.decls[0], v);
    return Flow::kNormal;
  }

  // Walks the body once for each element with dot set to that element, or the else list once if
  // there was no element. The commands are evaluated without the declarations because the loop
  // variables get new values in every round.
  Flow Range(const Node& n, const Value& dot) {
    const Pipe& p = *n.pipe;
    Value scratch;
    const Value* pv = EvalCommands(p, dot, scratch);
    if (pv == nullptr) return Flow::kError;
    Value seq = *pv;  // keep it alive while the body runs
    size_t mark = vars_.size();
    const bool two = p.decls.size() == 2;
    // Resizing to mark first removes the variables of the previous round, including those its body
    // declared. With two loop variables the first gets the key or index and the second the
    // element; with one, it gets the element.
    auto iterate = [&](const Value& key, const Value& elem) -> Flow {
      vars_.resize(mark);
      if (two) {
        vars_.emplace_back(p.decls[0], key);
        vars_.emplace_back(p.decls[1], elem);
      } else if (p.decls.size() == 1) {
        vars_.emplace_back(p.decls[0], elem);
      }
      return Walk(n.list, elem);
    };
    // Set from the input, not from what the body did: a loop that breaks on its first element
    // still counts as having run, so its else list is skipped.
    bool any = false;
    Flow result = Flow::kNormal;
    // Turns the body's Flow into "go on?". kNormal and kContinue give true, kBreak gives false and
    // leaves result at kNormal, and kError gives false and is kept in result for the check after
    // the switch.
    auto step = [&](Flow f) {
      if (f == Flow::kError) {
        result = f;
        return false;
      }
      return f != Flow::kBreak;
    };
    switch (seq.kind()) {
      case Value::Kind::kList: {
        const List& list = seq.AsList();
        any = !list.empty();
        for (size_t i = 0; i < list.size(); ++i) {
          if (!step(iterate(Value(static_cast<int64_t>(i)), list[i]))) break;
        }
        break;
      }
      case Value::Kind::kMap: {
        const Map& map = seq.AsMap();
        any = !map.empty();
        for (const auto& [k, v] : map) {
          if (!step(iterate(Value(k), v))) break;
        }
        break;
      }
      // An integer ranges over the numbers below it: 3 gives 0, 1, 2. Key and element are the same
      // number here. Zero and negative counts give nothing and lead to the else list.
      case Value::Kind::kInt: {
        int64_t count = seq.AsInt();
        any = count > 0;
        for (int64_t i = 0; i < count; ++i) {
          Value iv(i);
          if (!step(iterate(iv, iv))) break;
        }
        break;
      }
      case Value::Kind::kSeq: {
        if (auto begun = internal::SeqAccess::Begin(seq); !begun) {
          vars_.resize(mark);
          return Fail(p.pos, p.end, begun.error().Message());
        }
        // The result has two layers: the outer one is a failure while producing the item, the
        // inner one is empty at the end of the sequence. Items already walked stay in the output
        // if a later one fails.
        for (int64_t i = 0;; ++i) {
          auto item = internal::SeqAccess::Next(seq);
          if (!item) {
            vars_.resize(mark);
            return Fail(p.pos, p.end, item.error().Message());
          }
          if (!*item) break;
          any = true;
          // Held here, not in the sequence, while the body runs with it.
          const Value elem = std::move(**item);
          if (!step(iterate(Value(i), elem))) break;
        }
        break;
      }
      // Null ranges like an empty list, so the else list runs instead of an error being raised.
      case Value::Kind::kNull:
        break;
      default:
        vars_.resize(mark);
        return Fail(p.pos, p.end, fmt::format("range can't iterate over {}", seq.ToString()));
    }
    vars_.resize(mark);
    if (result == Flow::kError) return result;
    if (!any) {
      // The else list is outside the loop: its Flow is returned as it is, so a break there belongs
      // to an enclosing range.
      Flow f = Walk(n.else_list, dot);
      vars_.resize(mark);
      return f;
    }
    return Flow::kNormal;
  }

  // ---- output ----

  void Output(const Value& v, Esc esc, Wrap wrap) {
    using internal::kFailsafe;
    if (esc == Esc::kDrop) return;
    if (esc == Esc::kHtml) {
      switch (v.kind()) {
        case Value::Kind::kNull:
          return;
        // Html values are already markup and go out unescaped here; text goes through the escaper.
        case Value::Kind::kHtml:
          out_ += v.AsString();
          return;
        case Value::Kind::kText:
          internal::EscapeHtml(out_, v.AsString());
          return;
        case Value::Kind::kInt:
          internal::AppendInt(out_, v.AsInt());
          return;
        default:
          text_.clear();
          v.AppendTo(text_);
          internal::EscapeHtml(out_, text_);
          return;
      }
    }
    // Digits and a minus sign pass every escaper but these unchanged.
    if (v.is_int() && esc != Esc::kJsVal && esc != Esc::kAttrName) {
      internal::AppendInt(out_, v.AsInt());
      return;
    }
    // The printed value, without copying a text.
    std::string_view s;
    if (v.is_text() || v.is_html()) {
      // For kJsVal a value that is neither text nor html leaves s empty, because Primary works
      // from v itself there. In the other cases s may view text_, which must not be touched until
      // Primary and Wrapped are done with it.
      s = v.AsString();
    } else if (esc != Esc::kJsVal) {
      text_.clear();
      v.AppendTo(text_);
      s = text_;
    }
    if (wrap == Wrap::kNone) {
      Primary(out_, v, s, esc);
      return;
    }
    // kText has no primary step to apply, so the value is escaped for the attribute directly,
    // without the detour through step_.
    if (esc == Esc::kText) {
      Wrapped(s, wrap);
      return;
    }
    // The first stage cannot write to out_, since its result still has to be read and escaped
    // again. step_ and text_ are members so that their capacity is reused from value to value.
    step_.clear();
    Primary(step_, v, s, esc);
    Wrapped(step_, wrap);
  }

  // A quoted value needs the normal HTML escaper. Any other wrap takes the variant for places
  // where a space would end the value.
  void Wrapped(std::string_view s, Wrap wrap) {
    if (wrap == Wrap::kQuoted) {
      internal::EscapeHtml(out_, s);
    } else {
      internal::EscapeHtmlNoSpace(out_, s);
    }
  }

  // Applies the escaper of one context. s is the printed value and is what most cases use; kJsVal
  // ignores it and takes v, because it needs the value's type. Where a check rejects the value,
  // the failsafe text is written in its place.
  static void Primary(std::string& out, const Value& v, std::string_view s, Esc esc) {
    using internal::kFailsafe;
    switch (esc) {
      case Esc::kText:
        out += s;
        return;
      case Esc::kAttrName:
        if (internal::IsSafeAttrName(s)) {
          // An accepted name is written with its ASCII capitals lowered, so "Title" becomes
          // "title"; other bytes are kept.
          for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else {
          out += kFailsafe;
        }
        return;
      case Esc::kUrlStart:
        if (!internal::IsSafeUrl(s)) {
          // The leading '#' makes the replacement a fragment of the current page, not an address
          // to load.
          out += '#';
          out += kFailsafe;
          return;
        }
        internal::NormalizeUrl(out, s);
        return;
      case Esc::kRefresh:
        // The value has a part in front of its URL, so the check starts at the URL, while the
        // normalising below covers the whole value.
        if (!internal::IsSafeUrl(s.substr(internal::RefreshUrlStart(s)))) {
          out += '#';
          out += kFailsafe;
          return;
        }
        internal::NormalizeUrl(out, s);
        return;
      case Esc::kUrlPath:
        internal::NormalizeUrl(out, s);
        return;
      case Esc::kUrlQuery:
        internal::EscapeUrlQuery(out, s);
        return;
      case Esc::kJsVal:
        internal::AppendJsValue(out, v);
        return;
      case Esc::kJsStr:
        internal::EscapeJsString(out, s);
        return;
      case Esc::kCss:
        if (internal::IsSafeCss(s)) {
          out += s;
        } else {
          out += kFailsafe;
        }
        return;
      default:
        // Unanalysed or unknown: never write the value as it is.
        out += kFailsafe;
        return;
    }
  }

  // ---- evaluation ----

  // Runs the commands of a pipeline (not its declarations). The result is either a pointer
  // into existing data or to `scratch`; null on error.
  const Value* EvalCommands(const Pipe& p, const Value& dot, Value& scratch) {
    // The common {{.Field}}: one command of one operand.
    if (p.cmds.size() == 1 && p.cmds[0].args.size() == 1 &&
        p.cmds[0].args[0].kind != Term::Kind::kFunc) {
      return EvalTerm(p.cmds[0].args[0], dot, scratch);
    }
    const Value* v = nullptr;
    for (const Command& cmd : p.cmds) {
      // Each command receives the previous result as its final argument. That pointer may be to
      // scratch, which this command's own result then overwrites; Call copies its arguments to
      // args_ before it stores anything there.
      v = EvalCommand(cmd, dot, v, scratch);
      if (v == nullptr) return nullptr;
    }
    return v;
  }
  const Value* EvalPipe(const Pipe& p, const Value& dot, Value& scratch) {
    return EvalCommands(p, dot, scratch);
  }

  const Value* EvalCommand(const Command& cmd, const Value& dot, const Value* final,
                           Value& scratch) {
    const Term& first = cmd.args[0];
    if (first.kind == Term::Kind::kFunc) return Call(first, cmd, dot, final, scratch);
    // Data, literals and variables take no arguments, whether written out or piped in. For a field
    // chain the message names its last part: ".A.B" is reported as "B".
    if (cmd.args.size() > 1 || final != nullptr) {
      if (first.kind == Term::Kind::kField) {
        Fail(first, fmt::format("{} has arguments but cannot be invoked as function",
                                first.fields.substr(first.fields.rfind('.') + 1)));
      } else {
        Fail(first, "can't give argument to non-function");
      }
      return nullptr;
    }
    return EvalTerm(first, dot, scratch);
  }

  // Follows t's field chain from v and returns v itself when the chain is empty. Null absorbs
  // further fields: if .A is null, .A.B is null too and not an error. Any other value that is not
  // a map fails.
  const Value* Fields(const Term& t, const Value* v) {
    std::string_view chain = t.fields;
    while (!chain.empty()) {
      // chain is ".A.B": take "A", keep ".B".
      size_t dot = chain.find('.', 1);
      std::string_view f = chain.substr(1, dot == std::string_view::npos ? dot : dot - 1);
      chain.remove_prefix(dot == std::string_view::npos ? chain.size() : dot);
      if (v->is_map()) {
        v = &v->Get(f);
      } else if (!v->is_null()) {
        Fail(t, fmt::format("can't evaluate field {} in type {}", f, v->TypeName()));
        return nullptr;
      }
    }
    return v;
  }

  // Evaluates one operand. The result may point into dot, a variable, the parsed tree or scratch,
  // so it is valid only until the thing it points into changes; a caller that keeps it longer must
  // copy it.
  const Value* EvalTerm(const Term& t, const Value& dot, Value& scratch) {
    switch (t.kind) {
      case Term::Kind::kDot:
        return &dot;
      case Term::Kind::kField:
        return Fields(t, &dot);
      case Term::Kind::kVar:
        // Searched from the back, so the innermost declaration of a name wins.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == t.name) return Fields(t, &it->second);
        }
        Fail(t, fmt::format("undefined variable: {}", t.name));
        return nullptr;
      case Term::Kind::kLiteral:
        return &t.literal;
      case Term::Kind::kNil:
        scratch = Value();
        return &scratch;
      case Term::Kind::kPipe: {
        // The nested pipeline gets a scratch of its own. Its result may point into inner, which
        // dies with this case, hence the copy to the caller's scratch before returning.
        Value inner;
        const Value* v = EvalPipe(*t.pipe, dot, inner);
        if (v == nullptr) return nullptr;
        v = Fields(t, v);
        if (v == nullptr) return nullptr;
        scratch = *v;
        return &scratch;
      }
      case Term::Kind::kFunc: {
        // A function named as an argument is called without arguments.
        Command c{internal::Alloc()};
        c.pos = t.pos;
        c.end = t.end;
        c.args.push_back(t);
        return Call(t, c, dot, nullptr, scratch);
      }
    }
    return nullptr;
  }

  // Evaluates the arguments of a call onto the argument stack; returns their start.
  bool PushArgs(const Command& cmd, const Value& dot, const Value* final) {
    // Argument 0 is the function itself. False means that an operand failed; those already pushed
    // stay on the stack and are removed by Call.
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      Value scratch;
      const Value* v = EvalTerm(cmd.args[i], dot, scratch);
      if (v == nullptr) return false;
      args_.push_back(*v);
    }
    // The piped value goes last: x | printf "%s" calls printf with "%s" and then x.
    if (final != nullptr) args_.push_back(*final);
    return true;
  }

  const Value* Call(const Term& fn, const Command& cmd, const Value& dot, const Value* final,
                    Value& scratch) {
    // These two are kept apart because they stop early, while the path below evaluates every
    // argument before calling. A function from the table takes precedence over the builtin.
    if (fn.func == nullptr && (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr)) {
      return AndOr(fn, cmd, dot, final, scratch);
    }
    // Calls nest while arguments are evaluated: an inner call pushes above this base and shrinks
    // back to its own before returning. The span is formed after all pushes, because a push may
    // move the storage.
    size_t base = args_.size();
    if (!PushArgs(cmd, dot, final)) {
      args_.resize(base);
      return nullptr;
    }
    std::span<const Value> args(args_.data() + base, args_.size() - base);
    base::Result<Value> r = fn.func != nullptr ? (*fn.func)(args) : CallBuiltin(fn, args);
    args_.resize(base);
    if (!r) {
      Fail(fn.pos, cmd.end, r.error().Message());
      return nullptr;
    }
    scratch = std::move(*r);
    return &scratch;
  }

  const Value* AndOr(const Term& fn, const Command& cmd, const Value& dot, const Value* final,
                     Value& scratch) {
    size_t n = cmd.args.size() - 1 + (final != nullptr ? 1 : 0);
    if (n < 1) {
      Fail(fn, fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
      return nullptr;
    }
    const bool is_and = fn.builtin == Builtin::kAnd;
    for (size_t i = 1; i <= n; ++i) {
      const Value* v;
      if (i < cmd.args.size()) {
        v = EvalTerm(cmd.args[i], dot, scratch);
        if (v == nullptr) return nullptr;
      } else {
        v = final;
      }
      // Returns the deciding argument itself, not a bool. And stops at the first falsy argument,
      // or at the first truthy one, and the last argument is returned if none decided earlier. The
      // arguments after the deciding one are not evaluated, so errors in them do not surface.
      if (i == n || v->Truthy() != is_and) {
        if (v != &scratch) scratch = *v;
        return &scratch;
      }
    }
    return nullptr;
  }

  // Runs a builtin on arguments that are already evaluated. The argument count is checked in each
  // branch or in the method it calls, so a[0] is not read before the count is known.
  base::Result<Value> CallBuiltin(const Term& fn, std::span<const Value> a) {
    auto want = [&](size_t n) -> base::Result<void> {
      if (a.size() != n) return base::Fail(detail::WrongArgCount(fn.name, n, a.size()));
      return {};
    };
    auto calling = [&](std::string_view msg) {
      return base::Fail(fmt::format("error calling {}: {}", fn.name, msg));
    };
    switch (fn.builtin) {
      case Builtin::kNot: {
        if (auto w = want(1); !w) return base::Fail(w.error());
        return Value(!a[0].Truthy());
      }
      case Builtin::kLen: {
        if (auto w = want(1); !w) return base::Fail(w.error());
        const Value& v = a[0];
        if (v.is_list() || v.is_map() || v.is_text() || v.is_html()) {
          return Value(static_cast<int64_t>(v.Size()));
        }
        return calling(fmt::format("len of type {}", v.TypeName()));
      }
      case Builtin::kIndex:
        return Index(fn, a);
      case Builtin::kSlice:
        return Slice(fn, a);
      case Builtin::kEq:
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe:
        return Compare(fn, a);
      case Builtin::kPrint:
      case Builtin::kPrintln:
      case Builtin::kPrintf:
      case Builtin::kHtml:
      case Builtin::kJs:
      case Builtin::kUrlquery:
        return Print(fn, a);
      case Builtin::kCall:
        return calling("call of non-function");
      default:
        return base::Fail(fmt::format("function \"{}\" not defined", fn.name));
    }
  }

  static base::Error Calling(const Term& fn, std::string_view msg) {
    return base::Errorf("error calling {}: {}", fn.name, msg);
  }

  // Applies the keys from left to right, each to the result of the one before, so index m "k" 2
  // takes entry "k" of m and then its element 2. With no key the first argument is returned as it
  // is.
  base::Result<Value> Index(const Term& fn, std::span<const Value> a) {
    if (a.empty()) return base::Fail(detail::WrongArgCount(fn.name, 1, 0));
    Value cur = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
      const Value& k = a[i];
      if (cur.is_list() || cur.is_text()) {
        if (!k.is_int()) {
          return base::Fail(
              Calling(fn, fmt::format("cannot index slice/array with type {}", k.TypeName())));
        }
        int64_t idx = k.AsInt();
        // Negative values are rejected before the cast, which would turn them into huge unsigned
        // numbers.
        if (idx < 0 || static_cast<uint64_t>(idx) >= cur.Size()) {
          return base::Fail(Calling(fn, fmt::format("index out of range: {}", idx)));
        }
        // Indexing a text gives the byte as an integer, not a character: index "abc" 1 is 98. The
        // unsigned char cast keeps bytes above 127 from becoming negative.
        cur = cur.is_list()
                  ? cur.At(static_cast<size_t>(idx))
                  : Value(static_cast<int64_t>(static_cast<unsigned char>(cur.AsString()[idx])));
      } else if (cur.is_map()) {
        if (!k.is_text()) {
          return base::Fail(
              Calling(fn, fmt::format("value has type {}; should be string", k.TypeName())));
        }
        cur = cur.Get(k.AsString());
      } else if (cur.is_null()) {
        return base::Fail(Calling(fn, "index of untyped nil"));
      } else {
        return base::Fail(Calling(fn, fmt::format("can't index item of type {}", cur.TypeName())));
      }
    }
    return cur;
  }

  // Takes a list or text and up to two bounds, the upper one exclusive: slice "abcdef" 2 4 gives
  // "cd". A missing lower bound is 0 and a missing upper bound is the size.
  base::Result<Value> Slice(const Term& fn, std::span<const Value> a) {
    if (a.empty()) return base::Fail(detail::WrongArgCount(fn.name, 1, 0));
    const Value& v = a[0];
    if (!v.is_list() && !v.is_text()) {
      return base::Fail(Calling(fn, fmt::format("can't slice item of type {}", v.TypeName())));
    }
    if (a.size() > 3) return base::Fail(Calling(fn, "too many slice indexes"));
    size_t lo = 0, hi = v.Size();
    for (size_t i = 1; i < a.size(); ++i) {
      if (!a[i].is_int()) return base::Fail(Calling(fn, "cannot index slice/array with nil"));
      int64_t x = a[i].AsInt();
      // A bound equal to the size is allowed, unlike in Index, since it marks the end: slicing
      // "abc" from 3 gives an empty text.
      if (x < 0 || static_cast<uint64_t>(x) > v.Size()) {
        return base::Fail(Calling(fn, fmt::format("index out of range: {}", x)));
      }
      (i == 1 ? lo : hi) = static_cast<size_t>(x);
    }
    if (lo > hi)
      return base::Fail(Calling(fn, fmt::format("invalid slice index: {} > {}", lo, hi)));
    if (v.is_text()) return Value(v.AsString().substr(lo, hi - lo));
    const List& l = v.AsList();
    return Value(List(l.begin() + static_cast<std::ptrdiff_t>(lo),
                      l.begin() + static_cast<std::ptrdiff_t>(hi)));
  }

  // print, println, printf and the escapers html, js, urlquery.
  base::Result<Value> Print(const Term& fn, std::span<const Value> a) {
    // All arguments are checked before any is printed, as printing recurses into nested values and
    // cannot show a sequence.
    for (const Value& v : a) {
      if (v.is_seq()) return base::Fail(std::string(kSeqNotPrinted));
      if (internal::NestsDeeper(v, internal::kMaxDepth))
        return base::Fail(std::string(kTooDeepToPrint));
    }
    std::string s;
    switch (fn.builtin) {
      case Builtin::kPrint:
        internal::Sprint(s, a);
        return Value(std::move(s));
      case Builtin::kPrintln:
        internal::Sprintln(s, a);
        return Value(std::move(s));
      case Builtin::kPrintf:
        if (a.empty()) return base::Fail(detail::WrongArgCount(fn.name, 1, 0));
        if (!a[0].is_text()) return base::Fail(detail::WrongArgType("string", a[0]));
        internal::Sprintf(s, a[0].AsString(), a.subspan(1));
        return Value(std::move(s));
      default:
        break;
    }
    std::string joined;
    // A single text is escaped exactly as given; other arguments are first joined the way print
    // would do it.
    if (a.size() == 1 && a[0].is_text()) {
      joined = a[0].AsString();
    } else {
      internal::Sprint(joined, a);
    }
    if (fn.builtin == Builtin::kHtml) internal::BuiltinHtmlEscape(s, joined);
    if (fn.builtin == Builtin::kJs) internal::BuiltinJsEscape(s, joined);
    if (fn.builtin == Builtin::kUrlquery) internal::BuiltinUrlQuery(s, joined);
    return Value(std::move(s));
  }

  base::Result<Value> Compare(const Term& fn, std::span<const Value> a) {
    auto calling = [&](std::string_view msg) {
      return base::Fail(fmt::format("error calling {}: {}", fn.name, msg));
    };
    const bool is_eq = fn.builtin == Builtin::kEq;
    // Eq takes two or more arguments, the other comparisons exactly two.
    if (is_eq ? a.size() < 2 : a.size() != 2) {
      if (a.size() < 2) return calling("missing argument for comparison");
      return base::Fail(detail::WrongArgCount(fn.name, 2, a.size()));
    }
    // -1, 0, 1, or an error for values that cannot be ordered or compared.
    auto order = [&](const Value& x, const Value& y, bool equality) -> base::Result<int> {
      if (x.is_number() && y.is_number()) {
        // Integers are compared as integers, because a double cannot tell 9007199254740993 from
        // 9007199254740992. A mixed pair is compared as doubles.
        if (x.is_int() && y.is_int()) {
          return x.AsInt() < y.AsInt() ? -1 : x.AsInt() > y.AsInt() ? 1 : 0;
        }
        double dx = x.AsDouble(), dy = y.AsDouble();
        return dx < dy ? -1 : dx > dy ? 1 : 0;
      }
      bool xs = x.is_text() || x.is_html(), ys = y.is_text() || y.is_html();
      if (xs && ys) {
        int c = x.AsString().compare(y.AsString());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      // For eq and ne, 1 merely means "different" and says nothing about order. Null may be
      // compared with anything and equals just another null; without this line, testing a list
      // against nil would be an error.
      if (equality) {
        if (x.is_null() || y.is_null()) return x.is_null() && y.is_null() ? 0 : 1;
        if (x.is_bool() && y.is_bool()) return x.AsBool() == y.AsBool() ? 0 : 1;
        if (x.is_time() && y.is_time()) return x.AsTime() == y.AsTime() ? 0 : 1;
        if (x.is_list() || x.is_map() || y.is_list() || y.is_map()) {
          return base::Fail(fmt::format("error calling {}: non-comparable type", fn.name));
        }
        return base::Fail(
            fmt::format("error calling {}: incompatible types for comparison", fn.name));
      }
      if (x.kind() != y.kind() && !(xs && ys)) {
        // Picks the message: a number against a text is a mismatch of two types that each have an
        // order, while a bool or a list has no order at all.
        bool ordered = (x.is_number() || xs) && (y.is_number() || ys);
        return base::Fail(fmt::format(
            "error calling {}: {}", fn.name,
            ordered ? "incompatible types for comparison" : "invalid type for comparison"));
      }
      return base::Fail(fmt::format("error calling {}: invalid type for comparison", fn.name));
    };
    if (is_eq) {
      // True if the first argument equals any later one: eq 2 1 2 is true. The search stops at the
      // first match, so a value that cannot be compared causes an error only if it is reached
      // before that.
      for (size_t i = 1; i < a.size(); ++i) {
        auto o = order(a[0], a[i], true);
        if (!o) return base::Fail(o.error());
        if (*o == 0) return Value(true);
      }
      return Value(false);
    }
    bool equality = fn.builtin == Builtin::kNe;
    auto o = order(a[0], a[1], equality);
    if (!o) return base::Fail(o.error());
    switch (fn.builtin) {
      case Builtin::kNe:
        return Value(*o != 0);
      case Builtin::kLt:
        return Value(*o < 0);
      case Builtin::kLe:
        return Value(*o <= 0);
      case Builtin::kGt:
        return Value(*o > 0);
      default:
        return Value(*o >= 0);
    }
  }

  std::string& out_;
  Sink* sink_;
  size_t flush_at_;   // hand output to the sink once this much is buffered
  std::string text_;  // a printed value
  std::string step_;  // a value after its primary escaper
  // Variables in order of declaration, used as a stack: scopes end by resizing and lookups start
  // at the back. The names are views and are not copied, so the tree must outlive the run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  // Arguments of the calls in progress, the innermost on top. Each Call restores the size it
  // found.
  std::vector<Value> args_;
  const Tree* tree_ = nullptr;
  int depth_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace

// Held by pointer, so moving a Set leaves the Impl where it is. That matters because the analysis
// keeps the address of trees. A Set that has been moved from has no Impl and can only be destroyed
// or assigned to.
struct Set::Impl {
  std::string name;
  std::shared_ptr<const FuncMap> funcs;
  // Tables replaced by Funcs, kept alive for the trees that still point into them.
  std::vector<std::shared_ptr<const FuncMap>> earlier_funcs;
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> trees;
  // Guards analysis: Execute and Prepare may run from many threads on one parsed Set. The
  // escaped trees it hands out stay where they are while later entries are added.
  std::mutex analysis_mu;
  std::unique_ptr<internal::Analysis> analysis;
};

Set::Set(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

// Affects templates parsed from now on. Those parsed before keep calling the functions of the
// earlier table.
Set& Set::Funcs(std::shared_ptr<const FuncMap> funcs) {
  // Templates parsed so far point at functions of the table they were parsed with.
  if (impl_->funcs) impl_->earlier_funcs.push_back(std::move(impl_->funcs));
  impl_->funcs = std::move(funcs);
  return *this;
}

Set& Set::Funcs(const FuncMap& funcs) { return Funcs(std::make_shared<const FuncMap>(funcs)); }

bool Set::Has(std::string_view name) const { return impl_->trees.contains(name); }

namespace {

// Parses one source and merges its templates into the Set. A parse error returns before anything
// is changed. The merge takes no lock, so parsing must not overlap with Execute or Prepare on the
// same Set.
base::Result<void> ParseSource(Set::Impl& impl, std::string name, std::string text) {
  auto src = std::make_shared<internal::Source>(std::move(name), std::move(text));
  auto trees = internal::ParseText(src, impl.funcs.get());
  if (!trees) return base::Fail(trees.error());
  // Dropped because its escaped trees were derived from the old templates, and a new definition
  // can change any entry that calls it. The next Execute or Prepare builds it anew.
  impl.analysis.reset();
  for (auto& t : *trees) {
    auto it = impl.trees.find(t->name);
    // An empty definition does not replace one with content, so a file holding nothing but
    // definitions cannot wipe out an earlier template of the same name. In the other cases the
    // later definition wins.
    if (it != impl.trees.end() && t->empty && !it->second->empty) continue;
    impl.trees[t->name] = std::move(t);
  }
  return {};
}

}  // namespace

base::Result<void> Set::Parse(std::string name, std::string_view text) {
  return ParseSource(*impl_, std::move(name), std::string(text));
}

// Each template is named after the last part of its path: "pages/home.html" becomes "home.html",
// so of two files with the same base name the later one normally replaces the earlier. On an error
// the files before it stay parsed.
base::Result<void> Set::ParseFiles(std::span<const std::string> paths) {
  if (paths.empty()) return base::Fail("template: no files named in call to ParseFiles");
  for (const std::string& path : paths) {
    auto text = internal::ReadFile(path);
    if (!text) return base::Fail(text.error());
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    auto r = ParseSource(*impl_, std::move(base), std::move(*text));
    if (!r) return r;
  }
  return {};
}

namespace internal {

base::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return base::Fail(fmt::format("open {}: {}", path, reason));
  }
  struct stat st{};
  std::string text;
  // Directories, pipes and devices are refused here and end in the same read error as a failing
  // fstat.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The size spares the buffer's growth and its zeroing, and one read usually does: a regular
  // file gives less than asked only at its end. A file that grows meanwhile is read on.
  size_t size = ok ? static_cast<size_t>(st.st_size) : 0;
  while (ok) {
    const size_t room = std::max<size_t>(size + 1 - text.size(), 4096);
    ssize_t n = 0;
    text.resize_and_overwrite(text.size() + room, [&](char* p, size_t capacity) {
      // The bytes from earlier reads come first in the buffer; new ones are written after them,
      // and the returned length covers both. A failed read adds nothing.
      const size_t have = capacity - room;
      do {
        n = ::read(fd, p + have, room);
      } while (n < 0 && errno == EINTR);
      return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) ok = false;
    if (n < static_cast<ssize_t>(room)) break;
  }
  ::close(fd);
  if (!ok) return base::Fail(fmt::format("read {}: input/output error", path));
  return text;
}

}  // namespace internal

std::shared_ptr<const Keepsake> TextMemo::Load() const {
  std::lock_guard lock(mu_);
  return kept_;
}

// The first value kept wins. When two threads race to fill the memo, the later one gets the
// earlier one's value back, so callers must go on with the returned pointer and not with the one
// they passed in.
std::shared_ptr<const Keepsake> TextMemo::Keep(std::shared_ptr<const Keepsake> k) {
  std::lock_guard lock(mu_);
  if (kept_ == nullptr) kept_ = std::move(k);
  return kept_;
}

namespace {

// Finds the escaped form of a template, creating the analysis on first use. The lock covers the
// lookup and the analysis but not the execution, so concurrent runs wait for each other only here.
base::Result<const Tree*> Escaped(Set::Impl& impl, std::string_view name) {
  std::lock_guard lock(impl.analysis_mu);
  if (!impl.trees.contains(name)) {
    return base::Fail(fmt::format("template: no template \"{}\" associated with template \"{}\"",
                                  name, impl.name));
  }
  if (!impl.analysis) impl.analysis = std::make_unique<internal::Analysis>(&impl.trees);
  return impl.analysis->Entry(name);
}

}  // namespace

// Does the analysis without running the template, so its errors can be found before any output is
// written.
base::Result<void> Set::Prepare(std::string_view name) {
  auto tree = Escaped(*impl_, name);
  if (!tree) return base::Fail(tree.error());
  return {};
}

base::Result<void> Set::Execute(std::string_view name, const Value& data, Sink& out) {
  auto tree = Escaped(*impl_, name);
  if (!tree) return base::Fail(tree.error());
  std::string buffer;
  // The buffer is flushed after it crosses 16384 bytes, not before. The extra 1024 let a small
  // piece cross that mark without a reallocation: 16000 buffered plus 900 new bytes still fit in
  // 17408.
  buffer.reserve(kFlushSize + 1024);
  Executor ex(buffer, &out);
  return ex.Run(**tree, data);
}

// Appends to out without clearing it. If the run fails, the output written up to that point
// remains in the string.
base::Result<void> Set::Execute(std::string_view name, const Value& data, std::string& out) {
  auto tree = Escaped(*impl_, name);
  if (!tree) return base::Fail(tree.error());
  Executor ex(out, nullptr);
  return ex.Run(**tree, data);
}

}  // namespace tmpl
