// The correction routes, the audit rows every change leaves, the audit page and its CSV, the
// History sections, and the gate's end of sessions of disabled users and changed passwords.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/models/audit.h"
#include "internal/models/user.h"
#include "platform/crypto/bcrypt.h"

namespace handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CorrectionPages : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    auto hash = crypto::BcryptHash("maria-password", crypto::kBcryptMinCost);
    ASSERT_TRUE(hash);
    models::User maria;
    maria.Username = "maria";
    maria.PasswordHash = *hash;
    ASSERT_TRUE(models::UserInsert(db(), maria));
    maria_id_ = maria.ID;
  }

  // Sent as maria, with the cookie her login would have given now.
  testing::Send AsMaria(bool htmx = false) {
    return {.htmx = htmx, .logged_in = false, .headers = {{"cookie", SessionCookie(maria_id_)}}};
  }

  // "who|action|kind|id" for every audit row, oldest first.
  std::vector<std::string> AuditRows() {
    std::vector<std::string> out;
    auto rows = db().Query(
        "SELECT username || '|' || action || '|' || record_kind || '|' || "
        "COALESCE(record_id, '') FROM audit_log ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string row;
      EXPECT_TRUE(rows->Scan(row));
      out.push_back(row);
    }
    return out;
  }

  int64_t maria_id_ = 0;
};

