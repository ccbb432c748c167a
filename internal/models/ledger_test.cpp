#include "internal/models/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "internal/models/amounts.h"
#include "internal/models/books.h"
#include "internal/models/posting.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kRange = "-1,000,000,000 to 1,000,000,000";

class LedgerTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto accounts = GLAccountGetAll(*db_);
    ASSERT_TRUE(accounts.has_value());
    for (const auto& a : *accounts) id_[a.Code] = a.ID;
  }

  // A manual entry of (code, debit, credit) lines.
  base::Result<void> Post(std::string date,
                          std::vector<std::tuple<std::string, double, double>> lines,
                          int64_t* id = nullptr) {
    JournalEntry je;
    je.EntryDate = std::move(date);
    je.Description = "manual";
    je.Reference = "REF";
    for (auto& [code, debit, credit] : lines) {
      JournalLine l;
      l.AccountID = id_.count(code) ? id_[code] : 9999;
      l.Debit = debit;
      l.Credit = credit;
      je.Lines.push_back(l);
    }
    auto r = JournalEntryInsert(*db_, je);
    if (id) *id = je.ID;
    return r;
  }

  double Balance(const std::string& code) {
    return Real("SELECT balance FROM gl_accounts WHERE code = ?", {code});
  }

  std::map<std::string, int64_t> id_;
};

TEST_F(LedgerTest, FreshLedgerIsEmpty) {
  auto accounts = GLAccountGetAll(*db_);
  ASSERT_TRUE(accounts.has_value());
  std::vector<std::string> codes;
  for (const auto& a : *accounts) {
    codes.push_back(a.Code);
    EXPECT_EQ(a.Balance, 0);
  }
  EXPECT_THAT(codes, ::testing::ElementsAre("1000", "1100", "1200", "2000", "2100", "3000", "3100",
                                            "4000", "4100", "5000", "5100", "5200", "5300"));
  EXPECT_EQ((*accounts)[1].Name, "Accounts Receivable");
  EXPECT_EQ((*accounts)[1].Type, "asset");
  auto tb = GetTrialBalance(*db_);
  ASSERT_TRUE(tb.has_value());
  ASSERT_EQ(tb->size(), 13u);
  for (const auto& r : *tb) EXPECT_EQ(std::make_pair(r.Debit, r.Credit), std::make_pair(0.0, 0.0));
  auto entries = JournalEntryGetAll(*db_);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(RevenueThisMonth(*db_), 0);
}

TEST_F(LedgerTest, BalanceRuleOnDoublesWithinOneCent) {
  struct Case {
    std::vector<std::tuple<std::string, double, double>> lines;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{{"1000", 0.01, 0}}, ""},
      {{{"1000", 100.00, 0}, {"4000", 0, 99.99}}, "debits (100.00) must equal credits (99.99)"},
      {{{"1000", 50.00, 0}, {"4000", 0, 49.99}}, ""},
      {{{"1000", 10.01, 0}, {"4000", 0, 10.00}}, ""},
      {{{"1000", 100.005, 0}, {"4000", 0, 100}}, ""},
      {{{"1000", 0, 0.0101}}, "debits (0.00) must equal credits (0.01)"},
      // Amounts the books cannot hold are refused before any sum is formed, naming the field.
      {{{"1000", kInf, kInf}}, "Debit of line 1 must be a number from " + kRange},
      {{{"1000", 1, 0}, {"4000", 0, kInf}}, "Credit of line 2 must be a number from " + kRange},
      {{{"1000", kInf, 0}, {"4000", 0, -kInf}}, "Debit of line 1 must be a number from " + kRange},
      {{{"1000", kNaN, 0}, {"4000", 0, 1}}, "Debit of line 1 must be a number from " + kRange},
      // Once cancelled out in the sum: 1000 vanished beside 1e300 and the entry was stored.
      {{{"1000", 1000, 0}, {"5000", 1e300, 0}, {"5000", -1e300, 0}},
       "Debit of line 2 must be a number from " + kRange},
      {{{"1000", -50, 0}, {"4000", 0, -50}}, ""},
      // The sums are exact, so the order of the lines cannot move the difference. Added in turn
      // as doubles, 0.01 beside 123456789 came back as 0.0100000054 (refused), and 0.01000001
      // beside 1e9 as 0.0099999905 (taken).
      {{{"5000", 123456789, 0}, {"5000", 0.01, 0}, {"5000", -123456789, 0}}, ""},
      {{{"5000", 1e9, 0}, {"5000", 0.01000001, 0}, {"5000", -1e9, 0}},
       "debits (0.01) must equal credits (0.00)"},
      {{}, ""},  // no lines: a bare header
  };
  for (const auto& c : cases) {
    const std::string before = Dump();
    const size_t entries = JournalEntryGetAll(*db_)->size();
    int64_t id = -1;
    auto r = Post("2024-05-01", c.lines, &id);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_GT(id, 0);
      EXPECT_EQ(JournalEntryGetAll(*db_)->size(), entries + 1);
    } else {
      ASSERT_FALSE(r.has_value()) << c.refusal;
      EXPECT_EQ(r.error().Message(), c.refusal);
      EXPECT_EQ(id, 0);
      EXPECT_EQ(Dump(), before);
    }
  }
  // The books check judges the entries taken at the edge as JournalEntryInsert did.
  auto report = BooksCheck(*db_);
  ASSERT_TRUE(report.has_value());
  for (const auto& fault : report->Faults) {
    EXPECT_NE(fault.Kind, "journal entries not balanced within 0.01") << fault.Examples.front();
  }
  // Stored unrounded; negative amounts move balances the other way.
  EXPECT_EQ(Real("SELECT debit FROM journal_lines WHERE debit > 100 AND debit < 101"), 100.005);
  EXPECT_DOUBLE_EQ(Balance("1000"), 0.01 + 50 + 10.01 + 100.005 - 50);
  EXPECT_DOUBLE_EQ(Balance("4000"), -49.99 - 10.00 - 100 + 50);
}

