// The invoice as a PDF document: what the printed invoice page shows (the seller, the customer
// with their address, the lines, the total, what has been paid and is still owed on a part-paid
// invoice, the due date, and a PAID or VOID stamp), laid out on A4 pages in the look of
// document_pdf.h.
//
// A short invoice takes one page. A long one runs on over more pages, each of which repeats a
// short header (the invoice number, the seller's name) and the column headings of the lines;
// the total and the terms come after the last line, and every page is numbered "Page n of N".
//
// Thread safety: a pure function of its arguments (platform/pdf typesets one document at a
// time across the process).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/handler.h"
#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/order.h"
#include "platform/base/error.h"

namespace handlers {

// What an invoice prints. `customer` is absent when it could not be read (the invoice's
// CustomerName is printed alone); `lines` is absent for an invoice without an order, which
// prints one line for the whole amount.
struct InvoiceSheet {
  models::Invoice invoice{};
  std::optional<models::Customer> customer{};
  std::optional<std::vector<models::OrderLine>> lines{};
  Business seller{};
};

// The PDF's bytes, or platform/pdf's error.
[[nodiscard]] base::Result<std::string> InvoicePDF(const InvoiceSheet& sheet);

// The file name the invoice is downloaded and attached as: its number and ".pdf", with any
// character other than a letter, a digit, '-' or '_' replaced by '_'.
[[nodiscard]] std::string InvoiceFileName(const models::Invoice& invoice);

}  // namespace handlers
