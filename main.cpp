// Ostrell: start-up and the route table.
//
// Opens the database, builds the cookie session store and the one Handler, registers every
// route and serves HTTP until serving fails. Configuration comes from the environment alone:
// PORT (default 8080), SESSION_KEY (default: 32 random bytes, so cookies die with the process)
// and ADMIN_PASSWORD (read by the seeding of a new database).
#include <cstdlib>
#include <string>

#include "internal/database/database.h"
#include "internal/handlers/handler.h"
#include "internal/middleware/auth.h"
#include "platform/base/log.h"
#include "platform/crypto/bcrypt.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/session/session.h"

namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

int main() {
  auto db = database::Initialize("ostrell.db");
  if (!db) base::Fatal("Failed to initialize database: " + db.error().Message());

  std::string key = envOr("SESSION_KEY", "");
  if (key.empty()) key = crypto::RandomBytes(32);
  session::Store store(key);
  store.SetOptions({.path = "/", .max_age = 86400, .http_only = true});

  handlers::Handler h(**db, store);
  auto gate = middleware::RequireAuth(store);
  auto open = [&h](void (handlers::Handler::*page)(http::Response&, http::Request&)) {
    return http::HandlerFunc([&h, page](http::Response& w, http::Request& r) { (h.*page)(w, r); });
  };
  auto gated = [&](void (handlers::Handler::*page)(http::Response&, http::Request&)) {
    return gate(open(page));
  };

  using H = handlers::Handler;
  struct Route {
    const char* pattern;
    http::HandlerFunc handler;
  };
  const Route routes[] = {
      {"GET /login", open(&H::LoginPage)},
      {"POST /login", open(&H::LoginSubmit)},
      {"POST /logout", open(&H::Logout)},
      {"GET /{$}", gated(&H::Dashboard)},
      // Customers
      {"GET /customers", gated(&H::CustomerList)},
      {"GET /customers/new", gated(&H::CustomerNew)},
      {"POST /customers", gated(&H::CustomerCreate)},
      {"GET /customers/{id}", gated(&H::CustomerDetail)},
      {"GET /customers/{id}/edit", gated(&H::CustomerEdit)},
      {"PUT /customers/{id}", gated(&H::CustomerUpdate)},
      {"DELETE /customers/{id}", gated(&H::CustomerDelete)},
      // Orders and their lines
      {"GET /orders", gated(&H::OrderList)},
      {"GET /orders/new", gated(&H::OrderNew)},
      {"POST /orders", gated(&H::OrderCreate)},
      {"GET /orders/{id}", gated(&H::OrderDetail)},
      {"GET /orders/{id}/edit", gated(&H::OrderEdit)},
      {"PUT /orders/{id}", gated(&H::OrderUpdate)},
      {"POST /orders/{id}/confirm", gated(&H::OrderConfirm)},
      {"POST /orders/{id}/fulfill", gated(&H::OrderFulfill)},
      {"POST /orders/{id}/cancel", gated(&H::OrderCancel)},
      {"DELETE /orders/{id}", gated(&H::OrderDelete)},
      {"POST /orders/{id}/lines", gated(&H::OrderLineAdd)},
      {"DELETE /orders/{id}/lines/{lineID}", gated(&H::OrderLineDelete)},
      // Invoices
      {"GET /invoices", gated(&H::InvoiceList)},
      {"GET /invoices/{id}", gated(&H::InvoiceDetail)},
      {"POST /invoices/{id}/pay", gated(&H::InvoicePay)},
      // Ledger
      {"GET /ledger/accounts", gated(&H::ChartOfAccounts)},
      {"GET /ledger/journal", gated(&H::JournalEntries)},
      {"GET /ledger/journal/new", gated(&H::JournalEntryNew)},
      {"POST /ledger/journal", gated(&H::JournalEntryCreate)},
      {"GET /ledger/journal/{id}", gated(&H::JournalEntryDetail)},
      {"GET /ledger/trial-balance", gated(&H::TrialBalance)},
  };
  http::Router router;
  for (const Route& route : routes) {
    if (auto r = router.Handle(route.pattern, route.handler); !r) {
      base::Fatal("Server failed: " + r.error().Message());
    }
  }

  std::string port = envOr("PORT", "8080");
  base::Log("Ostrell starting on http://localhost:" + port);
  base::Log("Default login: admin");
  base::Error err = http::ListenAndServe(
      ":" + port, [&router](http::Response& w, http::Request& r) { router.Serve(w, r); });
  base::Fatal("Server failed: " + err.Message());
}
