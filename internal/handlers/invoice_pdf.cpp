#include "internal/handlers/invoice_pdf.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include "internal/handlers/document_pdf.h"
#include "internal/handlers/view_functions.h"
#include "internal/models/payment.h"

namespace handlers {
namespace {

// Through strftime rather than fmt's chrono support, which the clang of the fuzz build cannot
// compile with Debian 13's {fmt}.
std::string utcDate(sqlite::Time t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &utc));
}

// The quantity as the page prints a number: the shortest text that reads back as it.
std::string quantity(double q) { return fmt::format("{}", q); }

bool isPaid(const models::Invoice& inv) { return inv.Status == "paid"; }
bool isVoid(const models::Invoice& inv) { return inv.Status == "void"; }
// An invoice of a negative amount is a credit note, as the page calls it.
bool isCredit(const models::Invoice& inv) { return inv.Amount < 0; }
// Pending with part of it paid: the total is followed by what was paid and what is owed.
bool isPartPaid(const models::Invoice& inv) {
  return inv.Status == "pending" && inv.Paid > models::kPaidWithin;
}

std::string totalLabel(const models::Invoice& inv) {
  return isVoid(inv)     ? "Total (void)"
         : isCredit(inv) ? "Total credit"
         : isPaid(inv)   ? "Total paid"
                         : "Total due";
}

std::string termsText(const models::Invoice& inv) {
  if (isVoid(inv)) return "This invoice is void: nothing is owed on it.";
  if (isCredit(inv)) {
    if (isPaid(inv)) {
      return "Refunded in full" + (inv.PaidDate ? " on " + formatDate(*inv.PaidDate) : "") + ".";
    }
    return "We owe you " + formatMoney(-inv.Amount) + ", quoting " + inv.InvoiceNumber + ".";
  }
  if (isPaid(inv)) {
    return "Paid in full" + (inv.PaidDate ? " on " + formatDate(*inv.PaidDate) : "") +
           ". Thank you for your business.";
  }
  if (isPartPaid(inv)) {
    return "Please pay the " + formatMoney(inv.Owed()) + " still owed by " +
           formatDate(inv.DueDate) + ", quoting " + inv.InvoiceNumber + ".";
  }
  return "Please pay " + formatMoney(inv.Amount) + " by " + formatDate(inv.DueDate) + ", quoting " +
         inv.InvoiceNumber + ".";
}

PaperDocument paperOf(const InvoiceSheet& s) {
  const models::Invoice& inv = s.invoice;
  PaperDocument d{
      .title = "Invoice " + inv.InvoiceNumber,
      .author = s.seller.Name,
      .heading = isCredit(inv) ? "Credit note" : "Invoice",
      .subheading = inv.InvoiceNumber,
      .seller = s.seller,
      .party_label = "BILLED TO",
      .party_name = inv.CustomerName,
      .continued = "Invoice " + inv.InvoiceNumber + " (continued)",
      .footer = inv.InvoiceNumber,
      .total_label = totalLabel(inv),
      .total = formatMoney(inv.Amount),
      .closing_text = termsText(inv),
  };
  if (isPartPaid(inv)) {
    d.under_total = {{"Paid to date", formatMoney(inv.Paid)},
                     {"Still owed", formatMoney(inv.Owed())}};
  }
  if (isPaid(inv)) d.stamp = PaperStamp{"PAID", kPaperPaid};
  if (isVoid(inv)) d.stamp = PaperStamp{"VOID", kPaperVoid};
  if (s.customer) d.party_details = {s.customer->Address, s.customer->Email, s.customer->Phone};
  d.terms = {
      {"INVOICE NUMBER", inv.InvoiceNumber},
      {"ISSUED", formatDate(utcDate(inv.CreatedAt))},
      {"DUE DATE", formatDate(inv.DueDate)},
  };
  if (inv.PaidDate) d.terms.emplace_back("PAID DATE", "Paid on " + formatDate(*inv.PaidDate));
  if (inv.OrderID) d.terms.emplace_back("ORDER", fmt::format("Order #{}", *inv.OrderID));

  if (s.lines) {
    d.columns = {
        {"DESCRIPTION"}, {"QTY", 50, true}, {"UNIT PRICE", 90, true}, {"AMOUNT", 90, true, true}};
    for (const models::OrderLine& l : *s.lines) {
      d.rows.push_back({l.Description, quantity(l.Quantity), formatMoney(l.UnitPrice),
                        formatMoney(l.LineTotal)});
    }
  } else {
    d.columns = {{"DESCRIPTION"}, {"AMOUNT", 90, true, true}};
    d.rows.push_back({inv.OrderID ? fmt::format("Goods and services of order #{}", *inv.OrderID)
                                  : "Goods and services",
                      formatMoney(inv.Amount)});
  }
  return d;
}

}  // namespace

base::Result<std::string> InvoicePDF(const InvoiceSheet& sheet) {
  return TypesetDocument(paperOf(sheet));
}

std::string InvoiceFileName(const models::Invoice& invoice) {
  std::string name = invoice.InvoiceNumber.empty() ? "invoice" : invoice.InvoiceNumber;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  return name + ".pdf";
}

}  // namespace handlers
