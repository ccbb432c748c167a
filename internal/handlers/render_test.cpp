#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/handlers/handler.h"
#include "internal/handlers/view_functions.h"
#include "platform/http/testing/test_client.h"
#include "platform/session/session.h"
#include "platform/sqlite/sqlite.h"

namespace handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A Handler over a scratch templates directory. Rendering touches neither the database nor
// the session store, so both are idle stand-ins.
class RenderTest : public ::testing::Test {
 protected:
  // The directory name joins the run's seed and the test's name, so tests in one run do not share
  // files. The same seed can come up again in another run, so leftovers are removed before the
  // directory is created.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("handlers_render_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The database file lives inside the scratch directory, so this has to come after the
    // directory is created, and the handler is built last because it takes both the database and
    // the store.
    db_ = std::move(*sqlite::DB::Open((dir_ / "unused.db").string()));
    handler_ = std::make_unique<Handler>(Handler{*db_, store_, dir_.string()});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the parent directories first, so a name such as "orders/list.html" works. Opening the
  // stream truncates an existing file, and the temporary stream closes at the end of the
  // statement, so the text is on disk before the next render call.
  void writeFile(const std::string& name, std::string_view text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }

  fs::path dir_;
  std::unique_ptr<sqlite::DB> db_;
  session::Store store_{"test-key"};
  // Declared after the database and the store, so it is destroyed before them.
  std::unique_ptr<Handler> handler_;
};

// The raw strings join without line breaks, which lets tests compare whole bodies exactly. The
// title and the opening main tag come before the content block, so a failure inside the content
// leaves that much of the page already written.
constexpr std::string_view kLayout =
    R"({{define "layout"}}<!DOCTYPE html><title>{{.Title}}</title>)"
    R"(<main>{{block "content" .}}no content{{end}}</main>{{end}})";

// Describes a failure that came before any page output. The prefix tells the stage: "Template
// error: " for files that cannot be read or parsed, "Render error: " for templates that parsed but
// could not be executed.
void expectErrorAnswer(const http::Response& w, std::string_view prefix) {
  EXPECT_EQ(w.status, 500);
  EXPECT_THAT(w.body, StartsWith(prefix));
  EXPECT_THAT(w.body, EndsWith("\n"));
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RenderTest, PageFromLayoutAndContent) {
  writeFile("layout.html", kLayout);
  writeFile("orders/list.html",
            R"({{define "content"}}<p>{{.Name}} owes {{formatMoney .Amount}}</p>)"
            R"({{statusBadge "paid"}}{{end}})");
  http::Response w;
  // Plain values are escaped on output, so "A&B" becomes "A&amp;B", and formatMoney turns 12.5
  // into $12.50. The badge is expected exactly as statusBadge returns it, which keeps this test
  // independent of the badge's markup.
  handler_->render(w, {"layout.html", "orders/list.html"},
                   tmpl::Map{{"Title", "A&B"}, {"Name", "<Acme>"}, {"Amount", 12.5}});
  EXPECT_EQ(w.status, 200);
  // The content file's "content" replaces the layout's default block.
  EXPECT_EQ(w.body, "<!DOCTYPE html><title>A&amp;B</title><main><p>&lt;Acme&gt; owes $12.50</p>" +
                        statusBadge("paid") + "</main>");
  EXPECT_FALSE(w.Has("Content-Type"));  // left to the server's sniffing
}

TEST_F(RenderTest, MissingFileIsATemplateError) {
  writeFile("layout.html", kLayout);
  http::Response w;
  handler_->render(w, {"layout.html", "customers/missing.html"}, tmpl::Map{});
  expectErrorAnswer(w, "Template error: ");
  EXPECT_THAT(w.body, HasSubstr("customers/missing.html"));
}

TEST_F(RenderTest, ParseErrorIsATemplateError) {
  writeFile("layout.html", kLayout);
  // The single end closes the if, so the define is still open when the file runs out and parsing
  // fails.
  writeFile("bad.html", R"({{define "content"}}{{if .X}}unclosed{{end}})");
  http::Response w;
  handler_->render(w, {"layout.html", "bad.html"}, tmpl::Map{});
  expectErrorAnswer(w, "Template error: ");
  EXPECT_THAT(w.body, HasSubstr("bad.html"));
}

