// The reports as downloads (?format=csv or xlsx): each report's rows as a table, in the order
// and with the figures of its page. A report's headings, totals and notes are rows of their own
// (a section's title in the first column); the entries without a valid date follow the report's
// rows as on the page, under a heading row and a row of their own column names, counted in no
// period.
//
// Thread safety: functions of their arguments, safe from any thread.
#pragma once

#include "internal/handlers/exports.h"
#include "internal/models/reports.h"

namespace handlers {

void exportIncomeStatement(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                           const models::IncomeStatement& report);
void exportBalanceSheet(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                        const models::BalanceSheet& report);
void exportTrialBalance(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                        const models::TrialBalanceReport& report);
// The lines are read from the cursor as the download is written, batch by batch.
void exportAccountLedger(Handler& h, http::Response& w, http::Request& r, ListFormat format,
                         models::AccountLedgerCursor& ledger);

}  // namespace handlers
