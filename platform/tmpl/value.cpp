// Value, printing of values, and the printf family.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/tmpl/internal.h"
#include "platform/tmpl/tmpl.h"

namespace tmpl {

namespace {

// Builds, reads, compares, frees and prints the values that templates work on, with text in the
// style of Go's fmt. A value's kind says which type stands behind its shared pointer, so the
// accessors here test the kind before they cast, and a mismatch yields a zero or a shared empty
// object instead of an error. Printing runs through AppendValue and AppendNested, which call each
// other down lists and maps. Sprintf copies plain text, lets ReadSpec parse what follows a '%',
// then hands one argument to FormatOne, which ends in Pad or BadVerb. Sequences change when read:
// Peek may look ahead until Begin, and Next then takes the items.
const std::string& EmptyString() {
  static const std::string* s = new std::string();
  return *s;
}
const List& EmptyList() {
  static const List* l = new List();
  return *l;
}
const Map& EmptyMap() {
  static const Map* m = new Map();
  return *m;
}
const Html& EmptyHtml() {
  static const Html* h = new Html();
  return *h;
}
// What failed lookups return by reference. It is never deleted, so such a reference stays valid
// even while other statics are destroyed at exit.
const Value& NullValue() {
  static const Value* v = new Value();
  return *v;
}

// A map with, for the few-field maps that records become, its entries in a flat array:
// field lookups scan it instead of walking the tree.
struct MapData {
  static constexpr size_t kFlat = 8;
  // The flat entries point into this object's own map, so a MapData must be built in place and not
  // copied: a copy's pointers would still lead into the first map.
  explicit MapData(Map m) : map(std::move(m)) {
    if (map.size() <= kFlat) {
      for (const auto& e : map) flat[count++] = &e;
    }
  }
  Map map;
  // Zero with a non-empty map means the map was too big for the flat array. With 9 entries count
  // stays 0 and lookups go to the tree.
  size_t count = 0;
  const Map::value_type* flat[kFlat] = {};
};

// The state of a sequence, shared by the copies of its value. Reading changes it: a sequence
// belongs to one execution (see tmpl.h).
struct SeqData {
  explicit SeqData(std::shared_ptr<Sequence> s) : source(std::move(s)) {}
  std::shared_ptr<Sequence> source;
  std::optional<Value> ahead;         // the item pulled ahead by Peek
  std::optional<base::Error> failed;  // a pull that failed, given again to every later call
  bool done = false;                  // the source said there are no more
  bool begun = false;                 // a range has started reading
};

base::Error AlreadyRead() { return base::Error::New("sequence already read"); }

}  // namespace

Value::Value(std::shared_ptr<Sequence> seq) {
  // A null source leaves the members at their defaults, so no SeqData exists without a source to
  // pull from.
  if (seq == nullptr) return;
  kind_ = Kind::kSeq;
  ptr_ = std::make_shared<SeqData>(std::move(seq));
}

namespace internal {

namespace {

// The caller must already know that the value is a sequence: nothing here checks the kind before
// the cast. The state is mutable through a const Value, which is how copies of one value see each
// other's reads.
SeqData& seqData(const std::shared_ptr<const void>& ptr) {
  // Created mutable by Value(std::shared_ptr<Sequence>).
  return *const_cast<SeqData*>(static_cast<const SeqData*>(ptr.get()));
}

// Pulls one item from the source into d.ahead, unless one is held or the source is spent.
base::Result<void> pull(SeqData& d) {
  // A failure is tested first and is final: the source is not asked again after it has reported an
  // error.
  if (d.failed) return base::Fail(*d.failed);
  if (d.ahead || d.done) return {};
  auto next = d.source->Next();
  if (!next) {
    d.failed = next.error();
    return base::Fail(next.error());
  }
  // Two layers are unwrapped here: the outer result tells success from failure, the inner optional
  // tells an item from the end of the sequence.
  if (*next) {
    d.ahead = std::move(**next);
  } else {
    d.done = true;
  }
  return {};
}

}  // namespace

// Tells whether an item is left without using it up. The item stays in `ahead`, so a second Peek
// pulls nothing more and the first Next returns that same item.
base::Result<bool> SeqAccess::Peek(const Value& v) {
  SeqData& d = seqData(v.ptr_);
  if (d.begun) return base::Fail(AlreadyRead());
  if (auto pulled = pull(d); !pulled) return base::Fail(pulled.error());
  return d.ahead.has_value();
}

// Claims the sequence for one reader; a second Begin on it or on a copy fails. Next does not check
// this flag, so callers have to call Begin first.
base::Result<void> SeqAccess::Begin(const Value& v) {
  SeqData& d = seqData(v.ptr_);
  if (d.begun) return base::Fail(AlreadyRead());
  d.begun = true;
  return {};
}

base::Result<std::optional<Value>> SeqAccess::Next(const Value& v) {
  SeqData& d = seqData(v.ptr_);
  if (auto pulled = pull(d); !pulled) return base::Fail(pulled.error());
  // The exchange matters: moving out of an optional leaves it engaged, and pull would then believe
  // an item is still held. At the end of the source `ahead` is empty, so the caller gets nullopt.
  return std::exchange(d.ahead, std::nullopt);
}

}  // namespace internal

Value::Value(std::string s)
    : kind_(Kind::kText), ptr_(std::make_shared<const std::string>(std::move(s))) {}
// Lists and maps are built as mutable objects: ReleaseNested takes their elements apart.
Value::Value(List list) : kind_(Kind::kList), ptr_(std::make_shared<List>(std::move(list))) {}
Value::Value(Map map) : kind_(Kind::kMap), ptr_(std::make_shared<MapData>(std::move(map))) {}

// Frees deep nesting with a loop and an explicit stack in place of recursive destructors, which
// could exhaust the call stack. Only for lists and maps: whatever is not a list is cast to
// MapData.
void Value::ReleaseNested() noexcept {
  if (ptr_.use_count() != 1) return;  // another copy still holds the data
  // Lists and maps held only by the one being released, waiting to be taken apart. Each is
  // emptied of such children before it is freed, so freeing it never recurses deeply.
  std::vector<std::pair<Kind, std::shared_ptr<const void>>> pending;
  auto take = [&](Value& e) {
    // A child with another owner is left alone, since emptying it would change data that a
    // different value still shows. Scalars and texts are left too, as they hold no children.
    if (e.ptr_ != nullptr && (e.kind_ == Kind::kList || e.kind_ == Kind::kMap) &&
        e.ptr_.use_count() == 1) {
      pending.emplace_back(e.kind_, std::move(e.ptr_));
    }
  };
  // From here this value no longer owns its data, so the reset in the loop drops the last
  // reference.
  std::pair<Kind, std::shared_ptr<const void>> cur(kind_, std::move(ptr_));
  while (true) {
    if (cur.first == Kind::kList) {
      for (Value& e : *const_cast<List*>(static_cast<const List*>(cur.second.get()))) take(e);
    } else {
      auto* m = const_cast<MapData*>(static_cast<const MapData*>(cur.second.get()));
      for (auto& entry : m->map) take(entry.second);
    }
    // The solely owned lists and maps inside were moved to `pending` and left with a null pointer,
    // so this frees one level. For a list in a list in a list, the loop runs three times with at
    // most one entry waiting.
    cur.second.reset();
    if (pending.empty()) return;
    cur = std::move(pending.back());
    pending.pop_back();
  }
}
Value::Value(Html html) : kind_(Kind::kHtml), ptr_(std::make_shared<const Html>(std::move(html))) {}
Value::Value(TimePoint t) : kind_(Kind::kTime) {
  // The time is kept as a count of nanoseconds since the epoch. A 64-bit count reaches about 292
  // years either side of it, so times have to lie within that range.
  scalar_.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Integers widen to double, which is exact up to 2^53 in magnitude and may round beyond. Other
// kinds give 0.
double Value::AsDouble() const {
  if (kind_ == Kind::kDouble) return scalar_.d;
  if (kind_ == Kind::kInt) return static_cast<double>(scalar_.i);
  return 0;
}

// Serves both plain text and HTML. The reference points into the shared data, so it lasts as long
// as some copy of the value holds that data.
const std::string& Value::AsString() const {
  if (kind_ == Kind::kText) return *static_cast<const std::string*>(ptr_.get());
  if (kind_ == Kind::kHtml) return static_cast<const Html*>(ptr_.get())->text;
  return EmptyString();
}

const List& Value::AsList() const {
  return kind_ == Kind::kList ? *static_cast<const List*>(ptr_.get()) : EmptyList();
}

const Map& Value::AsMap() const {
  return kind_ == Kind::kMap ? static_cast<const MapData*>(ptr_.get())->map : EmptyMap();
}

const Html& Value::AsHtml() const {
  return kind_ == Kind::kHtml ? *static_cast<const Html*>(ptr_.get()) : EmptyHtml();
}

TimePoint Value::AsTime() const {
  if (kind_ != Kind::kTime) return TimePoint();
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(scalar_.ns)));
}