// One walk through every route that changes something, by two users: each change leaves its
// rows (who, what, which record), each refusal none.
TEST_F(CorrectionPages, EveryChangeLeavesItsAuditRows) {
  const auto maria = AsMaria();
  struct Step {
    std::string what;
    testing::Answer answer;
    int status;
  };
  Step steps[] = {
      {"customer created", PostForm("/customers", {{"name", "Acme"}}, maria), 303},
      {"customer updated", Put("/customers/1", {{"name", "Acme Ltd"}}), 303},
      {"order created", PostForm("/orders", {{"customer_id", "1"}}, maria), 303},
      {"order updated",
       Put("/orders/1", {{"customer_id", "1"}, {"order_date", "2027-01-02"}, {"notes", "rush"}},
           maria),
       303},
      {"line added",
       PostForm("/orders/1/lines",
                {{"description", "Widget"}, {"quantity", "2"}, {"unit_price", "10"}}, maria),
       200},
      {"second line",
       PostForm("/orders/1/lines",
                {{"description", "Gadget"}, {"quantity", "1"}, {"unit_price", "5"}}, maria),
       200},
      {"line deleted", Delete("/orders/1/lines/2"), 200},
      {"confirmed", PostForm("/orders/1/confirm", {}, maria), 303},
      {"fulfilled", PostForm("/orders/1/fulfill", {}, maria), 303},
      {"paid", PostForm("/invoices/1/pay", {}), 303},
      {"payment undone", PostForm("/invoices/1/payment/reverse", {}), 303},
      {"voided", PostForm("/invoices/1/void", {}, maria), 303},
      {"voided again (refused)", PostForm("/invoices/1/void", {}, maria), 409},
      {"paid when void (refused)", PostForm("/invoices/1/pay", {}, maria), 409},
      {"entry posted",
       PostForm("/ledger/journal",
                {{"entry_date", "2026-05-01"},
                 {"description", "rent"},
                 {"reference", ""},
                 {"account_id",
                  std::to_string(QueryInt("SELECT id FROM gl_accounts WHERE code = '5200'"))},
                 {"debit", "40"},
                 {"credit", ""},
                 {"account_id",
                  std::to_string(QueryInt("SELECT id FROM gl_accounts WHERE code = '1000'"))},
                 {"debit", ""},
                 {"credit", "40"}},
                maria),
       303},
      {"reversed", PostForm("/ledger/journal/5/reverse", {{"entry_date", "2026-05-02"}}), 303},
      {"reversed again (refused)",
       PostForm("/ledger/journal/5/reverse", {{"entry_date", "2026-05-02"}}), 409},
      {"closed", PostForm("/ledger/close", {{"through", "2026-12-31"}}), 303},
      {"posted into the closed year (refused)",
       PostForm("/ledger/journal/1/reverse", {{"entry_date", "2026-12-01"}}), 409},
      {"customer still named (refused)", Delete("/customers/1"), 500},
      {"second order", PostForm("/orders", {{"customer_id", "1"}}, maria), 303},
      {"cancelled", PostForm("/orders/2/cancel", {}, maria), 303},
      {"order deleted", Delete("/orders/2", maria), 303},
      {"customer to delete", PostForm("/customers", {{"name", "Temp"}}), 303},
      {"customer deleted", Delete("/customers/2"), 303},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.answer.status, s.status) << s.answer.body;
  }
  EXPECT_THAT(
      AuditRows(),
      ::testing::ElementsAre(
          "maria|created|customer|1", "admin|updated|customer|1", "maria|created|order|1",
          "maria|updated|order|1", "maria|line added|order|1", "maria|line added|order|1",
          "admin|line deleted|order|1", "maria|confirmed|order|1", "maria|fulfilled|order|1",
          "maria|created|invoice|1", "maria|posted|journal_entry|1", "admin|paid|invoice|1",
          "admin|posted|journal_entry|2", "admin|payment undone|invoice|1",
          "admin|posted|journal_entry|3", "maria|voided|invoice|1", "maria|posted|journal_entry|4",
          "maria|posted|journal_entry|5", "admin|reversed|journal_entry|5",
          "admin|posted|journal_entry|6", "admin|closed|journal_entry|7", "maria|created|order|2",
          "maria|cancelled|order|2", "maria|deleted|order|2", "admin|created|customer|2",
          "admin|deleted|customer|2"));
  // The summaries carry the values before and after.
  EXPECT_EQ(QueryText("SELECT summary FROM audit_log WHERE action = 'updated' AND "
                      "record_kind = 'customer'"),
            "name: \"Acme\" → \"Acme Ltd\"");
  EXPECT_EQ(QueryText("SELECT summary FROM audit_log WHERE action = 'voided'"),
            "INV-00001; status: \"pending\" → \"void\"; amount $20.00");
  EXPECT_EQ(QueryText("SELECT summary FROM audit_log WHERE action = 'confirmed'"),
            "status: \"draft\" → \"confirmed\"");
  // The rows cannot be changed or removed afterwards.
  EXPECT_FALSE(db().Exec("UPDATE audit_log SET username = 'nobody'"));
  EXPECT_FALSE(db().Exec("DELETE FROM audit_log"));

  // The History of each record's page, and the audit page's filters.
  EXPECT_THAT(Get("/ledger/journal/5").body, HasSubstr("Posted by maria, "));
  EXPECT_THAT(Get("/ledger/journal/5").body,
              HasSubstr("Reversed by <a class=\"link\" href=\"/ledger/journal/6\">#6</a>"));
  EXPECT_THAT(Get("/ledger/journal/6").body,
              HasSubstr("Reverses <a class=\"link\" href=\"/ledger/journal/5\">#5</a>"));
  EXPECT_THAT(Get("/orders/1").body, HasSubstr("Fulfilled by maria, "));
  EXPECT_THAT(Get("/invoices/1").body, HasSubstr("Voided by maria, "));
  EXPECT_THAT(Get("/customers/1").body, HasSubstr("Updated by admin, "));
  testing::Answer page = Get("/audit?user=admin&kind=invoice");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(testing::Occurrences(page.body, "data-audit-row"), 2u);
  EXPECT_EQ(
      testing::Occurrences(Get("/audit?from=2000-01-01&to=2000-12-31").body, "data-audit-row"), 0u);
  EXPECT_EQ(testing::Occurrences(Get("/audit").body, "data-audit-row"), AuditRows().size());
}

