#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"

namespace handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kFkRefused = "constraint failed: FOREIGN KEY constraint failed (787)\n";

class CustomerPages : public testing::PageTest {
 protected:
  int64_t AddCustomer(std::string_view name, std::string_view email = "") {
    return Exec("INSERT INTO customers (name, email) VALUES (?, ?)", {name, email});
  }
  int64_t AddOrder(int64_t customer, std::string_view created_at) {
    return Exec(
        "INSERT INTO orders (customer_id, order_date, total_amount, created_at) "
        "VALUES (?, '2024-03-05', 12.5, ?)",
        {customer, created_at});
  }
  int64_t Customers() { return QueryInt("SELECT COUNT(*) FROM customers"); }
};

// One request and what it must give. Cases run in order on one database, so a case sees the
// effects of the ones before it.
struct Case {
  std::string name{};
  std::string method{};  // GET, POST, PUT, DELETE
  std::string target{};
  testing::Fields fields{};
  bool htmx = false;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // exact values
  std::vector<std::string> contains{};
  std::vector<std::string> lacks{};
  std::optional<std::string> body{};  // the exact body, when set
  // A query whose integer result must equal `want` afterwards.
  std::string check_sql{};
  int64_t want = 0;
};

TEST_F(CustomerPages, RequestsAnswerAsTheRouteTableSays) {
  const int64_t acme = AddCustomer("ACME Trading", "buy@acme.example");  // 1
  const int64_t zeta = AddCustomer("Zeta Ltd", "info@mail.com");         // 2
  const int64_t busy = AddCustomer("Busy Bee");                          // 3
  AddOrder(busy, "2024-03-05 10:00:00");
  Exec("INSERT INTO customers (id, name) VALUES (7, 'Seventh Shop')");
  ASSERT_EQ(acme, 1);
  ASSERT_EQ(zeta, 2);

  const std::string doctype = "<!DOCTYPE html>";
  const Case cases[] = {
      {.name = "no search key lists everyone in a full page with an empty box",
       .method = "GET",
       .target = "/customers",
       .contains = {doctype, "ACME Trading", "Zeta Ltd", "Seventh Shop", R"(name="search")",
                    R"(value="")", R"(<a href="/customers/1" class="link">ACME Trading</a>)"}},
      {.name = "htmx with partial=true gets the table block alone, filtered",
       .method = "GET",
       .target = "/customers?search=acme&partial=true",
       .htmx = true,
       .contains = {"ACME Trading"},
       .lacks = {doctype, "Zeta Ltd", R"(name="search")"}},
      {.name = "partial=true without htmx gets the full page",
       .method = "GET",
       .target = "/customers?search=acme&partial=true",
       .contains = {doctype, R"(value="acme")", "ACME Trading"},
       .lacks = {"Zeta Ltd"}},
      {.name = "htmx without partial gets the full page",
       .method = "GET",
       .target = "/customers?search=mail.com",
       .htmx = true,
       .contains = {doctype, "Zeta Ltd"},
       .lacks = {"ACME Trading"}},
      {.name = "a search that matches nobody says so",
       .method = "GET",
       .target = "/customers?search=nobody&partial=true",
       .htmx = true,
       .contains = {"No customers match &ldquo;nobody&rdquo;."}},
      {.name = "a name that is not a number is not found",
       .method = "GET",
       .target = "/customers/abc",
       .status = 404,
       .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
       .body = "Customer not found\n"},
      {.name = "id 0 is not found",
       .method = "GET",
       .target = "/customers/0",
       .status = 404,
       .body = "Customer not found\n"},
      {.name = "a signed id names the row",
       .method = "GET",
       .target = "/customers/+7",
       .contains = {"<title>Seventh Shop · Ostrell</title>", R"(href="/customers/7/edit")",
                    "No orders yet.", "No invoices yet."}},
      {.name = "the edit form of an unknown id is not found",
       .method = "GET",
       .target = "/customers/99/edit",
       .status = 404,
       .body = "Customer not found\n"},
      {.name = "/customers/new is the empty form, not a detail page",
       .method = "GET",
       .target = "/customers/new",
       .contains = {"<title>New Customer · Ostrell</title>", R"(action="/customers")",
                    R"(name="name" value="")", R"(href="/customers" class="btn btn-secondary")"},
       .lacks = {"hx-put", "Name is required"}},
      {.name = "an empty name keeps what was typed and stores nothing",
       .method = "POST",
       .target = "/customers",
       .fields = {{"name", ""},
                  {"email", "kim@x.example"},
                  {"phone", "555 0101"},
                  {"address", "1 Long Road"}},
       .contains = {"Name is required", R"(value="kim@x.example")", R"(value="555 0101")",
                    ">1 Long Road</textarea>", R"(action="/customers")"},
       .check_sql = "SELECT COUNT(*) FROM customers",
       .want = 4},
      {.name = "a name longer than anyone types shows the form again with what was typed",
       .method = "POST",
       .target = "/customers",
       .fields = {{"name", std::string(1001, 'n')}, {"email", "kim@x.example"}},
       .contains = {"Name must be at most 1000 characters long", R"(value="kim@x.example")",
                    R"(action="/customers")"},
       .check_sql = "SELECT COUNT(*) FROM customers",
       .want = 4},
      {.name = "so does an address longer than anyone types",
       .method = "POST",
       .target = "/customers",
       .fields = {{"name", "Long Address Ltd"}, {"address", std::string(20001, 'a')}},
       .contains = {"Address must be at most 20000 characters long", R"(value="Long Address Ltd")"},
       .check_sql = "SELECT COUNT(*) FROM customers",
       .want = 4},
      {.name = "a text that is not UTF-8 is refused with 400",
       .method = "POST",
       .target = "/customers",
       .fields = {{"name", "Bad Bytes"}, {"email", "\xC0\xAF\xFF"}},
       .status = 400,
       .body = "E-mail must be UTF-8 text without NUL characters\n",
       .check_sql = "SELECT COUNT(*) FROM customers",
       .want = 4},
      {.name = "one blank is a name; a plain post is answered 303 to the new customer",
       .method = "POST",
       .target = "/customers",
       .fields = {{"name", " "}},
       .status = 303,
       .headers = {{"Location", "/customers/8"}},
       .body = "",
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 8 AND name = ' '",
       .want = 1},
      {.name = "the same post from htmx gets HX-Redirect and an empty body",
       .method = "POST",
       .target = "/customers",
       .fields = {{"name", "Nova"}, {"email", "n@x.example"}},
       .htmx = true,
       .headers = {{"HX-Redirect", "/customers/9"}},
       .body = "",
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 9 AND email = 'n@x.example'",
       .want = 1},
      {.name = "the edit form is filled and sends PUT",
       .method = "GET",
       .target = "/customers/1/edit",
       .contains = {"<title>Edit ACME Trading · Ostrell</title>", R"(hx-put="/customers/1")",
                    R"(value="buy@acme.example")", R"(href="/customers/1" class="btn)"}},
      {.name = "an update with an empty name shows the form again and stores nothing",
       .method = "PUT",
       .target = "/customers/1",
       .fields = {{"name", ""}, {"email", "typed@x.example"}},
       .contains = {"<title>Edit Customer · Ostrell</title>", "Name is required",
                    R"(value="typed@x.example")", R"(hx-put="/customers/1")"},
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 1 AND name = 'ACME Trading' "
                    "AND email = 'buy@acme.example'",
       .want = 1},
      {.name = "an update whose phone holds NUL is refused with 400 and stores nothing",
       .method = "PUT",
       .target = "/customers/1",
       .fields = {{"name", "Changed"},
                  {"phone", std::string("1\0"
                                        "2",
                                        3)}},
       .status = 400,
       .body = "Phone must be UTF-8 text without NUL characters\n",
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 1 AND name = 'ACME Trading'",
       .want = 1},
      {.name = "an update with a name longer than anyone types shows the form again",
       .method = "PUT",
       .target = "/customers/1",
       .fields = {{"name", std::string(1001, 'n')}},
       .contains = {"<title>Edit Customer · Ostrell</title>",
                    "Name must be at most 1000 characters long", R"(hx-put="/customers/1")"},
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 1 AND name = 'ACME Trading'",
       .want = 1},
      {.name = "an update from htmx stores all four texts and redirects",
       .method = "PUT",
       .target = "/customers/1",
       .fields = {{"name", "Acme Trading "}, {"email", ""}, {"phone", "1"}, {"address", "A"}},
       .htmx = true,
       .headers = {{"HX-Redirect", "/customers/1"}},
       .body = "",
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 1 AND name = 'Acme Trading ' "
                    "AND email = '' AND phone = '1' AND address = 'A'",
       .want = 1},
      {.name = "an update with a malformed id stores nothing and redirects to /customers/0",
       .method = "PUT",
       .target = "/customers/abc",
       .fields = {{"name", "Ghost"}},
       .status = 303,
       .headers = {{"Location", "/customers/0"}},
       .body = "",
       .check_sql = "SELECT COUNT(*) FROM customers WHERE name = 'Ghost'",
       .want = 0},
      {.name = "a customer with an order is refused with the database's text and stays",
       .method = "DELETE",
       .target = "/customers/3",
       .htmx = true,
       .status = 500,
       .headers = {{"X-Content-Type-Options", "nosniff"}},
       .body = std::string(kFkRefused),
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 3",
       .want = 1},
      {.name = "deleting a missing id counts as done",
       .method = "DELETE",
       .target = "/customers/999",
       .status = 303,
       .headers = {{"Location", "/customers"}},
       .body = "",
       .check_sql = "SELECT COUNT(*) FROM customers",
       .want = 6},
      {.name = "a customer without orders or invoices is deleted",
       .method = "DELETE",
       .target = "/customers/2",
       .htmx = true,
       .headers = {{"HX-Redirect", "/customers"}},
       .body = "",
       .check_sql = "SELECT COUNT(*) FROM customers WHERE id = 2",
       .want = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Send send{.htmx = c.htmx};
    testing::Answer a;
    if (c.method == "GET") {
      a = Get(c.target, send);
    } else if (c.method == "POST") {
      a = PostForm(c.target, c.fields, send);
    } else if (c.method == "PUT") {
      a = Put(c.target, c.fields, send);
    } else {
      a = Delete(c.target, send);
    }
    EXPECT_EQ(a.status, c.status) << a.body;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(a.Header(name), value) << name;
    if (c.body) {
      EXPECT_EQ(a.body, *c.body);
    } else {
      EXPECT_THAT(a.body, Not(HasSubstr("Render error")));
    }
    for (const std::string& s : c.contains) EXPECT_THAT(a.body, HasSubstr(s));
    for (const std::string& s : c.lacks) EXPECT_THAT(a.body, Not(HasSubstr(s)));
    if (!c.check_sql.empty()) {
      EXPECT_EQ(QueryInt(c.check_sql), c.want) << c.check_sql;
    }
  }
}

TEST_F(CustomerPages, DetailShowsOnlyThisCustomersOrdersNewestFirstAndTheirInvoices) {
  const int64_t mine = AddCustomer("Mine");
  const int64_t other = AddCustomer("Other");
  const int64_t older = AddOrder(mine, "2024-01-01 09:00:00");
  const int64_t theirs = AddOrder(other, "2024-01-02 09:00:00");
  const int64_t newer = AddOrder(mine, "2024-01-03 09:00:00");
  Exec(
      "INSERT INTO invoices (order_id, customer_id, invoice_number, amount, due_date) "
      "VALUES (?, ?, 'INV-00001', 12.5, '2024-02-02')",
      {older, mine});
  Exec(
      "INSERT INTO invoices (customer_id, invoice_number, amount, due_date) "
      "VALUES (?, 'INV-00002', 3, '2024-02-03')",
      {other});

  testing::Answer a = Get("/customers/" + std::to_string(mine));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string newer_link = "href=\"/orders/" + std::to_string(newer) + "\"";
  const std::string older_link = "href=\"/orders/" + std::to_string(older) + "\"";
  ASSERT_THAT(a.body, HasSubstr(newer_link));
  ASSERT_THAT(a.body, HasSubstr(older_link));
  EXPECT_LT(a.body.find(newer_link), a.body.find(older_link));
  EXPECT_THAT(a.body, Not(HasSubstr("href=\"/orders/" + std::to_string(theirs) + "\"")));
  EXPECT_THAT(a.body, HasSubstr("Mar 05, 2024"));  // the order date through formatDate
  EXPECT_THAT(a.body, HasSubstr("$12.50"));
  EXPECT_THAT(a.body, HasSubstr("INV-00001"));
  EXPECT_THAT(a.body, HasSubstr("Feb 02, 2024"));
  EXPECT_THAT(a.body, HasSubstr(">pending</span>"));
  EXPECT_THAT(a.body, Not(HasSubstr("INV-00002")));
  EXPECT_THAT(a.body, HasSubstr(R"(hx-delete="/customers/1" hx-confirm="Delete this customer?")"));
  EXPECT_THAT(a.body, HasSubstr("data-error-hint=\"This customer still has orders or invoices"));
}

TEST_F(CustomerPages, HostileTextShowsAsTextOnEveryPage) {
  struct Hostile {
    std::string text;
    std::string escaped;    // how it must appear in text and in quoted attributes
    std::string forbidden;  // what must never appear
  } hostile[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert"},
      {R"(" onmouseover="x)", "&#34; onmouseover=&#34;x", R"(" onmouseover=")"},
      {"javascript:alert(1)", "javascript:alert(1)", "href=\"javascript:"},
      {"{{.}}", "{{.}}", "map["},
  };
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.text);
    const int64_t id =
        Exec("INSERT INTO customers (name, email, phone, address) VALUES (?, ?, ?, ?)",
             {h.text, h.text, h.text, h.text});
    const std::string path = "/customers/" + std::to_string(id);
    const std::string search = "/customers?" + testing::FormEncode({{"search", h.text}});
    struct Page {
      std::string target;
      bool htmx;
      std::vector<std::string> want;
    } pages[] = {
        {"/customers", false, {"class=\"link\">" + h.escaped + "</a>"}},
        {search,
         false,
         {"name=\"search\" value=\"" + h.escaped + "\"", "class=\"link\">" + h.escaped + "</a>"}},
        {search + "&partial=true", true, {"class=\"link\">" + h.escaped + "</a>"}},
        {path,
         false,
         {"<title>" + h.escaped + " · Ostrell</title>", ">" + h.escaped + "</h1>",
          ">" + h.escaped + "</dd>"}},
        {path + "/edit",
         false,
         {"value=\"" + h.escaped + "\" required", "name=\"email\" value=\"" + h.escaped + "\"",
          ">" + h.escaped + "</textarea>"}},
    };
    for (const Page& p : pages) {
      SCOPED_TRACE(p.target);
      testing::Answer a = Get(p.target, {.htmx = p.htmx});
      ASSERT_EQ(a.status, 200) << a.body;
      for (const std::string& w : p.want) EXPECT_THAT(a.body, HasSubstr(w));
      EXPECT_THAT(a.body, Not(HasSubstr(h.forbidden)));
    }
    // The refused form shows the typed text back the same way.
    testing::Answer refused = PostForm("/customers", {{"name", ""}, {"email", h.text}});
    EXPECT_THAT(refused.body, HasSubstr("name=\"email\" value=\"" + h.escaped + "\""));
    EXPECT_THAT(refused.body, Not(HasSubstr(h.forbidden)));
  }
}

}  // namespace
}  // namespace handlers
