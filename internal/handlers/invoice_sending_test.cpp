#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/handlers/view_functions.h"
#include "internal/models/audit.h"
#include "internal/models/posting.h"
#include "platform/mail/testing/smtp_server.h"
#include "platform/pdf/testing/pdf_tools.h"

namespace handlers {
namespace {

using mail::testing::SmtpServer;
using ::testing::AllOf;
using testing::Answer;
using testing::Fields;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class InvoiceSending : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    handler().business = {.Name = "Ostrell Trading",
                          .Address = "12 Harbour Road\nPortsmouth PO1 2AB",
                          .Email = "accounts@ostrell.example",
                          .Phone = "+44 23 9200 0000"};
  }

  // A customer with an address and e-mail, an order of `lines` lines (line i: i units at
  // 10.25), fulfilled: gives the invoice's id.
  int64_t invoiceFor(const std::string& name, const std::string& email, int lines) {
    int64_t customer = Exec("INSERT INTO customers (name, email, address) VALUES (?, ?, ?)",
                            {name, email, std::string("Οδός Ερμού 5\n105 63 Αθήνα")});
    int64_t order =
        Exec("INSERT INTO orders (customer_id, status) VALUES (?, 'confirmed')", {customer});
    double total = 0;
    for (int i = 1; i <= lines; ++i) {
      Exec(
          "INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) "
          "VALUES (?, ?, ?, 10.25, ?)",
          {order, "Line item number " + std::to_string(i) + " with a longer description", i,
           i * 10.25});
      total += i * 10.25;
    }
    Exec("UPDATE orders SET total_amount = ? WHERE id = ?", {total, order});
    EXPECT_TRUE(models::GenerateInvoiceFromOrder(db(), order).has_value());
    return QueryInt("SELECT MAX(id) FROM invoices");
  }

  std::string pdfText(int64_t id, Answer* answer = nullptr) {
    Answer a = Get("/invoices/" + std::to_string(id) + "/pdf");
    EXPECT_EQ(a.status, 200) << a.body;
    auto text = pdf::testing::PdfText(a.body);
    EXPECT_TRUE(text) << text.error().Message();
    if (answer != nullptr) *answer = a;
    return text ? *text : "";
  }

  void useServer(const SmtpServer& server) {
    Mail& m = handler().mail;
    m.smtp.url = server.url();
    // A silent server is waited for briefly; one that answers gets room to (a test server
    // started on a busy machine, or for the first time on a fresh one, can take seconds).
    m.smtp.timeout = server.mode() == SmtpServer::Mode::kSilent ? std::chrono::milliseconds(1500)
                                                                : std::chrono::milliseconds(20000);
    m.from = "billing@ostrell.example";
  }

  Answer send(int64_t id, bool reminder = false, bool htmx = true) {
    Fields fields;
    if (reminder) fields.push_back({"reminder", "1"});
    return PostForm("/invoices/" + std::to_string(id) + "/send", fields, {.htmx = htmx});
  }
};

TEST_F(InvoiceSending, AShortInvoiceIsOnePageWithWhatThePagePrints) {
  int64_t id = invoiceFor("Αθηνά Παπαδοπούλου", "athena@example.gr", 3);
  Answer a;
  std::string text = pdfText(id, &a);
  EXPECT_EQ(a.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"INV-00001.pdf\"");
  EXPECT_EQ(pdf::testing::PageCount(text), 1);
  EXPECT_THAT(text, AllOf(HasSubstr("Invoice"), HasSubstr("INV-00001"),
                          HasSubstr("Ostrell Trading"), HasSubstr("12 Harbour Road"),
                          HasSubstr("Portsmouth PO1 2AB"), HasSubstr("accounts@ostrell.example"),
                          HasSubstr("+44 23 9200 0000"), HasSubstr("Αθηνά Παπαδοπούλου"),
                          HasSubstr("Οδός Ερμού 5"), HasSubstr("105 63 Αθήνα"),
                          HasSubstr("athena@example.gr"), HasSubstr("Line item number 3")));
  // The lines' figures, the total (10.25 + 20.50 + 30.75) and the terms with the due date.
  const std::string due = QueryText("SELECT due_date FROM invoices WHERE id = ?", {id});
  EXPECT_THAT(text,
              AllOf(HasSubstr("$10.25"), HasSubstr("$20.50"), HasSubstr("$30.75"),
                    HasSubstr("Total due"), HasSubstr("$61.50"),
                    HasSubstr("Please pay $61.50 by " + formatDate(due) + ", quoting INV-00001."),
                    Not(HasSubstr("PAID")), HasSubstr("Page 1 of 1")));

  // Part paid: what has been paid and what is still owed, under the total.
  ASSERT_EQ(PostForm("/invoices/" + std::to_string(id) + "/payments",
                     {{"amount", "20"}, {"method", "cash"}})
                .status,
            303);
  text = pdfText(id);
  EXPECT_THAT(text, AllOf(HasSubstr("Total due"), HasSubstr("$61.50"), HasSubstr("Paid to date"),
                          HasSubstr("$20.00"), HasSubstr("Still owed"), HasSubstr("$41.50"),
                          HasSubstr("Please pay the $41.50 still owed by " + formatDate(due)),
                          Not(HasSubstr("PAID"))));

  ASSERT_TRUE(models::InvoiceMarkPaid(db(), id).has_value());
  text = pdfText(id);
  EXPECT_THAT(text, AllOf(HasSubstr("PAID"), HasSubstr("Total paid"), HasSubstr("Paid in full on"),
                          Not(HasSubstr("Still owed")), Not(HasSubstr("Please pay"))));
  // A void invoice (the status the corrections of the books set) is stamped so and owes nothing.
  Exec("UPDATE invoices SET status = 'void', paid_date = NULL WHERE id = ?", {id});
  text = pdfText(id);
  EXPECT_THAT(text, AllOf(HasSubstr("VOID"), HasSubstr("Total (void)"),
                          HasSubstr("This invoice is void: nothing is owed on it."),
                          Not(HasSubstr("PAID")), Not(HasSubstr("Please pay"))));
  // An invoice of a negative amount is a credit note, on paper as on the page.
  Exec("UPDATE invoices SET status = 'pending', amount = -61.5 WHERE id = ?", {id});
  text = pdfText(id);
  EXPECT_THAT(text, AllOf(HasSubstr("Credit note"), HasSubstr("Total credit"),
                          HasSubstr("We owe you $61.50, quoting INV-00001.")));
}