// A missing key, a key that holds null and a value that is not a map all give a null value, so the
// caller can't tell them apart from the result.
const Value& Value::Get(std::string_view key) const {
  if (kind_ != Kind::kMap) return NullValue();
  const MapData& d = *static_cast<const MapData*>(ptr_.get());
  // The flat array is complete whenever count is above zero. An empty map also takes this branch:
  // the loop runs zero times and the answer is null, with no tree search.
  if (d.count > 0 || d.map.empty()) {
    // Field names are short: compare lengths, then bytes inline, without a memcmp call.
    const size_t n = key.size();
    for (size_t i = 0; i < d.count; ++i) {
      const std::string& k = d.flat[i]->first;
      if (k.size() != n) continue;
      size_t j = 0;
      while (j < n && k[j] == key[j]) ++j;
      if (j == n) return d.flat[i]->second;
    }
    return NullValue();
  }
  auto it = d.map.find(key);
  return it == d.map.end() ? NullValue() : it->second;
}

// The index is unsigned, so a negative number converted to it becomes huge and falls out of range,
// giving null.
const Value& Value::At(size_t i) const {
  if (kind_ != Kind::kList) return NullValue();
  const List& l = *static_cast<const List*>(ptr_.get());
  return i < l.size() ? l[i] : NullValue();
}

