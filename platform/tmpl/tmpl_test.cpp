#include "platform/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tmpl {
namespace {

using namespace std::string_literals;

std::shared_ptr<const FuncMap> TestFuncs() {
  auto funcs = std::make_shared<FuncMap>();
  AddFunc(*funcs, "formatMoney", [](double d) { return fmt::format("${:.2f}", d); });
  AddFunc(*funcs, "sub", [](double a, double b) { return a - b; });
  AddFunc(*funcs, "badge",
          [](std::string_view s) { return Html{"<b>" + std::string(s) + "</b>"}; });
  AddFunc(*funcs, "fails",
          [](const Value&) -> base::Result<Value> { return base::Fail("the view broke"); });
  return funcs;
}

Value TestData() {
  using std::chrono::seconds;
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
  Set set;
  set.Funcs(TestFuncs());
  if (auto r = set.Parse("t", text); !r) return base::Fail(r.error());
  std::string out;
  if (auto r = set.Execute("t", data, out); !r) return base::Fail(r.error());
  return out;
}

struct Case {
  std::string_view text;
  std::string_view want;
};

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
  for (const Case& c : cases) {
    auto got = Render(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << "\n" << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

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
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.text << "\n got: " << got.error().Message() << "\nwant: " << c.want;
  }
}

struct EscapeCase {
  std::string_view text;  // {{.}} is the hostile value
  std::string value;
  std::string_view want;
};

TEST(TmplEscape, HostileValuesComeOutInert) {
  const EscapeCase cases[] = {
      // HTML text.
      {"<p>{{.}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", "\" onmouseover=x '&+", "<p>&#34; onmouseover=x &#39;&amp;&#43;</p>"},
      {"<p>{{.}}</p>", "{{.Secret}}", "<p>{{.Secret}}</p>"},
      {"<p>{{.}}</p>", "caf\xA9 \xC3\xA9", "<p>caf\xEF\xBF\xBD \xC3\xA9</p>"},
      {"<p>{{.}}</p>", "nul\0!"s, "<p>nul\xEF\xBF\xBD!</p>"},
      // RCDATA.
      {"<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      // Attribute values.
      {"<input value=\"{{.}}\">", "\" onmouseover=\"alert(1)",
       "<input value=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<input value='{{.}}'>", "' autofocus onfocus='x",
       "<input value='&#39; autofocus onfocus=&#39;x'>"},
      {"<input value={{.}}>", "a onmouseover=alert(1)",
       "<input value=a&#32;onmouseover&#61;alert(1)>"},
      {"<input value={{.}}>", "", "<input value=ZgotmplZ>"},
      {"<input value=\"{{.}}\">", "caf\xA9", "<input value=\"caf\xEF\xBF\xBD\">"},
      // Attribute names.
      {"<input {{.}}>", "checked", "<input checked>"},
      {"<input {{.}}>", "onclick", "<input ZgotmplZ>"},
      {"<input {{.}}=\"x\">", "style", "<input ZgotmplZ=\"x\">"},
      {"<input {{.}}>", "a=b", "<input ZgotmplZ>"},
      // URLs.
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "https://x.test/a b?q=\"1\"&r=2",
       "<a href=\"https://x.test/a%20b?q=%221%22&amp;r=2\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b.test", "<a href=\"mailto:a@b.test\">"},
      {"<a href=\"/customers/{{.}}\">", "7/../x?y", "<a href=\"/customers/7/../x?y\">"},
      {"<a href=\"/c/{{.}}\">", "javascript:alert(1)", "<a href=\"/c/javascript:alert%281%29\">"},
      {"<a href=\"/s?q={{.}}\">", "a&b=c d#e", "<a href=\"/s?q=a%26b%3dc%20d%23e\">"},
      {"<a href=\"/s?q={{.}}\">", "\xA9", "<a href=\"/s?q=%ef%bf%bd\">"},
      {"<a href={{.}}>", "/x onclick=y", "<a href=/x%20onclick&#61;y>"},
      {"<form action=\"{{.}}\" hx-post=\"{{.}}\">", "javascript:x",
       "<form action=\"#ZgotmplZ\" hx-post=\"#ZgotmplZ\">"},
      {"<img src=\"{{.}}\">", "\" onerror=\"x", "<img src=\"%22%20onerror=%22x\">"},
      // JavaScript.
      {"<script>var x = {{.}};</script>", "</script><script>alert(1)//",
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)//\";</script>"},
      {"<script>var s = '{{.}}';</script>", "';alert(1)//\\",
       "<script>var s = '\\u0027;alert(1)\\/\\/\\\\';</script>"},
      {"<script>var s = \"{{.}}\";</script>", "\"+x+\"</script>",
       "<script>var s = \"\\u0022\\u002bx\\u002b\\u0022\\u003c\\/script\\u003e\";</script>"},
      {"<script>f({{.}})</script>", "\xA9\xE2\x80\xA8", "<script>f(\"\\ufffd\\u2028\")</script>"},
      {"<button onclick=\"f({{.}})\">", "\" onmouseover=\"x",
       "<button onclick=\"f(&#34;\\&#34; onmouseover=\\&#34;x&#34;)\">"},
      {"<button onclick=\"f('{{.}}')\">", "');alert('1",
       "<button onclick=\"f('\\u0027);alert(\\u00271')\">"},
      {"<button onclick=\"f(&#39;{{.}}&#39;)\">", "'", "<button onclick=\"f(&#39;\\u0027&#39;)\">"},
      {"<div hx-vals='{\"q\": {{.}}}'>", "'}", "<div hx-vals='{\"q\": &#34;&#39;}&#34;}'>"},
      {"<div hx-trigger=\"{{.}}\">", "click[alert(1)]", "<div hx-trigger=\"ZgotmplZ\">"},
      {"<div hx-on:click=\"f({{.}})\" data-hx-get=\"{{.}}\">", "javascript:x",
       "<div hx-on:click=\"f(&#34;javascript:x&#34;)\" data-hx-get=\"#ZgotmplZ\">"},
      // CSS.
      {"<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", "red; background: url(javascript:x)",
       "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"width: {{.}}\">", "12.5%", "<p style=\"width: 12.5%\">"},
      {"<style>p { color: {{.}} }</style>", "</style><script>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", "#fff", "<style>p { color: #fff }</style>"},
      // Comments are dropped, with what stands in them.
      {"a<!-- {{.}} -->b", "<script>", "ab"},
  };
  for (const EscapeCase& c : cases) {
    auto got = Render(c.text, Value(c.value));
    ASSERT_TRUE(got.has_value()) << c.text << "\n" << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text << " with " << c.value;
  }
}

TEST(TmplEscape, ValueKindsPerContext) {
  const Map data{{"I", 42},
                 {"D", 1.5},
                 {"B", true},
                 {"Nil", nullptr},
                 {"L", List{1, "a<"}},
                 {"H", Html{"<b>x</b>"}},
                 {"M", Map{{"k", "v"}}}};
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

TEST(TmplEscape, RefusesActionsItCannotPlace) {
  const Case cases[] = {
      {"<{{.}}>", "appears inside a tag name"},
      {"</{{.}}>", "appears inside a tag name"},
      {"<a data-{{.}}=1>", "appears inside an attribute name"},
      {"<a {{.}}x=1>", "attribute name written by an action runs into more name"},
      {"<a {{if .}}href{{else}}title{{end}}=\"{{.}}\">",
       "{{if}} branches end in different contexts"},
      {"<a {{if .}}on{{end}}click=\"{{.}}\">", "{stateAttrName attrScript}, {stateTag}"},
      {"<a {{if .}}x{{end}}y=1>", "an attribute name is split by an action"},
      {"<a {{if .}}x{{end}}{{if .}}y{{end}}>", "a tag or attribute name is split by an action"},
      {"<script>var r = /{{.}}/;</script>", "appears in a JS regular expression"},
      {"<script>var t = `{{.}}`;</script>", "appears in a JS template literal"},
      {"<script>// {{.}}\n</script>", "appears in a JS comment"},
      {"<style>p { content: \"{{.}}\" }</style>", "appears in a CSS string"},
      {"<style>p { background: url({{.}}) }</style>", "appears in a CSS url()"},
      {"<a href=\"{{if .}}/a?{{end}}{{.}}\">", "appears in an ambiguous context within a URL"},
      {"{{if .}}<a href=\"{{end}}x\">", "{{if}} branches end in different contexts"},
      {"<p {{if .}}title=\"{{else}}href=\"{{end}}{{.}}\">",
       "{{if}} branches end in different contexts"},
      {"{{range .}}<b {{end}}>", "{{range}} branches end in different contexts"},
      {"{{range .}}<a href=\"{{.}}{{end}}\">", "{{range}} branches end in different contexts"},
      {"{{with .}}<script>{{end}}", "{{with}} branches end in different contexts"},
      {"<script>var a = {{if .}}b{{else}}({{end}} /x/; f({{.}})</script>",
       "'/' could start a division or regexp"},
      {"<a href=\"x\" {{.}}", "ends in a non-text context"},
      {"<input value={{.}}\"x\">", "in unquoted attr"},
      {"<iframe srcdoc=\"{{.}}\"></iframe>", "holds a document"},
      {"{{define \"a\"}}<a href=\"{{end}}{{template \"a\"}}", "ends in a non-text context"},
  };
  for (const Case& c : cases) {
    auto got = Render(c.text, Value("x"));
    if (got.has_value()) {
      ADD_FAILURE() << c.text << " was accepted and gave " << *got;
      continue;
    }
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.text << "\n got: " << got.error().Message() << "\nwant: " << c.want;
  }
}

TEST(TmplEscape, CalledTemplatesAreEscapedInTheCallersContext) {
  Set set;
  ASSERT_TRUE(set.Parse("t",
                        "{{define \"v\"}}{{.}}{{end}}"
                        "<p>{{template \"v\" .}}</p>"
                        "<a href=\"{{template \"v\" .}}\" onclick=\"f({{template \"v\" .}})\">")
                  .has_value());
  std::string out;
  ASSERT_TRUE(set.Execute("t", Value("javascript:<x>"), out).has_value());
  EXPECT_EQ(out,
            "<p>javascript:&lt;x&gt;</p><a href=\"#ZgotmplZ\" "
            "onclick=\"f(&#34;javascript:\\u003cx\\u003e&#34;)\">");
}

TEST(TmplEscape, FailedAnalysisWritesNothing) {
  Set set;
  ASSERT_TRUE(set.Parse("t", "hello <script>/{{.}}/</script>").has_value());
  std::string out;
  auto r = set.Execute("t", Value(1), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.error().Message().rfind("html/template:t:1:", 0), 0u) << r.error().Message();
}

class TmplFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tmpl_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "customers");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, std::string_view text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(TmplFiles, LaterDefinitionsReplaceEarlierOnesButEmptyOnesDoNot) {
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
  EXPECT_TRUE(set.Has("layout.html"));
  EXPECT_TRUE(set.Has("list.html"));
  std::string out;
  ASSERT_TRUE(set.Execute("layout", Map{{"Title", "A&B"}}, out).has_value());
  EXPECT_EQ(out, "<h1>A&amp;B</h1><ul><li>A&amp;B</li></ul>side");
  out.clear();
  ASSERT_TRUE(set.Execute("customer-table", Map{{"Title", "x"}}, out).has_value());
  EXPECT_EQ(out, "<li>x</li>");
}

TEST_F(TmplFiles, ReportsMissingFilesAndTemplates) {
  std::vector<std::string> paths = {Write("layout.html", "x"), (dir_ / "nope.html").string()};
  Set set;
  auto r = set.ParseFiles(paths);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + paths[1] + ": no such file or directory");
  std::string out;
  auto e = set.Execute("layout", Value(), out);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "template: no template \"layout\" associated with template \"\"");
}

