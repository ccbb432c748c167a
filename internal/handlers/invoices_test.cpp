#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/models/books.h"
#include "internal/models/posting.h"

namespace handlers {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Adds one customer to the base fixture, plus helpers to raise invoices and to read back which
// ones a page lists.
class InvoicePages : public testing::PageTest {
 protected:
  // The base set-up runs first, before the insert that goes to its database. No invoice is made
  // here, which EmptyListSaysWhereInvoicesComeFrom relies on.
  void SetUp() override {
    PageTest::SetUp();
    customer_ = Exec("INSERT INTO customers (name) VALUES ('Acme Ltd')");
  }

  // Fulfils a new order of `customer` over `total` the way the order pages do, and gives the
  // id of the invoice it raised.
  int64_t invoiceOver(double total, int64_t customer = 0) {
    // The order is written straight in as fulfilled, so no page or session is involved. A customer
    // of 0 stands for the fixture's own customer, since SQLite starts row ids at 1.
    int64_t order = Exec("INSERT INTO orders (customer_id, status, total_amount) VALUES (?, ?, ?)",
                         {customer ? customer : customer_, "fulfilled", total});
    // One line of quantity 1 carries the whole total, so the lines add up to the invoiced amount
    // and the detail page reports no difference until a test changes them.
    Exec(
        "INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) "
        "VALUES (?, 'Widgets', 1, ?, ?)",
        {order, total, total});
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. If generation fails the test is marked failed but runs on, and the id returned below
    // is not that of a new invoice.
    EXPECT_TRUE(models::GenerateInvoiceFromOrder(db(), order).has_value());
    // The highest id is the invoice just raised, as long as nothing else inserts invoices in
    // between.
    return QueryInt("SELECT MAX(id) FROM invoices");
  }

  // The ids of the invoice rows of a page, in the order shown.
  static std::vector<int64_t> rowsShown(const std::string& body) {
    std::vector<int64_t> ids;
    const std::string mark = "data-invoice=\"";
    // Searching on from at + 1 steps past the mark just found, so the loop ends after the last
    // row.
    for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
      // stoll stops at the closing quote: data-invoice="12" gives 12. An attribute with no number
      // makes it throw, which fails the test.
      ids.push_back(std::stoll(body.substr(at + mark.size())));
    }
    return ids;
  }

  int64_t customer_ = 0;
};

