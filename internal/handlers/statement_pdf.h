// The customer's statement of account as a PDF document: what the printed statement page shows
// (the seller, the customer with their address, e-mail and phone, the period, the opening
// balance, every invoice and payment of the period with the balance after it, the closing
// balance), laid out on A4 pages in the look of document_pdf.h.
//
// A short statement takes one page. A long one runs on over more pages, each of which repeats a
// short header (whose statement it is, the seller's name) and the column headings; the closing
// balance comes after the last line, and every page is numbered "Page n of N" after the
// customer's name and the period.
//
// Thread safety: a pure function of its arguments (platform/pdf typesets one document at a
// time across the process).
#pragma once

#include <cstdint>
#include <string>

#include "internal/handlers/handler.h"
#include "internal/models/customer.h"
#include "internal/models/receivable.h"
#include "platform/base/error.h"

namespace handlers {

// What a statement prints.
struct StatementSheet {
  models::Customer customer{};
  models::Statement statement{};
  Business seller{};
};

// The PDF's bytes, or platform/pdf's error.
[[nodiscard]] base::Result<std::string> StatementPDF(const StatementSheet& sheet);

// The file name the statement is downloaded as, the name its spreadsheet downloads have with
// ".pdf": "statement-<customer id>-<from>-to-<to>.pdf".
[[nodiscard]] std::string StatementFileName(int64_t customer_id, const base::Period& period);

}  // namespace handlers