// Text is measured in bytes, not runes. A sequence reports 0 because counting it would mean
// reading it.
size_t Value::Size() const {
  switch (kind_) {
    case Kind::kList:
      return AsList().size();
    case Kind::kMap:
      return AsMap().size();
    case Kind::kText:
    case Kind::kHtml:
      return AsString().size();
    default:
      return 0;
  }
}

bool Value::Truthy() const {
  switch (kind_) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return scalar_.b;
    case Kind::kInt:
      return scalar_.i != 0;
    case Kind::kDouble:
      // Negative zero is false here, while NaN is true, as it compares unequal to 0.
      return scalar_.d != 0;
    case Kind::kText:
    case Kind::kHtml:
      return !AsString().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
    case Kind::kTime:
      return true;
    // Testing a sequence may pull its first item, which Peek keeps for the later read. A failed or
    // already read sequence counts as true. A pull error stays stored, so a later Next still
    // reports it.
    case Kind::kSeq: {
      auto any = internal::SeqAccess::Peek(*this);
      return !any || *any;
    }
  }
  return false;
}

std::string Value::ToString() const {
  std::string out;
  AppendTo(out);
  return out;
}

namespace {

// Declared ahead because AppendNested and AppendValue are mutually recursive.
void AppendValue(std::string& out, const Value& v, int depth);

// Go's %v of a value nested in a list or map, where null reads "<nil>". Nesting beyond the
// depth limit prints as "..." (Execute refuses such a value before it prints it).
void AppendNested(std::string& out, const Value& v, int depth = 0) {
  if (v.is_null()) {
    out += "<nil>";
  } else if (depth > internal::kMaxDepth) {
    // Ends the recursion, so a very deep value can't use up the call stack while it is printed.
    out += "...";
  } else {
    AppendValue(out, v, depth);
  }
}

void AppendValue(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      // A null printed on its own leaves no text. The "<nil>" form comes from AppendNested, so a
      // list of 1, null and "a" reads "[1 <nil> a]".
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      internal::AppendInt(out, v.AsInt());
      return;
    case Value::Kind::kDouble:
      internal::AppendDouble(out, v.AsDouble());
      return;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
      out += v.AsString();
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendNested(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      // Entries appear in the map's own iteration order, for example "map[a:1 b:<nil>]".
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendNested(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::kTime:
      internal::AppendTime(out, v.AsTime());
      return;
    case Value::Kind::kSeq:
      out += "<sequence>";  // printing must not use it up
      return;
  }
}

}  // namespace

void Value::AppendTo(std::string& out) const { AppendValue(out, *this, 0); }

namespace internal {

// Tells whether non-empty lists or maps nest more than `limit` levels deep. With limit 1, [[1]] is
// too deep but [[]] is not, since an empty container adds no level. The recursion itself goes no
// deeper than the limit, because a non-empty container at limit 0 returns at once.
bool NestsDeeper(const Value& v, int limit) {
  if (v.is_list()) {
    if (limit <= 0 && !v.AsList().empty()) return true;
    for (const Value& e : v.AsList()) {
      if (NestsDeeper(e, limit - 1)) return true;
    }
  } else if (v.is_map()) {
    if (limit <= 0 && !v.AsMap().empty()) return true;
    for (const auto& [k, e] : v.AsMap()) {
      if (NestsDeeper(e, limit - 1)) return true;
    }
  }
  return false;
}

}  // namespace internal

// These names end up in error messages and in the output for bad verbs and extra arguments, so
// changing one changes visible text.
std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kHtml:
      return "template.HTML";
    case Kind::kTime:
      return "time.Time";
    case Kind::kSeq:
      return "sequence";
  }
  return "?";
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) {
    // Two integers are compared exactly. Going through double would make 9007199254740993 and
    // 9007199254740992 equal.
    if (a.is_int() && b.is_int()) return a.AsInt() == b.AsInt();
    return a.AsDouble() == b.AsDouble();
  }
  // Past the numbers, kinds must match: text and HTML with the same characters are not equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kNull:
      return true;
    case K::kBool:
      return a.AsBool() == b.AsBool();
    case K::kText:
    case K::kHtml:
      return a.AsString() == b.AsString();
    case K::kList:
      return a.AsList() == b.AsList();
    case K::kMap:
      return a.AsMap() == b.AsMap();
    case K::kTime:
      return a.AsTime() == b.AsTime();
    case K::kSeq:
      // Comparing items would consume them, so two sequences are equal when they share the same
      // state, as copies of one value do.
      return a.ptr_ == b.ptr_;
    default:
      return false;
  }
}

