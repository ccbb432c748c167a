#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/models/testing/database_fixture.h"
#include "platform/pdf/testing/pdf_tools.h"

namespace handlers {
namespace {

using ::testing::AllOf;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;

class StatementPdf : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    handler().business = {.Name = "Harbour Traders",
                          .Address = "9 Dock Road\nBristol BS1 4RB",
                          .Email = "accounts@harbour.example",
                          .Phone = "+44 117 000 0000"};
  }

  int64_t customer(const std::string& name, const std::string& address) {
    return Exec(
        "INSERT INTO customers (name, email, phone, address) VALUES (?, ?, ?, ?)",
        {name, std::string("billing@customer.example"), std::string("+30 210 555 0100"), address});
  }

  // An invoice issued at noon UTC on `issued` (the same day in every zone within twelve
  // hours), numbered INV-<its id>; paid on `paid` unless that is empty.
  void invoice(int64_t customer_id, double amount, std::string_view issued, std::string_view due,
               std::string_view paid, std::string_view status = "") {
    const int64_t id = Exec(
        "INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date, paid_date, "
        "created_at) VALUES (?, (SELECT printf('INV-%05d', COALESCE(MAX(id), 0) + 1) FROM "
        "invoices), ?, ?, ?, NULLIF(?, ''), ? || ' 12:00:00')",
        {customer_id,
         status.empty() ? std::string(paid.empty() ? "pending" : "paid") : std::string(status),
         amount, due, paid, issued});
    // What is paid is read from the payment postings.
    if (!paid.empty()) {
      models::testing::AddPaymentPosting(
          db(), QueryText("SELECT invoice_number FROM invoices WHERE id = ?", {id}), amount, paid);
    }
  }

  // The statement's PDF as pdftotext reads it; the answer goes to `answer` when given.
  std::string pdfText(const std::string& target, Answer* answer = nullptr) {
    Answer a = Get(target);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.body.starts_with("%PDF-"));
    auto text = pdf::testing::PdfText(a.body);
    EXPECT_TRUE(text) << text.error().Message();
    if (answer != nullptr) *answer = a;
    return text ? *text : "";
  }
};