// Every amount at the limit is taken; one step beyond, or a total or balance beyond theirs, is
// refused with nothing stored. So no balance can reach infinity, however often it is posted.
TEST_F(LedgerTest, AmountsTotalsAndBalancesStayWithinTheirLimits) {
  const double beyond = std::nextafter(kMaxAmount, kInf);
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, double, double>> lines;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"at the limit both ways",
       {{"1000", kMaxAmount, -kMaxAmount}, {"4000", -kMaxAmount, kMaxAmount}},
       ""},
      {"a debit just beyond",
       {{"1000", beyond, 0}, {"4000", 0, beyond}},
       "Debit of line 1 must be a number from " + kRange},
      {"a credit just beyond, negative",
       {{"1000", -kMaxAmount, 0}, {"4000", 0, -beyond}},
       "Credit of line 2 must be a number from " + kRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Dump();
    auto r = Post("2024-05-01", c.lines);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.refusal);
      EXPECT_EQ(Dump(), before);
    }
  }

  // An entry of many lines at the limit: its total debits may not pass kMaxBalance.
  std::vector<std::tuple<std::string, double, double>> many(1001, {"5000", kMaxAmount, 0});
  many.emplace_back("1000", 0, 1001 * kMaxAmount);  // one credit beyond a line's limit
  std::string before = Dump();
  auto r = Post("2024-05-01", many);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Credit of line 1002 must be a number from " + kRange);
  many.pop_back();
  for (int i = 0; i < 1001; ++i) many.emplace_back("1000", 0, kMaxAmount);
  r = Post("2024-05-01", many);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Total debits must be a number from -1,000,000,000,000 to 1,000,000,000,000");
  EXPECT_EQ(Dump(), before);

  // A balanced entry posted again and again: the balance stops at kMaxBalance, the entry that
  // would pass it is undone whole, and a move back toward zero is still taken. (The balances
  // are set near the limit directly rather than by a thousand entries.)
  Sql("UPDATE gl_accounts SET balance = ? WHERE code = '5100'", {kMaxBalance - kMaxAmount});
  Sql("UPDATE gl_accounts SET balance = ? WHERE code = '2000'", {-(kMaxBalance - kMaxAmount)});
  const std::vector<std::tuple<std::string, double, double>> big = {{"5100", kMaxAmount, 0},
                                                                    {"2000", 0, kMaxAmount}};
  ASSERT_TRUE(Post("2024-05-01", big).has_value());
  EXPECT_EQ(Balance("5100"), kMaxBalance);
  before = Dump();
  r = Post("2024-05-01", big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the balance of account 5100 would pass 1,000,000,000,000");
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(Post("2024-05-02", {{"5100", 0, 0.01}, {"2000", 0.01, 0}}).has_value());
  EXPECT_EQ(Balance("5100"), kMaxBalance - 0.01);
}