TEST_F(InvoicePages, ListFiltersExactlyAndAnswersPartialOnlyToHtmxAskingForIt) {
  int64_t jan = invoiceOver(100);
  int64_t feb = invoiceOver(200);
  int64_t mar = invoiceOver(300);
  // Paying the middle invoice leaves one paid and two pending, so the two status filters give
  // different rows.
  ASSERT_TRUE(models::InvoiceMarkPaid(db(), feb).has_value());
  // Distinct creation times, so that "newest first" has one answer.
  Exec("UPDATE invoices SET created_at = '2024-01-15 09:00:00' WHERE id = ?", {jan});
  Exec("UPDATE invoices SET created_at = '2024-02-15 09:00:00' WHERE id = ?", {feb});
  Exec("UPDATE invoices SET created_at = '2024-03-15 09:00:00' WHERE id = ?", {mar});

  // One request and what its answer must hold; the order of ids in shown counts as well.
  struct Case {
    const char* target;
    bool htmx;
    std::vector<int64_t> shown;
    bool partial;
    const char* active_pill;  // the filter link marked current, or nullptr for none
  };
  // The block alone comes back only when the request is from htmx and also says exactly
  // partial=true; with one of the two missing, or with TRUE, the full page is sent. "overdue" is
  // no stored status, so as a status it matches nothing; that list is reached with overdue=1.
  const std::vector<Case> cases = {
      {"/invoices", false, {mar, feb, jan}, false, ">All<"},
      {"/invoices?status=paid", false, {feb}, false, ">Paid<"},
      {"/invoices?status=pending", false, {mar, jan}, false, ">Pending<"},
      {"/invoices?status=Paid", false, {}, false, nullptr},
      {"/invoices?status=overdue", false, {}, false, nullptr},
      {"/invoices?status=paid&partial=true", true, {feb}, true, ">Paid<"},
      {"/invoices?partial=true", true, {mar, feb, jan}, true, ">All<"},
      {"/invoices?status=paid&partial=true", false, {feb}, false, ">Paid<"},
      {"/invoices?status=paid", true, {feb}, false, ">Paid<"},
      {"/invoices?partial=TRUE", true, {mar, feb, jan}, false, ">All<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.htmx ? " (htmx)" : ""));
    testing::Answer a = Get(c.target, {.htmx = c.htmx});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(rowsShown(a.body), c.shown);
    if (c.partial) {
      // The line feed belongs to the block's own output. Matching from the first byte shows that
      // nothing of the layout comes before the table.
      EXPECT_THAT(a.body, StartsWith("\n<div id=\"invoice-table\""));
      EXPECT_THAT(a.body, Not(HasSubstr("<html")));
    } else {
      EXPECT_THAT(a.body, StartsWith("<!DOCTYPE html>"));
      EXPECT_THAT(a.body, HasSubstr("<title>Invoices · Ostrell</title>"));
      EXPECT_THAT(a.body, HasSubstr("id=\"invoice-table\""));
    }
    // The filter link marked current is the one of the filter received, and only that one.
    const std::string current = "aria-current=\"true\"";
    // Counting the marks catches a second link marked by mistake, which a search for the expected
    // one would miss.
    size_t marked = 0;
    for (size_t at = a.body.find(current); at != std::string::npos;
         at = a.body.find(current, at + 1)) {
      ++marked;
    }
    EXPECT_EQ(marked, c.active_pill ? 1u : 0u);
    if (c.active_pill) {
      // The mark must be the last attribute of its tag, because the text searched for is joined up
      // as aria-current="true">Paid<.
      EXPECT_THAT(a.body, HasSubstr(current + c.active_pill));
    }
  }

  // The table's columns: dates as people read them, the badge, the amount.
  std::string all = Get("/invoices").body;
  // This is the creation time 2024-02-15 09:00:00 set above, shown without its time of day.
  EXPECT_THAT(all, HasSubstr(">Feb 15, 2024</td>"));
  EXPECT_THAT(all, HasSubstr(">$200.00</td>"));
  EXPECT_THAT(all, HasSubstr("bg-green-100 text-green-800\">paid</span>"));
  EXPECT_THAT(all, HasSubstr("bg-yellow-100 text-yellow-800\">pending</span>"));
  EXPECT_THAT(all, HasSubstr(">Acme Ltd</a>"));
  // The filter that matched nothing is named as it was sent.
  EXPECT_THAT(Get("/invoices?status=Paid").body,
              HasSubstr("No invoices with status &ldquo;Paid&rdquo;."));
}

TEST_F(InvoicePages, EmptyListSaysWhereInvoicesComeFrom) {
  testing::Answer a = Get("/invoices");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("No invoices yet."));
  EXPECT_THAT(a.body, HasSubstr("href=\"/orders\""));
}

TEST_F(InvoicePages, DetailShowsTheInvoiceAndOffersPayOnlyWhilePending) {
  int64_t id = invoiceOver(150);
  int64_t order = QueryInt("SELECT order_id FROM invoices WHERE id = ?", {id});
  std::string due = QueryText("SELECT due_date FROM invoices WHERE id = ?", {id});
  std::string path = "/invoices/" + std::to_string(id);

  testing::Answer pending = Get(path);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_THAT(pending.body, HasSubstr("<title>INV-00001 · Ostrell</title>"));
  EXPECT_THAT(pending.body, HasSubstr(">Invoice</h1>"));
  EXPECT_THAT(pending.body, HasSubstr("data-customer>Acme Ltd</p>"));
  EXPECT_THAT(pending.body, HasSubstr("data-amount>$150.00</td>"));
  EXPECT_THAT(pending.body, HasSubstr("href=\"/orders/" + std::to_string(order) + "\""));
  EXPECT_THAT(pending.body, HasSubstr("data-paid-date>Not paid yet</dd>"));
  // The payment form, its amount what is owed and its date today.
  EXPECT_THAT(pending.body, HasSubstr("hx-post=\"" + path + "/payments\""));
  EXPECT_THAT(pending.body, HasSubstr("name=\"amount\" type=\"text\" inputmode=\"decimal\" "
                                      "autocomplete=\"off\" required value=\"150.00\""));
  EXPECT_THAT(pending.body, HasSubstr("value=\"" + testing::TodayOnLocalClock() + "\""));
  EXPECT_THAT(pending.body, HasSubstr("<option value=\"bank transfer\">Bank transfer</option>"));
  // The due date in the reader's form (the view function's own rules are tested beside it).
  EXPECT_THAT(pending.body, Not(HasSubstr(">" + due + "<")));

  ASSERT_TRUE(models::InvoiceMarkPaid(db(), id).has_value());
  testing::Answer paid = Get(path);
  ASSERT_EQ(paid.status, 200);
  EXPECT_THAT(paid.body, Not(HasSubstr("/payments\"")));
  EXPECT_THAT(paid.body, Not(HasSubstr("data-pay")));
  EXPECT_THAT(paid.body, Not(HasSubstr("Not paid yet")));
  EXPECT_THAT(paid.body, HasSubstr("Paid in full on "));

  // An invoice that names no order has no order link.
  int64_t bare = Exec(
      "INSERT INTO invoices (customer_id, invoice_number, amount, due_date) "
      "VALUES (?, 'INV-90000', 10, '2025-03-31')",
      {customer_});
  testing::Answer loose = Get("/invoices/" + std::to_string(bare));
  ASSERT_EQ(loose.status, 200);
  EXPECT_THAT(loose.body, Not(HasSubstr("href=\"/orders/")));
  EXPECT_THAT(loose.body, HasSubstr("Mar 31, 2025"));
}

