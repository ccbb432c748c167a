// The invoice as a PDF, and the invoice sent by e-mail with that PDF attached.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/handlers/fields.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/invoice_pdf.h"
#include "internal/handlers/view_functions.h"
#include "internal/models/audit.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/order.h"
#include "internal/models/payment.h"
#include "platform/http/answers.h"
#include "platform/mail/mail.h"

namespace handlers {
namespace {

// The invoice with what it prints, read as the invoice page reads it: a customer or an order
// that cannot be read is left out (and logged), never the invoice. Only the invoice's own
// read fails this, with its error.
base::Result<InvoiceSheet> readSheet(sqlite::DB& db, const Business& seller, const http::Request& r,
                                     int64_t id) {
  auto invoice = models::InvoiceGetByID(db, id);
  if (!invoice) return base::Fail(invoice.error());
  InvoiceSheet sheet{.invoice = std::move(*invoice), .seller = seller};
  if (auto customer = models::CustomerGetByID(db, sheet.invoice.CustomerID); customer) {
    sheet.customer = std::move(*customer);
  } else {
    logReadFailure(r, customer.error());
  }
  if (sheet.invoice.OrderID) {
    // The order's lines as they are now, as the page prints them.
    if (auto order = models::OrderGetByID(db, *sheet.invoice.OrderID); order) {
      sheet.lines = std::move(order->Lines);
    } else {
      logReadFailure(r, order.error());
    }
  }
  return sheet;
}

// The domain of an address, for the Message-ID.
std::string domainOf(std::string_view email) {
  size_t at = email.rfind('@');
  return at == std::string_view::npos ? std::string("localhost")
                                      : std::string(email.substr(at + 1));
}

// The e-mail's text: the amount, the due date and the seller, worded for a first sending or a
// reminder of an overdue invoice.
std::string mailText(const InvoiceSheet& s, bool reminder) {
  const models::Invoice& inv = s.invoice;
  std::string text = "Dear " + inv.CustomerName + ",\n\n";
  // Part of it paid: the text says what is still owed.
  const bool part_paid = inv.Status == "pending" && inv.Paid > models::kPaidWithin;
  if (reminder && part_paid) {
    text += fmt::format(
        "this is a reminder that invoice {} for {} was due on {}, and {} of it is still owed. "
        "Please find it attached once more. If you have paid it in the meantime, please "
        "disregard this message.\n",
        inv.InvoiceNumber, formatMoney(inv.Amount), formatDate(inv.DueDate),
        formatMoney(inv.Owed()));
  } else if (reminder) {
    text += fmt::format(
        "this is a reminder that invoice {} for {} was due on {} and has not been paid yet. "
        "Please find it attached once more. If you have paid it in the meantime, please "
        "disregard this message.\n",
        inv.InvoiceNumber, formatMoney(inv.Amount), formatDate(inv.DueDate));
  } else if (inv.Status == "paid") {
    text += fmt::format("please find attached invoice {} for {}, paid in full{}. Thank you.\n",
                        inv.InvoiceNumber, formatMoney(inv.Amount),
                        inv.PaidDate ? " on " + formatDate(*inv.PaidDate) : "");
  } else if (part_paid) {
    text += fmt::format(
        "please find attached invoice {} for {}, of which {} is still owed, due on "
        "{}.\n",
        inv.InvoiceNumber, formatMoney(inv.Amount), formatMoney(inv.Owed()),
        formatDate(inv.DueDate));
  } else {
    text += fmt::format("please find attached invoice {} for {}, due on {}.\n", inv.InvoiceNumber,
                        formatMoney(inv.Amount), formatDate(inv.DueDate));
  }
  text += fmt::format("\nPlease quote {} with your payment.\n\nKind regards,\n", inv.InvoiceNumber);
  const Business& b = s.seller;
  for (const std::string* detail : {&b.Name, &b.Address, &b.Email, &b.Phone}) {
    if (!detail->empty()) text += *detail + "\n";
  }
  return text;
}

std::string mailSubject(const InvoiceSheet& s, bool reminder) {
  const models::Invoice& inv = s.invoice;
  if (reminder) return "Reminder: invoice " + inv.InvoiceNumber + " is overdue";
  return "Invoice " + inv.InvoiceNumber + (s.seller.Name.empty() ? "" : " from " + s.seller.Name);
}

}  // namespace

void Handler::InvoicePDFDownload(http::Response& w, http::Request& r) {
  auto sheet = readSheet(DB, business, r, http::ParseID(r.PathValue("id")));
  if (!sheet) {
    logReadFailure(r, sheet.error());
    return http::Error(w, "Invoice not found", 404);
  }
  auto bytes = InvoicePDF(*sheet);
  if (!bytes) return http::Error(w, "The PDF could not be made: " + bytes.error().Message(), 500);
  w.Set("Content-Type", "application/pdf");
  w.Set("Content-Disposition", "attachment; filename=\"" + InvoiceFileName(sheet->invoice) + "\"");
  w.body = std::move(*bytes);
}

// Every reason the invoice did not go is answered 409 with a sentence for the user: the
// reminder of an invoice that is not overdue, no SMTP setting, no or an unusable address, the
// mail server's refusal (its reply code and text), no answer within the timeout.
void Handler::InvoiceSend(http::Response& w, http::Request& r) {
  const int64_t id = http::ParseID(r.PathValue("id"));
  const bool reminder = r.FormValue("reminder") == "1";
  auto sheet = readSheet(DB, business, r, id);
  if (!sheet) {
    logReadFailure(r, sheet.error());
    return http::Error(w, "Invoice not found", 404);
  }
  const models::Invoice& inv = sheet->invoice;
  if (reminder && !models::InvoiceIsOverdue(inv, localToday())) {
    return http::Error(w,
                       "Only an overdue invoice gets a reminder: " + inv.InvoiceNumber + " is " +
                           inv.Status + " and due on " + formatDate(inv.DueDate),
                       409);
  }
  if (!mail.Ready()) {
    return http::Error(w,
                       "E-mail is not set up: the server needs SMTP_URL and MAIL_FROM (or "
                       "BUSINESS_EMAIL) to send invoices",
                       409);
  }
  if (!sheet->customer) {
    return http::Error(w, "The customer's record could not be read, so there is no address", 500);
  }
  const std::string& to = sheet->customer->Email;
  if (to.empty()) {
    return http::Error(w,
                       "The customer " + inv.CustomerName +
                           " has no e-mail address: add one on the customer's page first",
                       409);
  }
  if (auto ok = mail::CheckAddress(to); !ok) {
    return http::Error(w, "The customer's e-mail address cannot be used: " + ok.error().Message(),
                       409);
  }

  auto pdf = InvoicePDF(*sheet);
  if (!pdf) return http::Error(w, "The PDF could not be made: " + pdf.error().Message(), 500);
  const mail::Message message{
      .from = {business.Name, mail.from},
      .to = {sheet->customer->Name, to},
      .subject = mailSubject(*sheet, reminder),
      .text = mailText(*sheet, reminder),
      .attachments = {{InvoiceFileName(inv), "application/pdf", std::move(*pdf)}},
  };
  auto composed = mail::Compose(message, mail::NewMessageID(domainOf(mail.from)));
  if (!composed) {
    return http::Error(w, "The message could not be written: " + composed.error().Message(), 409);
  }
  // Every read is done and its connection handed back: the exchange with the mail server,
  // which may take up to the timeout, holds nothing but this request's own thread.
  const std::string what =
      reminder ? "The reminder for " + inv.InvoiceNumber : "Invoice " + inv.InvoiceNumber;
  if (auto sent = mail::Send(mail.smtp, message, *composed); !sent) {
    // 409 like every other reason it did not go: the page shows a refusal's text to the user
    // (a 5xx's text is kept for the log), and the mail server's answer is for the user to read.
    // The operator learns of it from the log.
    http::LogFailure(r, what + " to " + to + ": " + sent.error().Message(), "Mail not sent");
    return http::Error(w, what + " was not sent: " + sent.error().Message(), 409);
  }
  // The sending goes into the invoice's history: its audit row, written by itself once the mail
  // has gone (nothing else changed). A failure to write it is logged; the mail is out either way.
  const models::AuditRecord row{
      .Action = "sent",
      .RecordKind = models::kAuditInvoice,
      .RecordID = id,
      .Summary = (reminder ? "Reminder for " : "Invoice ") + inv.InvoiceNumber + " e-mailed to " +
                 to + " from " + mail.from,
  };
  if (auto written = models::AuditWrite(DB, getUsername(r), row); !written) {
    http::LogFailure(r, written.error().Wrap("writing the audit log").Message());
  }
  flash(w, r, what + " was sent to " + to);
  http::RedirectAfterChange(w, r, "/invoices/" + std::to_string(id));
}

}  // namespace handlers