TEST_F(LedgerTest, ManualEntryMovesBalancesAndReadsBackWithTotals) {
  int64_t id = 0;
  ASSERT_TRUE(Post("2024-05-01", {{"1000", 250, 0}, {"4000", 0, 250}}, &id).has_value());
  EXPECT_EQ(Balance("1000"), 250);
  EXPECT_EQ(Balance("4000"), -250);

  auto je = JournalEntryGetByID(*db_, id);
  ASSERT_TRUE(je.has_value()) << je.error().Message();
  EXPECT_EQ(je->EntryDate, "2024-05-01");
  EXPECT_EQ(je->Reference, "REF");
  ASSERT_EQ(je->Lines.size(), 2u);
  EXPECT_EQ(je->Lines[0].AccountCode, "1000");
  EXPECT_EQ(je->Lines[0].AccountName, "Cash");
  EXPECT_EQ(je->Lines[0].JournalEntryID, id);
  EXPECT_EQ(je->Lines[1].AccountCode, "4000");
  EXPECT_EQ(je->Lines[1].Credit, 250);
  EXPECT_EQ(je->TotalDebit, 250);
  EXPECT_EQ(je->TotalCredit, 250);

  // A line on an account that does not exist undoes the whole entry; the record keeps the id
  // its header was given, which names no entry any more.
  const std::string before = Dump();
  int64_t undone = 0;
  auto r = Post("2024-05-02", {{"1000", 5, 0}, {"nope", 0, 5}}, &undone);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "constraint failed: FOREIGN KEY constraint failed (787)");
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(undone, id + 1);
  auto gone = JournalEntryGetByID(*db_, undone);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().IsNotFound());

  // The list: newest stored first (not by entry date), totals per entry, no lines.
  int64_t bare = 0, third = 0;
  ASSERT_TRUE(Post("2099-01-01", {}, &bare).has_value());
  ASSERT_TRUE(Post("2000-01-01", {{"5000", 1.5, 0}, {"5000", 0.505, 0}, {"1000", 0, 2}}, &third)
                  .has_value());
  Sql("UPDATE journal_entries SET created_at = '2024-01-01 00:00:0' || id");
  auto list = JournalEntryGetAll(*db_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, third);
  EXPECT_EQ((*list)[0].TotalDebit, 1.5 + 0.505);
  EXPECT_EQ((*list)[0].TotalCredit, 2);
  EXPECT_EQ((*list)[1].ID, bare);
  EXPECT_EQ((*list)[1].TotalDebit, 0);
  EXPECT_EQ((*list)[2].ID, id);
  EXPECT_EQ((*list)[2].TotalCredit, 250);
  for (const auto& e : *list) EXPECT_TRUE(e.Lines.empty());
  auto header = JournalEntryGetByID(*db_, bare);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->Lines.empty());

  auto tb = GetTrialBalance(*db_);
  ASSERT_TRUE(tb.has_value());
  std::map<std::string, std::pair<double, double>> by_code;
  for (const auto& row : *tb) by_code[row.Code] = {row.Debit, row.Credit};
  EXPECT_EQ(by_code["1000"], std::make_pair(250.0, 2.0));  // gross, not netted
  EXPECT_EQ(by_code["4000"], std::make_pair(0.0, 250.0));
  EXPECT_EQ(by_code["5000"], std::make_pair(1.5 + 0.505, 0.0));
  EXPECT_EQ(by_code["1100"], std::make_pair(0.0, 0.0));

  auto missing = JournalEntryGetByID(*db_, 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());

  // Totals that cannot be read stay 0; the list itself still comes.
  Sql("DROP TABLE journal_lines");
  list = JournalEntryGetAll(*db_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 3u);
  for (const auto& e : *list) EXPECT_EQ(e.TotalDebit + e.TotalCredit, 0);
  EXPECT_EQ(RevenueThisMonth(*db_), 0);
}

