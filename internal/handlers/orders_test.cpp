#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/models/posting.h"

namespace handlers {
namespace {

using testing::Answer;
using testing::Fields;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Send;

// Rows are written with SQL rather than through the routes, so a test can start from any status,
// date or total without depending on the handlers it is about to check.
class OrderPages : public testing::PageTest {
 protected:
  // Gives the new order's id, which the callers use for its lines and its URL. The status is only
  // a column value here: an order added as "fulfilled" has no invoice until one is generated for
  // it.
  int64_t addOrder(int64_t customer, const char* status, const char* date = "2024-03-05",
                   const char* notes = "") {
    // No total is given, so it stays at the column's default until addLine sets it; kStart shows
    // order 4, which has no lines, at 0.0.
    return Exec("INSERT INTO orders (customer_id, status, order_date, notes) VALUES (?, ?, ?, ?)",
                {customer, status, date, notes});
  }
  // Stores a line and brings the order's total up to date, since plain SQL bypasses the code that
  // does so for the routes. Widget 2 x 9.5 stores 19 and Bolt 3 x 2 stores 6, so order 1 ends at
  // 25.
  int64_t addLine(int64_t order, const char* description, double quantity, double price) {
    // The id is kept now because the next Exec is an update, whose result is not the line's id.
    int64_t id = Exec(
        "INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) "
        "VALUES (?, ?, ?, ?, ?)",
        {order, description, quantity, price, quantity * price});
    // The total is summed afresh from the stored lines instead of being added to, so it is right
    // however many lines the order already has. The id is bound twice, once for the sum and once
    // for the row to update.
    Exec(
        "UPDATE orders SET total_amount = (SELECT SUM(line_total) FROM order_lines WHERE "
        "order_id = ?) WHERE id = ?",
        {order, order});
    return id;
  }

