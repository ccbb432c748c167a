#include "bench/models/datagen.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::system_clock;
using Seconds = std::chrono::sys_seconds;

constexpr std::array kFirstNames = {"Anna",  "Ben",   "Carla", "David", "Elif",  "Farid",
                                    "Grace", "Hugo",  "Ines",  "Jonas", "Kiri",  "Lena",
                                    "Marco", "Nadia", "Oskar", "Priya", "Quinn", "Rosa",
                                    "Sven",  "Tara",  "Umar",  "Vera",  "Wim",   "Yusuf"};
constexpr std::array kLastNames = {"Smith", "Garcia", "Okafor", "Novak",  "Jensen", "Rossi",
                                   "Kowal", "Haddad", "Larsen", "Moreau", "Tanaka", "Silva",
                                   "Weber", "Nguyen", "Murphy", "Ivanov", "Costa",  "Becker",
                                   "Sato",  "Khan",   "Dubois", "Meyer",  "Walsh",  "Berg"};
constexpr std::array kCompanyWords = {"Trading", "Supplies", "Logistics",  "Bakery",  "Garage",
                                      "Studio",  "Foods",    "Outfitters", "Systems", "Farm"};
constexpr std::array kProducts = {"Widget",         "Gadget",       "Bolt pack (100)",
                                  "Cable, 2 m",     "Service hour", "Delivery",
                                  "Paint, 5 l",     "Timber plank", "Consulting day",
                                  "Spare part kit", "Label roll",   "Coffee beans, 1 kg"};
constexpr std::array kOpenStatuses = {"draft", "confirmed", "cancelled"};

