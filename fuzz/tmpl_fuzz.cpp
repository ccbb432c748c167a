// Fuzz target: the template engine (platform/tmpl), parse, escaping analysis and execution.
//
// The input is the text of a template, parsed as the template "t" with the names of the view
// functions the pages call (stand-ins that pass their argument on as plain text). When it
// parses, its analysis runs; when that succeeds and running it is bounded (see boundedRun),
// it is executed against a fixed data set whose texts carry a payload that every context must
// escape: markup, quotes, a script end, a NUL byte and invalid UTF-8.
//
// The oracle. The template text is made valid UTF-8 without NUL first (a NUL becomes a blank,
// a byte that starts no valid sequence '?'). The engine copies the template's own text as it
// is, and escapes every value it prints: each escaper (HTML text, RCDATA, attribute values
// quoted or not, attribute names, URLs, JavaScript values and strings, CSS) turns NUL into
// something else (U+FFFD, \u0000, %00, ZgotmplZ) and each byte of invalid UTF-8 into U+FFFD
// in its own spelling, and no data value is an Html value (the one kind printed as it is). So
// a raw NUL or invalid UTF-8 in the output can only be a value that reached it unescaped, in
// whatever context, and the output of any run must be valid UTF-8 without NUL. This cannot
// raise a false alarm: no text the template writes itself holds such bytes (it is cut only at
// ASCII delimiters). What it cannot see: an escaper that still replaces NUL and invalid UTF-8
// but lets a quote or '<' through; the escaping tables of tmpl_test are the check for those.
//
// Also checked: a template the analysis refuses writes nothing and fails with the analysis's
// error; a run through a Sink gives the same output and result as one straight into a string
// on a fresh set without a separate Prepare, and as a second run on the same set (from the
// cached analysis; for every fourth input).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "platform/tmpl/tmpl.h"

