#include "internal/models/payment.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/models/amounts.h"

namespace models {
namespace {

constexpr std::string_view kReceived = "Payment received for ";
constexpr std::string_view kReversed = "Payment reversed for ";

// The method and reference of a payment's description (after "<prefix><number>"): the method
// is one of kPaymentMethods, then ", ref " and the reference if there is one. A text of another
// form (written by hand) is kept whole as the method.
void readDetails(std::string_view rest, InvoicePayment& p) {
  if (!rest.starts_with(" - ")) return;
  rest.remove_prefix(3);
  for (std::string_view method : kPaymentMethods) {
    if (!rest.starts_with(method)) continue;
    std::string_view after = rest.substr(method.size());
    if (after.empty()) {
      p.Method = method;
      return;
    }
    if (after.starts_with(", ref ")) {
      p.Method = method;
      p.Reference = after.substr(6);
      return;
    }
  }
  p.Method = rest;
}

}  // namespace

bool IsPaymentMethod(std::string_view method) {
  return std::find(kPaymentMethods.begin(), kPaymentMethods.end(), method) != kPaymentMethods.end();
}

std::string PaymentDescription(std::string_view number, std::string_view method,
                               std::string_view reference) {
  std::string d = fmt::format("{}{}", kReceived, number);
  if (method.empty()) return d;
  d += fmt::format(" - {}", method);
  if (!reference.empty()) d += fmt::format(", ref {}", reference);
  return d;
}

base::Result<std::vector<InvoicePayment>> InvoicePaymentsGet(sqlite::Conn& db,
                                                             std::string_view number) {
  // The lines by their entry, never by the account's index (the unary +): see PaidSql.
  auto rows = db.Query(
      "SELECT je.id, je.entry_date, je.description, COALESCE(SUM(jl.credit - jl.debit), 0) "
      "FROM journal_entries je LEFT JOIN journal_lines jl ON jl.journal_entry_id = je.id "
      "AND +jl.account_id = (SELECT id FROM gl_accounts WHERE code = '1100') "
      "WHERE je.reference = ?1 AND " +
          internal::IsPaymentEntrySql("?1") + " GROUP BY je.id ORDER BY je.id",
      {number});
  if (!rows) return base::Fail(rows.error());
  std::vector<InvoicePayment> payments;
  std::vector<size_t> standing;  // indexes into payments, latest last
  while (rows->Next()) {
    int64_t id = 0;
    std::string date, description;
    double credit = 0;
    if (auto s = rows->Scan(id, date, description, credit); !s) return base::Fail(s.error());
    if (description.starts_with(kReversed)) {
      // An undo with no payment standing (written by hand) takes back nothing here; what it
      // posted still counts in what has been paid, as the books check sees it.
      if (standing.empty()) continue;
      InvoicePayment& undone = payments[standing.back()];
      standing.pop_back();
      undone.UndoneBy = id;
      undone.UndoneOn = std::move(date);
      continue;
    }
    InvoicePayment p;
    p.EntryID = id;
    p.Date = std::move(date);
    p.Amount = credit;
    readDetails(std::string_view(description).substr(kReceived.size() + number.size()), p);
    standing.push_back(payments.size());
    payments.push_back(std::move(p));
  }
  if (auto done = rows->Err(); !done) return base::Fail(done.error());
  return payments;
}

double PaidOf(const std::vector<InvoicePayment>& payments) {
  CompensatedSum sum;
  for (const InvoicePayment& p : payments) {
    if (!p.UndoneBy) sum.Add(p.Amount);
  }
  return sum.Value();
}

const InvoicePayment* LatestStanding(const std::vector<InvoicePayment>& payments) {
  for (auto it = payments.rbegin(); it != payments.rend(); ++it) {
    if (!it->UndoneBy) return &*it;
  }
  return nullptr;
}

namespace internal {

std::string IsPaymentEntrySql(std::string_view number) {
  // "Payment received for " is 21 characters, and " - " 3 more.
  return fmt::format(
      "(je.description = 'Payment received for ' || {0} OR "
      "substr(je.description, 1, length({0}) + 24) = 'Payment received for ' || {0} || ' - ' "
      "OR je.description = 'Payment reversed for ' || {0})",
      number);
}

std::string PaidSql(std::string_view number, std::string_view on_or_before) {
  // The entries by their reference, then their own lines: CROSS JOIN keeps the entries
  // outermost, and the unary + keeps the account's index out of it. Left to itself the planner
  // walks every line of 1100 by that index for each invoice, which costs as much as the books
  // are large.
  return fmt::format(
      "(SELECT COALESCE(SUM(pl.credit - pl.debit), 0) FROM journal_entries je "
      "CROSS JOIN journal_lines pl ON pl.journal_entry_id = je.id "
      "WHERE je.reference = {0} AND {1}{2} "
      "AND +pl.account_id = (SELECT id FROM gl_accounts WHERE code = '1100'))",
      number, IsPaymentEntrySql(number),
      on_or_before.empty() ? std::string() : fmt::format(" AND je.entry_date <= {}", on_or_before));
}

}  // namespace internal

}  // namespace models