TEST_F(RenderTest, NoLayoutIsARenderError) {
  writeFile("content.html", R"({{define "content"}}hello{{end}})");
  http::Response w;
  // The file parses, so the failure comes one stage later: render executes the template named
  // "layout", and this set defines just "content".
  handler_->render(w, {"content.html"}, tmpl::Map{});
  expectErrorAnswer(w, "Render error: ");
  EXPECT_THAT(w.body, HasSubstr("layout"));
}

constexpr std::string_view kIncompleteLine =
    "This page is incomplete: an error stopped it. Reload to try again.</p>\n";

TEST_F(RenderTest, FailureHalfWayEndsThePageAsIncompleteAndLogsTheError) {
  writeFile("layout.html", kLayout);
  writeFile("content.html",
            R"({{define "content"}}<p>before</p>{{formatMoney .Name}}<p>after</p>{{end}})");
  http::Response w;
  handler_->render(w, {"layout.html", "content.html"}, tmpl::Map{{"Title", "T"}, {"Name", "x"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.body, StartsWith("<!DOCTYPE html><title>T</title><main><p>before</p>\n"));
  EXPECT_THAT(w.body, EndsWith(kIncompleteLine));
  EXPECT_THAT(w.body, Not(HasSubstr("after")));
  // The template's position and inner text are for the log alone.
  EXPECT_THAT(w.body, Not(HasSubstr("Render error")));
  EXPECT_THAT(w.body, Not(HasSubstr("formatMoney")));
  EXPECT_THAT(w.failure, StartsWith("Render error: "));
  EXPECT_THAT(w.failure, HasSubstr("formatMoney"));
  EXPECT_TRUE(w.incomplete);
  EXPECT_FALSE(w.Has("Content-Type"));
}

// On the wire a failed page, short (still buffered) or long (already going out), ends without
// its last chunk and, gzip-encoded, without the end of the gzip stream: a browser or a proxy
// sees it cut short. What came is the page up to the failure and the incomplete line.
TEST_F(RenderTest, AFailedPageEndsIncompleteOnTheWire) {
  writeFile("layout.html", kLayout);
  writeFile("content.html", R"({{define "content"}}{{range .Rows}}<p>row {{.}}</p>{{end}})"
                            R"({{formatMoney .Name}}<p>after</p>{{end}})");
  http::testing::TestServer server([&](http::Response& w, http::Request& r) {
    tmpl::List rows;
    for (int i = 0; i < std::stoi(r.QueryValue("rows")); ++i) rows.push_back(i);
    handler_->render(w, {"layout.html", "content.html"},
                     tmpl::Map{{"Title", "T"}, {"Name", "x"}, {"Rows", std::move(rows)}});
  });
  for (int rows : {10, 10000}) {
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(std::to_string(rows) + (gzip ? " rows, gzip" : " rows"));
      http::testing::Client client(server.port());
      ASSERT_TRUE(client.Send(http::testing::RequestText("GET", "/?rows=" + std::to_string(rows),
                                                         gzip ? "Accept-Encoding: gzip\r\n" : "")));
      const std::string raw = client.ReadToClose();
      const size_t head_end = raw.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << raw.substr(0, 200);
      const std::string head = raw.substr(0, head_end + 2);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
      EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, gzip);
      http::testing::Dechunked body = http::testing::Dechunk(raw.substr(head_end + 4));
      EXPECT_FALSE(body.ended) << "the last chunk was sent";
      std::string page = body.data;
      if (gzip) {
        http::testing::Gunzipped decoded = http::testing::GunzipPrefix(body.data);
        EXPECT_FALSE(decoded.ended) << "the gzip stream was finished";
        page = decoded.data;
      }
      // (The page is long: only its ends are shown when they differ.)
      const std::string tail = page.substr(page.size() - std::min<size_t>(page.size(), 200));
      EXPECT_TRUE(page.starts_with("<!DOCTYPE html><title>T</title><main><p>row 0</p>"))
          << page.substr(0, 200);
      EXPECT_THAT(tail, HasSubstr("<p>row " + std::to_string(rows - 1) + "</p>\n"));
      EXPECT_THAT(tail, EndsWith(kIncompleteLine));
      EXPECT_EQ(page.find("Render error"), std::string::npos);
      EXPECT_EQ(page.find("formatMoney"), std::string::npos);
    }
  }
}

