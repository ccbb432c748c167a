// The lists by period and their downloads, read back by independent readers: Python's csv
// module, openpyxl (Debian's python3-openpyxl) and hledger.
#include "internal/handlers/exports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "internal/handlers/journal_file.h"
#include "internal/handlers/testing/page_fixture.h"
#include "internal/models/reports.h"

namespace handlers {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Debian's interpreter, which python3-openpyxl installs into (not a python3 of another origin
// earlier on PATH).
constexpr const char* kPython = "/usr/bin/python3";

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) out += "\n(exit status " + std::to_string(status) + ")";
  return out;
}

// The ids in the rows of a list page, in order ("data-order-id", "data-invoice", "data-entry").
std::vector<std::string> pageIDs(const std::string& page, const std::string& attribute) {
  std::vector<std::string> ids;
  const std::regex row(attribute + "=\"(\\d+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator();
       ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

class ExportPages : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // Customers with names a spreadsheet would run, and a quote and a comma.
    formula_ = Exec("INSERT INTO customers (name, email) VALUES ('=1+2', 'f@x.test')");
    plain_ = Exec("INSERT INTO customers (name, email) VALUES ('Plain \"Q\", Ltd', 'p@x.test')");
    // Orders on the first and last days of Q1 2025, the days around them, a leap day, and
    // dates that are no calendar date.
    for (const char* date : {"2024-12-31", "2025-01-01", "2025-02-28", "2025-03-31", "2025-04-01",
                             "2024-02-29", "", "2025-1-5", "2025-02-30"}) {
      Exec("INSERT INTO orders (customer_id, status, order_date, total_amount) VALUES (?, ?, ?, ?)",
           {formula_, std::string(date) == "2025-02-28" ? "draft" : "fulfilled", date, 10.005});
    }
    // Invoices created (UTC) at the first and last moments of the quarter and just outside it.
    int n = 0;
    for (const char* at : {"2024-12-31 23:59:59", "2025-01-01 00:00:00", "2025-03-31 23:59:59",
                           "2025-04-01 00:00:00"}) {
      ++n;
      Exec(
          "INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date, "
          "created_at) VALUES (?, ?, ?, ?, '2025-05-01', ?)",
          {n % 2 ? formula_ : plain_, "INV-0000" + std::to_string(n), n == 2 ? "paid" : "pending",
           100.0 * n + 0.5, at});
    }
  }

  // Posts a journal entry as stored rows: its header and (code, debit, credit) lines.
  int64_t entry(const std::string& date, const std::string& description,
                const std::string& reference,
                const std::vector<std::tuple<std::string, double, double>>& lines) {
    const int64_t id = Exec(
        "INSERT INTO journal_entries (entry_date, description, reference, created_at) "
        "VALUES (?, ?, ?, '2025-06-15 12:00:00')",
        {date, description, reference});
    for (const auto& [code, debit, credit] : lines) {
      Exec(
          "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
          "SELECT ?, id, ?, ? FROM gl_accounts WHERE code = ?",
          {id, debit, credit, code});
    }
    return id;
  }

  std::string save(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  int64_t formula_ = 0, plain_ = 0;
};

TEST_F(ExportPages, ListsKeepTheRowsOfThePeriodFirstAndLastDaysIncluded) {
  entry("2024-12-31", "before", "", {{"1000", 1, 0}, {"4000", 0, 1}});
  const int64_t first = entry("2025-01-01", "first", "", {{"1000", 2, 0}, {"4000", 0, 2}});
  const int64_t last = entry("2025-03-31", "last", "", {{"1000", 3, 0}, {"4000", 0, 3}});
  entry("2025-04-01", "after", "", {{"1000", 4, 0}, {"4000", 0, 4}});
  entry("", "no date", "", {{"1000", 5, 0}, {"4000", 0, 5}});
  const int64_t leap = entry("2024-02-29", "leap", "", {{"1000", 6, 0}, {"4000", 0, 6}});

  auto orderDates = [&](const std::string& query) {
    std::vector<std::string> dates;
    for (const std::string& id : pageIDs(Get("/orders" + query).body, "data-order-id")) {
      dates.push_back(QueryText("SELECT order_date FROM orders WHERE id = ?", {std::stoll(id)}));
    }
    std::sort(dates.begin(), dates.end());
    return dates;
  };
  EXPECT_THAT(orderDates("?from=2025-01-01&to=2025-03-31"),
              ElementsAre("2025-01-01", "2025-02-28", "2025-03-31"));
  EXPECT_THAT(orderDates("?from=2025-01-01&to=2025-03-31&status=fulfilled"),
              ElementsAre("2025-01-01", "2025-03-31"));
  EXPECT_THAT(orderDates("?to=2024-12-31"), ElementsAre("2024-02-29", "2024-12-31"));
  EXPECT_THAT(orderDates("?from=2025-04-01"), ElementsAre("2025-04-01"));
  EXPECT_EQ(orderDates("").size(), 9u) << "without a period the list is whole";

  EXPECT_THAT(pageIDs(Get("/invoices?from=2025-01-01&to=2025-03-31").body, "data-invoice"),
              ElementsAre("3", "2"));
  EXPECT_THAT(
      pageIDs(Get("/invoices?from=2025-01-01&to=2025-03-31&status=paid").body, "data-invoice"),
      ElementsAre("2"));
  EXPECT_THAT(pageIDs(Get("/ledger/journal?from=2025-01-01&to=2025-03-31").body, "data-entry"),
              ElementsAre(std::to_string(last), std::to_string(first)));
  EXPECT_THAT(pageIDs(Get("/ledger/journal?from=2024-02-29&to=2024-02-29").body, "data-entry"),
              ElementsAre(std::to_string(leap)));
  EXPECT_EQ(pageIDs(Get("/ledger/journal").body, "data-entry").size(), 6u);

  // The form shows the period; the tabs and the downloads keep it.
  const std::string page = Get("/orders?from=2025-01-01&to=2025-03-31").body;
  EXPECT_THAT(page, HasSubstr("name=\"from\" value=\"2025-01-01\""));
  EXPECT_THAT(page,
              HasSubstr("href=\"/orders?status=draft&amp;from=2025-01-01&amp;to=2025-03-31\""));
  EXPECT_THAT(page, HasSubstr("href=\"/orders?from=2025-01-01&amp;to=2025-03-31&amp;format=csv\""));
}

TEST_F(ExportPages, BadPeriodsAndFormatsAre400) {
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/orders?from=2025-02-30",
       "from must be a date written YYYY-MM-DD, such as 2026-03-31; got \"2025-02-30\"\n"},
      {"/invoices?to=31.03.2025",
       "to must be a date written YYYY-MM-DD, such as 2026-03-31; got \"31.03.2025\"\n"},
      {"/ledger/journal?from=2025-04-01&to=2025-03-31",
       "The period ends (2025-03-31) before it begins (2025-04-01)\n"},
      {"/customers?format=pdf",
       "Unknown format \"pdf\": this list is given as html, csv or xlsx\n"},
      {"/orders?format=ledger",
       "Unknown format \"ledger\": this list is given as html, csv or xlsx\n"},
      {"/reports/receivables?format=pdf",
       "Unknown format \"pdf\": this list is given as html, csv or xlsx\n"},
      {"/customers/1/statement?format=ods",
       "Unknown format \"ods\": this list is given as html, csv or xlsx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.message);
  }
}

