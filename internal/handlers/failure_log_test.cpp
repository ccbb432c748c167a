// The log line of each failure the operator must learn of: a write answered 500, a read that
// a page answers as not found or shows as an empty list, a dashboard figure left at 0. One
// line each, "Request failed: <METHOD> <path>: <error>", and nothing the client sent beyond
// the method and the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"

namespace handlers {
namespace {

using testing::Answer;
using testing::Fields;

class FailureLog : public testing::PageTest {
 protected:
  // The request's answer, and what it logged.
  struct Logged {
    Answer answer;
    std::string log;
  };
  Logged send(std::string_view method, std::string_view target, const Fields& fields) {
    ::testing::internal::CaptureStderr();
    Answer a = method == "GET"    ? Get(target)
               : method == "PUT"  ? Put(target, fields)
               : method == "POST" ? PostForm(target, fields)
                                  : Delete(target);
    return {std::move(a), ::testing::internal::GetCapturedStderr()};
  }
};

// The log line without its "YYYY/MM/DD HH:MM:SS " stamp; the whole log must be that one line.
std::string onlyLine(const std::string& log) {
  if (log.empty()) return "";
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_GT(log.size(), 20u) << log;
  return log.size() > 20 ? log.substr(20, log.size() - 21) : log;
}

TEST_F(FailureLog, EachFailureLogsOneLineWithoutTheRequestsValues) {
  const char* kFk = "constraint failed: FOREIGN KEY constraint failed (787)";
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // SQL run before the request
    const char* method;
    const char* target;
    Fields fields;
    int want_status;
    std::string want_body;  // checked when not empty
    std::string want_line;  // empty: nothing is logged
  } cases[] = {
      {"a refused delete keeps the database's text as its answer",
       {"INSERT INTO customers (id, name) VALUES (1, 'Acme')",
        "INSERT INTO orders (customer_id) VALUES (1)"},
       "DELETE",
       "/customers/1?token=query-secret",
       {},
       500,
       std::string(kFk) + "\n",
       std::string("Request failed: DELETE /customers/1: ") + kFk},
      {"a failed write with form values logs none of them",
       {"CREATE TRIGGER no_updates BEFORE UPDATE ON customers BEGIN "
        "SELECT RAISE(ABORT, 'updates refused'); END"},
       "PUT",
       "/customers/1",
       {{"name", "Form Secret Name"}, {"email", "secret@example.com"}},
       500,
       "",
       "Request failed: PUT /customers/1: constraint failed: updates refused (1811)"},
      {"an unknown id is no failure",
       {},
       "GET",
       "/customers/999",
       {},
       404,
       "Customer not found\n",
       ""},
      {"a database error answered as not found",
       {"DROP TRIGGER no_updates", "UPDATE customers SET created_at = 'not a time' WHERE id = 1"},
       "GET",
       "/customers/1",
       {},
       404,
       "Customer not found\n",
       "Request failed: GET /customers/1: sql: Scan error on column index 5, name "
       "\"created_at\": cannot read \"not a time\" as a time"},
      {"a side list shown empty",
       {"UPDATE customers SET created_at = CURRENT_TIMESTAMP",
        "UPDATE orders SET created_at = 'not a time'"},
       "GET",
       "/customers/1",
       {},
       200,
       "",
       "Request failed: GET /customers/1: sql: Scan error on column index 7, name "
       "\"created_at\": cannot read \"not a time\" as a time"},
      {"a dashboard figure left at 0",
       {"DROP TABLE invoices"},
       "GET",
       "/",
       {},
       200,
       "",
       "Request failed: GET /: SQL logic error: no such table: invoices (1)"},
  };
  // Cases run in order on one database: each sees the ones before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.setup) Exec(sql);
    Logged got = send(c.method, c.target, c.fields);
    EXPECT_EQ(got.answer.status, c.want_status);
    if (!c.want_body.empty()) {
      EXPECT_EQ(got.answer.body, c.want_body);
    }
    EXPECT_EQ(onlyLine(got.log), c.want_line);
    for (const char* secret : {"secret", "Secret", "ostrell-session"}) {
      EXPECT_EQ(got.log.find(secret), std::string::npos) << got.log;
    }
  }
}

// A page that fails half-way keeps its status (the first bytes are out), so only the log can
// tell the operator.
TEST_F(FailureLog, APageThatFailsHalfWayIsLogged) {
  const std::filesystem::path probe = dir_ / "probe";
  std::filesystem::create_directories(probe);
  std::ofstream(probe / "layout.html")
      << R"({{define "layout"}}<p>begun</p>{{formatMoney .Title}}{{end}})";
  std::ofstream(probe / "dashboard.html") << R"({{define "content"}}{{end}})";
  handler().templates_dir = probe.string();
  Logged got = send("GET", "/", {});
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_THAT(onlyLine(got.log), ::testing::StartsWith("Request failed: GET /: Render error: "));
  EXPECT_THAT(got.log, ::testing::HasSubstr("formatMoney"));
}

}  // namespace
}  // namespace handlers
