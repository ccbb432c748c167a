// tmpl: templates in the syntax of Go's text/template, with contextual HTML escaping.
//
// A Set holds named templates parsed from files or strings. Before a template runs, an
// analysis pass walks its tree together with the markup around each action and decides, from
// the static text alone, how every value must be escaped where it lands: HTML text, RCDATA
// (<title>, <textarea>), quoted or unquoted attribute values, URLs, JavaScript, CSS. An action
// in a place the analysis cannot classify, or branches of an if/range/with that leave the
// markup in different states, make Execute fail before it writes anything. Nothing is ever
// emitted unescaped except an Html value in HTML text.
//
//   tmpl::Set set;
//   set.Funcs(funcs);
//   if (auto ok = set.ParseFiles(paths); !ok) return ok.error();
//   tmpl::StringSink out(body);
//   if (auto ok = set.Execute("layout", data, out); !ok) ...
//
// Thread safety: Value is an immutable value type; copies share their data and may be read
// from any number of threads. The one exception is a sequence (Value(std::shared_ptr<Sequence>)),
// which is used up as it is read: it belongs to the one execution that ranges over it. A FuncMap
// may be shared by many Sets at once, as long as its functions are safe to call concurrently.
// Once parsed, a Set may run Execute, Prepare and Has from any number of threads at once (the
// analysis they share is kept under a lock); Funcs, Parse and ParseFiles must not run beside
// anything else on the same Set. Cache (cache.h) hands out parsed Sets to share that way.
//
// Printing rules (a value in HTML text, before escaping):
//   null                  -> empty text
//   bool                  -> true / false
//   int                   -> decimal
//   double                -> Go's %v (strconv 'g', shortest): the fewest digits that read
//                            back exactly, in exponent form when the decimal exponent is
//                            below -4 or 6 and more: 0.30000000000000004, 150, 123456,
//                            1e+06, 1.5e-05, 1e+21
//   text                  -> itself
//   Html                  -> itself, unescaped in HTML text; escaped as text anywhere else
//   time point            -> UTC, "2006-01-02 15:04:05 +0000 UTC" (Go's time.Time form);
//                            fractional seconds are printed when present (".5")
//   list                  -> [a b c];  map -> map[k1:v1 k2:v2]
//   sequence              -> refused in an action (an execution error: printing would use
//                            it up); "<sequence>" where one stands inside a printed list or map
// Invalid UTF-8 in a value: every escaper reads each invalid byte as U+FFFD, so in HTML
// text or attributes a lone 0xA9 comes out as the three bytes of U+FFFD, in JavaScript as
// \ufffd and in a URL as %ef%bf%bd. Bytes of the template text itself are copied as they are.
//
// Escaping by context (the printed value, then):
//   HTML text, RCDATA, quoted attribute   & < > " ' + NUL -> &amp; &lt; &gt; &#34; &#39; &#43;
//                                         U+FFFD (Html values pass in HTML text only)
//   unquoted attribute value             the same plus blanks, = and ` as &#NN; an empty
//                                         value becomes ZgotmplZ
//   attribute name (<p {{.}}>)            lower-case letters and digits of a plain attribute
//                                         only (not on*, style, a URL attribute), else ZgotmplZ
//   URL attribute (href, src, action, formaction, hx-get/post/put/patch/delete, ...,
//   and the content of a meta element, which may be a refresh to a URL):
//     at the start                        a scheme other than http, https, mailto gives
//                                         #ZgotmplZ; otherwise characters that cannot stand
//                                         in a URL are percent-encoded. In a meta's content
//                                         the check reads past a refresh delay ("0;url=",
//                                         written in the template or in the value); an
//                                         action may not write an attribute name in a meta
//     later, before ? or #                the same percent-encoding, no scheme check
//     in the query or fragment            every byte but letters, digits and -._~ encoded
//   <script>, on* attributes, and the     a JSON literal (strings quoted, < > & U+2028/9 as
//   htmx attributes htmx runs as script   \u003c ...), padded with blanks when it starts or
//   (hx-on*, hx-vals, hx-headers,         ends with a letter or digit: " 42 "
//   hx-vars, hx-request, the [filter] of
//   hx-trigger; also with data-)
//   inside a '...' or "..." JS string      JS string escapes (\u0027, \/, \u003c, ...)
//   <style>, style attributes, hx-trigger  letters, digits, blanks and # % . , _ + - only
//   outside its [filters]                 (no "--"), else ZgotmplZ
// Attribute values are then escaped for their quoting as above. The analysis reads attribute
// values as the browser does, character references decoded (every named one, legacy names
// without ';', numeric ones with or without ';'), so &quot; or &#34 opens a JS string.
// Refused at analysis (an error, nothing written): an action inside a tag name, inside a
// partly written attribute name, in a JS regular expression, template literal or comment, in
// a CSS string, comment or url(), in srcdoc, in a URL part that branches leave ambiguous,
// right after a character reference it could complete (onclick="x=&quot{{.}}"), branches
// of if, with or range (whose body must also leave the context where it found it) that end
// in different contexts, among them a branch that leaves an attribute value empty right
// after "=" (<a onclick={{if .C}}f(){{end}} title="{{.T}}">: the browser would take the
// next attribute as the value). HTML comments of the template are dropped from the output,
// actions inside them included. The built-ins html, js and urlquery give texts that are
// escaped again for their context like any other text.
//
// Limits: blocks ({{else if}} included) and parentheses nest at most 1000 deep in a template
// (a parse error), blocks and template calls at most 1000 deep when the analysis or the
// execution runs ("exceeded maximum template depth (1000)"), and a list or map nested more
// than 1000 deep is not printed (an execution error). printf refuses widths and precisions
// from its arguments beyond +-1,000,000 as Go does (%!(BADWIDTH), %!(BADPREC)).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace tmpl {