namespace {

// Markup, both quotes, a backquote and ${ (template literal), a script end and a comment, NUL,
// a lone continuation byte, an overlong '/', a surrogate, U+2028, and a unique end.
const std::string kPayload = std::string("<x'\"&\\`${}</script><!--") + '\0' +
                             "\xff\x80\xc0\xaf\xed\xa0\x80\xe2\x80\xa8" + "-->PAYLOAD";

// The data every run sees: the fields the app's templates read, with the payload in the texts
// they print most, and a few of the fuzzer's own (A, U, L, M, ...). Below the top, every list holds
// at most three entries, every map at most 48 and every int is at most 3, which bounds what a range
// over a field can do (boundedRun).
const tmpl::Value& data() {
  static const tmpl::Value* instance = [] {
    using tmpl::List;
    using tmpl::Map;
    using tmpl::Value;
    Map line{{"Description", kPayload}, {"AccountName", kPayload}, {"AccountCode", "1000"}};
    for (const char* key : {"ID", "OrderID", "AccountID"}) line[key] = 1;
    for (const char* key : {"Quantity", "UnitPrice", "LineTotal", "Debit", "Credit"}) {
      line[key] = 2.5;
    }
    Map record;
    for (const char* key : {"Status", "Title", "Name", "Description"}) record[key] = kPayload;
    for (const char* key : {"CustomerName", "Error", "Email", "Reference", "Phone", "Notes",
                            "Address", "Username", "AccountName", "Search"}) {
      record[key] = "x@example.com";
    }
    for (const char* key :
         {"OrderDate", "DueDate", "CreatedAt", "PaidDate", "EntryDate", "Today"}) {
      record[key] = "2024-03-05";
    }
    for (const char* key : {"InvoiceNumber", "Type", "Code", "AccountCode", "FilterStatus"}) {
      record[key] = "x1";
    }
    record["ActivePage"] = "ledger";
    for (const char* key : {"ID", "CustomerID", "OrderID", "CustomerCount", "OpenOrderCount"}) {
      record[key] = 2;
    }
    for (const char* key : {"TotalDebit", "TotalCredit", "Amount", "TotalAmount", "Balance",
                            "RevenueThisMonth", "OutstandingAmount", "Debit", "Credit"}) {
      record[key] = 1.5;
    }
    record["IsNew"] = false;
    record["Lines"] = List{Value(line)};
    Map top = record;
    for (const char* key : {"Customer", "Order", "Invoice", "Entry"}) top[key] = Value(record);
    for (const char* key : {"Customers", "Orders", "Invoices", "Accounts", "Entries", "Rows",
                            "PendingInvoices", "FulfilledOrders"}) {
      top[key] = List{Value(record)};
    }
    Map inner{{"A", kPayload}, {"L", List{kPayload}}, {"N", 1}};
    top["A"] = kPayload;
    top["U"] = "javascript:" + kPayload;  // a URL whose scheme is refused
    top["H"] = "https://example.com/?q=" + kPayload;
    top["P"] = "plain text";
    top["W"] = "title";  // a plain attribute name
    top["O"] = "onclick";
    top["C"] = "red";
    top["N"] = 3;
    top["Z"] = 0;
    top["F"] = -1.5;
    top["B"] = true;
    top["Nil"] = nullptr;
    top["T"] = tmpl::TimePoint(std::chrono::seconds(1709650800));
    top["E"] = List{};
    top["L"] = List{kPayload, 2, Value(inner)};
    top["M"] = Map{{kPayload, kPayload}, {"k", List{kPayload, "x"}}};
    top["D"] = Map{{"A", kPayload}, {"D", Map{{"A", kPayload}, {"D", Map{{"A", kPayload}}}}}};
    return new Value(std::move(top));
  }();
  return *instance;
}

// Stand-ins for the view functions, so that the app's templates parse. Each passes its
// argument on as a plain text (never Html), so their output is escaped like any other text.
std::shared_ptr<const tmpl::FuncMap> functions() {
  static const auto funcs = [] {
    auto f = std::make_shared<tmpl::FuncMap>();
    tmpl::AddFunc(*f, "formatMoney", [](double d) { return "$" + std::to_string(d); });
    tmpl::AddFunc(*f, "formatDate", [](std::string_view s) { return std::string(s); });
    tmpl::AddFunc(*f, "statusBadge", [](std::string_view s) { return std::string(s); });
    tmpl::AddFunc(*f, "accountTypeBadge", [](std::string_view s) { return std::string(s); });
    tmpl::AddFunc(*f, "capitalize", [](std::string_view s) { return std::string(s); });
    tmpl::AddFunc(*f, "sub", [](double a, double b) { return a - b; });
    return f;
  }();
  return funcs;
}

// The template text as valid UTF-8 without NUL.
std::string sanitized(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const size_t n = fuzz::Utf8Length(in, i);
    if (n == 0) {
      out.push_back('?');
      ++i;
    } else if (in[i] == '\0') {
      out.push_back(' ');
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool identByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t skipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// True when the range at t[i] (just after the word) iterates over a field of the data: optional
// declarations ("$i, $e :=") and then a field chain (.X.Y or $.X.Y), alone up to the action's
// end. A range over a number, a variable or a pipeline is refused, since its count is the
// template's own choice.
bool rangeOverField(std::string_view t, size_t i) {
  i = skipBlanks(t, i);
  while (i + 1 < t.size() && t[i] == '$' && identByte(t[i + 1])) {
    size_t j = i + 1;
    while (j < t.size() && identByte(t[j])) ++j;
    j = skipBlanks(t, j);
    if (j < t.size() && t[j] == ',') {
      i = skipBlanks(t, j + 1);
      continue;
    }
    if (t.substr(j).starts_with(":=")) {
      i = skipBlanks(t, j + 2);
    } else if (j < t.size() && t[j] == '=') {
      i = skipBlanks(t, j + 1);
    } else {
      return false;  // the variable is the operand
    }
    break;
  }
  if (i + 1 < t.size() && t[i] == '$' && t[i + 1] == '.') ++i;
  size_t fields = 0;
  while (i + 1 < t.size() && t[i] == '.' && identByte(t[i + 1])) {
    ++i;
    while (i < t.size() && identByte(t[i])) ++i;
    ++fields;
  }
  if (fields == 0) return false;  // "." or "$" alone: the dot may be the whole data
  i = skipBlanks(t, i);
  return t.substr(i).starts_with("}}") || t.substr(i).starts_with("-}}");
}

// The end of the literal that opens at t[i] ("...", `...` or '...'), as the template lexer
// reads it: the index of its closing quote, or npos when it does not close.
size_t literalEnd(std::string_view t, size_t i) {
  const char quote = t[i];
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == quote) return j;
    if (t[j] == '\\' && quote != '`') ++j;
  }
  return std::string_view::npos;
}

// True when executing the text is bounded in time and memory, whatever the data: templates
// may loop, call each other and build texts, and a template that counts to 2^63 or doubles a
// text sixty times is the author's doing, not the engine's. Only the actions count (from "{{"
// to the "}}" that is not inside a literal; a comment to its "*/"), read the way the template
// lexer reads them, and every word there that could be a keyword counts as one:
//   - calls form no cycle: every {{template "n"}} or {{block "n"}} comes before every
//     {{define "n"}} and {{block "n"}} of that name (a block's own definition may stand where
//     it is called), so each definition calls only what stands after it, and "t" itself is
//     never called; at most 4 call sites, so at most 2^4 runs of any template;
//   - at most 3 ranges, each over a field of the data (rangeOverField), so at most 48 turns
//     each;
//   - at most 3 words that make texts grow (html, js, urlquery, print, printf, println) and
//     16 '$', so a text cannot be doubled again and again through variables;
//   - no number of 6 digits or more and no width or precision '*' after a '%', so no printf
//     verb pads beyond 99999 characters.
// What an action writes is bounded apart (budgetSink). A text this reading cannot follow (a
// literal or comment that does not end) is refused. Parsing and the analysis run on every
// input regardless.
bool boundedRun(std::string_view t) {
  int ranges = 0, growth = 0, dollars = 0;
  struct Site {
    size_t pos;
    std::string_view name;
  };
  std::vector<Site> calls, definitions;
  // Numbers and format verbs, in an action or a literal of one.
  auto plainText = [](std::string_view s) {
    size_t digits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      digits = s[i] >= '0' && s[i] <= '9' ? digits + 1 : 0;
      if (digits >= 6) return false;
      if (s[i] == '%') {
        size_t j = i + 1;
        while (j < s.size() && std::string_view("-+# 0123456789.[]").find(s[j]) != s.npos) ++j;
        if (j < s.size() && s[j] == '*') return false;
      }
    }
    return true;
  };
  size_t i = 0;
  while (true) {
    const size_t open = t.find("{{", i);
    if (open == std::string_view::npos) break;
    i = open + 2;
    if (t.substr(i).starts_with("- ")) i += 2;
    if (t.substr(i).starts_with("/*")) {
      const size_t close = t.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
    }
    std::string_view keyword;  // a template, define or block waiting for its name
    while (i < t.size() && !t.substr(i).starts_with("}}")) {
      const char c = t[i];
      if (c == '"' || c == '`' || c == '\'') {
        const size_t end = literalEnd(t, i);
        if (end == std::string_view::npos) return false;
        const std::string_view literal = t.substr(i + 1, end - i - 1);
        if (!plainText(literal)) return false;
        if (!keyword.empty() && c != '\'') {
          // A name with an escape in it is one this reading does not follow.
          if (c == '"' && literal.find('\\') != std::string_view::npos) return false;
          if (keyword != "define") calls.push_back({i, literal});
          if (keyword != "template") definitions.push_back({i, literal});
        }
        keyword = {};
        i = end + 1;
        continue;
      }
      if (c == '$' && ++dollars > 16) return false;
      if (!identByte(c)) {
        if (static_cast<unsigned char>(c) > ' ') keyword = {};
        ++i;
        continue;
      }
      size_t end = i;
      while (end < t.size() && identByte(t[end])) ++end;
      const std::string_view word = t.substr(i, end - i);
      if (!plainText(word)) return false;
      keyword = {};
      if (word == "range") {
        if (++ranges > 3 || !rangeOverField(t, end)) return false;
      } else if (word == "html" || word == "js" || word == "urlquery" || word == "print" ||
                 word == "printf" || word == "println") {
        if (++growth > 3) return false;
      } else if (word == "template" || word == "block" || word == "define") {
        keyword = word;
      }
      i = end;
    }
    i += 2;
  }
  if (calls.size() > 4) return false;
  for (const Site& call : calls) {
    if (call.name == "t") return false;
    for (const Site& definition : definitions) {
      if (definition.name == call.name && definition.pos < call.pos) return false;
    }
  }
  return true;
}