TEST(DownloadName, KeepsOnlyPlainCharactersOfTheFilters) {
  struct Case {
    FileName name;
    std::string want;
  } cases[] = {
      {{"orders", "", "", ""}, "orders.csv"},
      {{"orders", "paid", "2025-01-01", ""}, "orders-paid-from-2025-01-01.csv"},
      {{"orders", "", "", "2025-03-31"}, "orders-to-2025-03-31.csv"},
      {{"customers", "a\"b; c\r\nd/../é", "", ""}, "customers-a-b-c-d.csv"},
      {{"customers", std::string(300, 'x'), "", ""}, "customers-" + std::string(90, 'x') + ".csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(downloadName(c.name, "csv"), c.want);
  }
}

TEST_F(ExportPages, CsvReadByPythonEqualsThePage) {
  const std::string query = "?from=2025-01-01&to=2025-03-31&status=fulfilled";
  Answer csv = Get("/orders" + query + "&format=csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"),
            "attachment; filename=\"orders-fulfilled-2025-01-01-to-2025-03-31.csv\"");
  const std::string file = save("orders.csv", csv.body);
  // Order id, customer, date and total of each row, as Python's csv module reads them.
  const std::string read =
      runCommand(std::string(kPython) +
                 " -c 'import csv,sys\n"
                 "rows = list(csv.reader(open(sys.argv[1], encoding=\"utf-8\", newline=\"\")))\n"
                 "print(rows[0])\n"
                 "for r in rows[1:]: print(r[0], r[2], r[3], r[5])' " +
                 file);
  // The page's rows: the same orders, the same figures.
  const std::string page = Get("/orders" + query).body;
  std::string want = "['Order', 'Customer ID', 'Customer', 'Date', 'Status', 'Total', 'Notes']\n";
  const std::regex row(
      "data-order-id=\"(\\d+)\">.*?<td>([^<]*)</td><td data-value=\"([^\"]*)\">.*?"
      "<td class=\"num\">\\$([^<]*)</td>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator();
       ++it) {
    std::string name = (*it)[2];
    if (name == "=1&#43;2") name = "'=1+2";  // the page escapes "+"; the CSV guards the formula
    want += std::string((*it)[1]) + " " + name + " " + std::string((*it)[3]) + " " +
            std::string((*it)[4]) + "\n";
  }
  EXPECT_EQ(read, want);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 3) << "two orders and the header";

  // The customers: the quote and the comma survive, the formula comes back as text.
  Answer customers = Get("/customers?format=csv");
  EXPECT_EQ(customers.Header("Content-Disposition"), "attachment; filename=\"customers.csv\"");
  EXPECT_EQ(runCommand(std::string(kPython) +
                       " -c 'import csv,sys\n"
                       "for r in csv.reader(open(sys.argv[1], encoding=\"utf-8\", newline=\"\")): "
                       "print(r[1])' " +
                       save("customers.csv", customers.body)),
            "Name\n'=1+2\nPlain \"Q\", Ltd\n");

  // What each customer owes, as the list shows it, searched or not; a customer who owes
  // nothing owes 0.00.
  Exec("INSERT INTO customers (name, email) VALUES ('Quiet', 'q@x.test')");
  for (const std::string query : {"", "?search=Pl"}) {
    SCOPED_TRACE(query);
    const std::string list = Get("/customers" + query).body;
    std::string want;
    const std::regex owed("class=\"link\">([^<]*)</a></td>.*?<td>\\$([^<]*)</td>");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), owed);
         it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1];
      if (name == "=1&#43;2") name = "'=1+2";
      if (name == "Plain &#34;Q&#34;, Ltd") name = "Plain \"Q\", Ltd";
      want += name + " " + std::string((*it)[2]) + "\n";
    }
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), query.empty() ? 3 : 1) << list;
    EXPECT_EQ(
        runCommand(
            std::string(kPython) +
            " -c 'import csv,sys\n"
            "rows = list(csv.reader(open(sys.argv[1], encoding=\"utf-8\", "
            "newline=\"\")))\n"
            "assert rows[0][5] == \"Owed\"\n"
            "for r in rows[1:]: print(r[1], r[5])' " +
            save("owed.csv",
                 Get("/customers" + query + (query.empty() ? "?" : "&") + "format=csv").body)),
        want);
  }
}