namespace detail {

base::Error WrongArgCount(std::string_view name, size_t want, size_t got) {
  return base::Errorf("wrong number of args for {}: want {} got {}", name, want, got);
}

base::Error WrongArgType(std::string_view expected, const Value& got) {
  // Null gets its own wording because it has no useful type to name.
  if (got.is_null()) return base::Errorf("invalid value; expected {}", expected);
  return base::Errorf("wrong type for value; expected {}; got {}", expected, got.TypeName());
}

base::Error CallFailed(std::string_view name, const base::Error& error) {
  return error.Wrap(fmt::format("error calling {}", name));
}

}  // namespace detail

namespace internal {

void AppendInt(std::string& out, int64_t i) {
  // The longest int64, -9223372036854775808, takes 20 characters, so 24 suffice. to_chars writes
  // no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

namespace {

// Shortest round-trip digits of |d| (finite, non-zero) and the decimal exponent of the
// first digit: d = 0.d1d2d3... * 10^(exp+1).
void ShortestDigits(double d, std::string& digits, int& exp) {
  char buf[40];
  // Scientific form puts one digit before the point, so the printed exponent is that of the first
  // digit. 1234.5 becomes "1.2345e+03", giving digits "12345" and exp 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits += s[i];
  }
  // from_chars accepts a leading '-' but not a '+', so the plus has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
}

void AppendExponent(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, so 6 prints as "e+06".
  if (a < 10) out += '0';
  AppendInt(out, a);
}

}  // namespace

void AppendDouble(std::string& out, double d) {
  // NaN, infinities and zero must be dealt with before ShortestDigits, which needs a finite,
  // non-zero number.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  std::string digits;
  int exp = 0;
  ShortestDigits(d, digits, exp);
  if (d < 0) out += '-';
  // Very small and large numbers use an exponent: 100000 has exp 5 and prints in full, 1000000 has
  // exp 6 and prints as "1e+06". At the low end 0.0001 stays as it is and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExponent(out, exp, 'e');
    return;
  }
  if (exp < 0) {
    out += "0.";
    // The zeros between the point and the first digit: 0.05 has digits "5" and exp -2, so one zero
    // is written.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t int_digits = static_cast<size_t>(exp) + 1;
  // The digits may stop before the units place. 1200 has digits "12" and exp 3, so four integer
  // digits are needed and two zeros are added.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

void AppendTime(std::string& out, TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need borrowing to keep the fraction and
  // the time of day non-negative. One nanosecond before the epoch gives frac 999999999 and secs
  // -1, then rem 86399 and days -1: 1969-12-31 23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  out += fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     rem / 3600, rem / 60 % 60, rem % 60);
  if (frac != 0) {
    // Padding to nine digits must come before trailing zeros are dropped: 5000000 ns becomes
    // "005000000" and then ".005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += " +0000 UTC";
}

void Sprint(std::string& out, std::span<const Value> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // Go adds a space between operands when neither is a string.
    if (i > 0 && !args[i].is_text() && !args[i - 1].is_text()) out += ' ';
    AppendNested(out, args[i]);
  }
}

void Sprintln(std::string& out, std::span<const Value> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    AppendNested(out, args[i]);
  }
  out += '\n';
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t r = DecodeRune(s, i, len);
    // A bad byte decodes to U+FFFD with length 1, while a real U+FFFD in the text takes three
    // bytes. The length keeps them apart: the first is escaped as \xNN, the second copied
    // unchanged.
    bool invalid = r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // For width and precision -1 means not given, which differs from 0: "%.f" asks for no decimals,
  // "%f" for the default six.
  int width = -1;
  int prec = -1;
};

void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  int n = static_cast<int>(body.size());
  // Also covers a missing width, as -1 is below any length. A body that is already wide enough is
  // never cut.
  if (spec.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width - n);
  // Left alignment wins over zero padding, since zeros after a number would change its value.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between sign and digits: -42 at width 6 becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Reports a verb that doesn't suit its argument inside the output instead of failing: %d with the
// text hi gives "%!d(string=hi)".
void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.is_null()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    AppendNested(out, v);
  }
  out += ')';
}