TEST_F(InvoicePages, DetailOfWhatIsNoInvoiceIs404) {
  // An invoice has to exist here: the first one gets id 1, so "1x" would find it if a leading
  // number were enough to pass as an id.
  invoiceOver(150);
  for (const char* target :
       {"/invoices/abc", "/invoices/999999", "/invoices/0", "/invoices/-1", "/invoices/1x"}) {
    SCOPED_TRACE(target);
    testing::Answer a = Get(target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Invoice not found\n");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// A plain form gets a 303 with Location. An htmx request gets a 200 with HX-Redirect, because the
// browser would follow a 303 inside the background request and htmx would never see it.
TEST_F(InvoicePages, PayRedirectsToTheInvoiceAndPostsTheCash) {
  struct Case {
    bool htmx;
    int status;
    const char* header;
  };
  for (const Case& c : {Case{true, 200, "HX-Redirect"}, Case{false, 303, "Location"}}) {
    SCOPED_TRACE(c.htmx ? "htmx" : "plain");
    // A fresh invoice for each case keeps the count of payment entries below at 1.
    int64_t id = invoiceOver(40);
    std::string number = QueryText("SELECT invoice_number FROM invoices WHERE id = ?", {id});
    testing::Answer a = PostForm("/invoices/" + std::to_string(id) + "/pay", {}, {.htmx = c.htmx});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header(c.header), "/invoices/" + std::to_string(id));
    if (c.htmx) {
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(QueryText("SELECT status FROM invoices WHERE id = ?", {id}), "paid");
    // SQLite's date('now') is the UTC day, so the payment date is expected in UTC, while the
    // overdue test further down works with the local day. The comparison comes back as 1 when
    // true.
    EXPECT_EQ(QueryInt("SELECT paid_date = date('now') FROM invoices WHERE id = ?", {id}), 1);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM journal_entries WHERE description = ? AND "
                       "reference = ?",
                       {"Payment received for " + number, number}),
              1);
  }
}

TEST_F(InvoicePages, PayOfNoInvoiceIs500AndChangesNothing) {
  int64_t id = invoiceOver(150);
  // Joins the journal counts, account balances and invoice statuses into one text, so a single
  // comparison covers them all. The invoice made above matters: group_concat over no rows is NULL,
  // and joining NULL with || makes the whole text NULL.
  const char* sums =
      "SELECT (SELECT COUNT(*) FROM journal_entries) || '/' || "
      "(SELECT COUNT(*) FROM journal_lines) || '/' || "
      "(SELECT group_concat(balance) FROM gl_accounts) || '/' || "
      "(SELECT group_concat(status) FROM invoices)";
  std::string before = QueryText(sums);
  for (const char* target : {"/invoices/999999/pay", "/invoices/abc/pay"}) {
    SCOPED_TRACE(target);
    for (bool htmx : {false, true}) {
      testing::Answer a = PostForm(target, {}, {.htmx = htmx});
      EXPECT_EQ(a.status, 500);
      // The body is the model's own error text with a line feed after it. "abc" ends in the same
      // answer as an unknown id.
      EXPECT_EQ(a.body, "sql: no rows in result set\n");
      EXPECT_FALSE(a.Has("HX-Redirect"));
    }
  }
  EXPECT_EQ(QueryText(sums), before);
  EXPECT_EQ(QueryText("SELECT status FROM invoices WHERE id = ?", {id}), "pending");
}

// The books as `ostrell check` reads them: no fault found.
void expectBooksHold(sqlite::DB& db) {
  auto report = models::BooksCheck(db);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  for (const models::BooksFault& f : report->Faults) ADD_FAILURE() << f.Kind << ": " << f.Error;
}

// Requests sent all at once from threads of their own; the statuses they were answered.
std::vector<Answer> atOnce(int n, const std::function<Answer()>& send) {
  std::vector<Answer> answers(n);
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { answers[i] = send(); });
  threads.clear();
  return answers;
}