TEST(TmplExecute, StreamsOutputUpToAnError) {
  Set set;
  set.Funcs(TestFuncs());
  std::string big(40000, 'x');
  ASSERT_TRUE(set.Parse("t", big + "<p>{{.A}}</p>{{formatMoney .B}}tail").has_value());
  std::vector<std::string> pieces;
  FuncSink sink([&](std::string_view s) { pieces.emplace_back(s); });
  auto r = set.Execute("t", Map{{"A", "a"}, {"B", "oops"}}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_GT(pieces.size(), 1u);  // written in pieces, not held back to the end
  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(all, big + "<p>a</p>");
}

TEST(TmplValue, CopiesShareDataAndAccessorsAreSafe) {
  Value list = List{1, "two", 3.5};
  Value copy = list;
  EXPECT_EQ(&list.AsList(), &copy.AsList());
  EXPECT_EQ(list.At(1).AsString(), "two");
  EXPECT_TRUE(list.At(9).is_null());
  EXPECT_TRUE(Value(5).Get("x").is_null());
  EXPECT_EQ(Value(7).AsDouble(), 7.0);
  EXPECT_EQ(Value("x").AsInt(), 0);
  EXPECT_FALSE(Value(Html{}).Truthy());
  EXPECT_TRUE(Value(TimePoint()).Truthy());
  EXPECT_EQ(Value(Map{{"b", 1}, {"a", List{nullptr}}}).ToString(), "map[a:[<nil>] b:1]");
}

}  // namespace
}  // namespace tmpl