void FormatInt(std::string& out, int64_t i, char verb, const Spec& spec) {
  std::string body;
  // Negating in unsigned arithmetic keeps the smallest int64 correct: its magnitude, 2^63, does
  // not fit a signed 64-bit integer.
  uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  // Binary is the longest case, with up to 64 digits.
  char buf[72];
  int base = verb == 'x' || verb == 'X' ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (verb == 'X') {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers precision is a minimum digit count: %.5d of 42 gives "00042".
  if (spec.prec >= 0 && static_cast<int>(digits.size()) < spec.prec) {
    digits.insert(0, static_cast<size_t>(spec.prec) - digits.size(), '0');
  }
  if (i < 0) {
    body += '-';
  } else if (spec.plus) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  if (spec.sharp && base == 16) body += verb == 'X' ? "0X" : "0x";
  body += digits;
  // A given precision already settles the zeros, so it switches zero padding off: %08.3d of 5 is
  // "005" after five spaces.
  Pad(out, body, spec, spec.prec < 0);
}

void FormatFloat(std::string& out, double d, char verb, const Spec& spec) {
  std::string body;
  if (std::isnan(d) || std::isinf(d)) {
    body = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    // Passed as not numeric, so the zero flag can't put zeros in front of NaN or Inf.
    Pad(out, body, spec, false);
    return;
  }
  // Without a precision these verbs use the shortest digits that read back as the same number, not
  // the six that C's %g would apply.
  if ((verb == 'g' || verb == 'G' || verb == 'v') && spec.prec < 0) {
    AppendDouble(body, d);
    if (verb == 'G') {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
  } else {
    char fmtc = verb == 'F' ? 'f' : verb;
    int prec = spec.prec < 0 ? 6 : spec.prec;
    char pattern[8] = {'%', '.', '*', fmtc, 0};
    // The first call only measures. The second needs one byte more for the terminator, which the
    // last resize cuts off again.
    int n = std::snprintf(nullptr, 0, pattern, prec, d);
    body.resize(static_cast<size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), pattern, prec, d);
    body.resize(static_cast<size_t>(n));
  }
  if (spec.plus && body[0] != '-')
    body.insert(0, 1, '+');
  else if (spec.space && body[0] != '-')
    body.insert(0, 1, ' ');
  Pad(out, body, spec, true);
}

void FormatString(std::string& out, std::string_view s, char verb, const Spec& spec) {
  std::string body;
  if (verb == 'q') {
    AppendQuoted(body, s);
  } else if (verb == 'x' || verb == 'X') {
    const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative
    // index into the hex digits.
    for (unsigned char c : s) {
      body += hex[c >> 4];
      body += hex[c & 15];
    }
  } else {
    body = s;
    if (spec.prec >= 0) {
      // Precision counts runes.
      size_t i = 0;
      // Steps over whole runes so that none is split: %.2s of "héllo" counts one byte and then
      // two, and keeps the three bytes of "hé".
      for (int n = 0; n < spec.prec && i < body.size(); ++n) {
        size_t len = 1;
        DecodeRune(body, i, len);
        i += len;
      }
      body.resize(i);
    }
  }
  Pad(out, body, spec, false);
}

// Picks a formatter from the verb and the value's kind together. No argument is converted to fit a
// verb: %f with the integer 3 gives "%!f(int=3)".
void FormatOne(std::string& out, char verb, const Value& v, const Spec& spec) {
  switch (verb) {
    case 'v': {
      // Numbers go to the numeric formatters so that sign, precision and zero flags work with %v
      // too.
      if (v.is_int()) return FormatInt(out, v.AsInt(), 'd', spec);
      if (v.is_double()) return FormatFloat(out, v.AsDouble(), 'g', spec);
      std::string body;
      if (v.is_null()) {
        // Spelled out because AppendTo writes nothing for a null.
        body = "<nil>";
      } else {
        v.AppendTo(body);
      }
      return Pad(out, body, spec, false);
    }
    case 'd':
    case 'o':
    case 'b':
      if (v.is_int()) return FormatInt(out, v.AsInt(), verb, spec);
      return BadVerb(out, verb, v);
    case 'x':
    case 'X':
      if (v.is_int()) return FormatInt(out, v.AsInt(), verb, spec);
      if (v.is_text() || v.is_html()) return FormatString(out, v.AsString(), verb, spec);
      return BadVerb(out, verb, v);
    case 'c':
      if (v.is_int()) {
        std::string body;
        AppendRune(body, static_cast<uint32_t>(v.AsInt()));
        return Pad(out, body, spec, false);
      }
      return BadVerb(out, verb, v);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (v.is_double()) return FormatFloat(out, v.AsDouble(), verb, spec);
      return BadVerb(out, verb, v);
    case 's':
      if (v.is_text() || v.is_html()) return FormatString(out, v.AsString(), 's', spec);
      if (v.is_list() || v.is_map() || v.is_time()) {
        std::string body;
        v.AppendTo(body);
        return Pad(out, body, spec, false);
      }
      return BadVerb(out, verb, v);
    case 'q':
      if (v.is_text() || v.is_html()) return FormatString(out, v.AsString(), 'q', spec);
      if (v.is_int()) {
        std::string body = "'";
        AppendRune(body, static_cast<uint32_t>(v.AsInt()));
        body += "'";
        return Pad(out, body, spec, false);
      }
      return BadVerb(out, verb, v);
    case 't':
      if (v.is_bool()) return Pad(out, v.AsBool() ? "true" : "false", spec, false);
      return BadVerb(out, verb, v);
    default:
      return BadVerb(out, verb, v);
  }
}

}  // namespace