// However the pays of one invoice overlap, and after it is paid, one payment is posted and the
// others are refused with nothing written.
TEST_F(InvoicePages, PaysAtOnceAndAfterPostOnePayment) {
  int64_t id = invoiceOver(150);
  const std::string pay = "/invoices/" + std::to_string(id) + "/pay";
  int made = 0, refused = 0;
  for (const Answer& a : atOnce(10, [&] { return PostForm(pay, {}); })) {
    if (a.status == 303) ++made;
    if (a.status == 409) {
      ++refused;
      EXPECT_THAT(a.body, HasSubstr("This invoice is already paid"));
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 9);
  const Answer late = PostForm(pay, {}, {.htmx = true});
  EXPECT_EQ(late.status, 409);
  EXPECT_THAT(late.body, HasSubstr("This invoice is already paid"));

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM journal_entries "
                     "WHERE description = 'Payment received for INV-00001'"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'paid'"), 1);
  EXPECT_EQ(QueryDouble("SELECT balance FROM gl_accounts WHERE code = '1000'"), 150);
  EXPECT_EQ(QueryDouble("SELECT balance FROM gl_accounts WHERE code = '1100'"), 0);
  EXPECT_EQ(QueryDouble("SELECT balance FROM gl_accounts WHERE code = '4000'"), 150);
  expectBooksHold(db());
}

// Two fulfils of one order at the same moment both set its status and raise one invoice.
TEST_F(InvoicePages, FulfilsAtOnceRaiseOneInvoice) {
  int64_t order = Exec("INSERT INTO orders (customer_id, status, total_amount) VALUES (?, ?, ?)",
                       {customer_, "confirmed", 40});
  Exec(
      "INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) "
      "VALUES (?, 'Widgets', 1, 40, 40)",
      {order});
  const std::string fulfil = "/orders/" + std::to_string(order) + "/fulfill";
  for (const Answer& a : atOnce(2, [&] { return PostForm(fulfil, {}); })) {
    EXPECT_EQ(a.status, 303);
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM invoices WHERE order_id = ?", {order}), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM journal_entries WHERE description LIKE 'Invoice %'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'created'"), 1);
  EXPECT_EQ(QueryText("SELECT status FROM orders WHERE id = ?", {order}), "fulfilled");
  expectBooksHold(db());
}