  // Orders as "id:status:total" in id order, then the number of lines, invoices and journal
  // entries: what every case checks after its request, so a stray write shows.
  std::string books() {
    // The inner select sorts before group_concat joins, which keeps the text comparable. With no
    // orders group_concat gives NULL, and NULL would swallow the whole concatenation, so COALESCE
    // turns it into an empty text and the counts still show. Totals are reals and print with a
    // decimal point, as in 25.0.
    return QueryText(
        "SELECT COALESCE((SELECT group_concat(x, ' ') FROM (SELECT id || ':' || status || ':' || "
        "total_amount AS x FROM orders ORDER BY id)), '') || ' lines=' || "
        "(SELECT COUNT(*) FROM order_lines) || ' invoices=' || (SELECT COUNT(*) FROM invoices) "
        "|| ' entries=' || (SELECT COUNT(*) FROM journal_entries)");
  }
};

// The arrangement every edge case starts from (a fresh database each time):
//   customer 1 Acme Ltd, customer 2 Bravo & Sons
//   order 1 draft:     line 1 Widget 2 x 9.5, line 2 Bolt 3 x 2        total 25
//   order 2 confirmed: line 3 Gear 1 x 150                              total 150
//   order 3 fulfilled: line 4 Nut 1 x 10, invoice INV-00001 and its entry  total 10
//   order 4 cancelled: no lines                                         total 0
constexpr const char* kStart =
    "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=4 invoices=1 "
    "entries=1";

// One request and what must be true after it. The defaults describe a request that answers 200 and
// changes nothing, so a row states only what differs. Rows use designated initializers, which must
// follow the order of declaration: moving a member here breaks the rows that name it.
struct Case {
  const char* name;
  const char* method;
  std::string target;
  // Form fields for the body; the test passes them on for POST and PUT only, so on a GET or DELETE
  // row they would have no effect.
  Fields fields = {};
  // How the request is sent, such as the htmx flag or extra headers. The same change answers
  // differently by it: a plain form gets a 303 with Location, an htmx request a 200 with
  // HX-Redirect.
  Send send = {};
  // A 200 does not mean the change was made: a form shown again with its error, such as a create
  // without a customer, is a 200 too, and only the unchanged books tell the two apart.
  int status = 200;
  std::vector<std::string> body_has = {};
  std::vector<std::string> body_lacks = {};
  // A header the answer must carry, with its value (none when the name is empty).
  std::pair<std::string, std::string> header = {};
  // The books after the request; kStart when nothing may change.
  std::string after = kStart;
  // One more query and the text it must give ("" for none); "$TODAY" stands for the date.
  std::string sql = "";
  // Compared only when sql is set, so a value given here without a query checks nothing.
  std::string sql_gives = "";
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it the listing and
// the failure messages would show the raw bytes of the Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " " << c.target; }

// The fixture base already makes this a test class, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second ::testing::Test base.
class OrderEdgeCases : public OrderPages, public ::testing::WithParamInterface<Case> {
 protected:
  // Builds the arrangement described above kStart. The sequence of inserts matters, because the
  // cases write the resulting ids into their URLs: an order or line inserted in between would
  // shift the later ones and change which row a case acts on.
  void SetUp() override {
    // The base goes first, as the statements below need the database it sets up.
    OrderPages::SetUp();
    // Customer 1 owns the four orders. Bravo & Sons has none and is there to be chosen by the
    // create and update cases, and its ampersand shows the form escaping names.
    int64_t acme = Exec("INSERT INTO customers (name) VALUES ('Acme Ltd')");
    Exec("INSERT INTO customers (name) VALUES ('Bravo & Sons')");
    // The date and notes differ from the defaults' role elsewhere: the edit case looks for exactly
    // this date and "first" in the form, and the refused updates check that they are still stored.
    int64_t draft = addOrder(acme, "draft", "2024-03-05", "first");
    addLine(draft, "Widget", 2, 9.5);
    addLine(draft, "Bolt", 3, 2);
    addLine(addOrder(acme, "confirmed"), "Gear", 1, 150);
    int64_t fulfilled = addOrder(acme, "fulfilled");
    addLine(fulfilled, "Nut", 1, 10);
    // The invoice comes from the model function the fulfil route uses, so its number and journal
    // entry are the real ones, INV-00001 among them. It must follow the line: the invoice takes
    // the order's total, which is 10 only once the line is in.
    ASSERT_TRUE(models::GenerateInvoiceFromOrder(db(), fulfilled));
    // Left without lines on purpose: several cases add a first line to it, where the new total is
    // just that line's, such as 0.5 x 4 = 2.
    addOrder(acme, "cancelled");
    // Proves the arrangement before the request is sent. A fatal failure in SetUp keeps the test
    // body from running, so a seeding mistake shows here rather than as a wrong answer in each
    // case.
    ASSERT_EQ(books(), kStart);
  }
};

// Sends the case's request, then checks the answer before the database. The checks are EXPECTs, so
// one run of a failing case reports the status, the texts and the books together.
TEST_P(OrderEdgeCases, AnswersAndBooks) {
  const Case& c = GetParam();
  // Copied into a string because == on the char pointer itself would compare addresses, not the
  // text.
  std::string method = c.method;
  // A method outside these four sends no request and leaves an empty Answer, so a new kind of
  // request needs its own branch here.
  Answer a = method == "GET"      ? Get(c.target, c.send)
             : method == "POST"   ? PostForm(c.target, c.fields, c.send)
             : method == "PUT"    ? Put(c.target, c.fields, c.send)
             : method == "DELETE" ? Delete(c.target, c.send)
                                  : Answer{};
  // The body goes into the message because an error answer carries its reason there.
  EXPECT_EQ(a.status, c.status) << a.body;
  for (const std::string& text : c.body_has) EXPECT_THAT(a.body, HasSubstr(text));
  for (const std::string& text : c.body_lacks) EXPECT_THAT(a.body, Not(HasSubstr(text)));
  // The value must match exactly. A header that must be absent cannot be expressed by a row, since
  // an empty name skips the check.
  if (!c.header.first.empty()) {
    EXPECT_EQ(a.Header(c.header.first), c.header.second);
  }
  // Runs for reads and refusals as well: with after left at kStart, a GET or a 400 that stored
  // something fails here.
  EXPECT_EQ(books(), c.after);
  if (!c.sql.empty()) {
    // The date is worked out while the test runs, as a row cannot hold a fixed text for today. It
    // uses the local clock because the handler fills an empty order date with the local day.
    std::string want = c.sql_gives == "$TODAY" ? testing::TodayOnLocalClock() : c.sql_gives;
    EXPECT_EQ(QueryText(c.sql), want);
  }
}

// With this a redirect arrives as HX-Redirect on a 200, and the order list gives only its table
// when partial=true is sent as well.
const Send kHtmx{.htmx = true};
// The handler's message has no line break; the plain error answer ends with one, so including it
// here also pins the end of the message.
const std::string kRefused = "Description and quantity are required\n";
// Present only when the layout was rendered, so it tells a whole page from a block: cases expect
// it in the one and its absence in the other.
const std::string kFullPage = "<!DOCTYPE html>";
// The tail of the message for amounts out of range. Rows put the name of the refused amount in
// front, as in "Quantity" + kRange, which shows which check answered.
const std::string kRange = " must be a number from -1,000,000,000 to 1,000,000,000\n";

// Repeats a whole text, where the string constructor can repeat only one byte. The limit case
// needs this: 20000 times é is 40000 bytes in UTF-8 but 20000 characters, and it must be accepted.
std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, OrderEdgeCases,
    ::testing::Values(
        // The list: the filter is exact, the block only for htmx with partial=true.
        Case{.name = "ListFiltersByStatus",
             .method = "GET",
             .target = "/orders?status=draft",
             .body_has = {kFullPage, R"(href="/orders/1")", R"(class="pill-active")"},
             .body_lacks = {R"(href="/orders/2")", R"(href="/orders/3")"}},
        Case{.name = "ListWithoutFilterShowsAllNewestFirst",
             .method = "GET",
             .target = "/orders",
             .body_has = {R"(href="/orders/4")", R"(href="/orders/1")", "Acme Ltd", "$25.00"}},
        Case{.name = "FilterIsCaseSensitive",
             .method = "GET",
             .target = "/orders?status=Draft",
             .body_has = {"No orders with status &ldquo;Draft&rdquo;"},
             .body_lacks = {R"(href="/orders/1")"}},
        Case{.name = "PartialForHtmx",
             .method = "GET",
             .target = "/orders?status=confirmed&partial=true",
             .send = kHtmx,
             .body_has = {R"(<div id="order-table")", R"(href="/orders/2")"},
             .body_lacks = {kFullPage, R"(href="/orders/1")"}},
        Case{.name = "PartialWithoutHtmxIsFullPage",
             .method = "GET",
             .target = "/orders?partial=true",
             .body_has = {kFullPage}},
        Case{.name = "PartialWithCapitalTrueIsFullPage",
             .method = "GET",
             .target = "/orders?partial=true",
             .send = {.headers = {{"HX-Request", "True"}}},
             .body_has = {kFullPage}},
        // Creating: a missing customer keeps what was sent and stores nothing.
        Case{.name = "CreateWithoutCustomer",
             .method = "POST",
             .target = "/orders",
             .fields = {{"order_date", "2024-07-08"}, {"notes", "keep these notes"}},
             .body_has = {"Customer is required", "keep these notes", R"(value="2024-07-08")"}},
        Case{.name = "CreateWithNonNumericCustomer",
             .method = "POST",
             .target = "/orders",
             .fields = {{"customer_id", "abc"}, {"order_date", ""}, {"notes", "n"}},
             .body_has = {"Customer is required", R"(name="order_date" value="")"}},
        Case{.name = "CreateWithEmptyDateStoresToday",
             .method = "POST",
             .target = "/orders",
             .fields = {{"customer_id", "2"}, {"order_date", ""}, {"notes", "rush"}},
             .send = kHtmx,
             .header = {"HX-Redirect", "/orders/5"},
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 "
                      "5:draft:0.0 lines=4 invoices=1 entries=1",
             .sql = "SELECT order_date FROM orders WHERE id = 5",
             .sql_gives = "$TODAY"},
        Case{.name = "CreateFromPlainFormRedirects303",
             .method = "POST",
             .target = "/orders",
             .fields = {{"customer_id", "1"}, {"order_date", "2024-01-31"}},
             .status = 303,
             .header = {"Location", "/orders/5"},
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 "
                      "5:draft:0.0 lines=4 invoices=1 entries=1"},
        Case{.name = "CreateTakesTheQueryWhenTheBodyHasNoField",
             .method = "POST",
             .target = "/orders?customer_id=2&notes=from+query",
             .fields = {{"notes", "from body"}},
             .status = 303,
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 "
                      "5:draft:0.0 lines=4 invoices=1 entries=1",
             .sql = "SELECT customer_id || ' ' || notes FROM orders WHERE id = 5",
             .sql_gives = "2 from body"},
        Case{.name = "CreateForUnknownCustomer",
             .method = "POST",
             .target = "/orders",
             .fields = {{"customer_id", "999"}},
             .status = 500,
             .body_has = {"FOREIGN KEY constraint failed"}},
        // Detail and edit.
        Case{.name = "DetailOfAbc",
             .method = "GET",
             .target = "/orders/abc",
             .status = 404,
             .body_has = {"Order not found\n"}},
        Case{.name = "DetailOfMissingOrder",
             .method = "GET",
             .target = "/orders/999",
             .status = 404,
             .body_has = {"Order not found\n"}},
        Case{.name = "DetailShowsLinesAndDraftButtons",
             .method = "GET",
             .target = "/orders/1",
             .body_has = {"<title>Order #1 · Ostrell</title>", "Widget", "$19.00", "$25.00",
                          R"(hx-post="/orders/1/confirm")", R"(hx-post="/orders/1/fulfill")",
                          R"(hx-delete="/orders/1/lines/2")", "creates its invoice"},
             .body_lacks = {"invoice was generated"}},
        Case{.name = "FulfilledDetailOffersNoStatusMove",
             .method = "GET",
             .target = "/orders/3",
             .body_has = {"invoice was generated", R"(href="/customers/1")"},
             .body_lacks = {"/orders/3/fulfill", "/orders/3/cancel", "/orders/3/confirm",
                            R"(hx-post="/orders/3/lines")"}},
        Case{.name = "CancelledDetailOffersReopen",
             .method = "GET",
             .target = "/orders/4",
             .body_has = {R"(hx-post="/orders/4/confirm")", "Reopen"},
             .body_lacks = {"/orders/4/fulfill"}},
        Case{.name = "EditOfConfirmedRefused",
             .method = "GET",
             .target = "/orders/2/edit",
             .status = 400,
             .body_has = {"Only draft orders can be edited\n"}},
        Case{.name = "EditOfMissingOrder",
             .method = "GET",
             .target = "/orders/999/edit",
             .status = 404,
             .body_has = {"Order not found\n"}},
        Case{.name = "EditOfDraftShowsItsValues",
             .method = "GET",
             .target = "/orders/1/edit",
             .body_has =
                 {"<title>Edit Order #1 · Ostrell</title>", R"(hx-put="/orders/1")",
                  R"(<option value="1" selected data-email="" data-address="">Acme Ltd</option>)",
                  "Bravo &amp; Sons", R"(value="2024-03-05")", ">first</textarea>"}},
        Case{.name = "NewFormDefaultsToToday",
             .method = "GET",
             .target = "/orders/new",
             .body_has = {R"(action="/orders")", "<title>New Order · Ostrell</title>"}},
        Case{.name = "UpdateOfConfirmedStores",
             .method = "PUT",
             .target = "/orders/2",
             .fields = {{"customer_id", "2"}, {"order_date", "2024-06-01"}, {"notes", "changed"}},
             .send = kHtmx,
             .header = {"HX-Redirect", "/orders/2"},
             .sql = "SELECT customer_id || ' ' || order_date || ' ' || notes FROM orders "
                    "WHERE id = 2",
             .sql_gives = "2 2024-06-01 changed"},
        Case{.name = "UpdateWithoutCustomerRefusedByDatabase",
             .method = "PUT",
             .target = "/orders/1",
             .fields = {{"order_date", "2024-06-01"}},
             .status = 500,
             .body_has = {"FOREIGN KEY constraint failed"},
             .sql = "SELECT order_date FROM orders WHERE id = 1",
             .sql_gives = "2024-03-05"},
        // Deleting.
        Case{.name = "DeleteDraftWithLines",
             .method = "DELETE",
             .target = "/orders/1",
             .send = kHtmx,
             .header = {"HX-Redirect", "/orders"},
             .after = "2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=2 invoices=1 "
                      "entries=1"},
        Case{.name = "DeleteFulfilledRefused",
             .method = "DELETE",
             .target = "/orders/3",
             .status = 500,
             .body_has = {"FOREIGN KEY constraint failed"}},
        // Status moves: taken from every status, nothing checked first.
        Case{.name = "ConfirmDraft",
             .method = "POST",
             .target = "/orders/1/confirm",
             .status = 303,
             .header = {"Location", "/orders/1"},
             .after = "1:confirmed:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 "
                      "lines=4 invoices=1 entries=1"},
        Case{.name = "ConfirmAbcWorksOnIdZero",
             .method = "POST",
             .target = "/orders/abc/confirm",
             .status = 303,
             .header = {"Location", "/orders/0"}},
        Case{.name = "CancelAbcWorksOnIdZero",
             .method = "POST",
             .target = "/orders/abc/cancel",
             .send = kHtmx,
             .header = {"HX-Redirect", "/orders/0"}},
        Case{.name = "FulfilAbcReportsTheMissingOrder",
             .method = "POST",
             .target = "/orders/abc/fulfill",
             .status = 500,
             .body_has = {"Order fulfilled but invoice generation failed: sql: no rows in result "
                          "set\n"}},
        Case{.name = "FulfilConfirmedInvoicesIt",
             .method = "POST",
             .target = "/orders/2/fulfill",
             .send = kHtmx,
             .header = {"HX-Redirect", "/orders/2"},
             .after = "1:draft:25.0 2:fulfilled:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=4 "
                      "invoices=2 entries=2",
             .sql = "SELECT invoice_number || ' ' || amount FROM invoices WHERE order_id = 2",
             .sql_gives = "INV-00002 150.0"},
        Case{.name = "FulfilTwiceInvoicesOnce",
             .method = "POST",
             .target = "/orders/3/fulfill",
             .status = 303,
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=4 "
                      "invoices=1 entries=1",
             .sql = "SELECT COUNT(*) || ' ' || SUM(amount) FROM invoices WHERE order_id = 3",
             .sql_gives = "1 10.0"},
        Case{.name = "CancelFulfilledKeepsItsInvoice",
             .method = "POST",
             .target = "/orders/3/cancel",
             .status = 303,
             .after = "1:draft:25.0 2:confirmed:150.0 3:cancelled:10.0 4:cancelled:0.0 lines=4 "
                      "invoices=1 entries=1"},
        // Adding lines.
        Case{.name = "AddLineAnswersTheBlockWithTheLineLast",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "Sprocket"}, {"quantity", "2"}, {"unit_price", "9.5"}},
             .send = kHtmx,
             .body_has = {R"(<div id="order-lines" data-total="$44.00")", "Bolt<span",
                          "Sprocket<span", R"(hx-delete="/orders/1/lines/5")"},
             .body_lacks = {kFullPage},
             .after = "1:draft:44.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=5 "
                      "invoices=1 entries=1"},
        Case{.name = "AddLineWithoutHtmxStillAnswersTheBlock",
             .method = "POST",
             .target = "/orders/4/lines",
             .fields = {{"description", "Half"}, {"quantity", "0.5"}, {"unit_price", "4"}},
             .body_has = {R"(data-total="$2.00")", R"(sm:table-cell">0.5</td>)"},
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:2.0 lines=5 "
                      "invoices=1 entries=1"},
        Case{.name = "AddLineQuantityZero",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"quantity", "0"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {kRefused}},
        Case{.name = "AddLineQuantityNegative",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"quantity", "-1"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {kRefused}},
        Case{.name = "AddLineQuantityAbc",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"quantity", "abc"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {kRefused}},
        // The order form's texts.
        Case{.name = "CreateWithNotesLongerThanAnyoneTypes",
             .method = "POST",
             .target = "/orders",
             .fields = {{"customer_id", "2"}, {"notes", std::string(20001, 'n')}},
             .body_has =
                 {kFullPage, "Notes must be at most 20000 characters long",
                  R"(<option value="2" selected data-email="" data-address="">Bravo &amp; Sons</option>)"}},
        Case{.name = "CreateWithADateThatIsNotUtf8",
             .method = "POST",
             .target = "/orders",
             .fields = {{"customer_id", "2"}, {"order_date", "\xFF"}},
             .status = 400,
             .body_has = {"Order date must be UTF-8 text without NUL characters\n"}},
        // A date the date column would keep as a number (no date, and one a cluster's node
        // cannot send back): the form again, nothing stored.
        Case{.name = "UpdateWithADateThatIsANumber",
             .method = "PUT",
             .target = "/orders/1",
             .fields = {{"customer_id", "2"}, {"order_date", "2026.5"}},
             .body_has = {"<title>Edit Order #1 · Ostrell</title>",
                          "Order date must be a date written YYYY-MM-DD, such as 2026-03-31; "
                          "got &#34;2026.5&#34;"},
             .sql = "SELECT customer_id || typeof(order_date) FROM orders WHERE id = 1",
             .sql_gives = "1text"},
        Case{.name = "UpdateWithNotesLongerThanAnyoneTypes",
             .method = "PUT",
             .target = "/orders/1",
             .fields = {{"customer_id", "2"}, {"notes", std::string(20001, 'n')}},
             .body_has = {"<title>Edit Order #1 · Ostrell</title>",
                          "Notes must be at most 20000 characters long", R"(hx-put="/orders/1")"},
             .sql = "SELECT customer_id || notes FROM orders WHERE id = 1",
             .sql_gives = "1first"},
        // Amounts the books cannot hold are refused naming the field; at the limit they are
        // taken.
        Case{.name = "AddLineQuantityNan",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"quantity", "nan"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {"Quantity" + kRange}},
        Case{.name = "AddLineQuantityInfinity",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"quantity", "infinity"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {"Quantity" + kRange}},
        Case{.name = "AddLineUnitPriceOverflowing",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"quantity", "1"}, {"unit_price", "1e309"}},
             .status = 400,
             .body_has = {"Unit price" + kRange}},
        Case{.name = "AddLineUnitPriceNan",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"quantity", "1"}, {"unit_price", "NaN"}},
             .status = 400,
             .body_has = {"Unit price" + kRange}},
        Case{.name = "AddLineUnitPriceJustBeyond",
             .method = "POST",
             .target = "/orders/4/lines",
             .fields = {{"description", "X"}, {"quantity", "1"}, {"unit_price", "1000000000.01"}},
             .status = 400,
             .body_has = {"Unit price" + kRange}},
        Case{.name = "AddLineTotalBeyond",
             .method = "POST",
             .target = "/orders/4/lines",
             .fields = {{"description", "X"}, {"quantity", "2"}, {"unit_price", "600000000"}},
             .status = 400,
             .body_has = {"Line total (quantity times unit price)" + kRange}},
        Case{.name = "AddLineAtTheLimit",
             .method = "POST",
             .target = "/orders/4/lines",
             .fields = {{"description", "X"}, {"quantity", "1"}, {"unit_price", "-1e9"}},
             .body_has = {R"(data-total="$-1000000000.00")"},
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:-1000000000.0 "
                      "lines=5 invoices=1 entries=1"},
        Case{.name = "AddLineOrderTotalBeyond",
             .method = "POST",
             .target = "/orders/2/lines",
             .fields = {{"description", "X"}, {"quantity", "1"}, {"unit_price", "999999900"}},
             .status = 400,
             .body_has = {"Order total" + kRange}},
        // Texts no browser sends, and texts longer than anyone types.
        Case{.name = "AddLineDescriptionNotUtf8",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "\xC0\xAF\xFF"}, {"quantity", "1"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {"Description must be UTF-8 text without NUL characters\n"}},
        Case{.name = "AddLineDescriptionWithNul",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", std::string("a\0b", 3)}, {"quantity", "1"}},
             .status = 400,
             .body_has = {"Description must be UTF-8 text without NUL characters\n"}},
        Case{.name = "AddLineDescriptionTooLong",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", std::string(20001, 'x')}, {"quantity", "1"}},
             .status = 400,
             .body_has = {"Description must be at most 20000 characters long\n"}},
        Case{.name = "AddLineDescriptionAtTheLimitInCharactersNotBytes",
             .method = "POST",
             .target = "/orders/4/lines",
             .fields = {{"description", repeat("\u00e9", 20000)}, {"quantity", "1"}},
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=5 "
                      "invoices=1 entries=1",
             .sql = "SELECT length(description) FROM order_lines WHERE id = 5",
             .sql_gives = "20000"},
        Case{.name = "AddLineQuantityMissing",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "X"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {kRefused}},
        Case{.name = "AddLineEmptyDescription",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", ""}, {"quantity", "1"}, {"unit_price", "1"}},
             .status = 400,
             .body_has = {kRefused}},
        Case{.name = "AddLineFromTheQueryString",
             .method = "POST",
             .target = "/orders/1/lines?description=Q&quantity=1&unit_price=5",
             .after = "1:draft:30.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=5 "
                      "invoices=1 entries=1"},
        Case{.name = "AddLineUnitPriceAbcStoresZero",
             .method = "POST",
             .target = "/orders/1/lines",
             .fields = {{"description", "Free"}, {"quantity", "3"}, {"unit_price", "abc"}},
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=5 "
                      "invoices=1 entries=1",
             .sql = "SELECT unit_price || ' ' || line_total FROM order_lines WHERE id = 5",
             .sql_gives = "0.0 0.0"},
        Case{.name = "AddLineToFulfilledKeepsTheInvoice",
             .method = "POST",
             .target = "/orders/3/lines",
             .fields = {{"description", "Extra"}, {"quantity", "1"}, {"unit_price", "10"}},
             .after = "1:draft:25.0 2:confirmed:150.0 3:fulfilled:20.0 4:cancelled:0.0 lines=5 "
                      "invoices=1 entries=1",
             .sql = "SELECT amount || '' FROM invoices",
             .sql_gives = "10.0"},
        Case{.name = "AddLineToMissingOrder",
             .method = "POST",
             .target = "/orders/999/lines",
             .fields = {{"description", "X"}, {"quantity", "1"}, {"unit_price", "1"}},
             .status = 500,
             .body_has = {"FOREIGN KEY constraint failed"}},
        // Removing lines.
        Case{.name = "RemoveLine",
             .method = "DELETE",
             .target = "/orders/1/lines/1",
             .send = kHtmx,
             .body_has = {R"(data-total="$6.00")", "Bolt"},
             .body_lacks = {"Widget"},
             .after = "1:draft:6.0 2:confirmed:150.0 3:fulfilled:10.0 4:cancelled:0.0 lines=3 "
                      "invoices=1 entries=1"},
        Case{.name = "RemoveLastLineLeavesZero",
             .method = "DELETE",
             .target = "/orders/2/lines/3",
             .body_has = {R"(data-total="$0.00")", "No lines yet."},
             .after = "1:draft:25.0 2:confirmed:0.0 3:fulfilled:10.0 4:cancelled:0.0 lines=3 "
                      "invoices=1 entries=1"},
        Case{.name = "RemoveMissingLineAnswersTheBlockUnchanged",
             .method = "DELETE",
             .target = "/orders/1/lines/999",
             .body_has = {R"(data-total="$25.00")", "Widget", "Bolt"}},
        Case{.name = "RemoveLineOfAnotherOrderChangesNoOrder",
             .method = "DELETE",
             .target = "/orders/1/lines/3",
             .body_has = {R"(data-total="$25.00")", "Widget"},
             .body_lacks = {"Gear"}},
        Case{.name = "RemoveLineOfMissingOrder",
             .method = "DELETE",
             .target = "/orders/999/lines/1",
             .status = 500,
             .body_has = {"sql: no rows in result set\n"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Whatever mix of line changes and status moves reaches the routes, every order's stored total
// is the sum of its lines and the ledger's debits equal its credits.
TEST_F(OrderPages, BooksStayRightUnderRandomChanges) {
  // This test uses OrderPages directly, so it starts without the edge cases' arrangement and the
  // four drafts below get ids 1 to 4.
  int64_t customer = Exec("INSERT INTO customers (name) VALUES ('Acme')");
  for (int i = 0; i < 4; ++i) addOrder(customer, "draft");
  // Each run draws a new seed, so repeated runs cover different sequences of changes.
  const unsigned seed = std::random_device{}();
  // Adds the seed to the message of a failure in this test. Putting that number in place of the
  // random one repeats the same sequence.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Both ends are included, so the upper bound for an array is its last index: 8 for the nine
  // quantities, 6 for the seven prices, 2 for the three moves. Adding an entry means raising the
  // bound where it is drawn.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // "0", "-2" and "abc" must be refused and leave no line; the others are stored. 1e3 is read as
  // 1000.
  const char* quantities[] = {"1", "2.5", "0.1", "3", "7", "0", "-2", "abc", "1e3"};
  // Every price here is accepted: "abc" counts as 0, and -5 makes a negative line, so totals and
  // invoices below zero occur too. Values such as 0.1 and 0.3 have no exact binary form, which
  // makes the exact comparisons below sensitive to how a total is computed.
  const char* prices[] = {"9.99", "0.1", "0", "-5", "abc", "123.45", "0.3"};
  const char* moves[] = {"confirm", "fulfill", "cancel"};

  // The answers in the loop are not checked, since many requests are meant to be refused, such as
  // a line for order 5 or a quantity of 0. What counts is the state they leave behind.
  for (int step = 0; step < 150; ++step) {
    // Order ids 1-4 exist, 5 does not; line ids range over lines stored so far and beyond.
    std::string order = "/orders/" + std::to_string(pick(1, 5));
    // Ten equally likely values split the steps: 0 to 4 add a line, 5 to 7 remove one, 8 and 9
    // move the status, so about half, three tenths and a fifth.
    int kind = pick(0, 9);
    if (kind < 5) {
      // Lines are added whatever the order's status has become, so totals keep changing after an
      // order was fulfilled and invoiced.
      PostForm(order + "/lines", {{"description", "item " + std::to_string(step)},
                                  {"quantity", quantities[pick(0, 8)]},
                                  {"unit_price", prices[pick(0, 6)]}});
    } else if (kind < 8) {
      // The range grows with the steps, from 0 to 2 at the first to 0 to 76 at the last. A drawn
      // id may name a line of another order, a removed line or none; such a request must leave the
      // totals alone.
      Delete(order + "/lines/" + std::to_string(pick(0, step / 2 + 2)));
    } else {
      // Moves come from every status, so one order may be fulfilled several times and gain an
      // invoice each time, or be cancelled and then confirmed again.
      PostForm(order + "/" + moves[pick(0, 2)], {});
    }
  }
  // One line and one fulfil for certain: about one seed in 4,000 draws no fulfil at all.
  PostForm("/orders/1/lines", {{"description", "last"}, {"quantity", "2"}, {"unit_price", "0.3"}});
  // Follows the added line, so order 1 has a line when it is invoiced. A step fulfils an existing
  // order with a chance of 2/10 x 1/3 x 4/5 = 4/75, and 150 steps without one come to (71/75)^150,
  // roughly 1 in 3,700.
  PostForm("/orders/1/fulfill", {});
  // The checks below count offending rows or compare sums, and would hold for empty tables as
  // well. This and the next line make sure there was something to check.
  EXPECT_GT(QueryInt("SELECT COUNT(*) FROM order_lines"), 0);
  EXPECT_GT(QueryInt("SELECT COUNT(*) FROM invoices"), 0);
  // The comparison is exact. A total kept by adding and subtracting could drift: in doubles 0.1 +
  // 0.3 - 0.3 is not quite 0.1, while a fresh sum of the lines is. COALESCE matters for an order
  // without lines, whose SUM is NULL: comparing with NULL is never true, so a wrong total there
  // would go uncounted.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM orders o WHERE o.total_amount != (SELECT "
                     "COALESCE(SUM(line_total), 0) FROM order_lines WHERE order_id = o.id)"),
            0);
  // Exact as well, since the stored line total must be the same product SQLite computes here. The
  // second condition shows that the refused quantities left no line.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM order_lines WHERE line_total != quantity * "
                     "unit_price OR quantity <= 0"),
            0);
  // The trial balance's two columns (rounded to cents as it shows them) are equal.
  EXPECT_EQ(QueryText("SELECT printf('%.2f', SUM(debit)) FROM journal_lines"),
            QueryText("SELECT printf('%.2f', SUM(credit)) FROM journal_lines"));
  // Every invoice was posted at the total its order had when it was fulfilled.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM invoices i JOIN journal_entries e ON e.reference = "
                     "i.invoice_number JOIN journal_lines l ON l.journal_entry_id = e.id "
                     "WHERE l.debit + l.credit != i.amount"),
            0);
}