// The oracle of the file comment, on one output.
void checkOutput(std::string_view out, std::string_view text) {
  fuzz::Check(out.find(kPayload) == std::string_view::npos, "the payload printed unescaped", text);
  fuzz::Check(out.find('\0') == std::string_view::npos, "a NUL byte in the output", text);
  fuzz::Check(fuzz::ValidUtf8(out), "invalid UTF-8 in the output", text);
}

std::string errorText(const base::Result<void>& r) { return r ? "" : r.error().Message(); }

// Thrown by the first run's sink once the output passes kOutputBudget: a template that writes
// this much is the author's doing as well (a range over the whole data, printed whole in every
// turn), and the run is dropped. The engine only unwinds through its own frames.
struct OverBudget {};
constexpr size_t kOutputBudget = size_t{512} << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data_bytes, size_t size) {
  const std::string text =
      sanitized(std::string_view(reinterpret_cast<const char*>(data_bytes), size));
  tmpl::Set set;
  set.Funcs(functions());
  if (!set.Parse("t", text)) return 0;
  const base::Result<void> prepared = set.Prepare("t");
  if (!prepared) {
    std::string out;
    const base::Result<void> ran = set.Execute("t", data(), out);
    fuzz::Check(!ran && out.empty(), "a template the analysis refuses writes nothing", text);
    fuzz::Check(errorText(ran) == errorText(prepared), "Execute fails as Prepare does", text);
    return 0;
  }
  if (!boundedRun(text)) return 0;

  std::string out;
  tmpl::FuncSink sink([&out](std::string_view piece) {
    out.append(piece);
    if (out.size() > kOutputBudget) throw OverBudget();
  });
  base::Result<void> ran;
  try {
    ran = set.Execute("t", data(), sink);
  } catch (const OverBudget&) {
    return 0;
  }
  checkOutput(out, text);

  // The same run on a fresh set, without a separate Prepare, straight into a string.
  tmpl::Set fresh;
  fresh.Funcs(functions());
  fuzz::Check(fresh.Parse("t", text).has_value(), "the same text parses again", text);
  std::string direct;
  const base::Result<void> ran_fresh = fresh.Execute("t", data(), direct);
  fuzz::Check(direct == out, "a fresh set writes the same", text);
  fuzz::Check(errorText(ran_fresh) == errorText(ran), "a fresh set ends the same way", text);

  // Again on the first set, from its cached analysis; for one input in four (by its size, so
  // that a finding replays), as it costs a whole run.
  if (size % 4 != 0) return 0;
  std::string again;
  const base::Result<void> ran_again = set.Execute("t", data(), again);
  fuzz::Check(again == out && errorText(ran_again) == errorText(ran), "a second run is the same",
              text);
  return 0;
}
