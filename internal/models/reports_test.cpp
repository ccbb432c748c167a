// The reports against sums the test takes on its own, in SQL, over small books: entries on the
// first and last day of a period, a leap day, several on one day, entries without a valid date,
// a year-end closing entry.
#include "internal/models/reports.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

struct Line {
  const char* code;
  double debit;
  double credit;
};

base::Date day(const char* text) { return *base::ParseDate(text); }

class Reports : public testing::DatabaseTest {
 protected:
  // Stores an entry with its lines as the journal form would (any date text), and gives its id.
  int64_t post(const std::string& date, const std::string& reference, std::vector<Line> lines) {
    Sql("INSERT INTO journal_entries (entry_date, description, reference) VALUES (?, ?, ?)",
        {date, "Entry on " + date, reference});
    const int64_t id = Int("SELECT MAX(id) FROM journal_entries");
    for (const Line& l : lines) {
      Sql("INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
          "SELECT ?, id, ?, ? FROM gl_accounts WHERE code = ?",
          {id, l.debit, l.credit, l.code});
    }
    return id;
  }

  // The books the tests read: Q1 2024 against Q4 2023.
  void book() {
    post("2023-12-31", "", {{"1100", 70, 0}, {"4000", 0, 70}});            // last day of Q4
    post("2023-12-31", "CLOSE-2023", {{"4000", 70, 0}, {"3100", 0, 70}});  // closes Q4's sale
    post("2024-01-01", "", {{"1100", 100, 0}, {"4000", 0, 100}});          // first day of Q1
    post("2024-02-15", "", {{"1000", 40, 0}, {"1100", 0, 40}});            // three on one day
    post("2024-02-15", "", {{"5100", 12.5, 0}, {"1000", 0, 12.5}});
    post("2024-02-15", "", {{"4000", 3, 0}, {"1000", 0, 3}});        // a refund: a revenue debit
    post("2024-02-29", "", {{"5200", 50, 0}, {"2000", 0, 50}});      // leap day
    post("2024-03-31", "", {{"1000", 200, 0}, {"4100", 0, 200}});    // last day of Q1
    post("2024-04-01", "", {{"1000", 1000, 0}, {"4000", 0, 1000}});  // after Q1
    post("2024-02-10", "", {{"1000", 9, 0}, {"3000", 0, 9}});        // stored late, dated early
    undated_empty = post("", "", {{"1000", 5, 0}, {"4000", 0, 5}});
    undated_impossible = post("2024-02-30", "", {{"5300", 7, 0}, {"1000", 0, 7}});
    undated_balance_only = post("1/3/2024", "", {{"1000", 11, 0}, {"3000", 0, 11}});
  }

  // The oracle: SQLite's own date arithmetic tells a calendar date (a day moved by no days
  // comes back as it was only when it exists: "2024-02-30" becomes 2024-03-01), and text
  // comparison orders such dates.
  static constexpr const char* kDated = "date(je.entry_date, '+0 days') IS je.entry_date";

  // Debits minus credits of an account's lines dated in [from, to], closing entries kept or not.
  double net(const char* code, const char* from, const char* to, bool closing = true) {
    return Real(std::string("SELECT COALESCE(SUM(jl.debit - jl.credit), 0) FROM journal_lines jl "
                            "JOIN journal_entries je ON je.id = jl.journal_entry_id "
                            "JOIN gl_accounts a ON a.id = jl.account_id WHERE a.code = ? AND ") +
                    kDated + " AND je.entry_date BETWEEN ? AND ?" +
                    (closing ? "" : " AND je.reference NOT LIKE 'CLOSE-%'"),
                {code, from, to});
  }

  int64_t undated_empty = 0, undated_impossible = 0, undated_balance_only = 0;
};

std::vector<int64_t> ids(const std::vector<UndatedEntry>& list) {
  std::vector<int64_t> out;
  for (const UndatedEntry& e : list) out.push_back(e.ID);
  return out;
}