TEST_F(ExportPages, XlsxReadByOpenpyxlHasNumbersDatesAndTheFormulaAsText) {
  Answer xlsx = Get("/invoices?from=2025-01-01&to=2025-03-31&format=xlsx");
  ASSERT_EQ(xlsx.status, 200) << xlsx.body;
  EXPECT_EQ(xlsx.Header("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(xlsx.Header("Content-Disposition"),
            "attachment; filename=\"invoices-2025-01-01-to-2025-03-31.xlsx\"");
  const std::string read = runCommand(std::string(kPython) +
                                      " -c 'import openpyxl,sys\n"
                                      "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                                      "for r in ws.iter_rows(values_only=True): print(repr(r))' " +
                                      save("invoices.xlsx", xlsx.body));
  EXPECT_EQ(read,
            "('Number', 'Customer ID', 'Customer', 'Order', 'Created', 'Due date', 'Paid date', "
            "'Status', 'Overdue', 'Amount')\n"
            "('INV-00003', 1, '=1+2', None, datetime.datetime(2025, 3, 31, 0, 0), "
            "datetime.datetime(2025, 5, 1, 0, 0), None, 'pending', 'yes', 300.5)\n"
            "('INV-00002', 2, 'Plain \"Q\", Ltd', None, datetime.datetime(2025, 1, 1, 0, 0), "
            "datetime.datetime(2025, 5, 1, 0, 0), None, 'paid', None, 200.5)\n");
  // The page shows the same amounts.
  const std::string page = Get("/invoices?from=2025-01-01&to=2025-03-31").body;
  EXPECT_THAT(page, HasSubstr("$300.50"));
  EXPECT_THAT(page, HasSubstr("$200.50"));

  // The journal's money cells are numbers rounded to the cent, as the page shows them.
  entry("2025-01-01", "=HYPERLINK(\"x\")", "R-1", {{"1000", 10.005, 0}, {"4000", 0, 10.005}});
  const std::string journal =
      runCommand(std::string(kPython) +
                 " -c 'import openpyxl,sys\n"
                 "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                 "print([(c.value, c.data_type) for c in ws[2]])' " +
                 save("journal.xlsx", Get("/ledger/journal?format=xlsx").body));
  EXPECT_EQ(journal,
            "[(1, 'n'), (datetime.datetime(2025, 1, 1, 0, 0), 'd'), ('=HYPERLINK(\"x\")', 's'), "
            "('R-1', 's'), (10.01, 'n'), (10.01, 'n')]\n");
}

TEST_F(ExportPages, HledgerReadsTheJournalAndAgreesWithTheBooks) {
  entry("2025-01-01", "Owner's money", "MAN-1", {{"1000", 5000, 0}, {"3000", 0, 5000}});
  entry("2025-01-02", "Rent; January\nsecond line", "A)B", {{"5200", 1200, 0}, {"1000", 0, 1200}});
  entry("", "No date", "", {{"1000", 10, 0}, {"4100", 0, 10}});
  entry("2025-02-30", "* looks like a status", "", {{"1200", 3.333, 0}, {"2000", 0, 3.333}});
  entry("2025-03-01", "(looks like a code)", "",
        {{"1000", 0.1, 0}, {"1000", 0.2, 0}, {"4100", 0, 0.3}});
  // Balanced within the books' 0.01, not exactly.
  entry("2025-03-02", "Off by a cent", "R", {{"1000", 100.00, 0}, {"4000", 0, 99.99}});
  entry("2025-03-03", "Off by half a cent", "R", {{"5300", 100.005, 0}, {"1000", 0, 100}});
  entry("2025-03-04", "Both sides on one line", "R", {{"1100", 50, 20}, {"4000", 0, 30}});
  entry("2025-03-05", "No lines", "R", {});

  Answer file = Get("/ledger/journal?format=ledger");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment; filename=\"journal.journal\"");
  const std::string path = save("books.journal", file.body);
  EXPECT_EQ(runCommand("hledger -f " + path + " check"), "");
  EXPECT_THAT(file.body, HasSubstr("2025-01-02 (A]B) Rent, January second line\n"));
  EXPECT_THAT(file.body, HasSubstr("2025-06-15 No date\n"));
  EXPECT_THAT(file.body, HasSubstr("; entry #9 (2025-03-05, \"No lines\") has no lines"));

  // Every account's balance as hledger sums the file, against the books' own sums.
  std::map<std::string, std::string> hledger;
  const std::string bal =
      runCommand("hledger -f " + path + " balance --flat --no-total --output-format csv");
  const std::regex line("\"([^\"]+)\",\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(bal.begin(), bal.end(), line); it != std::sregex_iterator();
       ++it) {
    if ((*it)[1] == "account" || (*it)[1] == std::string(kUnbalancedAccount)) continue;
    hledger[(*it)[1]] = fmt::format("{:.2f}", std::stod((*it)[2]));
  }
  std::map<std::string, std::string> books;
  auto rows = db().Query(
      "SELECT a.code || ' ' || a.name, SUM(jl.debit) - SUM(jl.credit) FROM journal_lines jl "
      "JOIN gl_accounts a ON a.id = jl.account_id GROUP BY a.id");
  ASSERT_TRUE(rows.has_value());
  while (rows->Next()) {
    std::string name;
    double balance = 0;
    ASSERT_TRUE(rows->Scan(name, balance).has_value());
    const std::string cents = fmt::format("{:.2f}", balance);
    if (cents != "0.00" && cents != "-0.00") books[name] = cents;
  }
  rows->Close();
  // What the inexact entries leave over goes to one account of its own: 0.01 + 0.005.
  EXPECT_THAT(bal, HasSubstr("\"" + std::string(kUnbalancedAccount) + "\",\"-0.015"));
  hledger.erase(std::string(kUnbalancedAccount));
  EXPECT_EQ(hledger, books) << bal;

  // A period gives the entries dated in it.
  Answer q1 = Get("/ledger/journal?format=ledger&from=2025-01-01&to=2025-01-31");
  EXPECT_EQ(q1.Header("Content-Disposition"),
            "attachment; filename=\"journal-2025-01-01-to-2025-01-31.journal\"");
  EXPECT_EQ(runCommand("hledger -f " + save("q1.journal", q1.body) + " print | grep -c '^2025'"),
            "2\n");
}