std::string dateText(Seconds t) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::string timeText(Seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{} {:02d}:{:02d}:{:02d}", dateText(t), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// One journal entry to write; entries are written in time order so that ids follow time.
struct Entry {
  enum class Kind { kInvoice, kPayment, kManual } kind;
  Seconds at;
  int64_t invoice = 0;  // index into invoices, for the automatic postings
  std::string description, reference;
  std::vector<std::tuple<int64_t, double, double>> lines;  // account id, debit, credit
};

class Generator {
 public:
  Generator(sqlite::Tx& tx, const Scale& scale, uint32_t seed)
      : tx_(tx),
        scale_(scale),
        rng_(seed),
        now_(std::chrono::floor<std::chrono::seconds>(Clock::now())) {}

  base::Result<Generated> Run() {
    if (auto r = checkEmpty(); !r) return base::Fail(r.error());
    if (auto r = readAccounts(); !r) return base::Fail(r.error());
    if (auto r = customers(); !r) return base::Fail(r.error());
    if (auto r = orders(); !r) return base::Fail(r.error());
    if (auto r = invoicesAndEntries(); !r) return base::Fail(r.error());
    if (auto r = balances(); !r) return base::Fail(r.error());
    return out_;
  }

 private:
  int64_t pick(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  double money(int64_t lo_cents, int64_t hi_cents) {
    return static_cast<double>(pick(lo_cents, hi_cents)) / 100;
  }
  // A moment in the past year, uniformly.
  Seconds pastYear() { return now_ - std::chrono::seconds(pick(0, 365 * 86400)); }

  base::Result<void> checkEmpty() {
    for (const char* sql :
         {"SELECT COUNT(*) FROM customers", "SELECT COUNT(*) FROM orders",
          "SELECT COUNT(*) FROM invoices", "SELECT COUNT(*) FROM journal_entries"}) {
      int64_t n = 0;
      if (auto r = tx_.QueryRow(sql, {}, n); !r) return r;
      if (n != 0) return base::Fail("generating data: the database already holds business data");
    }
    return base::Ok();
  }

  base::Result<void> readAccounts() {
    for (const char* code :
         {"1000", "1100", "1200", "3000", "4000", "4100", "5000", "5100", "5200", "5300", "2000"}) {
      int64_t id = 0;
      if (auto r = tx_.QueryRow("SELECT id FROM gl_accounts WHERE code = ?", {code}, id); !r) {
        return base::Fail(r.error().Wrap(fmt::format("generating data: account {}", code)));
      }
      account_[code] = id;
    }
    return base::Ok();
  }

  base::Result<void> customers() {
    std::vector<Seconds> times;
    for (int64_t i = 0; i < scale_.customers; ++i) times.push_back(pastYear());
    std::sort(times.begin(), times.end());
    for (int64_t i = 0; i < scale_.customers; ++i) {
      const std::string first = kFirstNames[pick(0, kFirstNames.size() - 1)];
      const std::string last = kLastNames[pick(0, kLastNames.size() - 1)];
      std::string name, email;
      if (pick(0, 2) == 0) {
        name =
            fmt::format("{} {} {}", last, kCompanyWords[pick(0, kCompanyWords.size() - 1)], i + 1);
        email = fmt::format("office{}@{}.example", i + 1, last);
      } else {
        name = fmt::format("{} {}", first, last);
        email = fmt::format("{}.{}{}@mail.example", first, last, i + 1);
      }
      std::transform(email.begin(), email.end(), email.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      const std::string phone = fmt::format("+44 20 {:04d} {:04d}", pick(0, 9999), pick(0, 9999));
      const std::string address = fmt::format("{} High Street, Town {}", pick(1, 200), pick(1, 90));
      const std::string at = timeText(times[i]);
      auto r = tx_.Exec(
          "INSERT INTO customers (name, email, phone, address, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {name, email, phone, address, at, at});
      if (!r) return base::Fail(r.error());
      customer_ids_.push_back(r->last_insert_id);
      customer_times_.push_back(times[i]);
      ++out_.customers;
    }
    return base::Ok();
  }

  base::Result<void> orders() {
    if (customer_ids_.empty()) return base::Ok();
    // Each order is placed after its customer was created.
    std::vector<std::pair<Seconds, int64_t>> placed;  // time, customer index
    for (int64_t i = 0; i < scale_.orders; ++i) {
      const auto c = pick(0, customer_ids_.size() - 1);
      const auto span = (now_ - customer_times_[c]).count();
      placed.emplace_back(customer_times_[c] + std::chrono::seconds(pick(0, span)), c);
    }
    std::sort(placed.begin(), placed.end());
    // Which orders are fulfilled (and invoiced): a random subset of the requested size.
    std::vector<char> fulfilled(placed.size(), 0);
    std::fill_n(fulfilled.begin(), std::min<int64_t>(scale_.invoices, placed.size()), 1);
    std::shuffle(fulfilled.begin(), fulfilled.end(), rng_);

    const double quantities[] = {1, 1, 1, 2, 2, 3, 5, 10, 12, 0.5, 2.5, 1.25};
    for (size_t i = 0; i < placed.size(); ++i) {
      const auto [at, c] = placed[i];
      const std::string status = fulfilled[i] ? "fulfilled" : kOpenStatuses[pick(0, 2)];
      const std::string created = timeText(at);
      const std::string notes = pick(0, 3) == 0 ? "Deliver to the back door" : "";
      auto r = tx_.Exec(
          "INSERT INTO orders (customer_id, status, order_date, total_amount, notes, created_at, "
          "updated_at) VALUES (?, ?, ?, 0, ?, ?, ?)",
          {customer_ids_[c], status, dateText(at), notes, created, created});
      if (!r) return base::Fail(r.error());
      const int64_t order_id = r->last_insert_id;
      const int64_t n_lines = pick(1, 7);
      for (int64_t l = 0; l < n_lines; ++l) {
        const double qty = quantities[pick(0, std::size(quantities) - 1)];
        const double price = money(50, 99999);
        auto line = tx_.Exec(
            "INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) "
            "VALUES (?, ?, ?, ?, ?)",
            {order_id, kProducts[pick(0, kProducts.size() - 1)], qty, price, qty * price});
        if (!line) return base::Fail(line.error());
        ++out_.order_lines;
      }
      // The total is the database's own SUM of the lines, as the record functions store it: a
      // sum added up here could differ from it in the last bits (SQLite 3.43 and later sum with
      // compensation). The invoice is over the total as stored.
      double total = 0;
      auto t = tx_.QueryRow(
          "UPDATE orders SET total_amount = (SELECT COALESCE(SUM(line_total), 0) FROM "
          "order_lines WHERE order_id = ?) WHERE id = ? RETURNING total_amount",
          {order_id, order_id}, total);
      if (!t) return base::Fail(t.error());
      ++out_.orders;
      if (fulfilled[i]) {
        // Fulfilled within three days of the order, never in the future.
        const Seconds when = std::min(now_, at + std::chrono::seconds(pick(3600, 3 * 86400)));
        invoices_.push_back({order_id, customer_ids_[c], total, when, "", std::nullopt});
      }
    }
    return base::Ok();
  }

  base::Result<void> invoicesAndEntries() {
    std::sort(invoices_.begin(), invoices_.end(),
              [](const Invoice& a, const Invoice& b) { return a.at < b.at; });
    std::vector<Entry> entries;
    for (size_t k = 0; k < invoices_.size(); ++k) {
      Invoice& inv = invoices_[k];
      inv.number = fmt::format("INV-{:05d}", k + 1);  // ids 1, 2, ... in this order
      entries.push_back({Entry::Kind::kInvoice,
                         inv.at,
                         static_cast<int64_t>(k),
                         fmt::format("Invoice {} - Order #{} fulfilled", inv.number, inv.order_id),
                         inv.number,
                         {{account_["1100"], inv.amount, 0}, {account_["4000"], 0, inv.amount}}});
      // About three in four invoices are paid, within 45 days, if that moment has come.
      const Seconds paid = inv.at + std::chrono::seconds(pick(3600, 45 * 86400));
      if (pick(0, 3) != 0 && paid <= now_) {
        inv.paid = paid;
        entries.push_back({Entry::Kind::kPayment,
                           paid,
                           static_cast<int64_t>(k),
                           "Payment received for " + inv.number,
                           inv.number,
                           {{account_["1000"], inv.amount, 0}, {account_["1100"], 0, inv.amount}}});
      } else if (const Seconds part = inv.at + std::chrono::seconds(pick(3600, 20 * 86400));
                 pick(0, 2) == 0 && part <= now_) {
        // About one in three of the others has half of it paid so far, by bank transfer.
        const double half = std::round(inv.amount * 50) / 100;
        entries.push_back(
            {Entry::Kind::kPayment,
             part,
             static_cast<int64_t>(k),
             fmt::format("Payment received for {} - bank transfer, ref {}", inv.number, 4000 + k),
             inv.number,
             {{account_["1000"], half, 0}, {account_["1100"], 0, half}}});
        ++out_.part_paid_invoices;
      }
    }
    for (int64_t m = 0; m < scale_.manual_entries; ++m) entries.push_back(manualEntry(m));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.at < b.at; });

    for (const Invoice& inv : invoices_) {
      std::optional<std::string> paid_date;
      if (inv.paid) paid_date = dateText(*inv.paid);
      auto r = tx_.Exec(
          "INSERT INTO invoices (order_id, customer_id, invoice_number, status, amount, due_date, "
          "paid_date, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {inv.order_id, inv.customer_id, inv.number, inv.paid ? "paid" : "pending", inv.amount,
           dateText(inv.at + std::chrono::days(30)), paid_date, timeText(inv.at)});
      if (!r) return base::Fail(r.error());
      if (r->last_insert_id != out_.invoices + 1) {
        return base::Fail("generating data: invoice ids do not start at 1");
      }
      ++out_.invoices;
      if (inv.paid) ++out_.paid_invoices;
    }

    for (const Entry& e : entries) {
      auto r = tx_.Exec(
          "INSERT INTO journal_entries (entry_date, description, reference, created_at) "
          "VALUES (?, ?, ?, ?)",
          {dateText(e.at), e.description, e.reference, timeText(e.at)});
      if (!r) return base::Fail(r.error());
      const int64_t entry_id = r->last_insert_id;
      for (const auto& [account, debit, credit] : e.lines) {
        auto l = tx_.Exec(
            "INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit) "
            "VALUES (?, ?, ?, ?)",
            {entry_id, account, debit, credit});
        if (!l) return base::Fail(l.error());
        ++out_.journal_lines;
        // The balance rules: invoice postings raise 4000 by its credit, all else moves by
        // debit minus credit.
        const bool revenue_credit = e.kind == Entry::Kind::kInvoice && account == account_["4000"];
        balance_[account] += revenue_credit ? credit : debit - credit;
      }
      ++out_.journal_entries;
    }
    return base::Ok();
  }

  // A balanced manual entry of one of a few everyday kinds.
  Entry manualEntry(int64_t m) {
    Entry e{Entry::Kind::kManual, pastYear(), 0, "", fmt::format("JV-{:05d}", m + 1), {}};
    switch (pick(0, 5)) {
      case 0:
        e.description = "Monthly rent";
        e.lines = {{account_["5200"], money(80000, 250000), 0}};
        e.lines.push_back({account_["1000"], 0, std::get<1>(e.lines[0])});
        break;
      case 1: {
        e.description = "Payroll";
        const double gross = money(200000, 900000), tax = money(20000, 150000);
        e.lines = {{account_["5100"], gross, 0},
                   {account_["5300"], tax, 0},
                   {account_["1000"], 0, gross + tax}};
        break;
      }
      case 2: {
        e.description = "Stock purchase";
        const double x = money(5000, 400000);
        e.lines = {{account_["1200"], x, 0}, {account_["2000"], 0, x}};
        break;
      }
      case 3: {
        e.description = "Service invoiced on account";
        const double x = money(10000, 300000);
        e.lines = {{account_["1100"], x, 0}, {account_["4100"], 0, x}};
        break;
      }
      case 4: {
        e.description = "Cost of goods sold";
        const double x = money(1000, 200000);
        e.lines = {{account_["5000"], x, 0}, {account_["1200"], 0, x}};
        break;
      }
      default: {
        e.description = "Owner's contribution";
        const double x = money(100000, 1000000);
        e.lines = {{account_["1000"], x, 0}, {account_["3000"], 0, x}};
        break;
      }
    }
    return e;
  }

  base::Result<void> balances() {
    for (const auto& [account, delta] : balance_) {
      auto r =
          tx_.Exec("UPDATE gl_accounts SET balance = balance + ? WHERE id = ?", {delta, account});
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  }

  struct Invoice {
    int64_t order_id, customer_id;
    double amount;
    Seconds at;
    std::string number;
    std::optional<Seconds> paid;
  };

  sqlite::Tx& tx_;
  Scale scale_;
  std::mt19937_64 rng_;
  Seconds now_;
  std::map<std::string, int64_t> account_;
  std::vector<int64_t> customer_ids_;
  std::vector<Seconds> customer_times_;
  std::vector<Invoice> invoices_;
  std::map<int64_t, double> balance_;
  Generated out_;
};

}  // namespace

Scale ScaleOf(int64_t factor) {
  return Scale{1000 * factor, 5000 * factor, 3000 * factor, 2000 * factor};
}

base::Result<Generated> GenerateData(sqlite::DB& db, const Scale& scale, uint32_t seed) {
  auto tx = db.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  auto out = Generator(*tx, scale, seed).Run();
  if (!out) return out;  // the Tx rolls back
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return out;
}

}  // namespace bench
