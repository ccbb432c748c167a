#include "platform/mail/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/mail/testing/smtp_server.h"

namespace mail {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::SmtpServer;

Message invoiceMessage() {
  return Message{
      .from = {"Ostrell Trading \"Main\"", "billing@ostrell.example"},
      .to = {"Αθηνά Παπαδοπούλου", "athena@example.gr"},
      .subject = "Τιμολόγιο INV-00001 από شركة النور: 1.234,50",
      .text = "Dear customer,\nplease find the invoice attached.\n.\nA line with a dot.\n",
      .attachments = {{"INV-00001.pdf", "application/pdf", std::string("%PDF-1.5\0\xff\x01", 11)}},
  };
}

TEST(Send, TheServerReceivesWhatPythonsParserReadsBackExactly) {
  SmtpServer server(SmtpServer::Mode::kAccept);
  ASSERT_TRUE(server.ok());
  Message m = invoiceMessage();
  // A subject long enough to need several encoded words, each cut between characters.
  m.subject += " — " + std::string(30, 'x') + " Ωραία ημέρα για πληρωμές, ευχαριστούμε πολύ";
  auto composed = Compose(m, NewMessageID("ostrell.example"));
  ASSERT_TRUE(composed) << composed.error().Message();
  // Every header line stays 7-bit and within the 78 characters a line should keep to.
  const std::string head = composed->substr(0, composed->find("\r\n\r\n"));
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    EXPECT_LE(end - at, 78u) << head.substr(at, end - at);
    at = end + 2;
  }
  for (unsigned char c : head) EXPECT_LT(c, 0x80);

  auto sent = Send({.url = server.url()}, m, *composed);
  ASSERT_TRUE(sent) << sent.error().Message();

  auto got = server.Messages();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.envelope_from, "billing@ostrell.example");
  EXPECT_EQ(r.envelope_to, std::vector<std::string>{"athena@example.gr"});
  EXPECT_EQ(r.to_addresses, std::vector<std::string>{"athena@example.gr"});
  EXPECT_EQ(r.to_names, std::vector<std::string>{"Αθηνά Παπαδοπούλου"});
  EXPECT_EQ(r.from, "\"Ostrell Trading \\\"Main\\\"\" <billing@ostrell.example>");
  EXPECT_EQ(r.subject, m.subject);
  EXPECT_THAT(r.defects, IsEmpty());
  // The body's lines came through in MIME's canonical form (CRLF), the lone dot too (SMTP's
  // dot-stuffing undone).
  EXPECT_EQ(r.text,
            "Dear customer,\r\nplease find the invoice attached.\r\n.\r\nA line with a dot.\r\n");
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0].filename, "INV-00001.pdf");
  EXPECT_EQ(r.attachments[0].content_type, "application/pdf");
  EXPECT_EQ(r.attachments[0].data, m.attachments[0].data);
  EXPECT_THAT(r.message_id, HasSubstr("@ostrell.example>"));
}

TEST(Send, FailuresSayWhyInWordsForTheUser) {
  struct Case {
    const char* name;
    SmtpServer::Mode mode;
    bool listening;
    const char* message;
  };
  const Case cases[] = {
      {"refusing server", SmtpServer::Mode::kRefuse, true,
       "the mail server refused the message: 550 5.1.1 <athena@example.gr>: Recipient address "
       "rejected: User unknown"},
      {"silent server", SmtpServer::Mode::kSilent, true,
       "the mail server did not answer within 1.5 seconds"},
      {"nothing listening", SmtpServer::Mode::kAccept, false, "could not reach the mail server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer server(c.mode);
    ASSERT_TRUE(server.ok());
    std::string url = server.url();
    if (!c.listening) {
      // A port that was free: the server is stopped and nothing listens there any more.
      {
        SmtpServer gone(c.mode);
        url = gone.url();
      }
    }
    Message m = invoiceMessage();
    auto composed = Compose(m, NewMessageID("ostrell.example"));
    ASSERT_TRUE(composed);
    const auto start = std::chrono::steady_clock::now();
    // Only the silent server is waited out; the others answer, however slowly a busy machine
    // lets them.
    const auto timeout = c.mode == SmtpServer::Mode::kSilent ? std::chrono::milliseconds(1500)
                                                             : std::chrono::milliseconds(20000);
    auto sent = Send({.url = url, .timeout = timeout}, m, *composed);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().Message(), HasSubstr(c.message));
    // The deadline holds for the whole exchange (a generous bound: the machine is shared).
    EXPECT_LT(took, timeout + std::chrono::seconds(10));
    EXPECT_THAT(server.Messages(), IsEmpty());
  }
}