namespace reports {

// The money figures of the page's table `table` (data-table="..."), in order, as plain
// numbers, then "undated:" and the entries the page lists as left out.
std::string pageFigures(const std::string& page, const std::string& table) {
  const size_t start = page.find("data-table=\"" + table + "\"");
  if (start == std::string::npos) return "no table " + table;
  const std::string body = page.substr(start, page.find("</table>", start) - start);
  std::string out = "figures:";
  const std::regex money("<td class=\"num(?: [^\"]*)?\"[^>]*>\\$(-?\\d+\\.\\d\\d)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), money);
       it != std::sregex_iterator(); ++it) {
    const std::string figure = (*it)[1];
    out += " " + (figure == "-0.00" ? std::string("0.00") : figure);
  }
  out += "\nundated:";
  for (const std::string& id : pageIDs(page, "data-undated-entry")) out += " " + id;
  return out + "\n";
}

// The same read from a download by Python: the money cells of the columns `money` (numbers
// with two decimals) of every row up to the block of entries left out, then the entries of
// that block (the first cell of each row under its own header).
std::string downloadFigures(const std::string& file, bool xlsx, const std::string& money) {
  const std::string read =
      xlsx ? "import openpyxl\n"
             "rows = [list(r) for r in "
             "openpyxl.load_workbook(f).active.iter_rows(values_only=True)]\n"
             "cell = lambda v: \"\" if v is None else str(v)\n"
             "num = lambda v: \"%.2f\" % v if isinstance(v, (int, float)) else cell(v)\n"
           : "import csv\n"
             "rows = list(csv.reader(open(f, encoding=\"utf-8\", newline=\"\")))\n"
             "cell = num = lambda v: v\n";
  return runCommand(std::string(kPython) + " -c 'import sys\nf = sys.argv[1]\n" + read +
                    "money = [" + money +
                    "]\n"
                    "figures, undated, block = [], [], 0\n"
                    "for r in rows[1:]:\n"
                    "  first = cell(r[0])\n"
                    "  if first.startswith(\"Left out:\"): block = 1; continue\n"
                    "  if block == 1: block = 2; continue\n"
                    "  if block: undated.append(first); continue\n"
                    "  figures += [\"0.00\" if num(r[i]) == \"-0.00\" else num(r[i]) for i in "
                    "money if cell(r[i]) != \"\"]\n"
                    "print(\"figures:\" + \"\".join(\" \" + x for x in figures))\n"
                    "print(\"undated:\" + \"\".join(\" \" + x for x in undated))' " +
                    file);
}

}  // namespace reports