// Logins, failed logins and logouts are rows too: the name and the address, never the password.
TEST_F(CorrectionPages, LoginsFailedLoginsAndLogoutsAreRecorded) {
  testing::Answer in = PostForm("/login", {{"username", "maria"}, {"password", "maria-password"}},
                                {.logged_in = false});
  ASSERT_EQ(in.status, 303);
  testing::Answer wrong = PostForm(
      "/login", {{"username", "maria"}, {"password", "not-her-password"}}, {.logged_in = false});
  EXPECT_THAT(wrong.body, HasSubstr("Invalid username or password"));
  EXPECT_EQ(PostForm("/logout", {}, AsMaria()).status, 303);
  EXPECT_THAT(AuditRows(),
              ::testing::ElementsAre("maria|logged in|session|2", "maria|login failed|session|",
                                     "maria|logged out|session|2"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE summary LIKE '%password%'"), 0);
}

// A browser logged in before its user was disabled, or before a new password, is sent to the
// login page at its next request, its cookie dropped; a new login works again once allowed.
TEST_F(CorrectionPages, TheGateEndsSessionsOfDisabledUsersAndOldPasswords) {
  const testing::Send before = AsMaria();
  const testing::Send before_htmx = AsMaria(true);
  ASSERT_EQ(Get("/", before).status, 200);

  auto hash = crypto::BcryptHash("a-new-password", crypto::kBcryptMinCost);
  ASSERT_TRUE(hash);
  ASSERT_TRUE(models::UserUpdatePassword(db(), "maria", *hash));
  testing::Answer old = Get("/", before);
  EXPECT_EQ(old.status, 303);
  EXPECT_EQ(old.Header("Location"), "/login");
  EXPECT_THAT(old.Header("Set-Cookie"), HasSubstr("Max-Age=0"));
  EXPECT_EQ(Get("/customers", before_htmx).status, 401);
  EXPECT_EQ(Get("/", AsMaria()).status, 200) << "a session of the new password passes";

  const testing::Send current = AsMaria();
  // As `ostrell user disable` does it: the change and its audit row.
  auto disabled = models::UserSetDisabled(db(), "maria", true);
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(*disabled);
  ASSERT_TRUE(models::AuditWrite(db(), "command line (test)",
                                 {"disabled", models::kAuditUser, maria_id_, "user maria"}));
  EXPECT_EQ(Get("/", current).status, 303);
  testing::Answer login = PostForm(
      "/login", {{"username", "maria"}, {"password", "a-new-password"}}, {.logged_in = false});
  EXPECT_EQ(login.status, 200);
  EXPECT_THAT(login.body, HasSubstr("Invalid username or password"));

  ASSERT_TRUE(models::UserSetDisabled(db(), "maria", false));
  login = PostForm("/login", {{"username", "maria"}, {"password", "a-new-password"}},
                   {.logged_in = false});
  EXPECT_EQ(login.status, 303) << "enabled again, with the password she had";
  EXPECT_EQ(Get("/", current).status, 303) << "a session from before the disable stays ended";
  // Admin's own session was never touched.
  EXPECT_EQ(Get("/").status, 200);
}

// A session cookie from before sessions carried the fingerprint, or naming no user, passes no
// more.
TEST_F(CorrectionPages, ASessionWithoutAValidFingerprintIsRefused) {
  for (const char* user_id : {"1", "99"}) {
    SCOPED_TRACE(user_id);
    auto encoded =
        handler().Store.Encode("ostrell-session", {{"user_id", int64_t{std::stoll(user_id)}},
                                                   {"username", std::string("admin")},
                                                   {"pw", std::string("0000000000000000")}});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(Get("/", {.logged_in = false, .headers = {{"cookie", "ostrell-session=" + *encoded}}})
                  .status,
              303);
  }
}

TEST_F(CorrectionPages, AManualEntryMayNotTakeAReservedReference) {
  for (const char* ref : {"REV-1", "CLOSE-2026-12-31"}) {
    SCOPED_TRACE(ref);
    testing::Answer a = PostForm(
        "/ledger/journal",
        {{"entry_date", "2027-01-01"},
         {"description", "posing"},
         {"reference", ref},
         {"account_id", std::to_string(QueryInt("SELECT id FROM gl_accounts WHERE code = '1000'"))},
         {"debit", "5"},
         {"credit", ""},
         {"account_id", std::to_string(QueryInt("SELECT id FROM gl_accounts WHERE code = '4000'"))},
         {"debit", ""},
         {"credit", "5"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr("kept for reversals and closings"));
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM journal_entries"), 0);
}

// An order whose total is below zero is invoiced as a credit note: we owe, the customer does
// not pay. A void invoice says so and offers neither payment nor void.
TEST_F(CorrectionPages, CreditNotesAndVoidInvoicesSayWhatIsOwed) {
  Exec("INSERT INTO customers (name) VALUES ('Acme')");
  ASSERT_EQ(PostForm("/orders", {{"customer_id", "1"}}).status, 303);
  ASSERT_EQ(PostForm("/orders/1/lines",
                     {{"description", "Refund"}, {"quantity", "1"}, {"unit_price", "-3.89"}})
                .status,
            200);
  ASSERT_EQ(PostForm("/orders/1/fulfill", {}).status, 303);
  testing::Answer credit = Get("/invoices/1");
  EXPECT_THAT(credit.body, HasSubstr("Credit note</h1>"));
  EXPECT_THAT(credit.body, HasSubstr("We owe you $3.89"));
  EXPECT_THAT(credit.body, Not(HasSubstr("Please pay")));

  ASSERT_EQ(PostForm("/invoices/1/void", {}).status, 303);
  testing::Answer voided = Get("/invoices/1");
  EXPECT_THAT(voided.body, HasSubstr("This invoice is void"));
  EXPECT_THAT(voided.body, Not(HasSubstr("data-pay")));
  EXPECT_THAT(voided.body, Not(HasSubstr("data-void")));
  EXPECT_THAT(Get("/invoices?status=void").body, HasSubstr("INV-00001"));
  EXPECT_THAT(Get("/invoices?status=pending").body, Not(HasSubstr("INV-00001")));
}

// The download read back by Python's csv module: every row whole, the quoting undone, a name
// that a spreadsheet would run as a formula defused.
TEST_F(CorrectionPages, TheAuditListDownloadsAsCsv) {
  ASSERT_EQ(PostForm("/customers", {{"name", "Acme, \"the\" best\nshop"}}, AsMaria()).status, 303);
  ASSERT_EQ(
      PostForm("/login", {{"username", "=2+3"}, {"password", "x"}}, {.logged_in = false}).status,
      200);
  testing::Answer csv = Get("/audit?format=csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  const std::filesystem::path file = dir_ / "audit.csv";
  std::ofstream(file, std::ios::binary) << csv.body;
  const std::string command =
      "python3 -c 'import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline=\"\"))); "
      "print(len(rows), set(map(len, rows)), repr(rows[1][2]), repr(rows[2][2]), "
      "repr(rows[2][6]))' " +
      file.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ASSERT_EQ(pclose(pipe), 0) << out;
  // Newest first: the failed login, then the customer.
  EXPECT_EQ(out, "3 {7} \"'=2+3\" 'maria' 'name: \"\" → \"Acme, \"the\" best\\nshop\"'\n");
  EXPECT_EQ(Get("/audit?format=csv&user=nobody").body,
            "id,at_utc,user,action,record_kind,record_id,summary\r\n");
  // The filters name the file; Excel has the same rows; a day that is not one is refused.
  EXPECT_EQ(Get("/audit?format=csv&user=maria&from=2026-01-01").Header("Content-Disposition"),
            "attachment; filename=\"audit-log-maria-from-2026-01-01.csv\"");
  testing::Answer xlsx = Get("/audit?format=xlsx");
  ASSERT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.body.substr(0, 2), "PK");
  EXPECT_EQ(Get("/audit?from=2026-02-30").status, 400);
  EXPECT_EQ(Get("/audit?format=pdf").status, 400);
  EXPECT_THAT(Get("/audit?user=maria").body, HasSubstr("/audit?user=maria&amp;format=csv"));
}

}  // namespace
}  // namespace handlers
