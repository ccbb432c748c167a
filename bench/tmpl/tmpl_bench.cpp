// Template engine benchmarks.
//
//   Parse/*        parsing templates/layout.html (with its inline stylesheet) and
//                  templates/customers/list.html,
//                  with the escaping analysis of "layout", as every request does
//   ParseOnly/*    the same without the analysis
//   Execute/N      the "customer-table" block over N customers, data prepared beforehand
//   Floor/N        a hand-written loop writing byte-identical escaped HTML from plain structs
//   RenderPage/N   the whole request as it was: parse both files, analyse, execute "layout"
//   RenderCached/N the whole request as the server makes it: read both files, find their set
//                  in a tmpl::Cache by their bytes (parsed and analysed once), execute "layout"
//
// Compare Execute/N with Floor/N (goal: within 3x) and Parse with Execute/100 (goal: less).
// The machines are shared, so read the ratios within one run, with repetitions interleaved:
//   tmpl_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
// and prefer the _min rows (the least disturbed repetition) to the means.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/tmpl/cache.h"
#include "platform/tmpl/internal.h"
#include "platform/tmpl/tmpl.h"

namespace {

// The fastest repetition: on a shared machine, the least disturbed one.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The application's layout, as the server reads it.
const std::string& LayoutText() {
  static const std::string* t =
      new std::string(ReadFile(std::string(TMPL_TEMPLATES_DIR) + "/layout.html"));
  return *t;
}
// The customer list page: its "content" and "customer-table" blocks.
const std::string& ListText() {
  static const std::string* t =
      new std::string(ReadFile(std::string(TMPL_TEMPLATES_DIR) + "/customers/list.html"));
  return *t;
}

std::string FormatMoney(double d) { return fmt::format("${:.2f}", d); }

std::shared_ptr<const tmpl::FuncMap> Funcs() {
  static const auto funcs = [] {
    auto f = std::make_shared<tmpl::FuncMap>();
    tmpl::AddFunc(*f, "formatMoney", &FormatMoney);
    tmpl::AddFunc(*f, "formatDate", [](std::string s) { return s; });
    tmpl::AddFunc(*f, "statusBadge", [](std::string s) { return tmpl::Html{s}; });
    tmpl::AddFunc(*f, "accountTypeBadge", [](std::string s) { return tmpl::Html{s}; });
    tmpl::AddFunc(*f, "capitalize", [](std::string s) { return s; });
    tmpl::AddFunc(*f, "sub", [](double a, double b) { return a - b; });
    return std::shared_ptr<const tmpl::FuncMap>(std::move(f));
  }();
  return funcs;
}

struct Customer {
  int64_t id;
  std::string name, email, phone, address;
  tmpl::TimePoint created;
};

std::vector<Customer> MakeCustomers(int n) {
  std::vector<Customer> out;
  for (int i = 0; i < n; ++i) {
    Customer c;
    c.id = i + 1;
    c.name = i % 7 == 0 ? fmt::format("O'Brien & Sons <{}>", i) : fmt::format("Customer {} Ltd", i);
    c.email = i % 10 == 0 ? "" : fmt::format("customer{}@example.com", i);
    c.phone = fmt::format("+1 555-01{:03}", i % 1000);
    c.address = fmt::format("{} Market St \"B\"", i);
    c.created = tmpl::TimePoint(std::chrono::seconds(1709650800 + i * 86400));
    out.push_back(std::move(c));
  }
  return out;
}

// What a handler would build from its records.
tmpl::Value ToValue(const Customer& c) {
  return tmpl::Map{{"ID", c.id},       {"Name", c.name},       {"Email", c.email},
                   {"Phone", c.phone}, {"Address", c.address}, {"CreatedAt", c.created}};
}

tmpl::Value PageData(const std::vector<Customer>& customers) {
  tmpl::List rows;
  rows.reserve(customers.size());
  for (const Customer& c : customers) rows.push_back(ToValue(c));
  return tmpl::Map{{"Title", "Customers"},
                   {"Username", "admin"},
                   {"ActivePage", "customers"},
                   {"Search", ""},
                   {"Customers", std::move(rows)}};
}

// The "customer-table" block of templates/customers/list.html written by hand with the same
// escapers (no search text, so every row is there).
void Floor(std::string& out, const std::vector<Customer>& customers) {
  using tmpl::internal::EscapeHtml;
  out +=
      "\n<div id=\"customer-table\" class=\"table-wrap\">\n"
      "  <table class=\"data-table\" data-list-tools=\"customers\" data-list-noun=\"customers\">\n"
      "    <caption class=\"sr-only\">All customers</caption>\n    <thead>\n      <tr>\n"
      "        <th scope=\"col\" data-sort=\"text\">Name</th>\n"
      "        <th scope=\"col\" class=\"max-sm:hidden\" data-sort=\"text\">E-mail</th>\n"
      "        <th scope=\"col\" class=\"max-sm:hidden\" data-sort=\"text\">Phone</th>\n"
      "        <th scope=\"col\" class=\"max-sm:hidden\" data-sort=\"text\">Created</th>\n"
      "      </tr>\n    </thead>\n    <tbody>";
  std::string date;
  for (const Customer& c : customers) {
    out += "\n      <tr data-filter=\"";
    EscapeHtml(out, c.address);
    out += "\">\n        <td>\n          <a href=\"/customers/";
    tmpl::internal::AppendInt(out, c.id);
    out += "\" class=\"link\">";
    EscapeHtml(out, c.name);
    out += "</a>";
    if (!c.email.empty()) {
      out += "<span class=\"mt-1 block break-all text-xs text-slate-500 sm:hidden\">";
      EscapeHtml(out, c.email);
      out += "</span>";
    }
    out += "\n        </td>\n        <td class=\"max-sm:hidden break-all\">";
    EscapeHtml(out, c.email);
    out += "</td>\n        <td class=\"max-sm:hidden whitespace-nowrap\">";
    EscapeHtml(out, c.phone);
    out += "</td>\n        <td class=\"max-sm:hidden whitespace-nowrap\" data-value=\"";
    date.clear();
    tmpl::internal::AppendTime(date, c.created);
    EscapeHtml(out, std::string_view(date).substr(0, 10));
    out += "\">";
    EscapeHtml(out, std::string_view(date).substr(0, 10));
    out += "</td>\n      </tr>";
  }
  out += "\n    </tbody>\n  </table>\n</div>\n";
}

tmpl::Set ParsedSet() {
  tmpl::Set set;
  set.Funcs(Funcs());
  if (!set.Parse("layout.html", LayoutText()) || !set.Parse("list.html", ListText())) {
    std::fprintf(stderr, "fixtures do not parse\n");
    std::exit(1);
  }
  return set;
}

// The engine and the floor must write the same bytes, or the comparison means nothing.
void CheckSameOutput() {
  auto customers = MakeCustomers(1000);
  tmpl::Set set = ParsedSet();
  std::string engine, floor;
  if (auto r = set.Execute("customer-table", PageData(customers), engine); !r) {
    std::fprintf(stderr, "execute: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
  Floor(floor, customers);
  if (engine != floor) {
    size_t i = 0;
    while (i < engine.size() && i < floor.size() && engine[i] == floor[i]) ++i;
    std::fprintf(stderr, "engine and floor differ at byte %zu:\nengine: %.80s\nfloor:  %.80s\n", i,
                 engine.c_str() + i, floor.c_str() + i);
    std::exit(1);
  }
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    tmpl::Set set = ParsedSet();
    auto r = set.Prepare("layout");
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(LayoutText().size() + ListText().size()));
}
BENCHMARK(BM_Parse)->Name("Parse/layout+list")->ComputeStatistics("min", Min);

void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    tmpl::Set set = ParsedSet();
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_ParseOnly)->Name("ParseOnly/layout+list")->ComputeStatistics("min", Min);

void BM_Execute(benchmark::State& state) {
  auto customers = MakeCustomers(static_cast<int>(state.range(0)));
  tmpl::Value data = PageData(customers);
  tmpl::Set set = ParsedSet();
  std::string out;
  if (!set.Execute("customer-table", data, out)) state.SkipWithError("execute failed");
  for (auto _ : state) {
    out.clear();
    auto r = set.Execute("customer-table", data, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Execute)->Name("Execute")->ComputeStatistics("min", Min)->Arg(100)->Arg(1000);

void BM_Floor(benchmark::State& state) {
  auto customers = MakeCustomers(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    Floor(out, customers);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Floor)->Name("Floor")->ComputeStatistics("min", Min)->Arg(100)->Arg(1000);

void BM_BuildData(benchmark::State& state) {
  auto customers = MakeCustomers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tmpl::Value data = PageData(customers);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_BuildData)->Name("BuildData")->ComputeStatistics("min", Min)->Arg(1000);

void BM_RenderPage(benchmark::State& state) {
  auto customers = MakeCustomers(static_cast<int>(state.range(0)));
  tmpl::Value data = PageData(customers);
  std::string out;
  for (auto _ : state) {
    out.clear();
    tmpl::Set set = ParsedSet();
    auto r = set.Execute("layout", data, out);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderPage)->Name("RenderPage")->ComputeStatistics("min", Min)->Arg(100)->Arg(1000);

void BM_RenderCached(benchmark::State& state) {
  auto customers = MakeCustomers(static_cast<int>(state.range(0)));
  tmpl::Value data = PageData(customers);
  const std::string paths[] = {std::string(TMPL_TEMPLATES_DIR) + "/layout.html",
                               std::string(TMPL_TEMPLATES_DIR) + "/customers/list.html"};
  tmpl::Cache cache;
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto set = cache.Get(paths, Funcs());
    if (!set) {
      state.SkipWithError(set.error().Message().c_str());
      break;
    }
    auto r = (*set)->Execute("layout", data, out);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderCached)
    ->Name("RenderCached")
    ->ComputeStatistics("min", Min)
    ->Arg(100)
    ->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  CheckSameOutput();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
