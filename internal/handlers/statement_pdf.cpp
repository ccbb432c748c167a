#include "internal/handlers/statement_pdf.h"

#include "internal/handlers/document_pdf.h"
#include "internal/handlers/exports.h"
#include "internal/handlers/view_functions.h"
#include "platform/base/calendar.h"

namespace handlers {
namespace {

// A day as the page prints it: "Mar 14, 2025".
std::string day(const base::Date& d) { return formatDate(base::FormatDate(d)); }

// The page's wording: what is still owed (more than half a cent), or that nothing is.
std::string closingText(const models::Statement& s) {
  const std::string to = day(s.Period.to);
  if (s.Closing > 0.004) {
    return "Balance due at " + to + ": " + formatMoney(s.Closing) +
           ". Please quote the invoice numbers with your payment.";
  }
  return "Nothing is due at " + to + ". Thank you for your business.";
}

std::vector<std::string> lineRow(const models::StatementLine& l) {
  if (l.LineKind == models::StatementLine::Kind::kInvoice) {
    return {day(l.Date), "Invoice " + l.InvoiceNumber + ", due " + formatDate(l.DueDate),
            formatMoney(l.Charge), "", formatMoney(l.Balance)};
  }
  return {day(l.Date), (l.Undo ? "Payment undone for " : "Payment for ") + l.InvoiceNumber, "",
          formatMoney(l.Payment), formatMoney(l.Balance)};
}

PaperDocument paperOf(const StatementSheet& sheet) {
  const models::Customer& c = sheet.customer;
  const models::Statement& s = sheet.statement;
  const std::string period = day(s.Period.from) + " – " + day(s.Period.to);
  PaperDocument d{
      .title = "Statement for " + c.Name + ", " + period,
      .author = sheet.seller.Name,
      .heading = "Statement",
      .subheading = period,
      .seller = sheet.seller,
      .party_label = "STATEMENT FOR",
      .party_name = c.Name,
      .party_details = {c.Address, c.Email, c.Phone},
      .terms = {{"OPENING BALANCE", formatMoney(s.Opening)},
                {"INVOICED", formatMoney(s.Charges)},
                {"PAID", formatMoney(s.Payments)},
                {"BALANCE DUE", formatMoney(s.Closing)}},
      .continued = "Statement for " + c.Name + " (continued)",
      .footer = c.Name + " · " + period,
      .columns = {{"DATE", 66},
                  {"DETAILS"},
                  {"CHARGES", 68, true},
                  {"PAYMENTS", 68, true},
                  {"BALANCE", 72, true, true}},
      .total_label = "Closing balance at " + day(s.Period.to),
      .total = formatMoney(s.Closing),
      .closing_text = closingText(s),
  };
  d.rows.reserve(s.Lines.size() + 2);
  d.rows.push_back({day(s.Period.from), "Opening balance", "", "", formatMoney(s.Opening)});
  for (const models::StatementLine& l : s.Lines) d.rows.push_back(lineRow(l));
  if (s.Lines.empty())
    d.rows.push_back({"", "No invoices or payments in this period.", "", "", ""});
  return d;
}

}  // namespace

base::Result<std::string> StatementPDF(const StatementSheet& sheet) {
  return TypesetDocument(paperOf(sheet));
}

std::string StatementFileName(int64_t customer_id, const base::Period& period) {
  return downloadName({"statement-" + std::to_string(customer_id), "",
                       base::FormatDate(period.from), base::FormatDate(period.to)},
                      "pdf");
}

}  // namespace handlers