// The escaping of a value in HTML text or a quoted attribute, the one rule of the templates'
// contextual escaper, for markup written by hand: & < > " ' + become &amp; &lt; &gt; &#34; &#39;
// &#43;, NUL and each byte of invalid UTF-8 become U+FFFD; everything else passes as it is.
// AppendHtmlEscaped(out, "a<b") appends "a&lt;b". Pure functions.
void AppendHtmlEscaped(std::string& out, std::string_view text);
[[nodiscard]] std::string HtmlEscape(std::string_view text);

// Markup that is trusted by whoever builds it and goes into HTML text unescaped.
struct Html {
  std::string text;
};

class Value;
class Sequence;
namespace internal {
struct SeqAccess;
}  // namespace internal
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using TimePoint = std::chrono::system_clock::time_point;

// A dynamically typed, immutable template value. Texts, lists, maps and Html are held by
// shared pointer, so copying a Value never copies its contents.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kList, kMap, kHtml, kTime, kSeq };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool) { scalar_.b = b; }
  // Every integer type but bool and the character types is stored as int64 (values of
  // unsigned types above INT64_MAX wrap).
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
             !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>)
  Value(T i) : kind_(Kind::kInt) {
    scalar_.i = static_cast<int64_t>(i);
  }
  Value(double d) : kind_(Kind::kDouble) { scalar_.d = d; }
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(std::string s);
  Value(const char* s) : Value(std::string(s)) {}
  Value(char* s) : Value(std::string(s)) {}
  // Any other pointer would silently become a bool.
  template <typename T>
  Value(T*) = delete;
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(List list);
  Value(Map map);
  Value(Html html);
  Value(TimePoint t);
  // A list read one item at a time from `seq` as a range pulls it (see Sequence); a null
  // pointer is the null Value.
  Value(std::shared_ptr<Sequence> seq);

  // Copies share the data. The last copy of a list or map releases what it holds in a loop,
  // not by recursion, so nesting of any depth is released without exhausting the stack.
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o) {
    Value copy(o);
    Swap(copy);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value moved(std::move(o));
    Swap(moved);
    return *this;
  }
  ~Value() {
    if (ptr_ != nullptr && (kind_ == Kind::kList || kind_ == Kind::kMap)) ReleaseNested();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_int() const { return kind_ == Kind::kInt; }
  bool is_double() const { return kind_ == Kind::kDouble; }
  // An int or a double.
  bool is_number() const { return kind_ == Kind::kInt || kind_ == Kind::kDouble; }
  bool is_text() const { return kind_ == Kind::kText; }
  bool is_list() const { return kind_ == Kind::kList; }
  bool is_map() const { return kind_ == Kind::kMap; }
  bool is_html() const { return kind_ == Kind::kHtml; }
  bool is_time() const { return kind_ == Kind::kTime; }
  bool is_seq() const { return kind_ == Kind::kSeq; }

  // The accessors give the stored value when the kind matches and a zero value otherwise
  // (false, 0, empty text, empty list or map, the epoch). AsDouble also converts an int, and
  // AsString also gives the markup of an Html value.
  bool AsBool() const { return kind_ == Kind::kBool && scalar_.b; }
  int64_t AsInt() const { return kind_ == Kind::kInt ? scalar_.i : 0; }
  double AsDouble() const;
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;
  const Html& AsHtml() const;
  TimePoint AsTime() const;

  // The value under `key` in a map; a null Value when this is not a map or has no such key.
  const Value& Get(std::string_view key) const;
  // The element at `i` of a list; a null Value when out of range or not a list.
  const Value& At(size_t i) const;
  // Elements of a list, entries of a map, bytes of a text; 0 for anything else (a sequence
  // included: its length is not known before it is read).
  size_t Size() const;

  // Go's truth: false for null, false, 0, 0.0, and empty text, Html, list or map; true for
  // everything else, every time point included. A sequence is true when it yields an item:
  // its first item is pulled ahead and kept for the range that follows. A sequence whose
  // first pull failed counts as true, and the range over it then fails with that error.
  bool Truthy() const;

  // The printing rules of the file comment, without any escaping.
  std::string ToString() const;
  void AppendTo(std::string& out) const;

  // Go's type name for error messages: "int", "float64", "string", "bool", "[]interface {}",
  // "map[string]interface {}", "template.HTML", "time.Time", "<nil>"; "sequence" for a
  // sequence.
  std::string_view TypeName() const;

 private:
  friend struct internal::SeqAccess;
  friend bool operator==(const Value& a, const Value& b);
  void Swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(scalar_, o.scalar_);
    ptr_.swap(o.ptr_);
  }
  void ReleaseNested() noexcept;

  Kind kind_ = Kind::kNull;
  union {
    bool b;
    int64_t i;
    double d;
    int64_t ns;  // time point: nanoseconds since the epoch
  } scalar_ = {.i = 0};
  // Text (std::string), List, Map or Html, immutable once built; or the state of a sequence.
  std::shared_ptr<const void> ptr_;
};