// Paying in two parts through the form: each answer, what the page then shows, the audit rows,
// and the books after each.
TEST_F(InvoicePages, PaymentsInPartsShowOnThePageUntilTheInvoiceIsPaid) {
  const int64_t id = invoiceOver(150);
  const std::string path = "/invoices/" + std::to_string(id);
  const std::string today = testing::TodayOnLocalClock();
  Answer first = PostForm(
      path + "/payments",
      {{"amount", "40.50"}, {"date", ""}, {"method", "bank transfer"}, {"reference", "4471 <b>"}},
      {.htmx = true});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("HX-Redirect"), path);
  EXPECT_EQ(QueryText("SELECT entry_date || ' ' || description FROM journal_entries "
                      "ORDER BY id DESC LIMIT 1"),
            today + " Payment received for INV-00001 - bank transfer, ref 4471 <b>");
  EXPECT_EQ(QueryText("SELECT action || ': ' || summary FROM audit_log WHERE record_kind = "
                      "'invoice' ORDER BY id DESC LIMIT 1"),
            "payment: INV-00001; payment $40.50 by bank transfer, ref 4471 <b> dated " + today +
                "; still owed $109.50");
  expectBooksHold(db());

  // What is owed, wherever it shows: the customer list and page, the dashboard, receivables.
  for (const std::string& owing :
       {std::string("/customers"), "/customers/" + std::to_string(customer_), std::string("/"),
        std::string("/reports/receivables")}) {
    SCOPED_TRACE(owing);
    EXPECT_THAT(Get(owing).body, HasSubstr("$109.50"));
  }

  Answer page = Get(path);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("data-status>Pending</dd>"));
  EXPECT_THAT(page.body, HasSubstr("data-paid-to-date>$40.50</td>"));
  EXPECT_THAT(page.body, HasSubstr("data-still-owed>$109.50</td>"));
  EXPECT_THAT(page.body, HasSubstr("required value=\"109.50\""));
  EXPECT_THAT(page.body, HasSubstr(">Bank transfer</td>"));
  EXPECT_THAT(page.body, HasSubstr(">4471 &lt;b&gt;"));
  EXPECT_THAT(page.body, HasSubstr("Please pay the $109.50 still owed by"));
  // Part paid: the payment can be undone, the invoice not voided.
  EXPECT_THAT(page.body, HasSubstr("Undo the latest payment of $40.50"));
  EXPECT_THAT(page.body, Not(HasSubstr("data-void")));

  Answer rest = PostForm(
      path + "/payments",
      {{"amount", "109.50"}, {"date", "2025-01-02"}, {"method", "cheque"}, {"reference", ""}});
  ASSERT_EQ(rest.status, 303) << rest.body;
  EXPECT_EQ(QueryText("SELECT status || ' ' || paid_date FROM invoices WHERE id = ?", {id}),
            "paid " + today);
  EXPECT_EQ(QueryText("SELECT action FROM audit_log WHERE record_kind = 'invoice' "
                      "ORDER BY id DESC LIMIT 1"),
            "paid");
  page = Get(path);
  EXPECT_THAT(page.body, HasSubstr("Paid in full on "));
  EXPECT_THAT(page.body, HasSubstr(">Cheque</td>"));
  EXPECT_THAT(page.body, Not(HasSubstr("data-record-payment")));
  expectBooksHold(db());
  // The customer's page and the dashboard owe nothing for it.
  EXPECT_THAT(Get("/customers/" + std::to_string(customer_)).body, Not(HasSubstr("$109.50")));
}

TEST_F(InvoicePages, APaymentTheFormGetsWrongIs400WithTheFieldsMessage) {
  const int64_t id = invoiceOver(150);
  const std::string target = "/invoices/" + std::to_string(id) + "/payments";
  struct Case {
    std::string amount, date, method;
    std::string message;
  };
  const Case cases[] = {
      {"0", "", "cash", "Amount must be more than 0"},
      {"-10", "", "cash", "Amount must be more than 0"},
      {"1e3", "", "cash", "Amount must be a number, such as 125.50"},
      {"", "", "cash", "Amount must be a number, such as 125.50"},
      {"12,50", "", "cash", "Amount must be a number, such as 125.50"},
      {"150.01", "", "cash", "Amount must be at most 150.00, what is still owed on INV-00001"},
      {"10", "2999-01-01", "cash", "Date must not be in the future"},
      {"10", "01/02/2025", "cash", "Date must be a date, as YYYY-MM-DD"},
      {"10", "", "wire", "Method must be cash, bank transfer, card, cheque or other"},
  };
  const std::string before = QueryText(
      "SELECT COUNT(*) || '/' || group_concat(balance) FROM "
      "journal_entries, gl_accounts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount + " " + c.date + " " + c.method);
    Answer a = PostForm(target, {{"amount", c.amount}, {"date", c.date}, {"method", c.method}},
                        {.htmx = true});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.message + "\n");
    EXPECT_FALSE(a.Has("HX-Redirect"));
  }
  EXPECT_EQ(QueryText("SELECT COUNT(*) || '/' || group_concat(balance) FROM journal_entries, "
                      "gl_accounts"),
            before);
  EXPECT_EQ(PostForm("/invoices/999999/payments", {{"amount", "1"}, {"method", "cash"}}).status,
            404);
}