TEST_F(Reports, IncomeStatementCountsEachPeriodByTheEntryDate) {
  book();
  auto s = IncomeStatementFor(*db_, {day("2024-01-01"), day("2024-03-31")});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Previous, (base::Period{day("2023-10-01"), day("2023-12-31")}));
  ASSERT_EQ(s->Revenue.size(), 2u);
  ASSERT_EQ(s->Expenses.size(), 4u);
  double revenue = 0, expenses = 0, prev_revenue = 0, prev_expenses = 0;
  for (const ReportAccount& a : s->Revenue) {
    SCOPED_TRACE(a.Code);
    const double want = -net(a.Code.c_str(), "2024-01-01", "2024-03-31", false);
    const double want_prev = -net(a.Code.c_str(), "2023-10-01", "2023-12-31", false);
    EXPECT_DOUBLE_EQ(a.Amount, want);
    EXPECT_DOUBLE_EQ(a.Previous, want_prev);
    revenue += want;
    prev_revenue += want_prev;
  }
  for (const ReportAccount& a : s->Expenses) {
    SCOPED_TRACE(a.Code);
    const double want = net(a.Code.c_str(), "2024-01-01", "2024-03-31", false);
    EXPECT_DOUBLE_EQ(a.Amount, want);
    expenses += want;
    prev_expenses += net(a.Code.c_str(), "2023-10-01", "2023-12-31", false);
  }
  // The figures the fixture was written for, so that the oracle cannot drift with the code.
  EXPECT_DOUBLE_EQ(s->TotalRevenue, 100 - 3 + 200);
  EXPECT_DOUBLE_EQ(s->TotalExpenses, 12.5 + 50);
  EXPECT_DOUBLE_EQ(s->TotalRevenue, revenue);
  EXPECT_DOUBLE_EQ(s->TotalExpenses, expenses);
  EXPECT_DOUBLE_EQ(s->NetIncome, revenue - expenses);
  // The closing entry of 31 December is left out: Q4 keeps its sale of 70.
  EXPECT_DOUBLE_EQ(s->PreviousRevenue, 70);
  EXPECT_DOUBLE_EQ(s->PreviousRevenue, prev_revenue);
  EXPECT_DOUBLE_EQ(s->PreviousNetIncome, prev_revenue - prev_expenses);
  // Undated entries with income lines are listed with those lines; the one that moves only a
  // balance-sheet account is not this report's.
  EXPECT_EQ(ids(s->Undated), (std::vector<int64_t>{undated_empty, undated_impossible}));
  EXPECT_DOUBLE_EQ(s->Undated[0].Credit, 5);
  EXPECT_DOUBLE_EQ(s->Undated[1].Debit, 7);
  EXPECT_EQ(s->Undated[1].EntryDate, "2024-02-30");
  EXPECT_EQ(s->Undated[1].Description, "Entry on 2024-02-30");
}