// 0.1 + 0.2 + 0.3 added in turn is 0.6000000000000001, a compensated sum (SQLite's SUM) 0.6:
// the list, the walk, the entry's page and the look-up by reference all total the one way.
TEST_F(LedgerTest, EveryReaderTotalsAnEntryTheSameWay) {
  int64_t id = 0;
  ASSERT_TRUE(
      Post("2024-05-01",
           {{"5000", 0.1, 0}, {"5000", 0.2, 0}, {"5000", 0.3, 0}, {"1000", 0, 0.6000000000000001}},
           &id)
          .has_value());
  const double in_turn = 0.1 + 0.2 + 0.3;
  ASSERT_NE(in_turn, 0.6);

  auto by_id = JournalEntryGetByID(*db_, id);
  ASSERT_TRUE(by_id.has_value()) << by_id.error().Message();
  auto by_reference = JournalEntryGetByReference(*db_, "REF");
  ASSERT_TRUE(by_reference.has_value()) << by_reference.error().Message();
  ASSERT_EQ(by_reference->size(), 1u);
  auto list = JournalEntryGetAll(*db_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  std::vector<double> walked;
  ASSERT_TRUE(JournalEntryEach(*db_, ListPeriod{}, [&](const JournalEntry& e) {
                walked.push_back(e.TotalDebit);
                return base::Ok();
              }).has_value());
  ASSERT_EQ(walked.size(), 1u);

  EXPECT_EQ(by_id->TotalDebit, in_turn);
  EXPECT_EQ((*by_reference)[0].TotalDebit, in_turn);
  EXPECT_EQ((*list)[0].TotalDebit, in_turn);
  EXPECT_EQ(walked[0], in_turn);
}

TEST_F(LedgerTest, RevenueCountsRevenueCreditsFromTheFirstOfThisMonthOn) {
  struct Case {
    std::string date_sql;
    std::string account;
    double debit, credit;
    double want_after;  // RevenueThisMonth after this entry
  } cases[] = {
      {"date('now', 'start of month', '-1 day')", "4000", 0, 100, 0},
      {"date('now', 'start of month')", "4000", 0, 100, 100},
      {"date('now', 'start of month', '+1 month')", "4000", 0, 100, 200},  // no upper bound
      {"date('now')", "4000", 30, 0, 200},                                 // debits ignored
      {"date('now')", "4100", 0, 5, 205},                                  // every revenue type
      {"date('now')", "5000", 0, 7, 205},                                  // not revenue
      {"''", "4000", 0, 9, 205},                                           // empty date
      // Another form is no date to the text comparison (MM/DD/YYYY sorts before any
      // YYYY-MM-DD of this millennium, whatever the day).
      {"strftime('%m/%d/%Y', 'now')", "4000", 0, 11, 205},
  };
  for (const auto& c : cases) {
    const std::string date = Text("SELECT " + c.date_sql);
    ASSERT_TRUE(
        Post(date, {{c.account, c.debit, c.credit}, {"1000", c.credit, c.debit}}).has_value());
    EXPECT_EQ(RevenueThisMonth(*db_), c.want_after) << c.date_sql << " " << c.account;
  }
}

// The trial balance against SQL's own grouping of the same lines (joining the chart to the
// grouped sums), to the cent, on lines stored directly (as imported books may hold them) whose
// sums depend on the order of adding; and beyond the amount limits, where SQL's plain adding
// in turn loses cents beside 1e15, the sums keep them.
TEST_F(LedgerTest, TrialBalanceAgreesToTheCentWithSqlsOwnGrouping) {
  // An account whose code sorts before the seeded ones but whose id comes last.
  Sql("INSERT INTO gl_accounts (code, name, type) VALUES ('0900', 'Petty Cash', 'asset')");
  const int64_t entry =
      Int("INSERT INTO journal_entries (entry_date, description) VALUES ('2024-01-01', 'x') "
          "RETURNING id");
  struct Line {
    const char* code;
    double debit, credit;
  };
  auto store = [&](std::initializer_list<Line> lines, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const Line& l : lines) {
        Sql("INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) VALUES "
            "(?, (SELECT id FROM gl_accounts WHERE code = ?), ?, ?)",
            {entry, l.code, l.debit, l.credit});
      }
    }
  };
  auto cents = [](double v) { return std::llround(v * 100); };
  auto byCode = [&] {
    auto tb = GetTrialBalance(*db_);
    EXPECT_TRUE(tb.has_value()) << tb.error().Message();
    std::map<std::string, std::pair<long long, long long>> out;
    for (const auto& row : tb.value_or(std::vector<TrialBalanceRow>{})) {
      out[row.Code] = {cents(row.Debit), cents(row.Credit)};
    }
    return out;
  };
  // 40 rounds: enough lines for the roundings of adding in turn to gather.
  store({{"1000", 1e9, 0},
         {"1100", 0.01, 0},
         {"1000", 0.01, 0},
         {"1000", -1e9, 0},
         {"1000", 0.01, 0},
         {"4000", 0, 0.1},
         {"4000", 0, 0.2},
         {"0900", 123.45, 0},
         {"1100", 0, 1e-3},
         {"4000", 0, 999999999.99},
         {"4000", 0, 0.07},
         {"4000", 0, -999999999.99},
         {"5000", 1 / 3.0, 0},
         {"5000", 2 / 3.0, 0}},
        40);

  auto tb = GetTrialBalance(*db_);
  ASSERT_TRUE(tb.has_value()) << tb.error().Message();
  auto want = db_->Query(
      "SELECT a.code, a.name, a.type, COALESCE(SUM(jl.debit), 0), COALESCE(SUM(jl.credit), 0) "
      "FROM gl_accounts a LEFT JOIN journal_lines jl ON jl.account_id = a.id "
      "GROUP BY a.id ORDER BY a.code");
  ASSERT_TRUE(want.has_value());
  size_t i = 0;
  for (; want->Next(); ++i) {
    TrialBalanceRow w;
    ASSERT_TRUE(want->Scan(w.Code, w.Name, w.Type, w.Debit, w.Credit).has_value());
    ASSERT_LT(i, tb->size());
    const TrialBalanceRow& got = (*tb)[i];
    SCOPED_TRACE(w.Code);
    EXPECT_EQ(got.Code, w.Code);
    EXPECT_EQ(got.Name, w.Name);
    EXPECT_EQ(got.Type, w.Type);
    EXPECT_EQ(cents(got.Debit), cents(w.Debit));
    EXPECT_EQ(cents(got.Credit), cents(w.Credit));
  }
  EXPECT_EQ(i, tb->size());
  EXPECT_EQ((*tb)[0].Code, "0900");

  struct Want {
    const char* code;
    long long debit, credit;  // in cents
  };
  auto expectCents = [&](std::initializer_list<Want> wants) {
    auto got = byCode();
    for (const Want& w : wants) {
      SCOPED_TRACE(w.code);
      EXPECT_EQ(got[w.code], std::make_pair(w.debit, w.credit));
    }
  };
  expectCents({{"0900", 493800, 0},
               {"1000", 80, 0},    // 40 x (1e9 + 0.01 - 1e9 + 0.01)
               {"1100", 40, 4},    // 40 x 0.01; 40 x 0.001
               {"4000", 0, 1480},  // 40 x (0.3 + 0.07)
               {"5000", 4000, 0},  // 40 x (1/3 + 2/3)
               {"2100", 0, 0}});   // an account without lines
  store({{"4000", 0, 1e15}, {"4000", 0, 0.07}, {"4000", 0, -1e15}}, 40);
  expectCents({{"4000", 0, 1480 + 280}});
}