TEST_F(RenderTest, BlockRenderedAlone) {
  writeFile("customers/list.html",
            R"({{define "content"}}<h1>Customers</h1>{{template "customer-table" .}}{{end}})"
            R"({{define "customer-table"}}<table>{{range .Customers}}<tr><td>{{.}}</td></tr>)"
            R"({{end}}</table>{{end}})");
  tmpl::Map data{{"Customers", tmpl::List{"Acme", "<Bolt>"}}};

  http::Response w;
  // Executes the named block directly with the given data, so the heading in "content" does not
  // appear even though it is in the same file.
  handler_->renderPartial(w, "customers/list.html", "customer-table", data);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<table><tr><td>Acme</td></tr><tr><td>&lt;Bolt&gt;</td></tr></table>");

  http::Response unknown;
  // The file parses but has no such block, so this fails at execution; the nonexistent file below
  // fails earlier, at reading.
  handler_->renderPartial(unknown, "customers/list.html", "order-table", data);
  expectErrorAnswer(unknown, "Render error: ");

  http::Response missing;
  handler_->renderPartial(missing, "customers/nope.html", "customer-table", data);
  expectErrorAnswer(missing, "Template error: ");
}

TEST_F(RenderTest, FilesAreReadAtEveryCall) {
  writeFile("p.html", R"({{define "b"}}one{{end}})");
  http::Response first;
  handler_->renderPartial(first, "p.html", "b", tmpl::Map{});
  // Both versions have the same length and are written moments apart, so a cache that compared
  // file sizes alone would still answer "one".
  writeFile("p.html", R"({{define "b"}}two{{end}})");
  http::Response second;
  handler_->renderPartial(second, "p.html", "b", tmpl::Map{});
  EXPECT_EQ(first.body, "one");
  EXPECT_EQ(second.body, "two");
}

TEST(CleanFilePath, Table) {
  // Cleaning works on the text of the path. In "a/b/../../.." the first two parent steps cancel b
  // and a, and the third has nothing left to cancel, so ".." remains. A rooted path cannot climb
  // above its root, so "/../a" becomes "/a". An empty path becomes ".".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"templates/layout.html", "templates/layout.html"},
      {"templates/./orders//detail.html", "templates/orders/detail.html"},
      {"templates/orders/../layout.html", "templates/layout.html"},
      {"templates/../../x", "../x"},
      {"a/b/../../..", ".."},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"a/", "a"},
      {"./", "."},
      {"", "."},
      {"//", "/"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(cleanFilePath(path), want) << "path \"" << path << "\"";
  }
}

TEST(TemplatePath, JoinsUnderTheDirectory) {
  std::unique_ptr<sqlite::DB> db = std::move(*sqlite::DB::Open("unused.db"));
  session::Store store("k");
  Handler h{*db, store};
  EXPECT_EQ(h.templatePath("layout.html"), "templates/layout.html");
  EXPECT_EQ(h.templatePath("ledger/trial_balance.html"), "templates/ledger/trial_balance.html");
  // The directory is read at each templatePath call, so changing the field takes effect at once.
  // Its trailing slash and the name's leading "./" both vanish in the joined path.
  h.templates_dir = "/srv/app/templates/";
  EXPECT_EQ(h.templatePath("./orders/detail.html"), "/srv/app/templates/orders/detail.html");
}

// The shipped layout and dashboard, from the repository's templates directory.
class ShippedTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::move(*sqlite::DB::Open("unused.db")); }

  // Counts are int64_t and amounts are double, the type formatMoney is given elsewhere in these
  // tests. The user name carries markup so that escaping can be checked.
  static tmpl::Map pageData(std::string active) {
    return tmpl::Map{
        {"Title", "Dashboard"},          {"Username", "<b>admin</b>"},
        {"ActivePage", active},          {"CustomerCount", int64_t{12}},
        {"OpenOrderCount", int64_t{3}},  {"PendingInvoices", int64_t{2}},
        {"OutstandingAmount", 1234.5},   {"RevenueThisMonth", 0.125},
        {"FulfilledOrders", int64_t{7}}, {"OverdueInvoices", int64_t{1}},
        {"OverdueAmount", 99.5},         {"DraftOrders", int64_t{2}},
        {"ConfirmedOrders", int64_t{1}}, {"ThisMonth", "2026-12"},
    };
  }

  std::unique_ptr<sqlite::DB> db_;
  session::Store store_{"k"};
  Handler handler_{*db_, store_};
};