TEST_F(ExportPages, EachReportsDownloadsEqualItsPage) {
  // Entries on the first and last days of Q1 2025 and a leap day before it, several on one
  // day, one in the previous quarter, a closing entry, and one without a valid date.
  entry("2025-01-01", "Sale", "INV-1", {{"1100", 1000.25, 0}, {"4000", 0, 1000.25}});
  entry("2025-03-31", "Sale, \"late\"", "=1+2", {{"1000", 500, 0}, {"4000", 0, 500}});
  entry("2025-03-31", "Rent", "R-3", {{"5000", 200.10, 0}, {"1000", 0, 200.10}});
  entry("2024-02-29", "Leap day", "", {{"1000", 75, 0}, {"3000", 0, 75}});
  entry("2024-11-15", "Q4 sale", "", {{"1000", 40, 0}, {"4000", 0, 40}});
  const int64_t undated = entry("", "Undated", "U-1", {{"1000", 9.99, 0}, {"4000", 0, 9.99}});
  const int64_t cash = QueryInt("SELECT id FROM gl_accounts WHERE code = '1000'");
  const std::string ledger = "/ledger/accounts/" + std::to_string(cash);

  struct Case {
    std::string target;  // the page, with its query
    std::string table;   // its data-table
    std::string money;   // the download's money columns
    std::string file;    // the download's name, without its extension
    bool undated;        // whether it leaves the undated entry out (the whole journal counts it)
  };
  const Case cases[] = {
      {"/reports/income-statement?from=2025-01-01&to=2025-03-31", "income-statement", "3, 4, 5",
       "income-statement-2025-01-01-to-2025-03-31", true},
      {"/reports/balance-sheet?as_of=2025-03-31", "balance-sheet", "3", "balance-sheet-2025-03-31",
       true},
      {"/ledger/trial-balance", "trial-balance", "3, 4, 5", "trial-balance", false},
      {"/ledger/trial-balance?as_of=2025-01-01", "trial-balance", "3, 4, 5",
       "trial-balance-2025-01-01", true},
      {ledger + "?from=2025-01-01&to=2025-03-31", "account-ledger", "4, 5, 6",
       "ledger-1000-Cash-2025-01-01-to-2025-03-31", true},
      {ledger, "account-ledger", "4, 5, 6", "ledger-1000-Cash", true},
      // The fixture's invoices: two customers, one paid invoice, one created after the
      // statement's period.
      {"/reports/receivables?as_of=2025-06-15", "receivables", "3, 4, 5, 6, 7, 8",
       "receivables-2025-06-15", false},
      {"/customers/" + std::to_string(plain_) + "/statement?from=2025-01-01&to=2025-03-31",
       "statement", "4, 5, 6", "statement-" + std::to_string(plain_) + "-2025-01-01-to-2025-03-31",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer page = Get(c.target);
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string want = reports::pageFigures(page.body, c.table);
    EXPECT_THAT(want,
                EndsWith(c.undated ? "undated: " + std::to_string(undated) + "\n" : "undated:\n"));
    // The page's own download links.
    std::map<std::string, std::string> links;
    const std::regex link(
        "<a class=\"link\" href=\"([^\"]*)\" title=\"[^\"]*\" download>(\\w+)</a>");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), link);
         it != std::sregex_iterator(); ++it) {
      links[(*it)[2]] = std::regex_replace(std::string((*it)[1]), std::regex("&amp;"), "&");
    }
    ASSERT_EQ(links.size(), 2u) << "a CSV and an Excel link";
    for (const bool xlsx : {false, true}) {
      const Answer download = Get(links[xlsx ? "Excel" : "CSV"]);
      ASSERT_EQ(download.status, 200) << download.body;
      const std::string extension = xlsx ? ".xlsx" : ".csv";
      EXPECT_EQ(download.Header("Content-Disposition"),
                "attachment; filename=\"" + c.file + extension + "\"");
      EXPECT_EQ(reports::downloadFigures(save("report" + extension, download.body), xlsx, c.money),
                want);
    }
  }

  // The rows name what the page names: the income statement's totals and net income, and a
  // reference that a spreadsheet would run comes back as text.
  const std::string statement = runCommand(
      std::string(kPython) +
      " -c 'import openpyxl,sys\n"
      "for r in openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True): "
      "print(r[2], r[3])' " +
      save("is.xlsx",
           Get("/reports/income-statement?from=2025-01-01&to=2025-03-31&format=xlsx").body));
  EXPECT_THAT(statement, HasSubstr("Total revenue 1500.25\n"));
  EXPECT_THAT(statement, HasSubstr("Total expenses 200.1\n"));
  EXPECT_THAT(statement, HasSubstr("Net income 1300.15\n"));
  const std::string lines = runCommand(
      std::string(kPython) +
      " -c 'import csv,sys\n"
      "for r in csv.reader(open(sys.argv[1], encoding=\"utf-8\", newline=\"\")): print(r[3])' " +
      save("ledger.csv", Get(ledger + "?format=csv").body));
  EXPECT_THAT(lines, HasSubstr("\n'=1+2\n"));

  EXPECT_EQ(Get("/reports/balance-sheet?format=pdf").status, 400);
  EXPECT_EQ(Get(ledger + "?from=2025-02-30&format=csv").status, 400);
  EXPECT_EQ(Get("/ledger/accounts/99999?format=csv").status, 404);
}

