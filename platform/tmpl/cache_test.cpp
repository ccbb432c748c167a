#include "platform/tmpl/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tmpl {
namespace {

// A function table whose one function says which table it is.
std::shared_ptr<const FuncMap> NamedFuncs(std::string name) {
  auto funcs = std::make_shared<FuncMap>();
  AddFunc(*funcs, "which", [name] { return name; });
  return funcs;
}

class CacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tmpl_cache_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, std::string_view text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // Runs `entry` of the cache's set of `paths`; the output, or "error: <message>".
  std::string Run(Cache& cache, const std::vector<std::string>& paths,
                  const std::shared_ptr<const FuncMap>& funcs, std::string_view entry = "layout") {
    auto set = cache.Get(paths, funcs);
    if (!set) return "error: " + set.error().Message();
    std::string out;
    if (auto r = (*set)->Execute(entry, Map{{"X", "<x>"}}, out); !r) {
      return "error: " + r.error().Message();
    }
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(CacheFiles, ParsesAgainOnlyWhenTheBytesChange) {
  std::vector<std::string> paths = {Write("page.html", R"({{define "layout"}}one {{.X}}{{end}})")};
  Cache cache;
  auto first = cache.Get(paths, nullptr);
  ASSERT_TRUE(first);
  auto again = cache.Get(paths, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());  // the same bytes: the parse is skipped
  EXPECT_EQ(Run(cache, paths, nullptr), "one &lt;x&gt;");

  // An edit of the same length within the same second shows at the next call.
  Write("page.html", R"({{define "layout"}}two {{.X}}{{end}})");
  auto edited = cache.Get(paths, nullptr);
  ASSERT_TRUE(edited);
  EXPECT_NE(edited->get(), first->get());
  EXPECT_EQ(Run(cache, paths, nullptr), "two &lt;x&gt;");
  // A set handed out earlier keeps working for whoever still holds it.
  std::string out;
  ASSERT_TRUE((*first)->Execute("layout", Map{}, out));
  EXPECT_EQ(out, "one ");
}

// Sets of other files, of the same files in another order, or with another function table
// never stand in for each other, however often they take turns.
TEST_F(CacheFiles, KeepsEachListOfFilesAndTableApart) {
  const std::string layout =
      Write("layout.html", R"({{define "layout"}}[{{template "content" .}}]{{end}})");
  const std::string a = Write("a.html", R"({{define "content"}}a {{which}}{{end}})");
  const std::string b = Write("b.html", R"({{define "content"}}b {{which}}{{end}})");
  const std::string both =
      Write("both.html", R"({{define "layout"}}both{{end}}{{define "content"}}c{{end}})");
  auto one = NamedFuncs("1");
  auto two = NamedFuncs("2");
  struct Case {
    std::vector<std::string> paths;
    std::shared_ptr<const FuncMap> funcs;
    std::string want;
  };
  const Case cases[] = {
      {{layout, a}, one, "[a 1]"},   {{layout, b}, one, "[b 1]"},       {{layout, a}, two, "[a 2]"},
      {{layout, both}, one, "both"}, {{both, layout, a}, one, "[a 1]"},
  };
  Cache cache;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.want);
      EXPECT_EQ(Run(cache, c.paths, c.funcs), c.want);
    }
  }
}

TEST_F(CacheFiles, FailsAsParseFilesDoesAndRecoversOnceFixed) {
  const std::string layout = Write("layout.html", R"({{define "layout"}}{{.X}}{{end}})");
  const std::string missing = (dir_ / "nope.html").string();
  const std::string broken = Write("broken.html", "{{if}}");
  Cache cache;
  for (const std::vector<std::string>& paths : std::vector<std::vector<std::string>>{
           {layout, missing}, {broken, missing}, {layout, broken}}) {
    Set set;
    auto want = set.ParseFiles(paths);
    ASSERT_FALSE(want);
    auto got = cache.Get(paths, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want.error().Message());
  }
  // The broken file of a list that worked before: an error, not the old set.
  std::vector<std::string> paths = {layout};
  EXPECT_EQ(Run(cache, paths, nullptr), "&lt;x&gt;");
  Write("layout.html", "{{if}}");
  EXPECT_EQ(Run(cache, paths, nullptr).substr(0, 7), "error: ");
  Write("layout.html", R"({{define "layout"}}fixed{{end}})");
  EXPECT_EQ(Run(cache, paths, nullptr), "fixed");
  EXPECT_FALSE(cache.Get({}, nullptr));
}

TEST_F(CacheFiles, HoldsNoMoreThanItsBound) {
  std::vector<std::string> a = {Write("a.html", "a")}, b = {Write("b.html", "b")},
                           c = {Write("c.html", "c")};
  Cache cache(2);
  auto first_a = cache.Get(a, nullptr);
  ASSERT_TRUE(first_a && cache.Get(b, nullptr));
  EXPECT_EQ(cache.Get(a, nullptr)->get(), first_a->get());
  ASSERT_TRUE(cache.Get(c, nullptr));  // a third set: the cache starts again
  EXPECT_NE(cache.Get(a, nullptr)->get(), first_a->get());
}

// Many threads render two pages from one cache while a third keeps editing a file they
// share: every page comes out whole, from one version of the file or the other.
TEST_F(CacheFiles, SharedSetsRenderFromManyThreadsWhileFilesChange) {
  const std::string layout_v1 =
      R"({{define "layout"}}<h1>{{.X}}</h1>{{template "content" .}}{{end}})";
  const std::string layout_v2 =
      R"({{define "layout"}}<h2>{{.X}}</h2>{{template "content" .}}{{end}})";
  const std::string layout = Write("layout.html", layout_v1);
  const std::vector<std::string> pages[] = {
      {layout, Write("a.html", R"({{define "content"}}<a href="/{{.X}}">a</a>{{end}})")},
      {layout, Write("b.html", R"t({{define "content"}}<p onclick="f({{.X}})">b</p>{{end}})t")},
  };
  const std::string wants[2][2] = {
      {"<h1>&lt;x&gt;</h1><a href=\"/%3cx%3e\">a</a>",
       "<h2>&lt;x&gt;</h2><a href=\"/%3cx%3e\">a</a>"},
      {"<h1>&lt;x&gt;</h1><p onclick=\"f(&#34;\\u003cx\\u003e&#34;)\">b</p>",
       "<h2>&lt;x&gt;</h2><p onclick=\"f(&#34;\\u003cx\\u003e&#34;)\">b</p>"},
  };
  Cache cache;
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::thread editor([&] {
    for (int i = 0; !stop; ++i) {
      // Written aside and renamed, as an editor saves: a reader sees one version whole.
      const std::string aside = layout + ".new";
      std::ofstream(aside) << (i % 2 == 0 ? layout_v2 : layout_v1);
      std::filesystem::rename(aside, layout);
    }
  });
  std::vector<std::thread> renderers;
  for (int t = 0; t < 8; ++t) {
    renderers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int page = (t + i) % 2;
        std::string out = Run(cache, pages[page], nullptr);
        if (out != wants[page][0] && out != wants[page][1]) ++wrong;
      }
    });
  }
  for (auto& r : renderers) r.join();
  stop = true;
  editor.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tmpl