// The source of a sequence value: a list produced one item at a time, for lists too long to
// hold whole while a page is written (a range pulls each item just before it runs its body
// with it, so only the current item need exist).
//
// What a template may do with a sequence value:
//   {{range .S}} ... {{else}} ... {{end}}   pulls the items in order ($i counts from 0), the
//                                           else branch when the first pull yields nothing;
//                                           {{break}} stops pulling. A failed pull ends the
//                                           execution with the pull's error message
//                                           ("template: f.html:3:8: executing "f.html" at
//                                           <.S>: <message>") after what was written before.
//   {{if .S}}, {{with .S}}, not, and, or    true when it yields an item (pulled ahead, kept
//                                           for the range); a failed pull in if or with
//                                           ends the execution as above.
//   passing it on: {{template "t" .S}}, a variable, a function argument.
// A sequence is read once: a second range over it, or if/with after a range, is an execution
// error ("sequence already read"). Printing it, len, index, slice and comparing it with eq are
// execution errors too.
class Sequence {
 public:
  virtual ~Sequence() = default;
  // The next item, or std::nullopt once there are none (Next is not called again after that,
  // nor after an error).
  virtual base::Result<std::optional<Value>> Next() = 0;
};

// Structural equality, lists and maps element by element; ints and doubles compare by
// numeric value, texts and Html by their bytes only within the same kind.
bool operator==(const Value& a, const Value& b);

// A function callable from templates. It receives the evaluated arguments, in order, and
// returns a value or an error; an error stops execution and is reported with the location
// of the call.
using Func = std::function<base::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// Wraps a plain C++ callable into a Func that checks the count and the types of its
// arguments with Go's messages, naming `name`:
//   "wrong number of args for formatMoney: want 1 got 2"
//   "wrong type for value; expected float64; got string"
// Parameter types: double (accepts an int or a double value), int64_t or int (an int value),
// bool, std::string or std::string_view (a text value), Html, TimePoint, and const Value&
// (anything). The return type is anything Value converts from, Value itself, or a
// base::Result of those; a failed Result is reported as "error calling NAME: <message>".
template <typename F>
Func MakeFunc(std::string name, F fn);

// funcs[name] = MakeFunc(name, fn).
template <typename F>
void AddFunc(FuncMap& funcs, std::string name, F fn) {
  funcs[name] = MakeFunc(name, std::move(fn));
}

// What a sink derives from a static piece of template text and keeps beside it (see
// TextMemo). Each sink defines its own kind and recognises it by dynamic_pointer_cast.
class Keepsake {
 public:
  virtual ~Keepsake() = default;
};

// A slot beside one static piece of template text, made when the template is analysed and
// released with the Set, shared by every execution of it from every thread. A sink may keep
// there what it derives from the text (its compressed form, say), so that the work is done
// once per parsed template rather than once per execution.
class TextMemo {
 public:
  // What is kept, or null.
  [[nodiscard]] std::shared_ptr<const Keepsake> Load() const;
  // Keeps `k` unless something is kept already; gives what is kept afterwards.
  std::shared_ptr<const Keepsake> Keep(std::shared_ptr<const Keepsake> k);