TEST_F(StatementPdf, AShortStatementIsOnePageWithWhatThePageShows) {
  const int64_t id = customer("Acme & Co", "1 Quay Street\nCardiff CF10 1AA");
  invoice(id, 120, "2025-01-10", "2025-02-09", "");
  invoice(id, 30, "2025-01-15", "2025-03-14", "2025-03-05");
  invoice(id, 7, "2025-01-15", "2025-02-14", "", "void");
  invoice(id, 45.5, "2025-04-02", "2025-05-02", "");  // after the period

  Answer a;
  const std::string text = pdfText(
      "/customers/" + std::to_string(id) + "/statement/pdf?from=2025-01-12&to=2025-03-31", &a);
  EXPECT_EQ(a.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(a.Header("Content-Disposition"),
            "attachment; filename=\"statement-1-2025-01-12-to-2025-03-31.pdf\"");
  EXPECT_EQ(pdf::testing::PageCount(text), 1);
  EXPECT_THAT(text, AllOf(HasSubstr("Statement"), HasSubstr("Jan 12, 2025 – Mar 31, 2025"),
                          HasSubstr("Harbour Traders"), HasSubstr("9 Dock Road"),
                          HasSubstr("Bristol BS1 4RB"), HasSubstr("accounts@harbour.example"),
                          HasSubstr("+44 117 000 0000"), HasSubstr("Acme & Co"),
                          HasSubstr("1 Quay Street"), HasSubstr("Cardiff CF10 1AA"),
                          HasSubstr("billing@customer.example"), HasSubstr("+30 210 555 0100")));
  // Opening 120 (the invoice of Jan 10), the 30 invoiced and paid in the period, in that
  // order with the balance after each; the void invoice and the one after the period nowhere.
  const size_t opening = text.find("Opening balance");
  const size_t invoiced = text.find("Invoice INV-00002, due Mar 14, 2025");
  const size_t paid = text.find("Payment for INV-00002");
  const size_t closing = text.find("Closing balance at Mar 31, 2025");
  ASSERT_NE(opening, std::string::npos);
  ASSERT_NE(invoiced, std::string::npos);
  ASSERT_NE(paid, std::string::npos);
  ASSERT_NE(closing, std::string::npos);
  EXPECT_LT(opening, invoiced);
  EXPECT_LT(invoiced, paid);
  EXPECT_LT(paid, closing);
  EXPECT_THAT(text.substr(opening, invoiced - opening), HasSubstr("$120.00"));
  EXPECT_THAT(text.substr(invoiced, paid - invoiced),
              AllOf(HasSubstr("$30.00"), HasSubstr("$150.00")));
  EXPECT_THAT(text.substr(paid, closing - paid), AllOf(HasSubstr("$30.00"), HasSubstr("$120.00")));
  EXPECT_THAT(text.substr(closing),
              AllOf(HasSubstr("$120.00"),
                    HasSubstr("Balance due at Mar 31, 2025: $120.00. Please quote the invoice "
                              "numbers with your payment."),
                    HasSubstr("Page 1 of 1")));
  EXPECT_THAT(text, AllOf(Not(HasSubstr("INV-00001")), Not(HasSubstr("INV-00003")),
                          Not(HasSubstr("INV-00004")), Not(HasSubstr("$7.00"))));

  // The text is real text in embedded fonts.
  auto fonts = pdf::testing::PdfFonts(a.body);
  ASSERT_TRUE(fonts) << fonts.error().Message();
  EXPECT_THAT(*fonts, AllOf(HasSubstr("DejaVuSans"), Not(HasSubstr(" no  "))));

  // A period with nothing in it says so, and that nothing is due once all is paid.
  const std::string quiet =
      pdfText("/customers/" + std::to_string(id) + "/statement/pdf?from=2025-03-10&to=2025-03-31");
  EXPECT_THAT(quiet, AllOf(HasSubstr("No invoices or payments in this period."),
                           HasSubstr("Closing balance at Mar 31, 2025"), HasSubstr("$120.00")));
  Exec("UPDATE invoices SET status = 'paid', paid_date = '2025-03-20' WHERE id = 1");
  models::testing::AddPaymentPosting(db(), "INV-00001", 120, "2025-03-20");
  EXPECT_THAT(
      pdfText("/customers/" + std::to_string(id) + "/statement/pdf?from=2025-03-01&to=2025-03-31"),
      HasSubstr("Nothing is due at Mar 31, 2025. Thank you for your business."));
}

TEST_F(StatementPdf, ALongStatementRunsOverPagesThatRepeatTheirHeader) {
  const int64_t id = customer("Northwind Trading", "1 Quay Street");
  // 40 invoices two days apart, 30 of them paid five days after: 70 lines.
  double owed = 0;
  auto day = [this](int days) {
    return QueryText("SELECT date('2025-01-01', ? || ' days')", {days});
  };
  for (int i = 1; i <= 40; ++i) {
    const double amount = 100 + i * 7.25;
    const bool paid = i % 4 != 0;
    invoice(id, amount, day(2 * i), "2025-06-30", paid ? day(2 * i + 5) : "");
    if (!paid) owed += amount;
  }
  const std::string text =
      pdfText("/customers/" + std::to_string(id) + "/statement/pdf?from=2025-01-01&to=2025-12-31");
  const int pages = pdf::testing::PageCount(text);
  EXPECT_EQ(pages, 3);

  // Every line once, invoices before their payments; the closing balance (the unpaid ten) at
  // the end, after the last line.
  for (int i = 1; i <= 40; ++i) {
    SCOPED_TRACE(i);
    char number[16];
    std::snprintf(number, sizeof number, "INV-%05d", i);
    EXPECT_EQ(testing::Occurrences(text, std::string("Invoice ") + number + ", due Jun 30, 2025"),
              1u);
    EXPECT_EQ(testing::Occurrences(text, std::string("Payment for ") + number),
              i % 4 != 0 ? 1u : 0u);
    if (i % 4 != 0) {
      EXPECT_LT(text.find(std::string("Invoice ") + number),
                text.find(std::string("Payment for ") + number));
    }
  }
  char closing[32];
  std::snprintf(closing, sizeof closing, "$%.2f", owed);
  const size_t last = text.rfind("Payment for INV-00039");
  const size_t end = text.find("Closing balance at Dec 31, 2025");
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(last, end);
  // The last line's balance is the closing balance.
  EXPECT_THAT(text.substr(last, end - last), HasSubstr(closing));
  EXPECT_THAT(text.substr(end), HasSubstr(closing));

  // Each page after the first opens with the short header and the column headings again.
  size_t page_start = text.find('\f');
  for (int p = 2; p <= pages; ++p) {
    SCOPED_TRACE(p);
    const size_t page_end = text.find('\f', page_start + 1);
    const std::string page = text.substr(page_start + 1, page_end - page_start);
    EXPECT_THAT(page,
                AllOf(HasSubstr("Statement for Northwind Trading (continued)"),
                      HasSubstr("Harbour Traders"), HasSubstr("DATE"), HasSubstr("DETAILS"),
                      HasSubstr("CHARGES"), HasSubstr("PAYMENTS"), HasSubstr("BALANCE"),
                      HasSubstr("Page " + std::to_string(p) + " of " + std::to_string(pages))));
    EXPECT_THAT(page, Not(HasSubstr("STATEMENT FOR")));  // the full masthead is the first's
    page_start = page_end;
  }
}

TEST_F(StatementPdf, NamesInGreekAndArabicScriptReadBack) {
  struct Case {
    std::string name, address;
  };
  const Case cases[] = {
      {"Αθηνά Παπαδοπούλου", "Οδός Ερμού 5\n105 63 Αθήνα"},
      {"شركة النور للتجارة", "شارع الملك فهد\nالرياض"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = customer(c.name, c.address);
    invoice(id, 99.95, "2025-02-03", "2025-03-05", "");
    Answer a;
    const std::string text = pdf::testing::Squeezed(pdfText(
        "/customers/" + std::to_string(id) + "/statement/pdf?from=2025-02-01&to=2025-02-28", &a));
    for (const std::string& part : {c.name, c.address.substr(0, c.address.find('\n')),
                                    c.address.substr(c.address.find('\n') + 1)}) {
      EXPECT_THAT(text, HasSubstr(pdf::testing::Squeezed(part)));
    }
    EXPECT_THAT(text, HasSubstr("$99.95"));
    // The name is the document's title too.
    auto info = pdf::testing::PdfInfo(a.body);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_THAT(*info, HasSubstr("Statement for " + c.name + ", Feb 01, 2025 – Feb 28, 2025"));
  }
}

TEST_F(StatementPdf, BadPeriodsAndUnknownCustomersAreAnsweredAsThePageAnswersThem) {
  const int64_t id = customer("Acme & Co", "1 Quay Street");
  const std::string page = "/customers/" + std::to_string(id) + "/statement";
  const std::string targets[] = {
      page + "?from=2025-13-01", page + "?to=31/03/2025",   page + "?from=2025-04-01&to=2025-03-31",
      page + "?from=2999-01-01", "/customers/99/statement", "/customers/abc/statement",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?'));
    const Answer shown = Get(target);
    const Answer pdf = Get(target.substr(0, target.find('?')) + "/pdf" + query);
    EXPECT_GE(shown.status, 400);
    EXPECT_EQ(pdf.status, shown.status);
    EXPECT_EQ(pdf.body, shown.body);
  }

  // Without dates, the month so far, as on the page.
  const std::string today = testing::TodayOnLocalClock();
  Answer a = Get(page + "/pdf");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"statement-" +
                                                 std::to_string(id) + "-" + today.substr(0, 8) +
                                                 "01-to-" + today + ".pdf\"");
  // And none without a login.
  Answer anonymous = Get(page + "/pdf", {.logged_in = false});
  EXPECT_NE(anonymous.status, 200);
  EXPECT_THAT(anonymous.body, Not(HasSubstr("%PDF")));
}

TEST_F(StatementPdf, ThePageLinksToThePdfOfThePeriodItShows) {
  const int64_t id = customer("Acme & Co", "1 Quay Street");
  const std::string page = "/customers/" + std::to_string(id) + "/statement";
  const std::string today = testing::TodayOnLocalClock();
  struct Case {
    std::string query, from, to;
  };
  const Case cases[] = {
      {"?from=2025-01-12&to=2025-03-31", "2025-01-12", "2025-03-31"},
      {"?to=2025-03-20", "2025-03-01", "2025-03-20"},
      {"", today.substr(0, 8) + "01", today},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Get(page + c.query);
    ASSERT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr("<a class=\"btn btn-secondary\" href=\"" + page +
                                  "/pdf?from=" + c.from + "&amp;to=" + c.to + "\" data-pdf-link>"));
  }
}