TEST(Compose, RefusesWhatWouldChangeTheMessagesStructureAndSendsNothing) {
  struct Case {
    const char* name;
    void (*change)(Message&);
    const char* error;
  };
  const Case cases[] = {
      {"line feed in the address",
       [](Message& m) { m.to.email = "athena@example.gr\nBcc: all@example.com"; },
       "invalid To address: the address contains a line break"},
      {"carriage return in the address", [](Message& m) { m.to.email = "a@b.c\r"; },
       "invalid To address: the address contains a line break"},
      {"line feed in the name", [](Message& m) { m.to.name = "Ana\nBcc: x@y.z"; },
       "To name must not contain a line break"},
      {"line feed in the subject", [](Message& m) { m.subject = "Hi\r\nBcc: x@y.z"; },
       "Subject must not contain a line break"},
      {"two addresses", [](Message& m) { m.to.email = "a@b.c, d@e.f"; },
       "invalid To address: the address may not contain ','"},
      {"a blank", [](Message& m) { m.to.email = "a b@c.d"; },
       "invalid To address: the address may hold only letters, digits and punctuation"},
      {"angle brackets", [](Message& m) { m.to.email = "a@b.c>x"; },
       "invalid To address: the address may not contain '>'"},
      {"no domain", [](Message& m) { m.to.email = "athena@"; },
       "invalid To address: the address must be of the form name@domain"},
      {"empty", [](Message& m) { m.to.email = ""; }, "invalid To address: the address is empty"},
      {"bad sender", [](Message& m) { m.from.email = "billing"; }, "invalid From address"},
      {"quote in a file name", [](Message& m) { m.attachments[0].filename = "a\".pdf"; },
       "invalid attachment file name"},
      {"content type with a parameter",
       [](Message& m) { m.attachments[0].content_type = "text/html; x=\"y\""; },
       "invalid attachment content type"},
  };
  SmtpServer server(SmtpServer::Mode::kAccept);
  ASSERT_TRUE(server.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = invoiceMessage();
    c.change(m);
    auto composed = Compose(m, NewMessageID("ostrell.example"));
    ASSERT_FALSE(composed);
    EXPECT_THAT(composed.error().Message(), HasSubstr(c.error));
    // Send checks the envelope's addresses itself, whatever text it is handed.
    if (std::string_view(c.name).find("address") != std::string_view::npos) {
      auto sent = Send({.url = server.url()}, m, "Subject: x\r\n\r\nx\r\n");
      ASSERT_FALSE(sent);
      EXPECT_THAT(sent.error().Message(), HasSubstr(c.error));
    }
  }
  EXPECT_THAT(server.Messages(), IsEmpty());
}

TEST(Send, LogsInWhenAUserIsSetAndNeverShowsThePassword) {
  SmtpServer server(SmtpServer::Mode::kAuth);
  ASSERT_TRUE(server.ok());
  Message m = invoiceMessage();
  auto composed = Compose(m, NewMessageID("ostrell.example"));
  ASSERT_TRUE(composed);

  auto wrong =
      Send({.url = server.url(), .user = "clerk", .password = "not the pass"}, m, *composed);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(),
              HasSubstr("the mail server refused the login: 535 5.7.8 Authentication "
                        "credentials invalid"));
  EXPECT_THAT(wrong.error().Message(), Not(HasSubstr("not the pass")));
  // Without a login the server refuses the message itself.
  auto anonymous = Send({.url = server.url()}, m, *composed);
  ASSERT_FALSE(anonymous);
  EXPECT_THAT(anonymous.error().Message(), HasSubstr("the mail server refused the message: 530"));
  EXPECT_THAT(server.Messages(), IsEmpty());

  auto sent = Send({.url = server.url(), .user = "clerk", .password = "s3cret pass"}, m, *composed);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(Send, OnlySmtpUrls) {
  Message m = invoiceMessage();
  for (const char* url : {"http://127.0.0.1:25", "file:///etc/passwd", "", "smtp://"}) {
    SCOPED_TRACE(url);
    auto sent = Send({.url = url}, m, "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "SMTP_URL must start with smtp:// or smtps://");
  }
}

}  // namespace
}  // namespace mail
