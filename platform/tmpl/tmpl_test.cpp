/*
 * Drives the template engine through its public calls and compares the output or the error message
 * with expected text. A fresh Set is given functions, then template text, then run on a Value;
 * most table tests go through Render, which joins these steps and hands back the first error. Many
 * tables cover escaping, where one action must come out differently, be replaced by ZgotmplZ or be
 * refused, depending on the markup around it. The other tests use Set directly because they need
 * what Render hides: several runs on one set, a sink of their own, partial output or files on
 * disk.
 */
#include "platform/tmpl/tmpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

namespace tmpl {
namespace {

using namespace std::string_literals;

// Builds a new map on each call and gives it out as pointer to const, so that a set can share it
// but no test can change it for another. The lambdas have plain C++ parameter types; the tables
// rely on AddFunc to check argument counts and kinds against them.
std::shared_ptr<const FuncMap> TestFuncs() {
  auto funcs = std::make_shared<FuncMap>();
  // Takes a double but also accepts an integer: N is 3 and prints as $3.00. A string is not
  // converted, and its error reads "expected float64; got string".
  AddFunc(*funcs, "formatMoney", [](double d) { return fmt::format("${:.2f}", d); });
  AddFunc(*funcs, "sub", [](double a, double b) { return a - b; });
  // Returns Html rather than a string, so that in HTML text its tags come out as they are. With
  // Ann the page gets a real b element.
  AddFunc(*funcs, "badge",
          [](std::string_view s) { return Html{"<b>" + std::string(s) + "</b>"}; });
  // Takes any Value and fails at each call. The row with "or true" before it therefore shows that
  // the remaining arguments are not evaluated once the result is known.
  AddFunc(*funcs, "fails",
          [](const Value&) -> base::Result<Value> { return base::Fail("the view broke"); });
  return funcs;
}

// One root map for the syntax tables, with a value for each kind they print, test or range over.
// It holds no key "Missing", since rows use that name to show that an absent key prints as
// nothing.
Value TestData() {
  using std::chrono::seconds;
  // The numbers sit where formatting changes: 0.1 + 0.2 needs 17 digits to print exactly, 1e21 and
  // 1e6 turn to exponent form, 150.0 loses its fraction and 0.00001 becomes 1e-05. M lists z
  // before a, so a range that gives "a:1;z:26;" proves that keys are sorted.
  return Map{
      {"Name", "Ann"},
      {"N", 3},
      {"Zero", 0},
      {"F", 0.1 + 0.2},
      {"Big", 1e21},
      {"Million", 1e6},
      {"Whole", 150.0},
      {"Small", 0.00001},
      {"B", true},
      {"Empty", ""},
      {"Nil", nullptr},
      {"Items", List{"a", "b", "c"}},
      {"Nums", List{1, 2, 3}},
      {"M", Map{{"z", 26}, {"a", 1}}},
      {"Sub", Map{{"X", "deep"}}},
      {"T", TimePoint(seconds(1709650800))},  // 2024-03-05 15:00:00 UTC
      {"H", Html{"<i>ok</i>"}},
  };
}

// Parses `text` as template "t" with the test functions and runs it on the test data.
base::Result<std::string> Render(std::string_view text, const Value& data = TestData()) {
  // A new set for each call keeps templates defined by one row out of the next.
  Set set;
  // Registered before parsing, because a function name that is not known is already an error at
  // parse time, as the row with foo shows.
  set.Funcs(TestFuncs());
  // Parse and execution errors leave by the same path with their message unchanged, so a table can
  // hold both kinds. A caller can tell them apart only by the text.
  if (auto r = set.Parse("t", text); !r) return base::Fail(r.error());
  std::string out;
  // Text written before an execution error is dropped here with the local string. Tests about
  // partial output have to call Execute themselves.
  if (auto r = set.Execute("t", data, out); !r) return base::Fail(r.error());
  return out;
}

// Used where the row needs no value of its own, since the whole table shares one data map.
struct Case {
  // Owns its text because some rows build it at run time, for instance by repeating an opening tag
  // thousands of times.
  std::string text;
  // Only a view, so it must point at a string literal. A string computed inside the table would be
  // destroyed at the end of the table's declaration and leave the view dangling.
  std::string_view want;
};

// Compares whole outputs, which pass through HTML escaping like any page text. That is why the
// plus sign of 1e+21 is expected as &#43; and the quotes made by %q as &#34;.
TEST(TmplSyntax, ProducesGoOutput) {
  const Case cases[] = {
      {"plain", "plain"},
      {"{{.Name}}", "Ann"},
      {"{{.Sub.X}} {{.Sub.Missing}}|{{.Missing.Deeper}}|", "deep ||"},
      {"{{.N}} {{.F}} {{.Big}} {{.Million}} {{.Whole}} {{.Small}}",
       "3 0.30000000000000004 1e&#43;21 1e&#43;06 150 1e-05"},
      {"{{.Nil}}|{{nil | print}}", "|&lt;nil&gt;"},
      {"{{.T}}", "2024-03-05 15:00:00 &#43;0000 UTC"},
      {"a {{- \" b \" -}} c", "a b c"},
      {"a  {{- /* gone */ -}}  b{{/* also */}}", "ab"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 5}}{{end}}{{$x}}", "2"},
      {"{{with $x := .Name}}{{$x}}{{.}}{{end}}", "AnnAnn"},
      {"{{if .Empty}}e{{else if .N}}n{{else}}x{{end}}", "n"},
      {"{{if not .B}}t{{else}}f{{end}}", "f"},
      {"{{with .Empty}}yes{{else with .Name}}{{.}}{{else}}no{{end}}", "Ann"},
      {"{{with .Nil}}x{{else}}none{{end}}", "none"},
      {"{{range .Items}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $e := .Items}}{{$i}}={{$e}}{{$.N}} {{end}}", "0=a3 1=b3 2=c3 "},
      {"{{range $k, $v := .M}}{{$k}}:{{$v}};{{end}}", "a:1;z:26;"},
      {"{{range .Nil}}x{{else}}empty{{end}}", "empty"},
      {"{{range .Nums}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}",
       "1"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" .Name}} {{or 0 false}}", "0 2 Ann false"},
      {"{{and false .Nil.X}}{{or true (fails 1)}}", "falsetrue"},
      {"{{eq .N 1 2 3}} {{eq .Name \"Bob\"}} {{ne 1 2}} {{eq 2 2.0}}", "true false true true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1.5 1}} {{ge \"b\" \"a\"}} {{lt \"a\" \"b\"}}",
       "true true true true true"},
      {"{{len .Items}} {{len .M}} {{len .Name}}", "3 2 3"},
      {"{{index .Items 1}} {{index .M \"z\"}} {{index .M \"q\"}}|", "b 26 |"},
      {"{{slice .Items 1 2}} {{slice .Name 1}}", "[b] nn"},
      {"{{print 1 2 \"x\" 3}} {{print \"a\" \"b\"}}", "1 2x3 ab"},
      {"{{println 1 \"a\"}}", "1 a\n"},
      {"{{printf \"%d|%5.2f|%-4s|%q|%x|%v|%t|%c|%%\" 42 3.14159 \"ab\" \"q\\\"\" 255 .Items true "
       "65}}",
       "42| 3.14|ab  |&#34;q\\&#34;&#34;|ff|[a b c]|true|A|%"},
      {"{{printf \"%s %d\" 1}}", "%!s(int=1) %!d(MISSING)"},
      {"{{printf \"%06.2f %e %g %X %o\" -1.5 1234.5 0.000001 255 8}}",
       "-01.50 1.234500e&#43;03 1e-06 FF 10"},
      {"{{\"x\" | printf \"%s-%s\" \"y\"}}", "y-x"},
      {"{{.F | printf \"%.2f\"}} {{(len .Items) | printf \"%d\"}}", "0.30 3"},
      {"{{(index .Sub \"X\")}} {{(.Sub).X}}", "deep deep"},
      {"{{formatMoney 1234.5}} {{formatMoney .N}} {{sub 10 2.5}}", "$1234.50 $3.00 7.5"},
      {"{{`raw \\n`}} {{\"\\u00e9\\x41\\t\"}} {{'a'}} {{0x1F}} {{1_000}} {{-2}} {{1e3}}",
       "raw \\n \xC3\xA9"
       "A\t 97 31 1000 -2 1000"},
      {"{{html \"<a href='x'>\"}} {{js \"it's <b>\"}} {{urlquery \"a b&c\"}}",
       "&amp;lt;a href=&amp;#39;x&amp;#39;&amp;gt; it\\&#39;s \\u003Cb\\u003E a&#43;b%26c"},
      {"{{define \"row\"}}<b>{{.}}</b>{{end}}{{template \"row\" \"em\"}}", "<b>em</b>"},
      {"{{block \"b\" .Name}}[{{.}}]{{end}}", "[Ann]"},
      {"{{badge .Name}}|{{.H}}", "<b>Ann</b>|<i>ok</i>"},
      {"<!-- dropped -->kept<!-- also\n{{.Name}} -->", "kept"},
  };
  // A row that fails to render ends the test, since reading the missing result would be undefined.
  // A row with merely wrong output is reported and the loop goes on.
  for (const Case& c : cases) {
    auto got = Render(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << "\n" << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each expectation is a piece of the message, not all of it, so rows may leave out the position.
// The rows up to the comment inside the table fail while parsing; those after it parse and fail
// later.
TEST(TmplSyntax, ReportsParseAndExecutionErrors) {
  const Case cases[] = {
      {"line1\n{{foo}}", "template: t:2: function \"foo\" not defined"},
      {"{{.X", "template: t:1: unclosed action"},
      {"{{if .X}}", "template: t:1: unexpected EOF"},
      {"{{end}}", "unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{/* open", "unclosed comment"},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{3 4}}", "can't give argument to non-function 3"},
      {"{{template .X}}", "unexpected \".X\" in template clause"},
      {"{{(1}}", "unclosed left paren"},
      {"{{.Name | 3}}", "non executable command in pipeline stage 2"},
      {"{{1x}}", "bad number syntax: \"1x\""},
      {"{{}}", "missing value for command"},
      // Execution errors name the template, the line and column, and the failing piece.
      {"\n  {{formatMoney .Name}}",
       "template: t:2:4: executing \"t\" at <formatMoney .Name>: wrong type for value; "
       "expected float64; got string"},
      {"{{formatMoney 1 2}}", "wrong number of args for formatMoney: want 1 got 2"},
      {"{{fails 1}}", "executing \"t\" at <fails 1>: error calling fails: the view broke"},
      {"{{formatMoney .Nil}}", "invalid value; expected float64"},
      {"{{.N.X}}", "executing \"t\" at <.N.X>: can't evaluate field X in type int"},
      {"{{index .Items 5}}", "error calling index: index out of range: 5"},
      {"{{lt 1 \"a\"}}", "error calling lt: incompatible types for comparison"},
      {"{{eq .Items .Items}}", "error calling eq: non-comparable type"},
      {"{{len 3}}", "error calling len: len of type int"},
      {"{{range .Name}}{{end}}", "range can't iterate over Ann"},
      {"{{template \"nope\"}}", "html/template:t:1:2: no such template \"nope\""},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "exceeded maximum template depth"},
  };
  for (const Case& c : cases) {
    auto got = Render(c.text);
    // The streamed part is evaluated only when the assertion fails, which is exactly when a result
    // exists to be read. Past this point the error is present and can be searched.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.text << "\n got: " << got.error().Message() << "\nwant: " << c.want;
  }
}

// One row of an escaping table: a template whose {{.}} is the hostile value, the value, and
// the output, or (refused) a piece of the analysis error.
struct EscapeCase {
  // The value is the root of the data, so it is also what an "if" in the template tests. The rows
  // that branch use a non-empty value and so take the first branch.
  std::string text;
  // An owning string and not a view or C string, so that a value can hold a NUL byte in its
  // middle.
  std::string value;
  // Compared in full when the row is accepted, but only searched for in the message when it is
  // refused.
  std::string want;
  // Defaults to false, so rows that expect output leave it out.
  bool refused = false;
};
// Gives the fourth initialiser a name, which lets a refused row be recognised where it stands in
// the table.
constexpr bool kRefused = true;

// Runs a whole table and reports each bad row without stopping, by adding a failure and moving on.
// A fatal assertion would return from this helper at the first bad row and leave the rest of the
// table untested.
void CheckEscapes(std::span<const EscapeCase> cases) {
  for (const EscapeCase& c : cases) {
    // The string is wrapped as a Value of its own instead of the shared map, so a bare dot in the
    // template is the value under test. Render's functions are still registered.
    auto got = Render(c.text, Value(c.value));
    if (c.refused) {
      // Acceptance is the failure here, and the output is printed to show what got through. The
      // error may only be read in the other branch, where there is no result.
      if (got.has_value()) {
        ADD_FAILURE() << c.text << " was accepted and gave " << *got;
      } else {
        EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
            << c.text << "\n got: " << got.error().Message() << "\nwant: " << c.want;
      }
      continue;
    }
    // Checked before the comparison below, which reads the result.
    if (!got.has_value()) {
      ADD_FAILURE() << c.text << " with " << c.value << "\n" << got.error().Message();
      continue;
    }
    EXPECT_EQ(*got, c.want) << c.text << " with " << c.value;
  }
}

// The tables below go by context: HTML text and comments, RCDATA, tags and attribute names,
// attribute values, URLs, each JavaScript state, each CSS state, htmx attributes, character
// references. Each state has rows for a value inside it and, where the state refuses values,
// for one right after it.

TEST(TmplEscape, HtmlTextAndComments) {
  // The invalid byte A9 becomes the three bytes EF BF BD, the replacement character, while the
  // valid pair C3 A9 passes unchanged. NUL is replaced too; its row needs the s suffix, because a
  // plain literal would end at the NUL and lose the exclamation mark.
  const EscapeCase cases[] = {
      {"<p>{{.}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", "\" onmouseover=x '&+", "<p>&#34; onmouseover=x &#39;&amp;&#43;</p>"},
      {"<p>{{.}}</p>", "{{.Secret}}", "<p>{{.Secret}}</p>"},
      {"<p>{{.}}</p>", "caf\xA9 \xC3\xA9", "<p>caf\xEF\xBF\xBD \xC3\xA9</p>"},
      {"<p>{{.}}</p>", "nul\0!"s, "<p>nul\xEF\xBF\xBD!</p>"},
      {"a < {{.}} <3", "<b>", "a < &lt;b&gt; <3"},
      // Comments are dropped, with what stands in them.
      {"a<!-- {{.}} -->b", "<script>", "ab"},
      {"a<!-- x -->{{.}}", "<i>", "a&lt;i&gt;"},
      // Tag names.
      {"<{{.}}>", "script", "appears inside a tag name", kRefused},
      {"</{{.}}>", "script", "appears inside a tag name", kRefused},
      {"<b{{if .}}r{{end}}>", "x", "a tag or attribute name is split by an action", kRefused},
  };
  CheckEscapes(cases);
}

TEST(TmplEscape, Rcdata) {
  // Inside title and textarea a browser decodes character references but sees no tags except the
  // matching end tag, so escaping the angle brackets is enough to keep a value inside. The last
  // row leaves a bare b tag in the title as text and ends it with an end tag of other case and
  // with a blank, after which ordinary text escaping applies.
  const EscapeCase cases[] = {
      {"<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      {"<TITLE>a<b></title >{{.}}", "<i>", "<TITLE>a<b></title >&lt;i&gt;"},
  };
  CheckEscapes(cases);
}

TEST(TmplEscape, TagsAndAttributeNames) {
  // A value may supply a whole attribute name, but only a plain one: checked passes and Disabled
  // is written in lower case, while onclick, style and "a=b" become ZgotmplZ. A name joined from
  // template text and an action is refused, because its kind, and so the escaping of its value,
  // would not be known before the run. With "on" optional before "click", one branch has a script
  // attribute and the other does not.
  const EscapeCase cases[] = {
      {"<input {{.}}>", "checked", "<input checked>"},
      {"<input {{.}}>", "onclick", "<input ZgotmplZ>"},
      {"<input {{.}}=\"x\">", "style", "<input ZgotmplZ=\"x\">"},
      {"<input {{.}}>", "a=b", "<input ZgotmplZ>"},
      {"<input {{.}} / >", "Disabled", "<input disabled / >"},
      {"<a data-{{.}}=1>", "x", "appears inside an attribute name", kRefused},
      {"<a {{.}}x=1>", "x", "attribute name written by an action runs into more name", kRefused},
      {"<a {{if .}}href{{else}}title{{end}}=\"{{.}}\">", "x",
       "{{if}} branches end in different contexts", kRefused},
      {"<a {{if .}}on{{end}}click=\"{{.}}\">", "x", "{stateAttrName attrScript}, {stateTag}",
       kRefused},
      {"<a {{if .}}x{{end}}y=1>", "x", "an attribute name is split by an action", kRefused},
      {"<a {{if .}}x{{end}}{{if .}}y{{end}}>", "x", "a tag or attribute name is split by an action",
       kRefused},
      {"<a href=\"x\" {{.}}", "x", "ends in a non-text context", kRefused},
      {"<a \"x=1>", "x", "in attribute name", kRefused},
  };
  CheckEscapes(cases);
}

TEST(TmplEscape, AttributeValues) {
  // Quoting decides how much is escaped. In quotes, replacing the quote characters keeps the value
  // inside; without quotes a blank or an equals sign matters too, so "a onmouseover=alert(1)"
  // becomes a&#32;onmouseover&#61;alert(1). An empty unquoted value is written as ZgotmplZ, since
  // nothing after the equals sign would let the following text become the value. The last row
  // shows that a branch writing only a blank there does not count as a value.
  const EscapeCase cases[] = {
      {"<input value=\"{{.}}\">", "\" onmouseover=\"alert(1)",
       "<input value=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<input value='{{.}}'>", "' autofocus onfocus='x",
       "<input value='&#39; autofocus onfocus=&#39;x'>"},
      {"<input value={{.}}>", "a onmouseover=alert(1)",
       "<input value=a&#32;onmouseover&#61;alert(1)>"},
      {"<input value={{.}}>", "", "<input value=ZgotmplZ>"},
      {"<input value = {{.}}>", "`x", "<input value = &#96;x>"},
      {"<input value=\"{{.}}\">", "caf\xA9", "<input value=\"caf\xEF\xBF\xBD\">"},
      {"<input value={{.}}\"x\">", "x", "in unquoted attr", kRefused},
      {"<iframe srcdoc=\"{{.}}\"></iframe>", "x", "holds a document", kRefused},
      // Right after "=", a branch that writes no value lets the browser take the next
      // attribute as this one's value.
      {"<button onclick={{if .}}confirmIt();{{end}} title=\"{{.}}\">", "x",
       "a branch leaves an attribute value empty after =", kRefused},
      {"<b hx-on:click={{if .}}f(){{end}} title=\"{{.}}\">", "x",
       "a branch leaves an attribute value empty after =", kRefused},
      {"<b style={{if .}}color:red{{end}} title=\"{{.}}\">", "x",
       "a branch leaves an attribute value empty after =", kRefused},
      {"<p title={{if .}}{{.}}{{end}} class=\"{{.}}\">", "x",
       "a branch leaves an attribute value empty after =", kRefused},
      {"<p title={{range .}}{{.}}{{end}}>", "x", "{{range}} branches end in different contexts",
       kRefused},
      {"<p title={{if .}}{{.}}{{else}}none{{end}} class=\"{{.}}\">", "x",
       "<p title=x class=\"x\">"},
      {"<p title= {{if .}} {{end}}\"{{.}}\">", "x", "<p title=  \"x\">"},
  };
  CheckEscapes(cases);
}

TEST(TmplEscape, Urls) {
  // The place within the URL chooses the treatment. At the start the scheme is checked, and
  // javascript, data or vbscript turn the value into #ZgotmplZ. In the path the value is only
  // normalised: after /c/ the text javascript:alert(1) can no longer be a scheme and just has its
  // parentheses encoded. In the query, separators are encoded as well, so "a&b=c d#e" gives
  // a%26b%3dc%20d%23e. The reference &#63; is a question mark and therefore starts the query.
  const EscapeCase cases[] = {
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "vbscript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "https://x.test/a b?q=\"1\"&r=2",
       "<a href=\"https://x.test/a%20b?q=%221%22&amp;r=2\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b.test", "<a href=\"mailto:a@b.test\">"},
      {"<a href=\"/customers/{{.}}\">", "7/../x?y", "<a href=\"/customers/7/../x?y\">"},
      {"<a href=\"/c/{{.}}\">", "javascript:alert(1)", "<a href=\"/c/javascript:alert%281%29\">"},
      {"<a href=\"/s?q={{.}}\">", "a&b=c d#e", "<a href=\"/s?q=a%26b%3dc%20d%23e\">"},
      {"<a href=\"/s?q={{.}}\">", "\xA9", "<a href=\"/s?q=%ef%bf%bd\">"},
      {"<a href=\"/s?a=1&{{.}}\">", "b=2", "<a href=\"/s?a=1&b%3d2\">"},
      {"<a href=\"/s&#63;q={{.}}\">", "a/b", "<a href=\"/s&#63;q=a%2fb\">"},
      {"<a href={{.}}>", "/x onclick=y", "<a href=/x%20onclick&#61;y>"},
      {"<form action=\"{{.}}\" hx-post=\"{{.}}\">", "javascript:x",
       "<form action=\"#ZgotmplZ\" hx-post=\"#ZgotmplZ\">"},
      {"<img src=\"{{.}}\">", "\" onerror=\"x", "<img src=\"%22%20onerror=%22x\">"},
      {"<a href=\"{{if .}}/a?{{end}}{{.}}\">", "x", "appears in an ambiguous context within a URL",
       kRefused},
      {"{{range .}}<a href=\"{{.}}{{end}}\">", "x", "{{range}} branches end in different contexts",
       kRefused},
      {"<a href=\"javascript&{{.}}\">", "colon;alert(1)", "a character reference is split",
       kRefused},
  };
  CheckEscapes(cases);
}

// A meta's content may send the browser to a URL of its own ("0;url=..."): it is a URL
// attribute whose scheme check looks past a refresh delay, in the value and in the template.
TEST(TmplEscape, MetaContentIsAUrl) {
  // Stops inside the open quote of content, so each row that uses it adds the rest of the value,
  // the closing quote and the bracket.
  const std::string refresh = "<meta http-equiv=\"refresh\" content=\"";
  // Two ways to reach the address are covered: the template writes the delay and the value is only
  // the address, or the value brings both. In the second case the whole value is replaced, delay
  // included. With "0;url=/o/" in the template the address has already begun, so javascript:x is
  // part of a path and passes.
  const EscapeCase cases[] = {
      {refresh + "0;url={{.}}\">", "javascript:alert(1)", refresh + "0;url=#ZgotmplZ\">"},
      {refresh + "5; URL = '{{.}}'\">", "JavaScript:x", refresh + "5; URL = '#ZgotmplZ'\">"},
      {refresh + "0, {{.}}\">", "data:text/html,x", refresh + "0, #ZgotmplZ\">"},
      {refresh + "{{.}}\">", "0;url=javascript:alert(1)", refresh + "#ZgotmplZ\">"},
      {refresh + "{{.}}\">", "0 javascript:alert(1)", refresh + "#ZgotmplZ\">"},
      {refresh + "{{.}}\">", " 1.5 ; url=\"vbscript:x", refresh + "#ZgotmplZ\">"},
      {refresh + "{{.}}\">", "javascript:x", refresh + "#ZgotmplZ\">"},
      {"<META CONTENT={{.}} http-equiv=refresh>", "0;url=javascript:x",
       "<META CONTENT=#ZgotmplZ http-equiv=refresh>"},
      // Safe ones pass, normalised as URLs.
      {refresh + "0;url={{.}}\">", "/orders/7?a=b c", refresh + "0;url=/orders/7?a=b%20c\">"},
      {refresh + "{{.}}\">", "3;url=https://x.test/", refresh + "3;url=https://x.test/\">"},
      {refresh + "0;url=/o/{{.}}\">", "javascript:x", refresh + "0;url=/o/javascript:x\">"},
      {refresh + "{{.}}\">", "5", refresh + "5\">"},
      // Only a meta's content is a URL; a name written into a meta tag could be "content".
      {"<p content=\"{{.}}\">", "javascript:x", "<p content=\"javascript:x\">"},
      {"<meta content=\"0\"><p title=\"{{.}}\">", "javascript:x",
       "<meta content=\"0\"><p title=\"javascript:x\">"},
      {"<meta {{.}}=\"0;url=/x\">", "content", "appears as an attribute name of a meta element",
       kRefused},
  };
  CheckEscapes(cases);
}

TEST(TmplEscape, JavaScriptStates) {
  const EscapeCase cases[] = {
      // Code: a JSON literal.
      {"<script>var x = {{.}};</script>", "</script><script>alert(1)//",
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)//\";</script>"},
      {"<script>f({{.}})</script>", "\xA9\xE2\x80\xA8\xE2\x80\xA9",
       "<script>f(\"\\ufffd\\u2028\\u2029\")</script>"},
      {"<script>f({{.}})</script>", "a\0b"s, "<script>f(\"a\\u0000b\")</script>"},
      {"<script>x = a / {{.}}</script>", "1", "<script>x = a / \"1\"</script>"},
      {"<button onclick=\"f({{.}})\">", "\" onmouseover=\"x",
       "<button onclick=\"f(&#34;\\&#34; onmouseover=\\&#34;x&#34;)\">"},
      {"<script>var a = {{if .}}b{{else}}({{end}} /x/; f({{.}})</script>", "x",
       "'/' could start a division or regexp", kRefused},
      // Strings: string escapes.
      {"<script>var s = '{{.}}';</script>", "';alert(1)//\\",
       "<script>var s = '\\u0027;alert(1)\\/\\/\\\\';</script>"},
      {"<script>var s = \"{{.}}\";</script>", "\"+x+\"</script>",
       "<script>var s = \"\\u0022\\u002bx\\u002b\\u0022\\u003c\\/script\\u003e\";</script>"},
      {"<script>var s = \"a\\\"b{{.}}\";</script>", "\xE2\x80\xA8`",
       "<script>var s = \"a\\\"b\\u2028\\u0060\";</script>"},
      {"<button onclick=\"f('{{.}}')\">", "');alert('1",
       "<button onclick=\"f('\\u0027);alert(\\u00271')\">"},
      // Template literals, regular expressions and comments take no value; after them,
      // code goes on.
      {"<script>var t = `{{.}}`;</script>", "x", "appears in a JS template literal", kRefused},
      {"<script>var t = `a\\`${b}`; f({{.}})</script>", "x",
       "<script>var t = `a\\`${b}`; f(\"x\")</script>"},
      {"<script>var r = /{{.}}/;</script>", "x", "appears in a JS regular expression", kRefused},
      {"<script>var r = /[/]x\\//; f({{.}})</script>", "x",
       "<script>var r = /[/]x\\//; f(\"x\")</script>"},
      {"<script>return /[x{{.}}</script>", "x", "unfinished character class", kRefused},
      {"<script>// {{.}}\n</script>", "x", "appears in a JS comment", kRefused},
      {"<script>// c\nf({{.}})</script>", "x", "<script>// c\nf(\"x\")</script>"},
      {"<script>/* {{.}} */</script>", "x", "appears in a JS comment", kRefused},
      {"<script>/* c */ f({{.}})</script>", "x", "<script>/* c */ f(\"x\")</script>"},
  };
  CheckEscapes(cases);
}

TEST(TmplEscape, CssStates) {
  // Values in CSS are filtered, not escaped: red, 12.5% and #fff pass unchanged, while one with a
  // semicolon, a parenthesis, an angle bracket or a double hyphen becomes ZgotmplZ as a whole. The
  // rows with a finished string, comment or parenthesised part before the action check that values
  // are accepted again after it.
  const EscapeCase cases[] = {
      {"<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", "red; background: url(javascript:x)",
       "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"width: {{.}}\">", "12.5%", "<p style=\"width: 12.5%\">"},
      {"<p style=\"x: {{.}}\">", "a--b", "<p style=\"x: ZgotmplZ\">"},
      {"<style>p { color: {{.}} }</style>", "</style><script>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", "#fff", "<style>p { color: #fff }</style>"},
      {"<style>p { content: \"{{.}}\" }</style>", "x", "appears in a CSS string", kRefused},
      {"<style>p { content: '{{.}}' }</style>", "x", "appears in a CSS string", kRefused},
      {"<style>p { content: \"a\\\"\" } p { color: {{.}} }</style>", "red",
       "<style>p { content: \"a\\\"\" } p { color: red }</style>"},
      {"<style>/* {{.}} */</style>", "x", "appears in a CSS comment", kRefused},
      {"<style>/* c */ p { color: {{.}} }</style>", "red",
       "<style>/* c */ p { color: red }</style>"},
      {"<style>p { background: url({{.}}) }</style>", "x", "appears in a CSS url()", kRefused},
      {"<style>p { background: URL (x) ; color: {{.}} }</style>", "red",
       "<style>p { background: URL (x) ; color: red }</style>"},
  };
  CheckEscapes(cases);
}

// A script or style sheet with no action inside is passed over up to its end tag unread, as
// the inline htmx and style sheet are: whatever its text holds (code the analysis could not
// follow, "<!--", other end tags) is copied as it is, and the context after it is the page's
// again. One with an action inside is still read up to the action.
TEST(TmplEscape, RawTextWithoutActionsEndsAtItsEndTag) {
  // The form of the output tells which context the analysis believed it was in. In the first row
  // the value comes out as &lt;i&gt;, which is text escaping; had the open regular expression
  // still counted, the action would have been refused. In the row with the end tag spelled
  // "scripts" the value comes out as a quoted JavaScript literal, so the script was still open
  // there.
  const EscapeCase cases[] = {
      // Unfollowable code is not looked at: an open regexp, string, template or comment.
      {"<script>var r = /[x; s = 'a; t = `${</script><p>{{.}}</p>", "<i>",
       "<script>var r = /[x; s = 'a; t = `${</script><p>&lt;i&gt;</p>"},
      {"<style>p { content: \"x; /* </style><p title=\"{{.}}\">", "\"'",
       "<style>p { content: \"x; /* </style><p title=\"&#34;&#39;\">"},
      // A comment opener inside a script is script text, not a comment to drop.
      {"<script>if (a <!--b) f()</script>{{.}}", "<b>",
       "<script>if (a <!--b) f()</script>&lt;b&gt;"},
      // End tags in any case, with blanks or a slash; names that only begin like it do not end.
      {"<SCRIPT>x</ScRiPt >{{.}}", "<b>", "<SCRIPT>x</ScRiPt >&lt;b&gt;"},
      {"<style>x</style/>{{.}}", "<b>", "<style>x</style/>&lt;b&gt;"},
      {"<script>a = '</scripts>'; f({{.}})</script>", "</script>",
       "<script>a = '</scripts>'; f(\"\\u003c/script\\u003e\")</script>"},
      {"<script>a = '</style>'; f({{.}})</script>", "x",
       "<script>a = '</style>'; f(\"x\")</script>"},
      // A raw text element after another keeps its own language.
      {"<style>p{}</style><script>f({{.}})</script>", "'",
       "<style>p{}</style><script>f(\"'\")</script>"},
      {"<script>f()</script><style>p { color: {{.}} }</style>", "red;",
       "<script>f()</script><style>p { color: ZgotmplZ }</style>"},
      // With an action inside, the text before it is read: a value in a string, refusals.
      {"<script>var a = 1; var s = '{{.}}'</script>", "'",
       "<script>var a = 1; var s = '\\u0027'</script>"},
      {"<script>var r = /x{{.}}/</script>", "x", "appears in a JS regular expression", kRefused},
      {"<style>/* c {{.}} */</style>", "x", "appears in a CSS comment", kRefused},
  };
  CheckEscapes(cases);
}

// htmx evaluates these attributes as script (hx-vals, hx-headers and hx-request behind a
// "js:" prefix), under their own names and with data-.
TEST(TmplEscape, HtmxAttributesThatRunScriptGetJavaScript) {
  // Seven names with two prefixes give fourteen attributes, each tried with a value in code and a
  // value inside a string.
  for (std::string_view attr : {"hx-on:click", "hx-on-click", "hx-on::after-request", "hx-vals",
                                "hx-headers", "hx-vars", "hx-request"}) {
    for (std::string_view prefix : {"", "data-"}) {
      std::string name = std::string(prefix) + std::string(attr);
      // The value carries the js: prefix itself. It must end up inside the quotes of a JavaScript
      // literal, where the prefix is plain data and does not open the attribute's text.
      auto got = Render("<b " + name + "='{{.}}'>", Value("js:alert(1)"));
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
      EXPECT_EQ(*got, "<b " + name + "='&#34;js:alert(1)&#34;'>");
      got = Render("<b " + name + "='js:{x: \"{{.}}\"}'>", Value("\"+alert(1)+\""));
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
      EXPECT_EQ(*got, "<b " + name + "='js:{x: \"\\u0022\\u002balert(1)\\u002b\\u0022\"}'>");
    }
  }
  // In hx-trigger only the part between square brackets is script, and brackets inside it are
  // counted. In "click[a[0]], load from:" the first closing bracket ends the index and the second
  // ends the script, so the value after it is filtered as plain trigger text: body passes and
  // [alert(1)] does not. The last row uses one value in two attributes, as a literal in the script
  // and as a rejected URL.
  const EscapeCase cases[] = {
      {"<b hx-trigger=\"{{.}}\">", "click[alert(1)]", "<b hx-trigger=\"ZgotmplZ\">"},
      {"<b hx-trigger=\"click[{{.}}]\">", "1]||alert(1)||[",
       "<b hx-trigger=\"click[&#34;1]||alert(1)||[&#34;]\">"},
      {"<b data-hx-trigger=\"keyup[key=='{{.}}']\">", "'||alert(1)||'",
       "<b data-hx-trigger=\"keyup[key=='\\u0027||alert(1)||\\u0027']\">"},
      {"<b hx-trigger=\"every 2s [a[0]] from:{{.}}\">", "body",
       "<b hx-trigger=\"every 2s [a[0]] from:body\">"},
      {"<b hx-trigger=\"click[a[0]], load from:{{.}}\">", "[alert(1)]",
       "<b hx-trigger=\"click[a[0]], load from:ZgotmplZ\">"},
      {"<b hx-trigger=\"click[a[{{.}}]]\">", "0", "<b hx-trigger=\"click[a[&#34;0&#34;]]\">"},
      {"<div hx-vals='{\"q\": {{.}}}'>", "'}", "<div hx-vals='{\"q\": &#34;&#39;}&#34;}'>"},
      {"<div hx-on:click=\"f({{.}})\" data-hx-get=\"{{.}}\">", "javascript:x",
       "<div hx-on:click=\"f(&#34;javascript:x&#34;)\" data-hx-get=\"#ZgotmplZ\">"},
  };
  CheckEscapes(cases);
}

// In attribute values the browser decodes character references before it runs the script:
// the analysis reads the value as it does.
TEST(TmplEscape, CharacterReferencesAreDecodedAsTheBrowserDoes) {
  const EscapeCase cases[] = {
      {"<button onclick=\"f(&#39;{{.}}&#39;)\">", "'", "<button onclick=\"f(&#39;\\u0027&#39;)\">"},
      {"<b onclick=\"x=&QUOT;{{.}}&QUOT;\">", "-alert(1)-",
       "<b onclick=\"x=&QUOT;-alert(1)-&QUOT;\">"},
      {"<b onclick=\"x=&quot {{.}}\">", "\";alert(1)//",
       "<b onclick=\"x=&quot \\u0022;alert(1)\\/\\/\">"},
      {"<b onclick=\"x=&#34 {{.}}\">", "\"", "<b onclick=\"x=&#34 \\u0022\">"},
      {"<b onclick=\"x=&#x27 {{.}}\">", "'", "<b onclick=\"x=&#x27 \\u0027\">"},
      {"<b onclick=\"x=&#0000034;{{.}}\">", "\"", "<b onclick=\"x=&#0000034;\\u0022\">"},
      {"<b onclick=\"x=&apos;{{.}}\">", "'", "<b onclick=\"x=&apos;\\u0027\">"},
      {"<b onclick=\"x=&grave;{{.}}&grave;\">", "x", "appears in a JS template literal", kRefused},
      {"<b onclick=\"x=&sol;{{.}}&sol;\">", "x", "appears in a JS regular expression", kRefused},
      {"<b hx-trigger=\"click&lbrack;{{.}}]\">", "x",
       "<b hx-trigger=\"click&lbrack;&#34;x&#34;]\">"},
      {"<p style=\"content: &quot;{{.}}\">", "x", "appears in a CSS string", kRefused},
      // A legacy name without ';' before a letter, digit or '=' stays text in an attribute.
      {"<b onclick=\"x=&quotx; f({{.}})\">", "a", "<b onclick=\"x=&quotx; f(&#34;a&#34;)\">"},
      {"<b onclick=\"x=&quot=1; f({{.}})\">", "a", "<b onclick=\"x=&quot=1; f(&#34;a&#34;)\">"},
      // Unknown names and bare ampersands are text.
      {"<b onclick=\"a&&b&nosuch;; f({{.}})\">", "a",
       "<b onclick=\"a&&b&nosuch;; f(&#34;a&#34;)\">"},
      // A reference an action could complete is refused.
      {"<b onclick=\"x=&quo{{.}}\">", "t;", "a character reference is split by an action",
       kRefused},
      {"<b onclick=\"f('&{{.}}')\">", "#39;", "a character reference is split by an action",
       kRefused},
      {"<b onclick=\"x=1&quot{{.}}\">", "a;alert(1)", "a character reference is split", kRefused},
  };
  CheckEscapes(cases);
}

TEST(TmplEscape, ValueKindsPerContext) {
  // One value of each kind, given to Render in place of the default data. The list holds a number
  // and a string with an angle bracket, to show that escaping reaches inside a list.
  const Map data{{"I", 42},
                 {"D", 1.5},
                 {"B", true},
                 {"Nil", nullptr},
                 {"L", List{1, "a<"}},
                 {"H", Html{"<b>x</b>"}},
                 {"M", Map{{"k", "v"}}}};
  // In script code, numbers, booleans and null get a blank on each side, as in "f( 42 , 1.5",
  // which parts them from the neighbouring tokens; strings, lists and maps get none. Html keeps
  // its tags only in HTML text, and in a title, an attribute or a script it is escaped like a
  // string. A null prints as nothing in markup but as the word null in script.
  const Case cases[] = {
      {"{{.H}}", "<b>x</b>"},
      {"<title>{{.H}}</title>", "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
      {"<a title=\"{{.H}}\">", "<a title=\"&lt;b&gt;x&lt;/b&gt;\">"},
      {"<script>f({{.I}},{{.D}},{{.B}},{{.Nil}})</script>",
       "<script>f( 42 , 1.5 , true , null )</script>"},
      {"<script>f({{.L}},{{.M}})</script>", "<script>f([1,\"a\\u003c\"],{\"k\":\"v\"})</script>"},
      {"<script>f({{.H}})</script>", "<script>f(\"\\u003cb\\u003ex\\u003c/b\\u003e\")</script>"},
      {"<a href=\"/x/{{.I}}?n={{.D}}\">", "<a href=\"/x/42?n=1.5\">"},
      {"<p>{{.Nil}}</p><a title=\"{{.Nil}}\">", "<p></p><a title=\"\">"},
      {"<input {{if .B}}checked{{end}} {{if .Nil}}disabled {{end}}name=\"{{.I}}\">",
       "<input checked name=\"42\">"},
      {"<option {{if .B}}selected{{end}}>{{.I}}</option>", "<option selected>42</option>"},
      {"<p title={{if .B}}{{.I}}{{else}}{{.D}}{{end}}>", "<p title=42>"},
  };
  for (const Case& c : cases) {
    auto got = Render(c.text, data);
    ASSERT_TRUE(got.has_value()) << c.text << "\n" << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TmplEscape, CalledTemplatesAreEscapedInTheCallersContext) {
  // Template v is a bare dot with no context of its own. Calling it from three places on one set
  // would go wrong if the escaping worked out for the first call were stored in v and used for the
  // others.
  Set set;
  ASSERT_TRUE(set.Parse("t",
                        "{{define \"v\"}}{{.}}{{end}}"
                        "<p>{{template \"v\" .}}</p>"
                        "<a href=\"{{template \"v\" .}}\" onclick=\"f({{template \"v\" .}})\">")
                  .has_value());
  std::string out;
  ASSERT_TRUE(set.Execute("t", Value("javascript:<x>"), out).has_value());
  // The same value appears as escaped text, as a rejected URL and as a script literal whose quotes
  // are escaped again for the attribute.
  EXPECT_EQ(out,
            "<p>javascript:&lt;x&gt;</p><a href=\"#ZgotmplZ\" "
            "onclick=\"f(&#34;javascript:\\u003cx\\u003e&#34;)\">");
}

TEST(TmplEscape, FailedAnalysisWritesNothing) {
  Set set;
  // Parsing succeeds although the template will be refused: the analysis of contexts runs at
  // execution, when the templates that call each other are known. The slash after the script tag
  // opens a regular expression, where no value is allowed.
  ASSERT_TRUE(set.Parse("t", "hello <script>/{{.}}/</script>").has_value());
  std::string out;
  auto r = set.Execute("t", Value(1), out);
  ASSERT_FALSE(r.has_value());
  // Even "hello ", which stands before the refused action, is not written. The analysis has to
  // finish before the first byte goes out, unlike an execution error, which leaves earlier output
  // in place.
  EXPECT_EQ(out, "");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The column is left open.
  EXPECT_EQ(r.error().Message().rfind("html/template:t:1:", 0), 0u) << r.error().Message();
}

// A failed analysis of A must not leave behind B's analysis, which calls into A's.
TEST(TmplEscape, AFailedDerivationLeavesNoTreeBehind) {
  Set set;
  // A calls B before its own faulty branch, so B is analysed first, while A is still unfinished.
  // The branch ends inside a script when X is set and in text otherwise, which makes A fail
  // afterwards.
  ASSERT_TRUE(set.Parse("A", "{{template \"B\" .}}{{if .X}}<script>{{end}}").has_value());
  ASSERT_TRUE(set.Parse("B", "{{if .Deep}}{{template \"A\" .Deep}}{{end}}").has_value());
  std::string out;
  // The first run starts with A. Swapping the two runs would analyse B first and no longer test
  // what is left over from A's failure.
  auto a = set.Execute("A", Map{{"X", true}}, out);
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().Message().find("{{if}} branches end in different contexts"),
            std::string::npos);
  // Deep is set so that B would really go on to call A if it were run. Had B's analysis survived
  // the first failure, this call would reach A without the check that refused it.
  auto b = set.Execute("B", Map{{"Deep", Map{{"X", true}}}}, out);
  ASSERT_FALSE(b.has_value()) << out;
  EXPECT_NE(b.error().Message().find("{{if}} branches end in different contexts"),
            std::string::npos);
  // Neither of the two runs may have written anything, because both stopped in the analysis.
  EXPECT_EQ(out, "");
}

// Joins n copies of the text; zero or a negative count gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Deep nesting ends in an error, never in a stack overflow.
TEST(TmplLimits, DeepNestingIsAnError) {
  // An empty expectation means that the text must parse. The last row puts 1000 blocks inside each
  // other, which is exactly the limit and still allowed. The chain of "else if" looks flat but
  // counts as nesting, since each one is a block inside the else part of the one before.
  const Case cases[] = {
      {Repeat("{{if .}}", 5000) + Repeat("{{end}}", 5000), "nest deeper than 1000"},
      {"{{" + Repeat("(", 100000) + "1" + Repeat(")", 100000) + "}}", "nest deeper than 1000"},
      {"{{if .}}" + Repeat("{{else if .}}", 100000) + "{{end}}", "nest deeper than 1000"},
      {Repeat("{{with .}}", 1000) + Repeat("{{end}}", 1000), ""},
  };
  for (const Case& c : cases) {
    Set set;
    // Only parsing is tested, so the error has to come from the parser and not from a later run.
    auto r = set.Parse("t", c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    // Prints the first 40 characters only, as a whole row can be over a million characters long.
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(TmplLimits, DeepBlocksInsideRecursionStopWithAnError) {
  Set set;
  // Each call of r passes through 50 open blocks before the next call, so 1000 calls would stand
  // inside 50,000 blocks. The limit on calls has to stop this before the stack runs out.
  std::string body = Repeat("{{if .}}", 50) + "x{{template \"r\" .}}" + Repeat("{{end}}", 50);
  ASSERT_TRUE(
      set.Parse("t", "{{define \"r\"}}" + body + "{{end}}{{template \"r\" .}}").has_value());
  std::string out;
  // The value true makes each "if" take its branch, so nothing in the data ends the recursion.
  auto r = set.Execute("t", Value(true), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("exceeded maximum template depth (1000)"), std::string::npos)
      << r.error().Message();
}

TEST(TmplLimits, ValuesNestedTooDeepAreNotPrinted) {
  // Wrapped 200,000 times, this makes 200,001 lists, one inside the other. The value is also
  // released at the end of the test, so freeing it has to cope with that depth just as refusing to
  // print it does.
  Value deep = List{};
  for (int i = 0; i < 200000; ++i) deep = List{deep};
  // Five ways by which a value becomes text: HTML, a script literal, print, printf with %v, and
  // js. Each has to stop at the depth limit with the same message.
  for (std::string_view text :
       {"{{.}}", "<script>f({{.}})</script>", "{{print .}}", "{{printf \"%v\" .}}", "{{js .}}"}) {
    auto got = Render(text, deep);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().Message().find("value nested too deeply to print"), std::string::npos)
        << got.error().Message();
  }
  // An empty list wrapped 999 times is 1000 lists deep, the most that is still printed.
  Value shallow = List{};
  for (int i = 0; i < 999; ++i) shallow = List{shallow};
  auto got = Render("{{.}}", shallow);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // One opening and one closing bracket for each of the 1000 lists, with nothing between them,
  // makes 2000 characters.
  EXPECT_EQ(got->size(), 2000u);
}

TEST(TmplLimits, PrintfWidthsFromDataAreCappedAsInGo) {
  // The two minimum values are here because a negative width means its absolute value with left
  // alignment, and negating the smallest 64-bit integer overflows. The other one has an absolute
  // value just too large for a 32-bit int.
  const Map data{{"Huge", 200000000},
                 {"Min", INT64_MIN},
                 {"Min32", int64_t{INT32_MIN}},
                 {"Neg", -5},
                 {"S", "x"}};
  // A star takes the width or precision from the arguments. A bad one leaves a marker and the
  // number is printed without it: 200000000 gives %!(BADWIDTH)2 instead of a huge run of blanks.
  // The width -5 is valid and pads on the right, giving 2 and four blanks, but a negative
  // precision is bad. A number too large in the format itself makes the verb unreadable, so its
  // argument is left over and reported as EXTRA.
  const Case cases[] = {
      {"{{printf \"%*d\" .Huge 2}}", "%!(BADWIDTH)2"},
      {"{{printf \"%*d|\" .Min 2}}", "%!(BADWIDTH)2|"},
      {"{{printf \"%*d|%.*d\" .Min32 2 .Min32 3}}", "%!(BADWIDTH)2|%!(BADPREC)3"},
      {"{{printf \"%*d|\" .Neg 2}}", "2    |"},
      {"{{printf \"%*d\" .S 2}}", "%!(BADWIDTH)2"},
      {"{{printf \"%.*d\" .Huge 2}}", "%!(BADPREC)2"},
      {"{{printf \"%.*f\" .Neg 1.5}}", "%!(BADPREC)1.500000"},
      {"{{printf \"%.*s|%*s\" 1 \"ab\" 3 \"c\"}}", "a|  c"},
      {"{{printf \"%99999999d\" 1}}", "%!(NOVERB)%!(EXTRA int=1)"},
      {"{{printf \"%d %\" 1}}", "1 %!(NOVERB)"},
      {"{{printf \"%d\" .Min}}", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    auto got = Render(c.text, data);
    ASSERT_TRUE(got.has_value()) << c.text << "\n" << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Gives each test an empty folder of its own on disk and removes it afterwards, for the calls that
// read templates from paths.
class TmplFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name together keep apart runs at the same time and tests in
    // one run.
    dir_ = std::filesystem::temp_directory_path() /
           ("tmpl_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates the test's own folder as well, as the parent of customers.
    std::filesystem::create_directories(dir_ / "customers");
  }
  // Also runs after a failed assertion in the test body, so files are not left behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes the text under the test's folder, replacing a file of that name, and returns the full
  // path for ParseFiles. A folder in the name has to exist already, since opening a stream creates
  // files but no folders; SetUp makes customers for this.
  std::string Write(const std::string& name, std::string_view text) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  // Set in SetUp, and the base for every path the tests make.
  std::filesystem::path dir_;
};

TEST_F(TmplFiles, LaterDefinitionsReplaceEarlierOnesButEmptyOnesDoNot) {
  // The order of the paths matters. The second file replaces "content", but its "side" holds only
  // blanks and so leaves the first one standing. Were the files swapped, the default content would
  // win.
  std::vector<std::string> paths = {
      Write("layout.html",
            "{{define \"layout\"}}<h1>{{.Title}}</h1>{{template \"content\" .}}{{end}}"
            "{{define \"content\"}}default{{end}}{{define \"side\"}}side{{end}}"),
      Write("customers/list.html",
            "{{define \"content\"}}<ul>{{block \"customer-table\" .}}<li>{{.Title}}</li>"
            "{{end}}</ul>{{template \"side\"}}{{end}}{{define \"side\"}}  {{end}}"),
  };
  Set set;
  ASSERT_TRUE(set.ParseFiles(paths).has_value());
  // A file is also a template under its own name without the folder: customers/list.html is known
  // as list.html.
  EXPECT_TRUE(set.Has("layout.html"));
  EXPECT_TRUE(set.Has("list.html"));
  std::string out;
  ASSERT_TRUE(set.Execute("layout", Map{{"Title", "A&B"}}, out).has_value());
  // The heading comes from the first file and the list from the second. The closing word "side"
  // proves that the blank definition did not take over.
  EXPECT_EQ(out, "<h1>A&amp;B</h1><ul><li>A&amp;B</li></ul>side");
  // Emptied so that the next comparison sees only the second run.
  out.clear();
  // A block defines a template as well as calling it, so it can be run alone under its name.
  ASSERT_TRUE(set.Execute("customer-table", Map{{"Title", "x"}}, out).has_value());
  EXPECT_EQ(out, "<li>x</li>");
}

TEST_F(TmplFiles, ReportsMissingFilesAndTemplates) {
  // The first file exists and the second does not, so the error has to name the path that failed
  // and not simply the first of the list.
  std::vector<std::string> paths = {Write("layout.html", "x"), (dir_ / "nope.html").string()};
  Set set;
  auto r = set.ParseFiles(paths);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + paths[1] + ": no such file or directory");
  std::string out;
  // The first file is called layout.html and defines no template called layout, so this name is
  // unknown whether or not that file was kept.
  auto e = set.Execute("layout", Value(), out);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "template: no template \"layout\" associated with template \"\"");
}

TEST(TmplExecute, StreamsOutputUpToAnError) {
  Set set;
  set.Funcs(TestFuncs());
  // Large enough that the output has to leave in more than one piece, which is checked below.
  std::string big(40000, 'x');
  ASSERT_TRUE(set.Parse("t", big + "<p>{{.A}}</p>{{formatMoney .B}}tail").has_value());
  std::vector<std::string> pieces;
  // Copies each piece into a string, because the view is only relied on during the call.
  FuncSink sink([&](std::string_view s) { pieces.emplace_back(s); });
  // B is a string where formatMoney needs a number. That shows only when the action runs, so the
  // text and the paragraph before it have already been produced.
  auto r = set.Execute("t", Map{{"A", "a"}, {"B", "oops"}}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_GT(pieces.size(), 1u);  // written in pieces, not held back to the end
  std::string all;
  for (const auto& p : pieces) all += p;
  // Everything before the failing action arrives, and "tail" after it does not.
  EXPECT_EQ(all, big + "<p>a</p>");
}

// Long runs of template text reach the sink as static pieces, with one memo per piece that
// every execution shares; actions, short texts and texts rewritten by the analysis (a comment
// dropped) come through as they always did, so the output is the same bytes either way.
TEST(TmplExecute, LongTemplateTextsReachTheSinkAsStaticPieces) {
  // Exactly at the limit even before the tags around it are added, so the first text counts as
  // long.
  const std::string style(Sink::kStaticText, 's');
  const std::string short_text(Sink::kStaticText - 5, 't');  // with "</p>": one byte short
  const std::string row(Sink::kStaticText + 10, 'r');
  // Two texts separated only by a comment. Once the comment is dropped they have to arrive as one
  // piece of 3000 bytes.
  const std::string cut_a(1500, 'a'), cut_b(1500, 'b');
  Set set;
  ASSERT_TRUE(set.Parse("t", "<style>" + style + "</style><p>{{.A}}</p>" + short_text +
                                 "{{range .Rows}}" + row + "{{.}}{{end}}" + cut_a +
                                 "<!-- gone -->" + cut_b)
                  .has_value());

  // One call on the sink: which of the two methods was used, a copy of the text, and the address
  // of the memo, or null for an ordinary write.
  struct Piece {
    bool is_static;
    std::string text;
    const TextMemo* memo;
  };
  // Overrides both ways of writing so that the test can see which one the engine chose for each
  // piece.
  class Recorder final : public Sink {
   public:
    std::vector<Piece> pieces;
    void Write(std::string_view text) override {
      pieces.push_back({false, std::string(text), nullptr});
    }
    // Keeps the address of the memo, not a copy, because the test compares memos by identity and
    // later uses one. The set that handed it out has to outlive the recorder's use of it.
    void WriteStatic(std::string_view text, TextMemo& memo) override {
      pieces.push_back({true, std::string(text), &memo});
    }
  };
  // Two rows make the loop body run twice, so its one long text is written twice in a single
  // execution.
  const Value data = Map{{"A", "<a>"}, {"Rows", List{1, 2}}};
  std::string want;
  // A run into a plain string sets the expected bytes, against which the joined pieces are
  // compared.
  ASSERT_TRUE(set.Execute("t", data, want).has_value());
  // Two recorders on one set: the second run must meet the same memos as the first.
  Recorder first, second;
  ASSERT_TRUE(set.Execute("t", data, first).has_value());
  ASSERT_TRUE(set.Execute("t", data, second).has_value());

  std::string all;
  std::vector<std::string> statics;
  std::vector<const TextMemo*> memos;
  for (const Piece& p : first.pieces) {
    all += p.text;
    if (p.is_static) {
      statics.push_back(p.text);
      memos.push_back(p.memo);
    }
  }
  EXPECT_EQ(all, want);
  const std::string comment_dropped = cut_a + cut_b;
  // The style text goes up to and includes the opening p tag, since an action is what ends a text.
  // The short text is absent: with its closing tag it is one byte below the limit and went through
  // the ordinary write.
  EXPECT_EQ(statics, (std::vector<std::string>{"<style>" + style + "</style><p>", row, row,
                                               comment_dropped}));
  // Stops the test on a wrong count, because the lines below index up to the fourth memo.
  ASSERT_EQ(memos.size(), 4u);
  EXPECT_EQ(memos[1], memos[2]);  // the same text node, run twice
  EXPECT_NE(memos[0], memos[1]);
  EXPECT_NE(memos[1], memos[3]);
  size_t i = 0;
  for (const Piece& p : second.pieces) {
    if (p.is_static) {
      // Walks both runs in step: the static piece at a given place must carry the same memo each
      // time.
      EXPECT_EQ(p.memo, memos[i++]);
    }
  }
  // Catches a second run with fewer static pieces, which the loop alone would let pass.
  EXPECT_EQ(i, memos.size());

  // What one execution keeps in a memo, the next finds there; the first keeper wins.
  struct Kept : Keepsake {};
  auto kept = std::make_shared<Kept>();
  // Only the stored pointer was made const. The sink received the memo as a changeable reference,
  // so changing it here is allowed.
  TextMemo& memo = *const_cast<TextMemo*>(memos[0]);
  // Neither recorder kept anything, so the memo is still empty after two runs.
  EXPECT_EQ(memo.Load(), nullptr);
  EXPECT_EQ(memo.Keep(kept), kept);
  // Keep returns what the memo holds afterwards, here the earlier object and not the new one. A
  // caller should go on with the returned pointer and not with its own.
  EXPECT_EQ(memo.Keep(std::make_shared<Kept>()), kept);
  EXPECT_EQ(memo.Load(), kept);
}

TEST(TmplValue, CopiesShareDataAndAccessorsAreSafe) {
  Value list = List{1, "two", 3.5};
  Value copy = list;
  // Equal addresses, not just equal contents: copying a Value does not copy its list.
  EXPECT_EQ(&list.AsList(), &copy.AsList());
  EXPECT_EQ(list.At(1).AsString(), "two");
  // An index past the end gives null instead of an error, and so does asking a number for a key in
  // the next line.
  EXPECT_TRUE(list.At(9).is_null());
  EXPECT_TRUE(Value(5).Get("x").is_null());
  EXPECT_EQ(Value(7).AsDouble(), 7.0);
  // Text that is no number reads as zero, without an error to tell it from a real zero.
  EXPECT_EQ(Value("x").AsInt(), 0);
  // An empty Html is false like an empty string, whereas a time is true even at its default value.
  EXPECT_FALSE(Value(Html{}).Truthy());
  EXPECT_TRUE(Value(TimePoint()).Truthy());
  // The keys were given as b, a and come out sorted. A null inside a list prints as <nil>,
  // although a bare null in a page prints as nothing.
  EXPECT_EQ(Value(Map{{"b", 1}, {"a", List{nullptr}}}).ToString(), "map[a:[<nil>] b:1]");
}

// Yields `items` in order, failing at the pull numbered `fail_at` (from 1; 0: never).
class ListSequence final : public Sequence {
 public:
  ListSequence(List items, int fail_at) : items_(std::move(items)), fail_at_(fail_at) {}
  // Counts the call first, so pulls that fail or find the end are included: three items read to
  // the end make four pulls. With items a and b and a failure at 2, the first pull gives a and the
  // second fails without using up b.
  base::Result<std::optional<Value>> Next() override {
    ++pulls;
    if (pulls == fail_at_) return base::Fail("disk I/O error");
    // An empty optional marks the end, which is a success and not an error. Asking again gives the
    // same answer.
    if (next_ == items_.size()) return std::nullopt;
    return items_[next_++];
  }
  // Public, so that a test can compare it after the run with the number it expects.
  int pulls = 0;

 private:
  List items_;
  int fail_at_;
  size_t next_ = 0;
};

TEST(TmplSequence, RangeIfAndWithPullItemsOnceAndOtherUsesFail) {
  // Used alone and also inside an "if" on the same sequence. To learn whether there are items, the
  // "if" has to pull one; the loop must then start with that item. Items a and b therefore give
  // [a][b] with three pulls, not a lost first item or a fourth pull.
  const std::string range = "{{range .S}}[{{.}}]{{else}}none{{end}}";
  // Each row states output, error and pull count together, since the output alone would not show a
  // source that was asked too often. With a break at the second item, for example, two pulls are
  // expected and the third item is never fetched.
  struct SeqCase {
    std::string text;
    List items;
    int fail_at;
    std::string want;        // the output so far
    std::string want_error;  // empty: success
    int pulls;               // how many times the source was asked
  } cases[] = {
      {range, {1, 2, 3}, 0, "[1][2][3]", "", 4},
      {range, {}, 0, "none", "", 1},
      {"{{range $i, $e := .S}}{{$i}}={{$e}} {{end}}", {"a", "b"}, 0, "0=a 1=b ", "", 3},
      {"{{range .S}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", {1, 2, 3}, 0, "1", "", 2},
      {"{{if .S}}has:" + range + "{{else}}empty{{end}}", {"a", "b"}, 0, "has:[a][b]", "", 3},
      {"{{if .S}}has{{else}}empty{{end}}", {}, 0, "empty", "", 1},
      {"{{with .S}}{{range .}}{{.}}{{end}}{{end}}", {"a", "b"}, 0, "ab", "", 3},
      {"{{if not .S}}empty{{end}}", {}, 0, "empty", "", 1},
      {"{{template \"r\" .S}}{{define \"r\"}}{{range .}}{{.}}{{end}}{{end}}", {"x"}, 0, "x", "", 2},
      // A pull that fails ends the page where it stands, as any execution error does.
      {"<ul>{{range .S}}<li>{{.}}{{end}}</ul>",
       {"a", "b"},
       2,
       "<ul><li>a",
       "template: t:1:12: executing \"t\" at <.S>: disk I/O error",
       2},
      {"{{if .S}}has{{else}}empty{{end}}",
       {"a"},
       1,
       "",
       "template: t:1:5: executing \"t\" at <.S>: disk I/O error",
       1},
      // Read once; anything that would need the whole list is refused.
      {"{{range .S}}{{.}}{{end}}{{range .S}}{{.}}{{end}}",
       {"a"},
       0,
       "a",
       "executing \"t\" at <.S>: sequence already read",
       2},
      {"{{range .S}}{{.}}{{end}}{{if .S}}again{{end}}",
       {"a"},
       0,
       "a",
       "executing \"t\" at <.S>: sequence already read",
       2},
      {"{{.S}}", {"a"}, 0, "", "a sequence cannot be printed, only ranged over", 0},
      {"<a onclick=\"f({{.S}})\">",
       {"a"},
       0,
       "<a onclick=\"f(",
       "a sequence cannot be printed, only ranged over",
       0},
      {"{{printf \"%v\" .S}}", {"a"}, 0, "", "a sequence cannot be printed, only ranged over", 0},
      {"{{len .S}}", {"a"}, 0, "", "error calling len: len of type sequence", 0},
      {"{{index .S 0}}", {"a"}, 0, "", "can't index item of type sequence", 0},
  };
  for (const SeqCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new source for each row, as reading uses it up. The test keeps its own pointer to read the
    // count after the run.
    auto source = std::make_shared<ListSequence>(c.items, c.fail_at);
    Set set;
    ASSERT_TRUE(set.Parse("t", c.text).has_value());
    std::string out;
    StringSink sink(out);
    // Converted to a pointer to the base class first, the type from which a Value holding a
    // sequence is made.
    auto r = set.Execute("t", Map{{"S", Value(std::shared_ptr<Sequence>(source))}}, sink);
    // Checked before the error and for failing rows too: a failed pull leaves "<ul><li>a" in
    // place.
    EXPECT_EQ(out, c.want);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.want_error));
    }
    // Zero for the uses that are refused, such as len or printing: they must fail without taking
    // an item from the source.
    EXPECT_EQ(source->pulls, c.pulls);
  }
  // A null pointer becomes a null value and not a sequence, so templates treat it as they treat
  // any null.
  EXPECT_TRUE(Value(std::shared_ptr<Sequence>()).is_null());
}

}  // namespace
}  // namespace tmpl