TEST_F(Reports, BalanceSheetAndTrialBalanceCountEveryLineUpToTheDay) {
  book();
  for (const char* as_of : {"2023-12-31", "2024-02-15", "2024-02-29", "2024-03-31", "2030-01-01"}) {
    SCOPED_TRACE(as_of);
    auto bs = BalanceSheetAsOf(*db_, day(as_of));
    ASSERT_TRUE(bs) << bs.error().Message();
    auto check = [&](const std::vector<ReportAccount>& rows, int side) {
      for (const ReportAccount& a : rows) {
        SCOPED_TRACE(a.Code);
        EXPECT_NEAR(a.Amount, side * net(a.Code.c_str(), "0001-01-01", as_of), 1e-9);
      }
    };
    check(bs->Assets, 1);
    check(bs->Liabilities, -1);
    check(bs->Equity, -1);
    EXPECT_EQ(bs->Assets.size() + bs->Liabilities.size() + bs->Equity.size(), 7u);
    double earnings = 0;
    for (const char* code : {"4000", "4100", "5000", "5100", "5200", "5300"}) {
      earnings -= net(code, "0001-01-01", as_of);
    }
    EXPECT_NEAR(bs->UnclosedEarnings, earnings, 1e-9);
    EXPECT_NEAR(bs->Difference, 0, 1e-9);
    EXPECT_EQ(ids(bs->Undated),
              (std::vector<int64_t>{undated_empty, undated_impossible, undated_balance_only}));

    auto tb = TrialBalanceAsOf(*db_, day(as_of));
    ASSERT_TRUE(tb) << tb.error().Message();
    ASSERT_EQ(tb->Rows.size(), 13u);
    for (const TrialBalanceLine& row : tb->Rows) {
      SCOPED_TRACE(row.Code);
      double debit = 0, credit = 0;
      ASSERT_TRUE(db_->QueryRow(std::string("SELECT COALESCE(SUM(jl.debit), 0), "
                                            "COALESCE(SUM(jl.credit), 0) FROM journal_lines jl "
                                            "JOIN journal_entries je ON je.id = "
                                            "jl.journal_entry_id WHERE jl.account_id = ? AND ") +
                                    kDated + " AND je.entry_date <= ?",
                                {row.AccountID, as_of}, debit, credit));
      EXPECT_DOUBLE_EQ(row.Debit, debit);
      EXPECT_DOUBLE_EQ(row.Credit, credit);
      EXPECT_DOUBLE_EQ(row.Net, debit - credit);
    }
    EXPECT_NEAR(tb->TotalDebit, tb->TotalCredit, 1e-9);
    EXPECT_EQ(tb->Undated.size(), 3u);
  }
  // Before any line, every figure is 0 and the sheet balances.
  auto empty = BalanceSheetAsOf(*db_, day("2020-01-01"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalAssets, 0);
  EXPECT_EQ(empty->TotalLiabilitiesAndEquity, 0);
}

TEST_F(Reports, TrialBalanceWithoutADayIsTheWholeJournal) {
  book();
  auto whole = TrialBalanceAsOf(*db_, std::nullopt);
  auto plain = GetTrialBalance(*db_);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(plain);
  ASSERT_EQ(whole->Rows.size(), plain->size());
  for (size_t i = 0; i < plain->size(); ++i) {
    SCOPED_TRACE((*plain)[i].Code);
    EXPECT_EQ(whole->Rows[i].Code, (*plain)[i].Code);
    EXPECT_DOUBLE_EQ(whole->Rows[i].Debit, (*plain)[i].Debit);
    EXPECT_DOUBLE_EQ(whole->Rows[i].Credit, (*plain)[i].Credit);
  }
  EXPECT_TRUE(whole->Undated.empty());  // counted, not left out
}

TEST_F(Reports, AccountLedgerRunsFromTheOpeningBalanceInDateOrder) {
  book();
  const int64_t cash = Int("SELECT id FROM gl_accounts WHERE code = '1000'");
  auto ledger = AccountLedgerOpen(*db_, cash, day("2024-02-11"), day("2024-03-31"));
  ASSERT_TRUE(ledger) << ledger.error().Message();
  const AccountLedgerSummary& s = ledger->Summary();
  EXPECT_DOUBLE_EQ(s.Opening, net("1000", "0001-01-01", "2024-02-10"));
  EXPECT_DOUBLE_EQ(s.Opening, 9);
  // The period's lines in date order, entries of one day by id, with the running balance.
  std::vector<std::tuple<std::string, int64_t, double>> want;
  {
    auto rows = db_->Query(std::string("SELECT je.entry_date, je.id, jl.debit - jl.credit FROM "
                                       "journal_lines jl JOIN journal_entries je ON je.id = "
                                       "jl.journal_entry_id WHERE jl.account_id = ? AND ") +
                               kDated +
                               " AND je.entry_date BETWEEN '2024-02-11' AND '2024-03-31' "
                               "ORDER BY je.entry_date, je.id, jl.id",
                           {cash});
    ASSERT_TRUE(rows);
    while (rows->Next()) {
      std::string d;
      int64_t id = 0;
      double amount = 0;
      ASSERT_TRUE(rows->Scan(d, id, amount));
      want.emplace_back(d, id, amount);
    }
  }
  ASSERT_EQ(want.size(), 4u);
  double running = s.Opening;
  for (const auto& [d, id, amount] : want) {
    SCOPED_TRACE(id);
    auto line = ledger->Next();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->EntryDate, d);
    EXPECT_EQ((*line)->EntryID, id);
    running += amount;
    EXPECT_DOUBLE_EQ((*line)->Balance, running);
  }
  auto end = ledger->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_DOUBLE_EQ(s.Closing, running);
  EXPECT_EQ(s.LineCount, 4);
  // The undated entries' lines on cash are listed apart, in no balance.
  ASSERT_EQ(s.UndatedLines.size(), 3u);
  EXPECT_EQ(s.UndatedLines[0].EntryID, undated_empty);
  EXPECT_EQ(s.UndatedLines[2].Description, "Entry on 1/3/2024");

  // A credit-side account runs as credits minus debits.
  const int64_t payable = Int("SELECT id FROM gl_accounts WHERE code = '2000'");
  auto ap = AccountLedgerOpen(*db_, payable, std::nullopt, std::nullopt);
  ASSERT_TRUE(ap);
  EXPECT_DOUBLE_EQ(ap->Summary().Closing, 50);

  auto missing = AccountLedgerOpen(*db_, 9999, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(Reports, AccountLedgerReadsPastItsBatches) {
  const int64_t cash = Int("SELECT id FROM gl_accounts WHERE code = '1000'");
  const int64_t sales = Int("SELECT id FROM gl_accounts WHERE code = '4000'");
  const int64_t n = 2 * static_cast<int64_t>(kLedgerBatch) + 7;
  // Dated backwards as they are stored, so that ledger order is the reverse of id order.
  Sql("INSERT INTO journal_entries (entry_date, description, reference) "
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
      "SELECT date('2025-12-31', '-' || (i / 3) || ' days'), 'Sale ' || i, '' FROM k",
      {n});
  Sql("INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
      "SELECT id, ?, id * 0.01, 0 FROM journal_entries UNION ALL "
      "SELECT id, ?, 0, id * 0.01 FROM journal_entries",
      {cash, sales});
  auto ledger = AccountLedgerOpen(*db_, cash, std::nullopt, std::nullopt);
  ASSERT_TRUE(ledger);
  int64_t count = 0;
  std::string last_date;
  int64_t last_id = 0;
  double balance = 0;
  while (true) {
    auto line = ledger->Next();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    ++count;
    EXPECT_TRUE(std::tie((*line)->EntryDate, (*line)->EntryID) > std::tie(last_date, last_id));
    last_date = (*line)->EntryDate;
    last_id = (*line)->EntryID;
    balance = (*line)->Balance;
  }
  EXPECT_EQ(count, n);
  EXPECT_NEAR(balance, 0.01 * n * (n + 1) / 2, 1e-6);
  EXPECT_NEAR(ledger->Summary().Closing, balance, 1e-6);
}

TEST_F(Reports, BalanceSheetBalancesOnRandomBooks) {
  std::mt19937 rng(20260103);
  const std::vector<std::string> codes = {"1000", "1100", "1200", "2000", "2100", "3000", "3100",
                                          "4000", "4100", "5000", "5100", "5200", "5300"};
  const std::vector<std::string> odd_dates = {"", "2025-02-29", "soon", "2025-13-01"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int e = 0; e < 300; ++e) {
    std::string date;
    if (pick(20) == 0) {
      date = odd_dates[pick(odd_dates.size())];
    } else {
      date = base::FormatDate(base::AddDays(day("2024-01-01"), static_cast<int64_t>(pick(730))));
    }
    // Two to four lines, the last taking up the difference, in cents and odd doubles.
    std::vector<Line> lines;
    double balance = 0;
    const size_t n = 2 + pick(3);
    for (size_t i = 0; i + 1 < n; ++i) {
      const double amount = static_cast<double>(pick(1000000)) / 100 + (pick(4) == 0 ? 1e-3 : 0);
      const bool debit = pick(2) == 0;
      lines.push_back({codes[pick(codes.size())].c_str(), debit ? amount : 0, debit ? 0 : amount});
      balance += debit ? amount : -amount;
    }
    lines.push_back(
        {codes[pick(codes.size())].c_str(), balance < 0 ? -balance : 0, balance > 0 ? balance : 0});
    post(date, pick(30) == 0 ? "CLOSE-X" : "", lines);
  }
  for (const char* as_of : {"2023-12-31", "2024-06-30", "2024-12-31", "2025-03-01", "2026-01-01"}) {
    SCOPED_TRACE(as_of);
    auto bs = BalanceSheetAsOf(*db_, day(as_of));
    ASSERT_TRUE(bs);
    EXPECT_NEAR(bs->TotalAssets, bs->TotalLiabilitiesAndEquity, 1e-6);
    EXPECT_NEAR(bs->Difference, 0, 1e-6);
  }
}

TEST_F(Reports, UndatedEntriesAreThoseWithoutACalendarDate) {
  book();
  post("0000-01-01", "", {});  // SQLite's date() takes year 0; the books do not
  const int64_t year_zero = Int("SELECT MAX(id) FROM journal_entries");
  auto undated = UndatedEntries(*db_);
  ASSERT_TRUE(undated) << undated.error().Message();
  EXPECT_EQ(ids(*undated), (std::vector<int64_t>{undated_empty, undated_impossible,
                                                 undated_balance_only, year_zero}));
  EXPECT_DOUBLE_EQ((*undated)[2].Debit, 11);
}

}  // namespace
}  // namespace models