TEST_F(ExportPages, AccountLedgerDownloadRunsAcrossBatches) {
  // More lines than two batches of the cursor, on one day and across days, each with a
  // running balance that the download must carry from one batch into the next.
  const int64_t n = 2 * static_cast<int64_t>(models::kLedgerBatch) + 3;
  Exec(
      "INSERT INTO journal_entries (entry_date, description, reference, created_at) "
      "VALUES ('2025-01-01', 'Batch', 'B', '2025-06-15 12:00:00')");
  Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
      "INSERT INTO journal_entries (entry_date, description, reference, created_at) "
      "SELECT printf('2025-%02d-%02d', 1 + i % 12, 1 + i % 28), 'Sale ' || i, 'S-' || i, "
      "'2025-06-15 12:00:00' FROM k",
      {n});
  Exec(
      "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
      "SELECT e.id, a.id, (e.id % 7) + 0.25, 0 FROM journal_entries e, gl_accounts a "
      "WHERE a.code = '1000'");
  const int64_t cash = QueryInt("SELECT id FROM gl_accounts WHERE code = '1000'");
  const std::string file =
      save("cash.csv", Get("/ledger/accounts/" + std::to_string(cash) + "?format=csv").body);
  // Python adds the lines up again and checks each running balance, and that the lines come
  // by date and entry.
  EXPECT_EQ(
      runCommand(std::string(kPython) +
                 " -c 'import csv,sys\n"
                 "rows = list(csv.reader(open(sys.argv[1], encoding=\"utf-8\", newline=\"\")))\n"
                 "lines = rows[2:-1]\n"
                 "run, bad = 0, 0\n"
                 "for r in lines:\n"
                 "  run += float(r[4]) - float(r[5])\n"
                 "  bad += abs(run - float(r[6])) > 0.005\n"
                 "keys = [(r[0], int(r[1])) for r in lines]\n"
                 "print(len(lines), bad, keys == sorted(keys), rows[-1][6] == \"%.2f\" % run)' " +
                 file),
      std::to_string(n + 1) + " 0 True True\n");
}

TEST_F(ExportPages, EveryPageThatTakesAPeriodOffersTheSameNamedPeriods) {
  const int64_t cash = QueryInt("SELECT id FROM gl_accounts WHERE code = '1000'");
  const std::regex named("data-period=\"([a-z-]+)\"");
  std::string first;
  for (const std::string& target :
       {std::string("/orders"), std::string("/invoices"), std::string("/ledger/journal"),
        std::string("/reports/income-statement"), "/ledger/accounts/" + std::to_string(cash)}) {
    SCOPED_TRACE(target);
    const Answer page = Get(target);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, HasSubstr("data-period-form"));
    std::string tokens;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), named);
         it != std::sregex_iterator(); ++it) {
      tokens += std::string((*it)[1]) + " ";
    }
    if (first.empty()) first = tokens;
    EXPECT_EQ(tokens, first);
  }
  EXPECT_EQ(first,
            "this-month last-month this-quarter last-quarter this-year last-year year-to-date ");
}

}  // namespace
}  // namespace handlers
