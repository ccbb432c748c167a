// The corrections: reversing an entry, voiding an invoice, undoing a payment, closing a period.
// Each walk runs its steps on fresh books and checks after every step what it did, the balances
// it left and that the books check (ostrell check) still holds.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/models/books.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/posting.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

class CorrectionsTest : public testing::DatabaseTest {
 protected:
  // Runs `work` in one IMMEDIATE transaction, committed when it succeeds.
  template <typename Work>
  base::Result<void> InTx(Work work) {
    auto tx = db_->Begin(sqlite::TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    auto r = work(*tx);
    if (!r) return base::Fail(r.error());
    return tx->Commit();
  }

  int64_t Account(std::string_view code) {
    return Int("SELECT id FROM gl_accounts WHERE code = ?", {code});
  }

  // A manual entry of two lines dated `date`: `debit` debited, `credit` credited by `amount`.
  base::Result<int64_t> Post(std::string date, std::string_view debit, std::string_view credit,
                             double amount) {
    JournalEntry je;
    je.EntryDate = std::move(date);
    je.Description = "manual";
    JournalLine d, c;
    d.AccountID = Account(debit);
    d.Debit = amount;
    c.AccountID = Account(credit);
    c.Credit = amount;
    je.Lines = {d, c};
    if (auto s = JournalEntryInsert(*db_, je); !s) return base::Fail(s.error());
    return je.ID;
  }

  std::map<std::string, double> Balances() {
    std::map<std::string, double> out;
    for (const char* code : {"1000", "1100", "3100", "4000", "4100", "5100"}) {
      out[code] = Real("SELECT balance FROM gl_accounts WHERE code = ?", {code});
    }
    return out;
  }

  void ExpectBooksHold() {
    auto report = BooksCheck(*db_);
    ASSERT_TRUE(report) << report.error().Message();
    for (const auto& f : report->Faults) {
      ADD_FAILURE() << f.Kind << ": " << f.Count << " " << f.Error
                    << (f.Examples.empty() ? "" : " " + f.Examples.front());
    }
  }

  // One step of a walk: what it does, the refusal it must meet (empty: it must succeed), and
  // what the books hold afterwards (the balances named; an invoice's status when named).
  struct Step {
    std::string what;
    std::function<base::Result<void>()> run;
    std::string refused;
    std::map<std::string, double> balances;
    std::string invoice_status;
  };

  void Walk(int64_t invoice_id, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      const std::string before = Dump();
      auto r = step.run();
      if (step.refused.empty()) {
        EXPECT_TRUE(r) << r.error().Message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), step.refused);
        EXPECT_TRUE(r.error().IsRefused());
        EXPECT_EQ(Dump(), before) << "a refused correction wrote something";
      }
      auto balances = Balances();
      for (const auto& [code, want] : step.balances) {
        EXPECT_NEAR(balances[code], want, 1e-9) << "account " << code;
      }
      if (!step.invoice_status.empty()) {
        EXPECT_EQ(Text("SELECT status FROM invoices WHERE id = ?", {invoice_id}),
                  step.invoice_status);
      }
      ExpectBooksHold();
    }
  }
};

