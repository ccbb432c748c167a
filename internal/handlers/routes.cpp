#include "internal/handlers/routes.h"

#include "internal/middleware/auth.h"
#include "platform/http/guard.h"

namespace handlers {
namespace {

using H = Handler;
constexpr bool kOpen = false;
constexpr bool kGated = true;
// The largest body a route open without a login reads: the login form's two fields fit many
// times over, and no anonymous client makes the server hold megabytes.
constexpr uint64_t kOpenRouteBody = 4 << 10;

constexpr Route kRoutes[] = {
    {"GET /login", &H::LoginPage, kOpen},
    {"POST /login", &H::LoginSubmit, kOpen},
    {"POST /logout", &H::Logout, kOpen},
    // What the pages load, open like the login page that loads it
    {"GET /assets/{file}", &H::Asset, kOpen},
    {"GET /favicon.ico", &H::Favicon, kOpen},
    {"GET /{$}", &H::Dashboard, kGated},
    // Customers
    {"GET /customers", &H::CustomerList, kGated},
    {"GET /customers/new", &H::CustomerNew, kGated},
    {"POST /customers", &H::CustomerCreate, kGated},
    {"GET /customers/{id}", &H::CustomerDetail, kGated},
    {"GET /customers/{id}/edit", &H::CustomerEdit, kGated},
    {"PUT /customers/{id}", &H::CustomerUpdate, kGated},
    {"DELETE /customers/{id}", &H::CustomerDelete, kGated},
    // Orders and their lines
    {"GET /orders", &H::OrderList, kGated},
    {"GET /orders/new", &H::OrderNew, kGated},
    {"POST /orders", &H::OrderCreate, kGated},
    {"GET /orders/{id}", &H::OrderDetail, kGated},
    {"GET /orders/{id}/edit", &H::OrderEdit, kGated},
    {"PUT /orders/{id}", &H::OrderUpdate, kGated},
    {"POST /orders/{id}/confirm", &H::OrderConfirm, kGated},
    {"POST /orders/{id}/fulfill", &H::OrderFulfill, kGated},
    {"POST /orders/{id}/cancel", &H::OrderCancel, kGated},
    {"DELETE /orders/{id}", &H::OrderDelete, kGated},
    {"POST /orders/{id}/lines", &H::OrderLineAdd, kGated},
    {"DELETE /orders/{id}/lines/{lineID}", &H::OrderLineDelete, kGated},
    // Invoices
    {"GET /invoices", &H::InvoiceList, kGated},
    {"GET /invoices/{id}", &H::InvoiceDetail, kGated},
    {"POST /invoices/{id}/pay", &H::InvoicePay, kGated},
    {"POST /invoices/{id}/payments", &H::InvoicePaymentCreate, kGated},
    {"POST /invoices/{id}/void", &H::InvoiceVoid, kGated},
    {"POST /invoices/{id}/payment/reverse", &H::InvoicePaymentReverse, kGated},
    // Ledger
    {"GET /ledger/accounts", &H::ChartOfAccounts, kGated},
    {"GET /ledger/journal", &H::JournalEntries, kGated},
    {"GET /ledger/journal/new", &H::JournalEntryNew, kGated},
    {"POST /ledger/journal", &H::JournalEntryCreate, kGated},
    {"GET /ledger/journal/{id}", &H::JournalEntryDetail, kGated},
    {"GET /ledger/trial-balance", &H::TrialBalance, kGated},
    // Reports and account ledgers
    {"GET /ledger/accounts/{id}", &H::AccountLedger, kGated},
    {"GET /reports/income-statement", &H::IncomeStatement, kGated},
    {"GET /reports/balance-sheet", &H::BalanceSheet, kGated},
    {"POST /ledger/journal/{id}/reverse", &H::JournalEntryReverse, kGated},
    {"GET /ledger/closing", &H::ClosingPage, kGated},
    {"POST /ledger/close", &H::CloseBooks, kGated},
    // Who did what
    {"GET /audit", &H::AuditList, kGated},
    // Receivables: what customers owe
    {"GET /reports/receivables", &H::Receivables, kGated},
    {"GET /customers/{id}/statement", &H::CustomerStatement, kGated},
    {"GET /customers/{id}/statement/pdf", &H::CustomerStatementPDF, kGated},
    // The invoice as a PDF, and by e-mail
    {"GET /invoices/{id}/pdf", &H::InvoicePDFDownload, kGated},
    {"POST /invoices/{id}/send", &H::InvoiceSend, kGated},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

base::Result<void> RegisterRoutes(http::Router& router, Handler& h) {
  auto gate = middleware::RequireAuth(
      h.Store, [&h](const session::Session& s) { return h.sessionValid(s); },
      [&h](http::Response& w, http::Request& r, const base::Error& e) {
        h.answerFailure(w, r, e);
      });
  for (const Route& route : kRoutes) {
    http::HandlerFunc page = [&h, page = route.page](http::Response& w, http::Request& r) {
      (h.*page)(w, r);
    };
    page =
        route.gated ? gate(std::move(page)) : http::WithBodyLimit(kOpenRouteBody, std::move(page));
    page = http::LogServerErrors(std::move(page));
    if (auto added = router.Handle(route.pattern, std::move(page)); !added) return added;
  }
  return base::Ok();
}

}  // namespace handlers
