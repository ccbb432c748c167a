// The reports as downloads (?format=csv or xlsx): each report's rows as a table, in the order
// and with the figures of its page. A report's headings, totals and notes are rows of their own
// (a section's title in the first column); the entries without a valid date follow the report's
// rows as on the page, under a heading row and a row of their own column names, counted in no
// period.
//
// Thread safety: functions of their arguments, safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "internal/handlers/exports.h"
#include "internal/models/receivable.h"
#include "internal/models/reports.h"

namespace handlers {

// The aged receivables' five columns, as the page and the download name them.
inline constexpr std::array<std::string_view, models::kAgingColumns> kAgingHeadings = {
    "Not yet due", "1-30 days", "31-60 days", "61-90 days", "Over 90 days"};

void exportIncomeStatement(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                           const models::IncomeStatement& report);
void exportBalanceSheet(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                        const models::BalanceSheet& report);
void exportTrialBalance(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                        const models::TrialBalanceReport& report);
// The lines are read from the cursor as the download is written, batch by batch.
void exportAccountLedger(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                         models::AccountLedgerCursor& ledger);
// One row per customer who owed anything (the five age columns and the total), then the
// totals row.
void exportReceivables(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                       const models::ReceivablesReport& report);
// The opening balance row, each invoice and payment with the balance after it, the closing
// balance row.
void exportStatement(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                     int64_t customer_id, const models::Statement& statement);

}  // namespace handlers