TEST_F(InvoiceSending, ALongInvoiceRunsOverPagesThatRepeatTheirHeader) {
  int64_t id = invoiceFor("شركة النور للتجارة", "info@alnoor.example", 60);
  std::string text = pdfText(id);
  const int pages = pdf::testing::PageCount(text);
  EXPECT_GE(pages, 2);
  EXPECT_LE(pages, 4);
  // Every line once, in order; the total of 10.25 * (1 + ... + 60) = 18,757.50 at the end.
  size_t at = 0;
  for (int i = 1; i <= 60; ++i) {
    std::string line = "Line item number " + std::to_string(i) + " ";
    size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << "line " << i;
    at = next;
  }
  EXPECT_NE(text.find("$18757.50", at), std::string::npos);
  EXPECT_THAT(pdf::testing::Squeezed(text), HasSubstr("شركةالنورللتجارة"));
  // Each page after the first starts with the short header and the column headings again.
  size_t page_start = text.find('\f');
  for (int p = 2; p <= pages; ++p) {
    SCOPED_TRACE(p);
    std::string page = text.substr(page_start + 1, text.find('\f', page_start + 1) - page_start);
    EXPECT_THAT(page,
                AllOf(HasSubstr("Invoice INV-00001 (continued)"), HasSubstr("Ostrell Trading"),
                      HasSubstr("Page " + std::to_string(p) + " of " + std::to_string(pages))));
    if (p < pages) {
      EXPECT_THAT(page, HasSubstr("DESCRIPTION"));
    }
    page_start = text.find('\f', page_start + 1);
  }
}

TEST_F(InvoiceSending, UnknownInvoiceAndNoLoginGetNoPdf) {
  EXPECT_EQ(Get("/invoices/999/pdf").status, 404);
  EXPECT_EQ(Get("/invoices/abc/pdf").status, 404);
  int64_t id = invoiceFor("Acme", "a@acme.example", 1);
  Answer a = Get("/invoices/" + std::to_string(id) + "/pdf", {.logged_in = false});
  EXPECT_NE(a.status, 200);
  EXPECT_THAT(a.body, Not(HasSubstr("%PDF")));
}

TEST_F(InvoiceSending, TheCustomerReceivesTheInvoiceWithItsPdf) {
  SmtpServer server(SmtpServer::Mode::kAccept);
  ASSERT_TRUE(server.ok());
  useServer(server);
  int64_t id = invoiceFor("Αθηνά Παπαδοπούλου", "athena@example.gr", 2);

  Answer a = send(id);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("HX-Redirect"), "/invoices/" + std::to_string(id));
  // The next page says it went.
  std::string cookie = a.Header("Set-Cookie");
  Answer page = Get("/invoices/" + std::to_string(id),
                    {.headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}}});
  EXPECT_THAT(page.body, HasSubstr("Invoice INV-00001 was sent to athena@example.gr"));

  // The sending is in the invoice's history, under the user who sent it.
  auto history = models::AuditGetForRecord(db(), models::kAuditInvoice, id);
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->back().Action, "sent");
  EXPECT_EQ(history->back().Username, "admin");
  EXPECT_EQ(history->back().Summary,
            "Invoice INV-00001 e-mailed to athena@example.gr from billing@ostrell.example");

  auto got = server.Messages();
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  EXPECT_EQ(m.envelope_from, "billing@ostrell.example");
  EXPECT_EQ(m.envelope_to, std::vector<std::string>{"athena@example.gr"});
  EXPECT_EQ(m.to_names, std::vector<std::string>{"Αθηνά Παπαδοπούλου"});
  EXPECT_EQ(m.from, "Ostrell Trading <billing@ostrell.example>");
  EXPECT_EQ(m.subject, "Invoice INV-00001 from Ostrell Trading");
  EXPECT_THAT(m.defects, IsEmpty());
  const std::string due = QueryText("SELECT due_date FROM invoices WHERE id = ?", {id});
  EXPECT_THAT(m.text, AllOf(HasSubstr("Dear Αθηνά Παπαδοπούλου,"),
                            HasSubstr("invoice INV-00001 for $30.75, due on " + formatDate(due)),
                            HasSubstr("Ostrell Trading")));
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "INV-00001.pdf");
  EXPECT_EQ(m.attachments[0].content_type, "application/pdf");
  auto text = pdf::testing::PdfText(m.attachments[0].data);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text,
              AllOf(HasSubstr("INV-00001"), HasSubstr("$30.75"), HasSubstr("Αθηνά Παπαδοπούλου")));
}