namespace {

// Go's limit on widths and precisions: beyond it a width from the arguments is refused and a
// number in the format ends the verb.
bool TooLarge(int64_t n) { return n > 1000000 || n < -1000000; }

// Flags, width and precision of a verb, from format[i] on (after the '%'). Widths and
// precisions given as * come from args[arg]; a bad one writes %!(BADWIDTH) or %!(BADPREC)
// as Go does. Returns false when the format ends (or its number overflows) before a verb.
bool ReadSpec(std::string& out, std::string_view format, size_t& i, std::span<const Value> args,
              size_t& arg, Spec& spec) {
  // Flags may come in any order and repeat. A 0 counts as a flag only before the width: "%08d"
  // sets zero and then reads width 8, while the 0 of "%10d" belongs to the width.
  for (; i < format.size(); ++i) {
    char c = format[i];
    if (c == '-') {
      spec.minus = true;
    } else if (c == '+') {
      spec.plus = true;
    } else if (c == '#') {
      spec.sharp = true;
    } else if (c == ' ') {
      spec.space = true;
    } else if (c == '0') {
      spec.zero = true;
    } else {
      break;
    }
  }
  // Reads the digits that stand at i into `target` (left as it was when none stand there);
  // false when they overflow the limit.
  auto number = [&](int& target) {
    int64_t n = 0;
    bool any = false;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      // Checked before the multiplication, so n never exceeds 10000009 and always fits an int.
      if (TooLarge(n)) return false;
      n = n * 10 + (format[i] - '0');
      any = true;
    }
    if (any) target = static_cast<int>(n);
    return true;
  };
  // An int argument within Go's limit, or nullopt.
  auto from_arg = [&]() -> std::optional<int> {
    if (arg >= args.size()) return std::nullopt;
    // The argument is used up even if it turns out unsuitable, so the verb takes the one after it.
    const Value& v = args[arg++];
    if (!v.is_int() || TooLarge(v.AsInt())) return std::nullopt;
    return static_cast<int>(v.AsInt());
  };
  if (i < format.size() && format[i] == '*') {
    ++i;
    auto w = from_arg();
    if (!w) {
      out += "%!(BADWIDTH)";
    } else if (*w < 0) {
      // A negative width from an argument means left alignment: -5 acts like "%-5d". The limit
      // check in from_arg makes the negation safe from overflow.
      spec.minus = true;
      spec.width = -*w;
    } else {
      spec.width = *w;
    }
  } else if (!number(spec.width)) {
    return false;
  }
  // A character must follow the dot, because the next step reads it without another check.
  if (i + 1 < format.size() && format[i] == '.') {
    ++i;
    // A dot without digits means precision 0, since number() leaves its target unchanged when it
    // finds none.
    spec.prec = 0;
    if (format[i] == '*') {
      ++i;
      auto p = from_arg();
      if (!p || *p < 0) {
        spec.prec = -1;
        out += "%!(BADPREC)";
      } else {
        spec.prec = *p;
      }
    } else if (!number(spec.prec)) {
      return false;
    }
  }
  return i < format.size();
}