// A payment taken back is a line of its own, on paper as on the page, and the balance rises by it.
TEST_F(StatementPdf, AnUndonePaymentIsALineThatTakesThePaymentBack) {
  const int64_t id = customer("Undo Ltd", "2 Quay Street");
  invoice(id, 100, "2025-03-01", "2025-03-31", "");
  models::testing::AddPaymentPosting(db(), "INV-00001", 40, "2025-03-05");
  models::testing::AddPaymentPosting(db(), "INV-00001", 40, "2025-03-06", /*undo=*/true);
  const std::string query = "?from=2025-03-01&to=2025-03-31";
  const std::string text = pdfText("/customers/" + std::to_string(id) + "/statement/pdf" + query);
  const size_t paid = text.find("Payment for INV-00001");
  const size_t undone = text.find("Payment undone for INV-00001");
  ASSERT_NE(paid, std::string::npos);
  ASSERT_NE(undone, std::string::npos);
  EXPECT_LT(paid, undone);
  EXPECT_THAT(text.substr(undone), AllOf(HasSubstr("$-40.00"), HasSubstr("$100.00")));
  EXPECT_THAT(Get("/customers/" + std::to_string(id) + "/statement" + query).body,
              HasSubstr("Payment undone for <a class=\"link\" href=\"/invoices/1\">INV-00001</a>"));
}

}  // namespace
}  // namespace handlers