TEST_F(InvoiceSending, AReminderGoesOnlyForAnOverdueInvoice) {
  SmtpServer server(SmtpServer::Mode::kAccept);
  ASSERT_TRUE(server.ok());
  useServer(server);
  int64_t id = invoiceFor("Acme Ltd", "ap@acme.example", 1);

  Answer early = send(id, true);
  EXPECT_EQ(early.status, 409);
  EXPECT_THAT(early.body, HasSubstr("Only an overdue invoice gets a reminder"));

  Exec("UPDATE invoices SET due_date = '2020-01-31' WHERE id = ?", {id});
  Answer a = send(id, true, false);
  EXPECT_EQ(a.status, 303) << a.body;
  auto got = server.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "Reminder: invoice INV-00001 is overdue");
  EXPECT_THAT(got[0].text, HasSubstr("was due on Jan 31, 2020 and has not been paid yet"));
  ASSERT_EQ(got[0].attachments.size(), 1u);

  // Part paid, the reminder asks for what is still owed.
  ASSERT_EQ(PostForm("/invoices/" + std::to_string(id) + "/payments",
                     {{"amount", "4"}, {"method", "cash"}})
                .status,
            303);
  ASSERT_EQ(send(id, true).status, 200);
  got = server.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1].text,
              HasSubstr("invoice INV-00001 for $10.25 was due on Jan 31, 2020, and $6.25 of it is "
                        "still owed."));
}

TEST_F(InvoiceSending, ThePageSaysWhyNothingWentAndNothingIsSent) {
  SmtpServer refusing(SmtpServer::Mode::kRefuse);
  SmtpServer silent(SmtpServer::Mode::kSilent);
  SmtpServer accepting(SmtpServer::Mode::kAccept);
  ASSERT_TRUE(refusing.ok() && silent.ok() && accepting.ok());
  struct Case {
    const char* name;
    const SmtpServer* server;  // null: no SMTP setting
    const char* email;
    const char* message;
  };
  const Case cases[] = {
      {"no SMTP setting", nullptr, "ap@acme.example", "E-mail is not set up"},
      {"no address", &accepting, "", "has no e-mail address"},
      {"line feed in the address", &accepting, "ap@acme.example\nBcc: all@example.com",
       "The customer's e-mail address cannot be used: the address contains a line break"},
      {"refusing server", &refusing, "ap@acme.example",
       "Invoice INV-00001 was not sent: the mail server refused the message: 550 5.1.1 "
       "<ap@acme.example>: Recipient address rejected: User unknown"},
      {"silent server", &silent, "ap@acme.example",
       "Invoice INV-00001 was not sent: the mail server did not answer within 1.5 seconds"},
  };
  int64_t id = invoiceFor("Acme Ltd", "ap@acme.example", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server != nullptr) {
      useServer(*c.server);
    } else {
      handler().mail = {};
    }
    Exec("UPDATE customers SET email = ?", {std::string(c.email)});
    Answer a = send(id);
    // A refusal (4xx): the page shows its text to the user.
    EXPECT_EQ(a.status, 409);
    EXPECT_THAT(a.body, HasSubstr(c.message));
    EXPECT_EQ(a.Header("HX-Redirect"), "");
  }
  EXPECT_THAT(accepting.Messages(), IsEmpty());
  // Nothing went, so the invoice's history has no sending.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'sent'"), 0);
}

TEST_F(InvoiceSending, ASilentServerHoldsUpNoOtherRequest) {
  SmtpServer silent(SmtpServer::Mode::kSilent);
  ASSERT_TRUE(silent.ok());
  useServer(silent);
  int64_t id = invoiceFor("Acme Ltd", "ap@acme.example", 1);
  std::atomic<bool> sent{false};
  std::thread sending([&] {
    EXPECT_EQ(send(id).status, 409);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the send is waiting now
  // Meanwhile the database takes writes and reads: another invoice is raised, paid and listed,
  // all before the send has given up.
  int64_t other = invoiceFor("Other Ltd", "x@other.example", 1);
  EXPECT_EQ(PostForm("/invoices/" + std::to_string(other) + "/pay", {}).status, 303);
  EXPECT_EQ(Get("/invoices").status, 200);
  EXPECT_FALSE(sent);
  sending.join();
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace handlers