 private:
  mutable std::mutex mu_;  // guards kept_
  std::shared_ptr<const Keepsake> kept_;
};

// Where Execute writes. Output arrives in pieces of about 16 KB (a long static text in one
// piece of its own size), and whatever was produced before an execution error is written
// before Execute returns that error.
class Sink {
 public:
  // Template text (no action in it) of at least this many bytes in one piece reaches
  // WriteStatic rather than Write.
  static constexpr size_t kStaticText = 2048;

  virtual ~Sink() = default;
  virtual void Write(std::string_view text) = 0;
  // A piece of the template's own text, the same bytes at every execution of this parsed
  // template, with the memo that stands beside it (see TextMemo). Everything before it has
  // been written. By default it is written as any other text.
  virtual void WriteStatic(std::string_view text, TextMemo& memo) {
    (void)memo;
    Write(text);
  }
};

// Appends to a string the caller owns.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Write(std::string_view text) override { out_.append(text); }

 private:
  std::string& out_;
};

// Hands every piece to a callback.
class FuncSink final : public Sink {
 public:
  explicit FuncSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Write(std::string_view text) override { fn_(text); }

 private:
  std::function<void(std::string_view)> fn_;
};

// A set of named templates sharing one function table.
//
// Template syntax is Go's text/template: {{.Field.Sub}}, {{$}}, {{$x := pipeline}},
// {{$x = pipeline}}, pipelines with |, (sub pipelines), {{if}}/{{else if}}/{{else}}/{{end}},
// {{range $i, $e := pipeline}} (lists in order, maps in key order) with {{else}}, {{break}}
// and {{continue}}, {{with}} with {{else}} and {{else with}}, {{define "n"}}, {{template "n"
// pipeline}}, {{block "n" pipeline}}, comments {{/* */}}, trim markers {{- and -}}. Literals:
// "interpreted" and `raw` strings, 'c' runes (as ints), ints (decimal, 0x, 0o, 0b, _), floats,
// true, false, nil. Built-in functions: and, or (short-circuit; give the deciding value), not,
// eq (eq x a b ...: x equals any of a, b, ...), ne, lt, le, gt, ge (ints with ints, doubles
// with doubles, an int with a double, texts with texts), len, index, slice, print, printf
// (%v %d %s %q %x %X %f %e %g %t %c %%, flags, width and precision), println, html, js,
// urlquery. A function of the FuncMap with a built-in's name replaces the built-in.
//
// A field of a map that has no such key gives null; a field of null gives null; a field of
// anything else is an execution error.
class Set {
 public:
  // `name` is the set's own name, used in error texts ("... associated with template "").
  explicit Set(std::string name = "");
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // The functions templates may call. Must be given before parsing: a call of an unknown
  // function is a parse error. The table is shared, never copied; templates parsed before a
  // later call keep the functions they were parsed with.
  Set& Funcs(std::shared_ptr<const FuncMap> funcs);
  // Same, copying the table.
  Set& Funcs(const FuncMap& funcs);

  // Reads and parses each file in order. Each file's top level becomes a template named by
  // the file's base name ("list.html"); every define and block joins the set. A later
  // definition replaces an earlier one, except that a definition holding only blanks and
  // comments never replaces a non-empty one. Errors:
  //   "open templates/x.html: no such file or directory"
  //   "template: list.html:12: function "foo" not defined"
  // On failure the set keeps the templates of the files before the failing one.
  base::Result<void> ParseFiles(std::span<const std::string> paths);
  // Parses `text` as the template `name`, with the same rules as ParseFiles.
  base::Result<void> Parse(std::string name, std::string_view text);

  // True when a template of this name is defined.
  bool Has(std::string_view name) const;

  // Runs the template `name` with `data` as dot. The escaping analysis of `name` and of all
  // it calls runs first (once per Set, cached); when it fails, or `name` is not defined,
  // nothing is written. Output is streamed to `out` as it is produced, the template's long
  // static texts through Sink::WriteStatic; an execution error
  // stops at that point, after flushing what was produced before it. Errors:
  //   "template: no template "layout" associated with template """
  //   "html/template:list.html:4:15: {{.X}} appears in an ambiguous context within a URL"
  //   "template: list.html:3:10: executing "list.html" at <.X>: <reason>"
  base::Result<void> Execute(std::string_view name, const Value& data, Sink& out);
  // Same, appending to `out` directly (no intermediate buffer); the fastest form.
  base::Result<void> Execute(std::string_view name, const Value& data, std::string& out);