TEST_F(CorrectionsTest, ReverseAnEntryOnce) {
  auto posted = Post("2026-12-20", "1000", "4100", 100);
  ASSERT_TRUE(posted) << posted.error().Message();
  const int64_t id = *posted;
  int64_t reversal_id = 0;
  auto reverse = [&](std::string date) {
    return InTx([&](sqlite::Tx& tx) -> base::Result<void> {
      auto made = JournalEntryReverse(tx, id, date);
      if (!made) return base::Fail(made.error());
      reversal_id = made->ID;
      return base::Ok();
    });
  };
  Walk(0,
       {
           {"post", [] { return base::Ok(); }, "", {{"1000", 100}, {"4100", -100}}, ""},
           {"reverse", [&] { return reverse("2027-01-02"); }, "", {{"1000", 0}, {"4100", 0}}, ""},
           {"reverse again",
            [&] { return reverse("2027-01-02"); },
            fmt::format("Entry #{} was already reversed by entry #{}.", id, id + 1),
            {{"1000", 0}, {"4100", 0}},
            ""},
           {"a date that is no day",
            [&] {
              return InTx([&](sqlite::Tx& tx) -> base::Result<void> {
                auto made = JournalEntryReverse(tx, reversal_id, "2027-02-30");
                return made ? base::Ok() : base::Fail(made.error());
              });
            },
            "The date of a reversal must be a day, as YYYY-MM-DD.",
            {{"1000", 0}},
            ""},
       });
  auto reversal = JournalEntryGetByID(*db_, reversal_id);
  ASSERT_TRUE(reversal);
  EXPECT_EQ(reversal->EntryDate, "2027-01-02");
  EXPECT_EQ(reversal->Reference, fmt::format("REV-{}", id));
  EXPECT_EQ(reversal->Description, fmt::format("Reversal of entry #{}: manual", id));
  ASSERT_EQ(reversal->Lines.size(), 2u);
  EXPECT_EQ(reversal->Lines[0].AccountCode, "1000");
  EXPECT_EQ(reversal->Lines[0].Credit, 100);
  EXPECT_EQ(ReversedEntryID(*reversal), id);
  auto by = JournalEntryReversedBy(*db_, id);
  ASSERT_TRUE(by);
  EXPECT_EQ(*by, reversal_id);
}

TEST_F(CorrectionsTest, VoidAPendingInvoice) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {150});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order));
  const int64_t invoice = Int("SELECT MAX(id) FROM invoices");
  auto voidIt = [&] {
    return InTx([&](sqlite::Tx& tx) -> base::Result<void> {
      auto v = InvoiceVoid(tx, invoice);
      return v ? base::Ok() : base::Fail(v.error());
    });
  };
  Walk(invoice,
       {
           {"fulfil", [] { return base::Ok(); }, "", {{"1100", 150}, {"4000", 150}}, "pending"},
           {"void", voidIt, "", {{"1100", 0}, {"4000", 0}, {"1000", 0}}, "void"},
           {"pay the void invoice",
            [&] { return InvoiceMarkPaid(*db_, invoice); },
            "Invoice INV-00001 is void and cannot be paid.",
            {{"1000", 0}},
            "void"},
           {"void again", voidIt, "Invoice INV-00001 is already void.", {{"4000", 0}}, "void"},
       });
  EXPECT_EQ(InvoiceTotalOutstanding(*db_), 0);
  EXPECT_EQ(InvoiceCountByStatus(*db_, "pending"), 0);
  auto overdue = InvoiceGetOverdue(*db_, "2999-01-01");
  ASSERT_TRUE(overdue);
  EXPECT_TRUE(overdue->empty());
}

TEST_F(CorrectionsTest, UndoAPaymentThenPayAgain) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {80});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order));
  const int64_t invoice = Int("SELECT MAX(id) FROM invoices");
  auto undo = [&] {
    return InTx([&](sqlite::Tx& tx) -> base::Result<void> {
      auto u = InvoicePaymentReverse(tx, invoice);
      return u ? base::Ok() : base::Fail(u.error());
    });
  };
  Walk(invoice, {
                    {"pay",
                     [&] { return InvoiceMarkPaid(*db_, invoice); },
                     "",
                     {{"1000", 80}, {"1100", 0}, {"4000", 80}},
                     "paid"},
                    {"void a paid invoice",
                     [&] {
                       return InTx([&](sqlite::Tx& tx) -> base::Result<void> {
                         auto v = InvoiceVoid(tx, invoice);
                         return v ? base::Ok() : base::Fail(v.error());
                       });
                     },
                     "Invoice INV-00001 is paid: undo its payment first, then void it.",
                     {{"1000", 80}},
                     "paid"},
                    {"undo", undo, "", {{"1000", 0}, {"1100", 80}, {"4000", 80}}, "pending"},
                    {"undo again",
                     undo,
                     "Invoice INV-00001 is not paid: there is no payment to undo.",
                     {{"1000", 0}},
                     "pending"},
                    {"pay again",
                     [&] { return InvoiceMarkPaid(*db_, invoice); },
                     "",
                     {{"1000", 80}, {"1100", 0}},
                     "paid"},
                });
  EXPECT_EQ(Text("SELECT COALESCE(paid_date, 'none') FROM invoices WHERE id = ?", {invoice}),
            Text("SELECT date('now')"));
}

