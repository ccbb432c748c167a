// What each route asks of the database, as SQLite plans it: no page of one record, and no
// change to one, reads a whole table of the books to find that record's rows.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"

namespace handlers {
namespace {

// The statement with a value in place of each placeholder outside quotes, as the planner sees
// it when the route binds one.
std::string withValues(const std::string& sql) {
  std::string out;
  char quote = 0;
  bool digits = false;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      out += "0";
      digits = true;  // a numbered placeholder's digits go with it
      continue;
    }
    if (digits && c >= '0' && c <= '9') continue;
    digits = false;
    out += c;
  }
  return out;
}

class QueryPlans : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    db().TraceStatements([this](std::string_view sql) { seen_.emplace_back(sql); });
  }

  // The statements a request ran, each with the lines of its plan.
  std::map<std::string, std::vector<std::string>> plansOf(const std::function<void()>& request) {
    seen_.clear();
    request();
    std::vector<std::string> ran = std::move(seen_);
    seen_.clear();
    std::map<std::string, std::vector<std::string>> plans;
    for (const std::string& sql : ran) {
      if (plans.contains(sql) || sql.starts_with("BEGIN") || sql == "COMMIT" || sql == "ROLLBACK" ||
          sql.starts_with("EXPLAIN")) {
        continue;
      }
      std::vector<std::string>& lines = plans[sql];
      auto rows = db().Query("EXPLAIN QUERY PLAN " + withValues(sql));
      EXPECT_TRUE(rows.has_value()) << sql;
      if (!rows) continue;
      while (rows->Next()) {
        int64_t id = 0, parent = 0, unused = 0;
        std::string detail;
        EXPECT_TRUE(rows->Scan(id, parent, unused, detail));
        lines.push_back(detail);
      }
      seen_.clear();  // the plans' own statements
    }
    return plans;
  }

  std::vector<std::string> seen_;
};

TEST_F(QueryPlans, ARecordsPagesAndChangesFindItsRowsThroughIndexes) {
  // A few of everything, so that each record has neighbours its page must not read.
  for (int c = 1; c <= 3; ++c) {
    Exec("INSERT INTO customers (name) VALUES (?)", {"Customer " + std::to_string(c)});
  }
  for (int o = 1; o <= 6; ++o) {
    Exec("INSERT INTO orders (customer_id, status) VALUES (?, 'draft')", {1 + o % 3});
    for (int l = 0; l < 3; ++l) {
      ASSERT_EQ(PostForm("/orders/" + std::to_string(o) + "/lines",
                         {{"description", "item"}, {"quantity", "2"}, {"unit_price", "5"}})
                    .status,
                200);
    }
  }
  for (int o : {1, 2, 3}) {
    ASSERT_EQ(PostForm("/orders/" + std::to_string(o) + "/confirm", {}).status, 303);
    ASSERT_EQ(PostForm("/orders/" + std::to_string(o) + "/fulfill", {}).status, 303);
  }
  const int64_t cash = QueryInt("SELECT id FROM gl_accounts WHERE code = '1000'");
  const int64_t revenue = QueryInt("SELECT id FROM gl_accounts WHERE code = '4000'");
  const int64_t invoice = QueryInt("SELECT id FROM invoices WHERE order_id = 1");
  const int64_t entry = QueryInt("SELECT MAX(id) FROM journal_entries");

  struct Route {
    std::string name;
    std::function<int()> send;  // gives the status
    int want;
    // Tables the route reads whole by design, each with why.
    std::set<std::string> whole = {};
  } routes[] = {
      {"GET /customers/2", [&] { return Get("/customers/2").status; }, 200},
      {"GET /customers/2/edit", [&] { return Get("/customers/2/edit").status; }, 200},
      {"PUT /customers/2",
       [&] { return Put("/customers/2", {{"name", "Renamed"}, {"email", ""}}).status; }, 303},
      {"GET /orders/4", [&] { return Get("/orders/4").status; }, 200},
      // The form offers every customer to choose from.
      {"GET /orders/4/edit", [&] { return Get("/orders/4/edit").status; }, 200, {"customers"}},
      {"POST /orders/4/lines",
       [&] {
         return PostForm("/orders/4/lines",
                         {{"description", "more"}, {"quantity", "1"}, {"unit_price", "3"}})
             .status;
       },
       200},
      {"DELETE /orders/4/lines/10", [&] { return Delete("/orders/4/lines/10").status; }, 200},
      {"POST /orders/4/confirm", [&] { return PostForm("/orders/4/confirm", {}).status; }, 303},
      {"POST /orders/4/fulfill", [&] { return PostForm("/orders/4/fulfill", {}).status; }, 303},
      {"POST /orders/5/cancel", [&] { return PostForm("/orders/5/cancel", {}).status; }, 303},
      {"DELETE /orders/6", [&] { return Delete("/orders/6").status; }, 303},
      // The invoice's postings are the entries whose reference is its number: no index serves
      // that column (the linking columns alone have one).
      {"GET /invoices/{id}",
       [&] { return Get("/invoices/" + std::to_string(invoice)).status; },
       200,
       {"journal_entries", "je"}},
      {"POST /invoices/{id}/payments",
       [&] {
         return PostForm("/invoices/" + std::to_string(invoice) + "/payments",
                         {{"amount", "1"}, {"method", "cash"}})
             .status;
       },
       303},
      {"POST /invoices/{id}/pay",
       [&] { return PostForm("/invoices/" + std::to_string(invoice) + "/pay", {}).status; }, 303},
      {"GET /ledger/journal/{id}",
       [&] { return Get("/ledger/journal/" + std::to_string(entry)).status; }, 200},
      {"POST /ledger/journal",
       [&] {
         return PostForm("/ledger/journal", {{"entry_date", "2024-03-05"},
                                             {"description", "Cash sale"},
                                             {"account_id", std::to_string(cash)},
                                             {"debit", "5"},
                                             {"credit", ""},
                                             {"account_id", std::to_string(revenue)},
                                             {"debit", ""},
                                             {"credit", "5"}})
             .status;
       },
       303},
  };
  // A plan line that reads a whole table or index ("SCAN orders", "SCAN o USING INDEX ...");
  // the tiny tables (users, the chart) and the plan's own temporary results are fine.
  const std::regex scan(R"(^SCAN (\w+))");
  // Every line of an account, read through its index: as costly as a scan once the books grow.
  const std::regex account_lines(
      R"(^SEARCH \w+ USING (COVERING )?INDEX idx_journal_lines_account_id)");
  const std::set<std::string> small = {"users", "gl_accounts", "a", "ga", "acc", "CONSTANT"};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    int status = 0;
    auto plans = plansOf([&] { status = route.send(); });
    EXPECT_EQ(status, route.want);
    EXPECT_FALSE(plans.empty()) << "the route ran no statement";
    for (const auto& [sql, lines] : plans) {
      for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, scan) && !small.contains(m[1].str()) &&
            !route.whole.contains(m[1].str())) {
          ADD_FAILURE() << "full scan \"" << line << "\" in: " << sql;
        }
        if (std::regex_search(line, account_lines)) {
          ADD_FAILURE() << "all of an account's lines \"" << line << "\" in: " << sql;
        }
      }
    }
  }
}

}  // namespace
}  // namespace handlers