// Ten payments of what is owed at once: one is posted, the others find the invoice paid.
TEST_F(InvoicePages, PaymentsAtOncePostOneAndRefuseTheRest) {
  const int64_t id = invoiceOver(150);
  const std::string target = "/invoices/" + std::to_string(id) + "/payments";
  int made = 0, refused = 0;
  for (const Answer& a : atOnce(10, [&] {
         return PostForm(target, {{"amount", "150"}, {"method", "card"}, {"reference", "x"}});
       })) {
    if (a.status == 303) ++made;
    if (a.status == 409) {
      ++refused;
      EXPECT_EQ(a.body, "This invoice is already paid\n");
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 9);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM journal_entries WHERE description LIKE 'Payment %'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'paid'"), 1);
  EXPECT_EQ(QueryDouble("SELECT balance FROM gl_accounts WHERE code = '1000'"), 150);
  expectBooksHold(db());
}

TEST_F(InvoicePages, InvoiceOf150GeneratedAndPaidBalancesAt300) {
  int64_t id = invoiceOver(150);
  ASSERT_EQ(PostForm("/invoices/" + std::to_string(id) + "/pay", {}).status, 303);

  // The trial balance: gross debits and credits per account over the whole journal.
  const char* per_account =
      "SELECT group_concat(code || ':' || debit || ':' || credit, ' ') FROM ("
      " SELECT a.code AS code, COALESCE(SUM(l.debit), 0) AS debit,"
      "        COALESCE(SUM(l.credit), 0) AS credit"
      " FROM gl_accounts a JOIN journal_lines l ON l.account_id = a.id"
      " GROUP BY a.id ORDER BY a.code)";
  // Account 1100 keeps both its sides, 150 debited by the invoice and 150 credited by the payment,
  // though its balance is 0. The inner join leaves out accounts without postings.
  EXPECT_EQ(QueryText(per_account), "1000:150.0:0.0 1100:150.0:150.0 4000:0.0:150.0");
  // 150 from the invoice and 150 from the payment make 300 on each side, so the journal balances.
  EXPECT_EQ(QueryDouble("SELECT SUM(debit) FROM journal_lines"), 300);
  EXPECT_EQ(QueryDouble("SELECT SUM(credit) FROM journal_lines"), 300);
  EXPECT_EQ(QueryDouble("SELECT balance FROM gl_accounts WHERE code = '1100'"), 0);
}

TEST_F(InvoicePages, HostileCustomerNameShowsAsText) {
  const std::string hostile =
      "<script>alert(1)</script>\" onmouseover=\"x {{.}} javascript:alert(1)";
  // Angle brackets and double quotes are escaped. The {{.}} comes through unchanged, since the
  // name is data and is not parsed as a template.
  const std::string shown =
      "&lt;script&gt;alert(1)&lt;/script&gt;&#34; onmouseover=&#34;x {{.}} javascript:alert(1)";
  int64_t customer = Exec("INSERT INTO customers (name) VALUES (?)", {hostile});
  int64_t id = invoiceOver(75, customer);

  // The first element is spelled std::string so that both have one type; a plain literal beside a
  // std::string would not deduce a list.
  for (const std::string& target : {std::string("/invoices"), "/invoices/" + std::to_string(id)}) {
    SCOPED_TRACE(target);
    testing::Answer a = Get(target);
    ASSERT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr(shown));
    EXPECT_THAT(a.body, Not(HasSubstr("<script>alert(1)")));
    // A raw quote here would close the attribute the name stands in and let the rest of it become
    // a new attribute.
    EXPECT_THAT(a.body, Not(HasSubstr("\" onmouseover=\"x")));
  }
  // The table block is run by renderPartial without the layout, so its escaping is checked
  // separately.
  testing::Answer partial = Get("/invoices?partial=true", {.htmx = true});
  EXPECT_THAT(partial.body, HasSubstr(shown));
}