// Lists the arguments left over, for example "%!(EXTRA int=3, string=x)".
void AppendExtra(std::string& out, std::span<const Value> extra) {
  out += "%!(EXTRA ";
  for (size_t k = 0; k < extra.size(); ++k) {
    if (k > 0) out += ", ";
    out += extra[k].is_null() ? "<nil>" : extra[k].TypeName();
    if (!extra[k].is_null()) {
      out += '=';
      AppendNested(out, extra[k]);
    }
  }
  out += ')';
}

}  // namespace

// Arguments are taken from left to right, by * as well as by verbs, and mistakes are written into
// the output: "%d of %d" with only 3 gives "3 of %!d(MISSING)".
void Sprintf(std::string& out, std::string_view format, std::span<const Value> args) {
  size_t arg = 0;
  for (size_t i = 0; i < format.size();) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    if (!ReadSpec(out, format, i, args, arg, spec)) {
      // Only the loop ends here, so unused arguments are still reported: "%" with 1 gives
      // "%!(NOVERB)%!(EXTRA int=1)".
      out += "%!(NOVERB)";
      break;
    }
    size_t len = 1;
    uint32_t verb = DecodeRune(format, i, len);
    i += len;
    // Tested before the argument check, because %% uses no argument of its own and must work when
    // none are left.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    // FormatOne takes a single char, so a verb outside ASCII is passed as '?', which matches no
    // case and ends in BadVerb.
    FormatOne(out, verb < 0x80 ? static_cast<char>(verb) : '?', args[arg++], spec);
  }
  if (arg < args.size()) AppendExtra(out, args.subspan(arg));
}

}  // namespace internal
}  // namespace tmpl
