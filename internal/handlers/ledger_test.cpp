#include "internal/models/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/handlers/exports.h"
#include "internal/handlers/testing/page_fixture.h"
#include "internal/handlers/values.h"

namespace handlers {
namespace {

using testing::Answer;
using ::testing::EndsWith;
using testing::Fields;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The helpers query the database on each call and keep nothing, so a test can take a count or the
// balances before a request and compare them with a second call after it.
class LedgerPages : public testing::PageTest {
 protected:
  // Gives the row id as text because the form sends text; tests that insert lines with SQL turn it
  // back into a number with std::stoll. The code itself ("1000") is not what a line refers to.
  std::string account(const char* code) {
    return std::to_string(QueryInt("SELECT id FROM gl_accounts WHERE code = ?", {code}));
  }
  int64_t entries() { return QueryInt("SELECT COUNT(*) FROM journal_entries"); }
  int64_t lines() { return QueryInt("SELECT COUNT(*) FROM journal_lines"); }
  // Appends `n` entries stored a second apart, every third with a line of 1.25 x its id on
  // each side, and gives the id of the last.
  int64_t addEntries(int64_t n) {
    // The numbering goes on from the highest id, so the counter i in the insert matches the id a
    // row gets and the texts can be derived from it: with 3 entries stored and n = 5, i runs from
    // 4 to 8. COALESCE makes an empty table start at 1.
    const int64_t before = QueryInt("SELECT COALESCE(MAX(id), 0) FROM journal_entries");
    // The recursion emits its seed row before it tests the bound, so n must be at least 1: n = 0
    // would still add one entry. The day i % 9 + 1 stays within 1 to 9, which keeps the
    // '2024-03-0' prefix a valid date.
    Exec(
        "INSERT INTO journal_entries (entry_date, description, reference, created_at) "
        "WITH RECURSIVE k(i) AS (SELECT ?1 + 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1 + ?2) "
        "SELECT '2024-03-0' || (i % 9 + 1), 'Entry <' || i || '>', 'R-' || i, "
        "datetime('2024-01-01 00:00:00', '+' || i || ' seconds') FROM k",
        {before, n});
    // The bound id > ?1 limits the lines to entries of this call; without it a second call would
    // give earlier entries another pair. Both sides get the same amount, so the entries balance:
    // entry 3 has 3.75 against 3.75, while entries 4 and 5 have no lines.
    Exec(
        "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
        "SELECT id, ?2, id * 1.25, 0 FROM journal_entries WHERE id > ?1 AND id % 3 = 0 "
        "UNION ALL SELECT id, ?3, 0, id * 1.25 FROM journal_entries WHERE id > ?1 AND id % 3 = 0",
        {before, std::stoll(account("1000")), std::stoll(account("4000"))});
    return QueryInt("SELECT MAX(id) FROM journal_entries");
  }
  // Every account's balance, in code order, as one text to compare before and after.
  std::string balances() {
    return QueryText(
        "SELECT group_concat(code || '=' || balance, ' ') FROM "
        "(SELECT code, balance FROM gl_accounts ORDER BY code)");
  }
};

// One entry line of the form, in the order the page sends its fields.
void addLine(Fields& f, std::string account_id, std::string debit, std::string credit) {
  // A blank amount is still sent as an empty value. That keeps the three lists equally long, so
  // the n-th values stay together; cases that need uneven lists write their fields by hand.
  f.emplace_back("account_id", std::move(account_id));
  f.emplace_back("debit", std::move(debit));
  f.emplace_back("credit", std::move(credit));
}

TEST_F(LedgerPages, AFreshDatabaseShowsTheChartAnEmptyJournalAndABalancedTrialBalance) {
  Answer chart = Get("/ledger/accounts");
  ASSERT_EQ(chart.status, 200) << chart.body;
  EXPECT_THAT(chart.body, HasSubstr("<title>Chart of Accounts · Ostrell</title>"));
  EXPECT_EQ(testing::Occurrences(chart.body, "<td class=\"num\">$0.00</td>"), 13u);
  EXPECT_LT(chart.body.find(">1000<"), chart.body.find(">5300<"));  // code order
  EXPECT_THAT(chart.body, HasSubstr("Accounts Receivable"));
  EXPECT_THAT(chart.body, HasSubstr(R"(<span class="inline-flex items-center px-2.5 py-0.5 )"
                                    R"(rounded-full text-xs font-medium bg-blue-100 )"
                                    R"(text-blue-800">asset</span>)"));

  Answer journal = Get("/ledger/journal");
  ASSERT_EQ(journal.status, 200) << journal.body;
  EXPECT_THAT(journal.body, HasSubstr("No journal entries yet."));
  EXPECT_EQ(testing::Occurrences(journal.body, "data-entry="), 0u);

  Answer trial = Get("/ledger/trial-balance");
  ASSERT_EQ(trial.status, 200) << trial.body;
  EXPECT_EQ(testing::Occurrences(
                trial.body, "<td class=\"num\">$0.00</td>\n        <td class=\"num\">$0.00</td>"),
            13u);
  EXPECT_THAT(trial.body, HasSubstr(R"(data-total="debit">$0.00<)"));
  EXPECT_THAT(trial.body, HasSubstr(R"(data-balance="balanced")"));
}

// The keys each page hands its templates, through stand-in templates that print them.
TEST_F(LedgerPages, EachPageSetsItsKeysAndNoOthers) {
  namespace fs = std::filesystem;
  const fs::path probe = dir_ / "probe";
  fs::create_directories(probe / "ledger");
  fs::create_directories(probe / "reports");
  fs::create_directories(probe / "parts");
  std::ofstream(probe / "reports" / "parts.html") << "";
  std::ofstream(probe / "parts" / "period.html") << "";
  std::ofstream(probe / "layout.html")
      << R"({{define "layout"}}{{.Title}}|{{range $k, $v := .}}{{$k}} {{end}}|{{.Error}}{{end}})";
  for (const char* file : {"chart_of_accounts", "journal_entries", "journal_entry_form",
                           "journal_entry_detail", "trial_balance"}) {
    std::ofstream(probe / "ledger" / (std::string(file) + ".html"))
        << R"({{define "content"}}{{end}})";
  }
  std::ofstream(probe / "history.html") << R"({{define "history"}}{{end}})";
  Fields one_line;
  addLine(one_line, account("1000"), "5", "");
  Fields unbalanced;
  addLine(unbalanced, account("1000"), "5", "");
  addLine(unbalanced, account("4000"), "", "4");
  Exec("INSERT INTO journal_entries (entry_date, description) VALUES ('2024-01-02', '')");
  handler().templates_dir = probe.string();

  struct Case {
    std::string name;
    Answer answer;
    std::string want;
  } cases[] = {
      {"chart", Get("/ledger/accounts"), "Chart of Accounts|Accounts ActivePage Title Username |"},
      {"journal", Get("/ledger/journal"),
       "Journal Entries|ActivePage Downloads Entries Period Title Username |"},
      {"new form", Get("/ledger/journal/new"),
       "New Journal Entry|Accounts ActivePage Title Today Username |"},
      {"too few lines", PostForm("/ledger/journal", one_line),
       "New Journal Entry|Accounts ActivePage Error Title Today Username |"
       "At least two lines are required"},
      {"unbalanced", PostForm("/ledger/journal", unbalanced),
       "New Journal Entry|Accounts ActivePage Error Title Today Username |"
       "debits (5.00) must equal credits (4.00)"},
      {"detail", Get("/ledger/journal/1"),
       "Journal Entry #1|ActivePage Entry History IsClosing Title Today Username |"},
      {"trial balance", Get("/ledger/trial-balance"),
       "Trial Balance|ActivePage Rows Title TotalCredit TotalDebit Username |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, 200);
    EXPECT_EQ(c.answer.body, c.want);
  }
}

TEST_F(LedgerPages, PostingTheEntryForm) {
  const std::string cash = account("1000");
  const std::string revenue = account("4000");
  struct Case {
    std::string name;
    Fields fields;
    std::string refusal;  // empty: stored, and the answer is the redirect
    int stored_lines = 0;
  };
  std::vector<Case> cases;
  {
    Case c{"two filled lines and a blank third", {{"entry_date", "2024-03-05"}}, "", 2};
    addLine(c.fields, cash, "100", "");
    addLine(c.fields, revenue, "", "100");
    addLine(c.fields, "", "", "");
    cases.push_back(c);
  }
  {
    Case c{"one filled line", {{"entry_date", "2024-03-05"}}, "At least two lines are required"};
    addLine(c.fields, cash, "100", "");
    addLine(c.fields, "", "", "");
    cases.push_back(c);
  }
  {
    Case c{"a line without account", {}, "At least two lines are required"};
    addLine(c.fields, cash, "100", "");
    addLine(c.fields, "", "", "100");
    cases.push_back(c);
  }
  {
    Case c{"100 against 90", {}, "debits (100.00) must equal credits (90.00)"};
    addLine(c.fields, cash, "100", "");
    addLine(c.fields, revenue, "", "90");
    cases.push_back(c);
  }
  {
    Case c{"a thousands separator reads as 0", {}, "At least two lines are required"};
    addLine(c.fields, cash, "1,000.00", "");
    addLine(c.fields, revenue, "", "1000");
    cases.push_back(c);
  }
  {
    Case c{"1000.00 without the separator", {}, "", 2};
    addLine(c.fields, cash, "1000.00", "");
    addLine(c.fields, revenue, "", "1000");
    cases.push_back(c);
  }
  {
    Case c{"an account that is not in the chart",
           {},
           "constraint failed: FOREIGN KEY constraint failed (787)"};
    addLine(c.fields, cash, "50", "");
    addLine(c.fields, "999", "", "50");
    cases.push_back(c);
  }
  {
    // The debit list ends early: the second line's missing debit reads as 0.
    Case c{"a shorter debit list",
           {{"account_id", cash},
            {"account_id", revenue},
            {"debit", "25"},
            {"credit", ""},
            {"credit", "25"}},
           "",
           2};
    cases.push_back(c);
  }
  {
    // Positions beyond the account list are ignored.
    Case c{"amounts beyond the accounts",
           {{"account_id", cash},
            {"account_id", revenue},
            {"debit", "10"},
            {"debit", ""},
            {"debit", "99"},
            {"credit", ""},
            {"credit", "10"}},
           "",
           2};
    cases.push_back(c);
  }
  const std::string range = " must be a number from -1,000,000,000 to 1,000,000,000";
  {
    // "nan" is an amount, so the line is kept, and refused for what it is.
    Case c{"a nan debit", {}, "Debit of line 1" + range};
    addLine(c.fields, cash, "nan", "");
    addLine(c.fields, revenue, "", "5");
    cases.push_back(c);
  }
  {
    Case c{"an infinite credit", {}, "Credit of line 2" + range};
    addLine(c.fields, cash, "5", "");
    addLine(c.fields, revenue, "", "-Infinity");
    cases.push_back(c);
  }
  {
    // Once stored as cash +1000 with nothing credited: 1000 vanished beside 1e300.
    Case c{"amounts that cancel out in doubles", {}, "Debit of line 2" + range};
    addLine(c.fields, cash, "1000", "");
    addLine(c.fields, account("5000"), "1e300", "");
    addLine(c.fields, account("5000"), "-1e300", "");
    cases.push_back(c);
  }
  {
    // Lines are named by their place on the form, blank ones counted.
    Case c{"just beyond the limit", {}, "Credit of line 3" + range};
    addLine(c.fields, account("5000"), "1000000000", "");
    addLine(c.fields, "", "", "");
    addLine(c.fields, account("2000"), "", "1000000000.01");
    cases.push_back(c);
  }
  {
    Case c{"at the limit", {}, "", 2};
    addLine(c.fields, account("5000"), "1000000000", "");
    addLine(c.fields, account("2000"), "", "1e9");
    cases.push_back(c);
  }
  for (const auto& [field, limit, label] : {std::tuple{"description", 20000, "Description"},
                                            std::tuple{"reference", 1000, "Reference"}}) {
    Case c{std::string("a ") + field + " longer than anyone types",
           {{field, std::string(limit + 1, 'x')}},
           std::string(label) + " must be at most " + std::to_string(limit) + " characters long"};
    addLine(c.fields, cash, "5", "");
    addLine(c.fields, revenue, "", "5");
    cases.push_back(c);
  }
  {
    Case c{"a date the date column would keep as a number",
           {{"entry_date", "20260105"}},
           "Entry date must be a date written YYYY-MM-DD, such as 2026-03-31; got "
           "&#34;20260105&#34;"};
    addLine(c.fields, cash, "5", "");
    addLine(c.fields, revenue, "", "5");
    cases.push_back(c);
  }
  {
    Case c{"signed account ids", {}, "", 2};
    addLine(c.fields, "+" + cash, "7", "");
    addLine(c.fields, revenue, "", "7");
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t entries_before = entries();
    const int64_t lines_before = lines();
    const std::string balances_before = balances();
    Answer a = PostForm("/ledger/journal", c.fields);
    if (c.refusal.empty()) {
      EXPECT_EQ(a.status, 303) << a.body;
      EXPECT_EQ(a.Header("Location"), "/ledger/journal");
      EXPECT_EQ(entries(), entries_before + 1);
      EXPECT_EQ(lines(), lines_before + c.stored_lines);
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_THAT(a.body, HasSubstr("<p class=\"mt-1\">" + c.refusal + "</p>"));
      // A blank new form, dated today.
      EXPECT_THAT(a.body,
                  HasSubstr("name=\"entry_date\" value=\"" + testing::TodayOnLocalClock() + "\""));
      EXPECT_EQ(entries(), entries_before);
      EXPECT_EQ(lines(), lines_before);
      EXPECT_EQ(balances(), balances_before);
    }
  }
  // The first case's entry as stored, and the balances its lines moved.
  EXPECT_EQ(QueryText("SELECT entry_date FROM journal_entries ORDER BY id LIMIT 1"), "2024-03-05");
  EXPECT_EQ(QueryDouble("SELECT balance FROM gl_accounts WHERE code = '1000'"),
            100 + 1000 + 25 + 10 + 7);
}

TEST_F(LedgerPages, TextsNoBrowserSendsAre400AndStoreNothing) {
  // The second text needs its length of 3 spelled out: built from the literal alone, the string
  // would end at the NUL and be just "a", which is valid.
  for (std::string bad : {std::string("\xC0\xAF\xFF"), std::string("a\0b", 3),
                          std::string("\xED\xA0\x80")}) {  // a surrogate
    SCOPED_TRACE(::testing::PrintToString(bad));
    Fields f{{"entry_date", "2024-03-05"}, {"reference", bad}};
    addLine(f, account("1000"), "5", "");
    addLine(f, account("4000"), "", "5");
    Answer a = PostForm("/ledger/journal", f);
    // Bad encoding is answered as a plain 400, unlike a text that is too long, which brings the
    // form back with status 200.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Reference must be UTF-8 text without NUL characters\n");
    EXPECT_EQ(entries(), 0);
  }
}

TEST_F(LedgerPages, PostingAnswersHtmxWithHxRedirectAndStoresAnEmptyDate) {
  Fields f{{"entry_date", ""}, {"description", ""}};
  addLine(f, account("1000"), "12.5", "");
  addLine(f, account("4000"), "", "12.5");
  Answer a = PostForm("/ledger/journal", f, {.htmx = true});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // htmx makes the browser go to the page named in this header. A 303 would be followed inside the
  // htmx request itself, so Location must be absent here.
  EXPECT_EQ(a.Header("HX-Redirect"), "/ledger/journal");
  EXPECT_FALSE(a.Has("Location"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM journal_entries WHERE entry_date = ''"), 1);
}

TEST_F(LedgerPages, QueryLinesFollowTheBodysAndAMultipartFormSendsNone) {
  const std::string cash = account("1000");
  const std::string revenue = account("4000");
  // The body holds the first line, the query string the second.
  Answer split = Raw("POST", "/ledger/journal?account_id=" + revenue + "&debit=&credit=30",
                     "description=split&account_id=" + cash + "&debit=30&credit=",
                     "application/x-www-form-urlencoded");
  EXPECT_EQ(split.status, 303) << split.body;
  // Ordered by line id, the stored rows show that values from the body come before those of the
  // query string: the n-th account, debit and credit pair up only if the three lists are joined in
  // that same order.
  EXPECT_EQ(QueryText("SELECT group_concat(account_id || ':' || debit || ':' || credit, ' ') "
                      "FROM (SELECT * FROM journal_lines ORDER BY id)"),
            cash + ":30.0:0.0 " + revenue + ":0.0:30.0");

  // Read as a form, the multipart body and the query would make a balanced pair of lines.
  auto part = [](const std::string& name, const std::string& value) {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string multipart =
      part("account_id", cash) + part("debit", "5") + part("credit", "") + "--b--\r\n";
  // The query alone describes at most one line, so the post can succeed only if the multipart body
  // is read too.
  Answer a = Raw("POST", "/ledger/journal?account_id=" + revenue + "&debit=&credit=5", multipart,
                 "multipart/form-data; boundary=b");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("At least two lines are required"));
  // The one entry is the split post above; the multipart post added none.
  EXPECT_EQ(entries(), 1);
}

TEST_F(LedgerPages, TheJournalListsNewestFirstAndTheDetailShowsTheLines) {
  Exec(
      "INSERT INTO journal_entries (entry_date, description, reference, created_at) "
      "VALUES ('2024-02-01', 'Older entry', 'R-1', '2024-02-01 09:00:00')");
  int64_t newer = Exec(
      "INSERT INTO journal_entries (entry_date, description, reference, created_at) "
      "VALUES ('2024-01-15', 'Newer entry', 'R-2', '2024-02-02 09:00:00')");
  Exec(
      "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
      "VALUES (?, ?, 40, 0), (?, ?, 0, 40)",
      {newer, std::stoll(account("1100")), newer, std::stoll(account("4000"))});

  Answer journal = Get("/ledger/journal");
  ASSERT_EQ(journal.status, 200) << journal.body;
  EXPECT_LT(journal.body.find("Newer entry"), journal.body.find("Older entry"));
  EXPECT_THAT(journal.body,
              HasSubstr("href=\"/ledger/journal/" + std::to_string(newer) + "\">#2</a>"));
  EXPECT_THAT(journal.body, HasSubstr("Jan 15, 2024"));
  EXPECT_EQ(testing::Occurrences(journal.body, "<td class=\"num\">$40.00</td>"), 2u);

  Answer detail = Get("/ledger/journal/" + std::to_string(newer));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_THAT(detail.body, HasSubstr("<title>Journal Entry #2 · Ostrell</title>"));
  EXPECT_THAT(detail.body, HasSubstr(">1100<"));
  EXPECT_THAT(detail.body, HasSubstr("Accounts Receivable"));
  EXPECT_THAT(detail.body, HasSubstr(">Sales Revenue<"));
  EXPECT_THAT(detail.body, HasSubstr(R"(data-total="debit">$40.00<)"));
  EXPECT_THAT(detail.body, HasSubstr(R"(data-total="credit">$40.00<)"));
  EXPECT_THAT(detail.body, HasSubstr(">R-2<"));
}

TEST_F(LedgerPages, AnEntryThatIsNotThereIs404) {
  for (const char* target : {"/ledger/journal/abc", "/ledger/journal/0", "/ledger/journal/999999",
                             "/ledger/journal/-1", "/ledger/journal/99999999999999999999"}) {
    SCOPED_TRACE(target);
    Answer a = Get(target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Journal entry not found\n");
  }
  Answer form = Get("/ledger/journal/new");
  EXPECT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("<title>New Journal Entry · Ostrell</title>"));
  EXPECT_EQ(testing::Occurrences(form.body, "<select class=\"form-select\" name=\"account_id\""),
            2u);  // two blank lines to start with
  EXPECT_EQ(testing::Occurrences(form.body, "<option value=\""),
            2u * 14);  // 13 accounts and "choose"
}

TEST_F(LedgerPages, HostileTextInAnEntryShowsAsText) {
  const std::string hostile =
      R"(<script>alert(1)</script>" onmouseover="x javascript:alert(1) {{.}})";
  // Angle brackets and quotes are escaped, while the braces come out unchanged: a value is printed
  // as data and not run as a template again.
  const std::string shown =
      "&lt;script&gt;alert(1)&lt;/script&gt;&#34; onmouseover=&#34;x javascript:alert(1) {{.}}";
  // The R added to the reference tells the two texts apart: the description is followed directly
  // by the closing tag, the reference by "R" first, so neither search can be met by the other
  // field.
  Fields f{{"entry_date", "2024-05-01"}, {"description", hostile}, {"reference", hostile + "R"}};
  addLine(f, account("1000"), "1", "");
  addLine(f, account("4000"), "", "1");
  ASSERT_EQ(PostForm("/ledger/journal", f).status, 303);

  for (const char* target : {"/ledger/journal", "/ledger/journal/1"}) {
    SCOPED_TRACE(target);
    Answer a = Get(target);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_THAT(a.body, HasSubstr(">" + shown + "<"));
    EXPECT_THAT(a.body, HasSubstr(">" + shown + "R<"));
    EXPECT_THAT(a.body, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(a.body, Not(HasSubstr("\" onmouseover")));
  }
}

TEST_F(LedgerPages, TheTrialBalanceSaysByHowMuchItIsOut) {
  int64_t entry =
      Exec("INSERT INTO journal_entries (entry_date, description) VALUES ('2024-01-01', '')");
  // Written around the balance check, as only a damaged journal would be.
  Exec(
      "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
      "VALUES (?, ?, 80, 0), (?, ?, 0, 92.5)",
      {entry, std::stoll(account("1000")), entry, std::stoll(account("3000"))});
  Answer a = Get("/ledger/trial-balance");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"(data-balance="out")"));
  // The handler hands over just the two totals. The difference is worked out for display, 92.50 -
  // 80.00 = 12.50, and shown without a sign although the credits are the larger side.
  EXPECT_THAT(a.body, HasSubstr("out of balance by $12.50"));
  EXPECT_THAT(a.body, HasSubstr(R"(data-total="debit">$80.00<)"));
  EXPECT_THAT(a.body, HasSubstr(R"(data-total="credit">$92.50<)"));
}

TEST_F(LedgerPages, ADatabaseFailureShowsItsTextAndTheFormStillOpens) {
  Exec("ALTER TABLE gl_accounts RENAME TO gl_accounts_gone");
  Exec("ALTER TABLE journal_entries RENAME TO journal_entries_gone");
  for (const char* target : {"/ledger/accounts", "/ledger/journal", "/ledger/trial-balance"}) {
    SCOPED_TRACE(target);
    Answer a = Get(target);
    EXPECT_EQ(a.status, 500);
    EXPECT_THAT(a.body, HasSubstr("no such table"));
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  Answer form = Get("/ledger/journal/new");
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(testing::Occurrences(form.body, "<option value=\""), 2u);  // only "Choose an account"
  EXPECT_THAT(form.body, HasSubstr("The chart of accounts could not be read"));
}

}  // namespace
}  // namespace handlers

namespace handlers {
namespace {

// The journal is read batch by batch while it is written; the page is byte for byte the one
// rendered from the whole list at once: empty, within one batch, and over several batches with
// a short last one.
TEST_F(LedgerPages, TheJournalReadInBatchesIsThePageOfTheWholeList) {
  // Batches of 256, 512, 1024 entries: the last one short.
  const int64_t batch = static_cast<int64_t>(models::kJournalFirstBatch);
  int64_t stored = 0;
  for (int64_t total : {int64_t{0}, int64_t{3}, 3 * batch + 7, 7 * batch + 9}) {
    SCOPED_TRACE(total);
    stored = total > stored ? addEntries(total - stored) : stored;
    Answer streamed = Get("/ledger/journal");
    ASSERT_EQ(streamed.status, 200) << streamed.body;

    auto list = models::JournalEntryGetAll(db());
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    http::Response whole;
    handler().render(whole, {"layout.html", "parts/period.html", "ledger/journal_entries.html"},
                     tmpl::Map{{"Title", "Journal Entries"},
                               {"Username", "admin"},
                               {"ActivePage", "ledger"},
                               {"Entries", ToValue(*list)},
                               {"Period", periodValue("/ledger/journal", {}, {})},
                               {"Downloads", downloadsValue("/ledger/journal", {}, true)}});
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_TRUE(streamed.body == whole.body)
        << "sizes " << streamed.body.size() << " and " << whole.body.size();
    EXPECT_EQ(testing::Occurrences(streamed.body, "<tr data-entry="), static_cast<size_t>(total));
    EXPECT_EQ(testing::Occurrences(streamed.body, "No journal entries yet"), total == 0 ? 1u : 0u);
  }
  // Newest first across the batch boundaries, with the totals of each entry.
  const std::string& page = Get("/ledger/journal").body;
  const size_t newest = page.find(fmt::format("data-entry=\"{}\"", stored));
  const size_t crossing = page.find(fmt::format("data-entry=\"{}\"", stored - batch));
  const size_t oldest = page.find("data-entry=\"1\"");
  EXPECT_LT(newest, crossing);
  EXPECT_LT(crossing, oldest);
  EXPECT_NE(oldest, std::string::npos);
  for (int64_t id : {int64_t{3}, stored - stored % 3}) {  // the oldest and the newest with lines
    EXPECT_NE(
        page.find(fmt::format("<td class=\"num\">${0:.2f}</td><td class=\"num\">${0:.2f}</td>",
                              1.25 * static_cast<double>(id))),
        std::string::npos)
        << id;
  }
}

// A batch that cannot be read ends the page where it stands, as any failure once the page has
// begun; the first batch failing is still a clean 500.
TEST_F(LedgerPages, AJournalBatchThatCannotBeReadEndsThePage) {
  // The first batch holds the newest 256 entries; the second, all the others, fails whole.
  const int64_t first = static_cast<int64_t>(models::kJournalFirstBatch);
  const int64_t newest = addEntries(2 * first + 1);
  Exec("UPDATE journal_entries SET created_at = 'not a time' WHERE id = 1");
  Answer cut = Get("/ledger/journal");
  EXPECT_EQ(cut.status, 200);
  EXPECT_THAT(cut.body, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(cut.body, HasSubstr(fmt::format("data-entry=\"{}\"", newest - first + 1)));
  EXPECT_THAT(cut.body, Not(HasSubstr(fmt::format("data-entry=\"{}\"", newest - first))));
  EXPECT_THAT(cut.body, HasSubstr("</tr>\n</select></table>"));
  EXPECT_THAT(cut.body,
              EndsWith("This page is incomplete: an error stopped it. Reload to try again.</p>\n"));
  EXPECT_THAT(cut.body, Not(HasSubstr("</html>")));
  EXPECT_TRUE(cut.incomplete);
  EXPECT_THAT(cut.failure, StartsWith("Render error: "));
  EXPECT_THAT(cut.failure, EndsWith("cannot read \"not a time\" as a time"));

  Exec("UPDATE journal_entries SET created_at = 'not a time' WHERE id = ?", {newest});
  Answer refused = Get("/ledger/journal");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, Not(HasSubstr("<!DOCTYPE html>")));
  EXPECT_THAT(refused.body, EndsWith("cannot read \"not a time\" as a time\n"));
}

}  // namespace
}  // namespace handlers