// What a customer receives: the order's lines, the customer's address and contact, the seller
// from the settings (each line only when set), and on the page the trail to the postings.
TEST_F(InvoicePages, DetailListsTheLinesBothPartiesAndThePostings) {
  Exec(
      "UPDATE customers SET address = '1 Mill Lane\nLeeds', email = 'ap@acme.test', "
      "phone = '0113 555' WHERE id = ?",
      {customer_});
  const int64_t id = invoiceOver(30);
  const int64_t order = QueryInt("SELECT order_id FROM invoices WHERE id = ?", {id});
  // Added after the invoice was raised, so the invoiced amount stays as it was while the order
  // gains 2 x 4.50 = 9.
  Exec(
      "INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) "
      "VALUES (?, 'Delivery', 2, 4.5, 9)",
      {order});
  const std::string path = "/invoices/" + std::to_string(id);

  std::string body = Get(path).body;
  EXPECT_THAT(body, HasSubstr("<td class=\"py-3 pr-3 text-slate-700\">Widgets</td>"));
  EXPECT_THAT(body, HasSubstr(">Delivery</td>"));
  EXPECT_THAT(body, HasSubstr(">$4.50</td>"));
  EXPECT_THAT(body, HasSubstr("data-customer-address>1 Mill Lane\nLeeds</p>"));
  EXPECT_THAT(body, HasSubstr("data-customer-email>ap@acme.test</p>"));
  EXPECT_THAT(body, HasSubstr("data-customer-phone>0113 555</p>"));
  // The lines now add up to 39 against 30 invoiced: the page says so.
  EXPECT_THAT(body, HasSubstr("data-lines-differ"));
  EXPECT_THAT(body, HasSubstr("they now add up to\n  $39.00"));
  // The seller's details are still empty at this point, so no name is printed.
  EXPECT_THAT(body, Not(HasSubstr("data-seller-name")));
  const int64_t entry = QueryInt("SELECT id FROM journal_entries WHERE reference = 'INV-00001'");
  EXPECT_THAT(body,
              HasSubstr("href=\"/ledger/journal/" + std::to_string(entry) + "\" data-entry-link"));

  // The handler reads its business field at each request, so the change shows on the next Get.
  // Address and Email stay empty to show that their lines are left out.
  handler().business = {.Name = "Ostrell Supplies", .Address = "", .Email = "", .Phone = "01"};
  body = Get(path).body;
  EXPECT_THAT(body, HasSubstr("data-seller-name>Ostrell Supplies</p>"));
  EXPECT_THAT(body, HasSubstr("data-seller-phone>01</p>"));
  EXPECT_THAT(body, Not(HasSubstr("data-seller-address")));
  EXPECT_THAT(body, Not(HasSubstr("data-seller-email")));

  // The lines are back to 30 against 30 invoiced, equal to the cent, so the notice goes.
  Exec("DELETE FROM order_lines WHERE description = 'Delivery'");
  EXPECT_THAT(Get(path).body, Not(HasSubstr("data-lines-differ")));
}

TEST_F(InvoicePages, APendingInvoicePastItsDueDateIsMarkedOverdue) {
  const int64_t late = invoiceOver(10), due_today = invoiceOver(20), paid_late = invoiceOver(40);
  // The pages judge lateness by the local day, so the due dates must be built from the same clock;
  // date('now') could be a day off near midnight.
  const std::string today = testing::TodayOnLocalClock();
  Exec("UPDATE invoices SET due_date = date(?, '-1 day') WHERE id IN (?, ?)",
       {today, late, paid_late});
  // An invoice due today is not late yet: it becomes overdue on the day after its due date.
  Exec("UPDATE invoices SET due_date = ? WHERE id = ?", {today, due_today});
  // Set directly and not through a payment, since only the status matters here; a late invoice
  // that is paid must carry no badge.
  Exec("UPDATE invoices SET status = 'paid', paid_date = ? WHERE id = ?", {today, paid_late});

  const std::string list = Get("/invoices").body;
  size_t badges = 0;
  for (size_t at = list.find("data-overdue>"); at != std::string::npos;
       at = list.find("data-overdue>", at + 1)) {
    ++badges;
  }
  EXPECT_EQ(badges, 1u) << "only the pending invoice due yesterday";
  EXPECT_THAT(rowsShown(Get("/invoices?overdue=1").body), ::testing::ElementsAre(late));
  EXPECT_THAT(Get("/invoices/" + std::to_string(late)).body, HasSubstr("data-overdue>overdue"));
  EXPECT_THAT(Get("/invoices/" + std::to_string(due_today)).body, Not(HasSubstr("data-overdue>")));
  // The htmx answer holds the filter links too, so the Overdue tab must be marked current there as
  // well.
  EXPECT_THAT(Get("/invoices?overdue=1&partial=true", {.htmx = true}).body,
              HasSubstr("aria-current=\"true\" data-overdue-tab>Overdue</a>"));
}

}  // namespace
}  // namespace handlers