  // Runs only the escaping analysis of `name` (what Execute does first), with its errors.
  base::Result<void> Prepare(std::string_view name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------
// Implementation of MakeFunc.

namespace detail {

base::Error WrongArgCount(std::string_view name, size_t want, size_t got);
base::Error WrongArgType(std::string_view expected, const Value& got);
base::Error CallFailed(std::string_view name, const base::Error& error);

template <typename T>
struct ArgConv;

template <>
struct ArgConv<double> {
  static base::Result<double> Get(const Value& v) {
    if (v.is_number()) return v.AsDouble();
    return base::Fail(WrongArgType("float64", v));
  }
};
template <>
struct ArgConv<int64_t> {
  static base::Result<int64_t> Get(const Value& v) {
    if (v.is_int()) return v.AsInt();
    return base::Fail(WrongArgType("int64", v));
  }
};
template <>
struct ArgConv<int> {
  static base::Result<int> Get(const Value& v) {
    if (v.is_int()) return static_cast<int>(v.AsInt());
    return base::Fail(WrongArgType("int", v));
  }
};
template <>
struct ArgConv<bool> {
  static base::Result<bool> Get(const Value& v) {
    if (v.is_bool()) return v.AsBool();
    return base::Fail(WrongArgType("bool", v));
  }
};
template <>
struct ArgConv<std::string> {
  static base::Result<std::string> Get(const Value& v) {
    if (v.is_text()) return v.AsString();
    return base::Fail(WrongArgType("string", v));
  }
};
template <>
struct ArgConv<std::string_view> {
  static base::Result<std::string_view> Get(const Value& v) {
    if (v.is_text()) return std::string_view(v.AsString());
    return base::Fail(WrongArgType("string", v));
  }
};
template <>
struct ArgConv<Html> {
  static base::Result<Html> Get(const Value& v) {
    if (v.is_html()) return v.AsHtml();
    return base::Fail(WrongArgType("template.HTML", v));
  }
};
template <>
struct ArgConv<TimePoint> {
  static base::Result<TimePoint> Get(const Value& v) {
    if (v.is_time()) return v.AsTime();
    return base::Fail(WrongArgType("time.Time", v));
  }
};
template <>
struct ArgConv<Value> {
  static base::Result<Value> Get(const Value& v) { return v; }
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {};

template <typename R>
base::Result<Value> ToResult(std::string_view name, R&& r) {
  if constexpr (IsResult<std::decay_t<R>>::value) {
    if (!r) return base::Fail(CallFailed(name, r.error()));
    if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
      return Value();
    } else {
      return Value(std::move(*r));
    }
  } else {
    return Value(std::forward<R>(r));
  }
}

template <typename Sig>
struct Signature;
template <typename R, typename... A>
struct Signature<R(A...)> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t kArity = sizeof...(A);
};
template <typename R, typename... A>
struct Signature<R (*)(A...)> : Signature<R(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> : Signature<R(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> : Signature<R(A...)> {};
template <typename F>
  requires requires { &F::operator(); }
struct Signature<F> : Signature<decltype(&F::operator())> {};

template <typename F, typename Tuple, size_t... I>
base::Result<Value> CallWith(const std::string& name, F& fn,
                             [[maybe_unused]] std::span<const Value> args,
                             std::index_sequence<I...>) {
  std::tuple<base::Result<std::tuple_element_t<I, Tuple>>...> conv{
      ArgConv<std::tuple_element_t<I, Tuple>>::Get(args[I])...};
  bool ok = true;
  base::Error err = base::Error::New("");
  (
      [&] {
        if (ok && !std::get<I>(conv)) {
          ok = false;
          err = std::get<I>(conv).error();
        }
      }(),
      ...);
  if (!ok) return base::Fail(err);
  return ToResult(name, fn(std::move(*std::get<I>(conv))...));
}

}  // namespace detail

template <typename F>
Func MakeFunc(std::string name, F fn) {
  using Sig = detail::Signature<std::decay_t<F>>;
  return [name = std::move(name),
          fn = std::move(fn)](std::span<const Value> args) mutable -> base::Result<Value> {
    if (args.size() != Sig::kArity) {
      return base::Fail(detail::WrongArgCount(name, Sig::kArity, args.size()));
    }
    return detail::CallWith<F, typename Sig::Args>(name, fn, args,
                                                   std::make_index_sequence<Sig::kArity>{});
  };
}

}  // namespace tmpl