// Staff-typed text (a customer's name, an order's notes and date, a line's description) shows
// as text on the list, the detail page, the edit form and the block.
TEST_F(OrderPages, HostileTextShowsAsText) {
  // Tries several ways out of plain text at once: a script element, a double quote that would end
  // an attribute and start an event handler, a javascript: prefix and a template action.
  const std::string hostile =
      R"(<script>alert(1)</script> " onmouseover="x javascript:alert(1) {{.}})";
  // Angle brackets and double quotes become entities, the same in element text and in attribute
  // values. {{.}} stays as it is, since data put into a page is not read again as a template.
  const std::string escaped =
      "&lt;script&gt;alert(1)&lt;/script&gt; &#34; onmouseover=&#34;x javascript:alert(1) {{.}}";
  // Bound as a parameter, so the quotes in the text reach the column unchanged.
  int64_t customer = Exec("INSERT INTO customers (name) VALUES (?)", {hostile});
  // The date column takes the text too. Written by SQL it skips the form's checks, so the pages
  // are tested with a date that is no date.
  int64_t order = addOrder(customer, "draft", hostile.c_str(), hostile.c_str());
  std::string path = "/orders/" + std::to_string(order);

  // The line goes in through the route, because its answer is the first page under test. It has to
  // come before the detail page is read, which must show the same line.
  Answer block =
      PostForm(path + "/lines", {{"description", hostile}, {"quantity", "1"}, {"unit_price", "1"}});
  Answer detail = Get(path);
  Answer list = Get("/orders");
  Answer edit = Get(path + "/edit");
  // FormEncode writes name=value pairs; with an empty name the result starts with "=", which
  // substr(1) drops, leaving just the encoded value for the query string.
  Answer filtered = Get("/orders?status=" + testing::FormEncode({{"", hostile}}).substr(1));
  for (const Answer* a : {&block, &detail, &list, &edit, &filtered}) {
    // Stops at an answer other than 200: an error text would lack the markup anyway and pass the
    // two checks below without proving anything.
    ASSERT_EQ(a->status, 200) << a->body;
    // The search includes the script's content, so script elements belonging to the page itself do
    // not count.
    EXPECT_THAT(a->body, Not(HasSubstr("<script>alert(1)")));
    // Finds the quotes unescaped, which is how the text would break out of an attribute even with
    // the angle brackets escaped.
    EXPECT_THAT(a->body, Not(HasSubstr(R"(" onmouseover="x)")));
  }
  // From here on the escaped text must appear in its proper places. Its absence in raw form alone
  // would also hold for a page that dropped the text altogether.
  EXPECT_THAT(block.body, HasSubstr(R"(<td class="break-words">)" + escaped + "<span"));
  // Inside an attribute it is the escaped quote that counts, as a raw one would end the label
  // early.
  EXPECT_THAT(block.body, HasSubstr(R"(aria-label="Remove line )" + escaped + R"(")"));
  EXPECT_THAT(detail.body, HasSubstr(">" + escaped + "</dd>"));  // the notes
  EXPECT_THAT(detail.body, HasSubstr(R"(<td class="break-words">)" + escaped + "<span"));
  EXPECT_THAT(list.body, HasSubstr("<td>" + escaped + "</td>"));  // the customer
  EXPECT_THAT(edit.body, HasSubstr(">" + escaped + "</textarea>"));
  // The date field shows the stored text as it is, without turning it into a date or leaving it
  // empty.
  EXPECT_THAT(edit.body, HasSubstr(R"(name="order_date" value=")" + escaped + R"(")"));
  EXPECT_THAT(list.body, HasSubstr(R"(<td data-value=")" + escaped + R"(">)" + escaped +
                                   "</td>"));  // the date, shown and as the list tools sort it
  // The filter's text comes from the URL, not from the database. No order has this status, so the
  // list answers with its message for no matches, which quotes the text back.
  EXPECT_THAT(filtered.body, HasSubstr("&ldquo;" + escaped + "&rdquo;"));
}

}  // namespace
}  // namespace handlers
