// ostrell_datagen <db path> <scale>: creates (or opens) the database file, sets it up like the
// server does, and fills it with the generated data set of that scale (1: 1,000 customers,
// 5,000 orders, 3,000 invoices, 2,000 manual entries; 10: ten times that).
// ADMIN_PASSWORD must be set when the file has no user yet, exactly as for the server (read
// here, as the server's main does, and hashed at the server's cost).
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/models/datagen.h"
#include "internal/database/database.h"

int main(int argc, char** argv) {
  int64_t factor = 0;
  if (argc == 3) {
    std::string_view s = argv[2];
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), factor);
    if (ec != std::errc() || end != s.data() + s.size()) factor = 0;
  }
  if (factor < 1 || factor > 1000) {
    std::fprintf(stderr, "usage: %s <db path> <scale 1..1000>\n", argv[0]);
    return 2;
  }
  const char* password = std::getenv("ADMIN_PASSWORD");
  auto db = database::Initialize(argv[1], {.admin_password = password ? password : ""});
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto out = bench::GenerateData(**db, bench::ScaleOf(factor));
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Message().c_str());
    return 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%lld customers, %lld orders, %lld order lines, %lld invoices (%lld paid, %lld part "
      "paid), %lld journal entries, %lld journal lines in %.1f s\n",
      static_cast<long long>(out->customers), static_cast<long long>(out->orders),
      static_cast<long long>(out->order_lines), static_cast<long long>(out->invoices),
      static_cast<long long>(out->paid_invoices), static_cast<long long>(out->part_paid_invoices),
      static_cast<long long>(out->journal_entries), static_cast<long long>(out->journal_lines),
      secs);
  return 0;
}