TEST_F(ShippedTemplatesTest, DashboardShowsTheFigures) {
  http::Response w;
  handler_.render(w, {"layout.html", "dashboard.html"}, pageData("dashboard"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(w.body, Not(HasSubstr("Render error")));
  EXPECT_THAT(w.body, HasSubstr("<title>Dashboard · Ostrell</title>"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="CustomerCount">12<)"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="OpenOrderCount">3<)"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="PendingInvoices">2<)"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="OutstandingAmount">$1234.50<)"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="RevenueThisMonth">$0.12<)"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="OverdueInvoices">1<)"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="OverdueAmount">$99.50<)"));
  // Each card leads where its words say.
  EXPECT_THAT(w.body, HasSubstr(R"(href="/invoices?overdue=1")"));
  EXPECT_THAT(w.body, HasSubstr(R"(href="/orders?status=draft">2 draft)"));
  EXPECT_THAT(w.body, HasSubstr(R"(href="/ledger/journal?q=2026-12")"));
  EXPECT_THAT(w.body, HasSubstr(R"(data-figure="FulfilledOrders">7<)"));
  EXPECT_THAT(w.body, HasSubstr("&lt;b&gt;admin&lt;/b&gt;"));
  EXPECT_THAT(w.body, Not(HasSubstr("<b>admin</b>")));
  EXPECT_THAT(w.body, HasSubstr(R"(<form method="post" action="/logout">)"));
  // htmx, the stylesheet and the script come from this server's /assets/; nothing stands
  // inline, which the pages' policy would refuse.
  EXPECT_THAT(w.body, HasSubstr(R"(<script src="/assets/htmx.)"));
  EXPECT_THAT(w.body, HasSubstr(R"(<link rel="stylesheet" href="/assets/layout.)"));
  EXPECT_THAT(w.body, HasSubstr(R"(<script type="module" src="/assets/layout.)"));
  EXPECT_THAT(w.body, Not(HasSubstr("<script>")));
  EXPECT_THAT(w.body, Not(HasSubstr("<style")));
}

TEST_F(ShippedTemplatesTest, NavigationMarksTheActiveSection) {
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"dashboard", "/"},        {"customers", "/customers"},    {"orders", "/orders"},
      {"invoices", "/invoices"}, {"ledger", "/ledger/accounts"},
  };
  for (const auto& [active, href] : sections) {
    http::Response w;
    handler_.render(w, {"layout.html", "dashboard.html"}, pageData(active));
    ASSERT_EQ(w.status, 200) << active << ": " << w.body;
    const std::string marked =
        "<a href=\"" + href + "\" class=\"nav-link-active\" aria-current=\"page\">";
    EXPECT_THAT(w.body, HasSubstr(marked)) << active;
    // Counts every mark in the page, since finding the expected link does not rule out a second
    // active one.
    size_t count = 0;
    for (size_t at = w.body.find("aria-current=\"page\""); at != std::string::npos;
         at = w.body.find("aria-current=\"page\"", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << active;
    for (const auto& [other, other_href] : sections) {
      if (other == active) continue;
      EXPECT_THAT(w.body, HasSubstr("<a href=\"" + other_href + "\" class=\"nav-link\">"))
          << active << " vs " << other;
    }
    // The ledger's own sub-navigation shows on ledger pages only.
    EXPECT_EQ(w.body.find("aria-label=\"Ledger\"") != std::string::npos, active == "ledger")
        << active;
  }
}

TEST_F(ShippedTemplatesTest, LoginPageStandsAlone) {
  for (const std::string error : {"", "Invalid username or password <&>"}) {
    tmpl::Set set;  // parsed alone, without the view functions
    const std::string paths[] = {"templates/login.html"};
    ASSERT_TRUE(set.ParseFiles(paths));
    std::string out;
    auto ok = set.Execute("login.html", tmpl::Map{{"Error", error}}, out);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_THAT(out, StartsWith("<!DOCTYPE html>"));
    EXPECT_THAT(out, HasSubstr(R"(<form method="post" action="/login")"));
    EXPECT_THAT(out, HasSubstr(R"(name="username")"));
    EXPECT_THAT(out, HasSubstr(R"(name="password" type="password")"));
    EXPECT_THAT(out, HasSubstr(R"(<link rel="stylesheet" href="/assets/login.)"));
    EXPECT_THAT(out, Not(HasSubstr("<script>")));
    if (error.empty()) {
      EXPECT_THAT(out, Not(HasSubstr("data-error")));
    } else {
      EXPECT_THAT(out, HasSubstr("Invalid username or password &lt;&amp;&gt;</div>"));
    }
  }
}

}  // namespace
}  // namespace handlers