TEST_F(LedgerTest, RevenueAccountCarriesBothBalanceRules) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {100});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, order).has_value());
  ASSERT_TRUE(Post("2024-05-01", {{"4000", 100, 0}, {"1000", 0, 100}}).has_value());
  auto tb = GetTrialBalance(*db_);
  ASSERT_TRUE(tb.has_value());
  for (const auto& row : *tb) {
    if (row.Code == "4000") {
      EXPECT_EQ(std::make_pair(row.Debit, row.Credit), std::make_pair(100.0, 100.0));
    }
  }
  EXPECT_EQ(Balance("4000"), 200);
}

// The cursor gives the journal in the list's order across batch boundaries, each entry with
// the totals its own page shows; entries stored while it reads are left out; a batch that
// fails ends it with that error for good.
TEST_F(LedgerTest, CursorReadsTheJournalInBatchesAsOneSnapshot) {
  std::vector<int64_t> ids(7);
  for (size_t i = 0; i < ids.size(); ++i) {
    const double a = 0.1 * static_cast<double>(i + 1);
    ASSERT_TRUE(
        Post("2024-05-01", {{"1000", a, 0}, {"1000", 0.2, 0}, {"4000", 0, a + 0.2}}, &ids[i])
            .has_value());
  }
  Sql("UPDATE journal_entries SET created_at = datetime('2024-01-01', '+' || (id / 2) || ' days')");
  // The order expected: created_at newest first, and within one second the later entry first.
  std::vector<int64_t> order;
  auto rows = db_->Query("SELECT id FROM journal_entries ORDER BY created_at DESC, id DESC");
  ASSERT_TRUE(rows.has_value());
  while (rows->Next()) {
    int64_t id = 0;
    ASSERT_TRUE(rows->Scan(id).has_value());
    order.push_back(id);
  }
  rows->Close();

  for (size_t batch : {size_t{1}, size_t{2}, size_t{7}, size_t{50}}) {
    SCOPED_TRACE(batch);
    auto cursor = JournalEntryScan(*db_, batch);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().Message();
    int64_t late = 0;
    ASSERT_TRUE(Post("2024-06-01", {{"1000", 9, 0}, {"4000", 0, 9}}, &late).has_value());
    std::vector<int64_t> got;
    while (true) {
      auto e = cursor->Next();
      ASSERT_TRUE(e.has_value()) << e.error().Message();
      if (!*e) break;
      got.push_back((*e)->ID);
      auto page = JournalEntryGetByID(*db_, (*e)->ID);
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ((*e)->TotalDebit, page->TotalDebit);  // exactly: summed in the same order
      EXPECT_EQ((*e)->TotalCredit, page->TotalCredit);
      EXPECT_TRUE((*e)->Lines.empty());
    }
    EXPECT_EQ(got, order);
    EXPECT_FALSE(cursor->Next().value());  // stays at the end
    order.insert(order.begin(), late);     // the next cursor lists it, first
  }

  auto cut = JournalEntryScan(*db_, 3);
  ASSERT_TRUE(cut.has_value());
  Sql("UPDATE journal_entries SET created_at = 'never' WHERE id = ?", {ids[1]});
  size_t read = 0;
  base::Result<std::optional<JournalEntry>> e;
  while ((e = cut->Next()) && *e) ++read;
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().Message(), ::testing::HasSubstr("cannot read \"never\" as a time"));
  EXPECT_EQ(read, 9u);  // three whole batches of the 11 entries; the fourth holds ids[1]
  EXPECT_FALSE(cut->Next().has_value());
  EXPECT_FALSE(JournalEntryGetAll(*db_).has_value());  // never a short list
}