TEST_F(CorrectionsTest, CloseAYearAndReopenIt) {
  ASSERT_TRUE(Post("2026-06-01", "1000", "4100", 200));
  ASSERT_TRUE(Post("2026-07-01", "5100", "1000", 50));
  // Dated after the day closed: stays open.
  ASSERT_TRUE(Post("2027-01-01", "1000", "4100", 7));
  int64_t closing_id = 0;
  auto close = [&](std::string through) {
    return InTx([&](sqlite::Tx& tx) -> base::Result<void> {
      auto c = CloseBooks(tx, through, "2027-01-03");
      if (!c) return base::Fail(c.error());
      closing_id = c->ID;
      return base::Ok();
    });
  };
  auto reopen = [&] {
    return InTx([&](sqlite::Tx& tx) -> base::Result<void> {
      auto r = JournalEntryReverse(tx, closing_id, "2027-01-03");
      return r ? base::Ok() : base::Fail(r.error());
    });
  };
  auto postInto = [&](std::string date) {
    return [this, date] {
      auto p = Post(date, "1000", "4100", 1);
      return p ? base::Ok() : base::Fail(p.error());
    };
  };
  Walk(0, {
              {"today is not past",
               [&] { return close("2027-01-03"); },
               "Only a past day can be closed.",
               {},
               ""},
              {"close 2026",
               [&] { return close("2026-12-31"); },
               "",
               {{"4100", -7}, {"5100", 0}, {"3100", -150}, {"1000", 157}},
               ""},
              {"post into the closed year",
               postInto("2026-11-30"),
               "The books are closed through 2026-12-31",
               {{"1000", 157}},
               ""},
              {"post on the closing day",
               postInto("2026-12-31"),
               "The books are closed through 2026-12-31",
               {{"1000", 157}},
               ""},
              {"close an earlier day",
               [&] { return close("2026-06-30"); },
               "The books are closed through 2026-12-31",
               {},
               ""},
              {"post after the closed year", postInto("2027-01-02"), "", {{"1000", 158}}, ""},
              {"reopen", reopen, "", {{"4100", -208}, {"5100", 50}, {"3100", 0}}, ""},
              {"post into the reopened year", postInto("2026-11-30"), "", {{"4100", -209}}, ""},
          });
  auto through = BooksClosedThrough(*db_);
  ASSERT_TRUE(through);
  EXPECT_FALSE(*through);
  EXPECT_EQ(Text("SELECT reference FROM journal_entries WHERE id = ?", {closing_id}),
            "CLOSE-2026-12-31");
  auto closings = ClosingsGetAll(*db_);
  ASSERT_TRUE(closings);
  ASSERT_EQ(closings->size(), 1u);
  EXPECT_TRUE((*closings)[0].ReversedBy.has_value());
}

// Two reversals of one entry at once (two tabs): one posts, the other is refused.
TEST_F(CorrectionsTest, TwoReversalsAtOnceMakeOne) {
  auto posted = Post("2027-01-01", "1000", "4100", 10);
  ASSERT_TRUE(posted);
  std::atomic<int> made{0}, refused{0};
  std::vector<std::thread> tabs;
  for (int i = 0; i < 4; ++i) {
    tabs.emplace_back([&] {
      auto r = InTx([&](sqlite::Tx& tx) -> base::Result<void> {
        auto m = JournalEntryReverse(tx, *posted, "2027-01-02");
        return m ? base::Ok() : base::Fail(m.error());
      });
      (r ? made : refused)++;
    });
  }
  for (auto& t : tabs) t.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM journal_entries WHERE reference = ?",
                {fmt::format("REV-{}", *posted)}),
            1);
  ExpectBooksHold();
}

}  // namespace
}  // namespace models