// A period keeps the entries dated in it, across batches of which it keeps none; the walk of
// JournalEntryEach gives the same entries oldest first, each with its lines.
TEST_F(LedgerTest, APeriodKeepsItsEntriesAcrossBatches) {
  const char* dates[] = {"2025-01-01", "2024-12-31", "",           "2024-12-30", "2025-1-5",
                         "2025-03-31", "2025-04-01", "2025-02-30", "2025-02-15", "2023-01-01"};
  std::vector<int64_t> ids;
  for (const char* date : dates) {
    int64_t id = 0;
    ASSERT_TRUE(Post(date, {{"1000", 2, 0}, {"4000", 0, 2}}, &id).has_value());
    ids.push_back(id);
  }
  const ListPeriod q1{.From = "2025-01-01", .To = "2025-03-31"};
  const std::vector<int64_t> want = {ids[8], ids[5], ids[0]};  // newest stored first
  for (size_t batch : {size_t{1}, size_t{2}, size_t{3}, size_t{50}}) {
    SCOPED_TRACE(batch);
    auto cursor = JournalEntryScan(*db_, batch, q1);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().Message();
    std::vector<int64_t> got;
    while (true) {
      auto e = cursor->Next();
      ASSERT_TRUE(e.has_value()) << e.error().Message();
      if (!*e) break;
      got.push_back((*e)->ID);
      EXPECT_EQ((*e)->TotalDebit, 2);
    }
    EXPECT_EQ(got, want);
  }

  std::vector<int64_t> walked;
  ASSERT_TRUE(JournalEntryEach(*db_, q1, [&](const JournalEntry& e) {
                walked.push_back(e.ID);
                EXPECT_EQ(e.Lines.size(), 2u);
                EXPECT_EQ(e.TotalCredit, 2);
                return base::Ok();
              }).has_value());
  EXPECT_EQ(walked, std::vector<int64_t>(want.rbegin(), want.rend()));
  size_t all = 0;
  ASSERT_TRUE(JournalEntryEach(*db_, {}, [&](const JournalEntry&) {
                ++all;
                return base::Ok();
              }).has_value());
  EXPECT_EQ(all, std::size(dates));
}

}  // namespace
}  // namespace models
