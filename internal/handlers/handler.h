// Handler: the one record that holds the shared handles, and whose methods answer the pages.
//
// Pages are rendered from template files under templates_dir, read again at every call (so an
// edited template shows on the next request) and parsed, together with the view functions of
// view_functions.h, only when their bytes differ from those last parsed (the Handler's
// template cache). Template file names are relative to templates_dir
// ("layout.html", "customers/list.html") and always come from the program, never from a
// request.
//
// How to add a page:
//  1. Declare the method here: void CustomerList(http::Response& w, http::Request& r);
//  2. Define it in the section's file (customers.cpp): data = pageData(r, "Customers",
//     "customers"), then render/renderPartial, http::RedirectAfterChange after a change, or
//     http::Error(w, message, status) for a refusal. A page that changes anything makes the
//     change through change(r, work), which writes its audit rows in the same transaction. A page
//     that stores form texts checks them with CheckTexts (fields.h) first; amounts are judged by
//     the record functions (amounts.h).
//  3. Add its route line, in order, to the route table in routes.cpp (gated unless it is login
//     or logout); the server and the page tests both take it from there.
//  4. Write its template under templates/<section>/ (define "content"; see layout.html).
//  5. Test it through handlers::testing::PageTest (testing/page_fixture.h) in <section>_test.cpp.
//
// Thread safety: a Handler is built once at start and never changed; its methods may run from
// any number of threads at once. The database handle, the session store, the dashboard's cache,
// the template cache and the login throttle are themselves safe for that.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handlers/login_throttle.h"
#include "internal/models/audit.h"
#include "internal/models/dashboard.h"
#include "platform/http/assets.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/mail/mail.h"
#include "platform/sqlite/sqlite.h"
#include "platform/tmpl/cache.h"
#include "platform/tmpl/tmpl.h"

namespace session {
class Store;
struct Session;
}  // namespace session

namespace handlers {

// Ends a page that failed after some of it was written: writes a last visible line that says
// the page is incomplete (closing an open table or select first, so that it shows last), keeps
// `failure` in w.failure for the log line (never sent: it names template internals), and marks
// w incomplete, so the server ends the connection without the body's end.
void EndIncomplete(http::Response& w, std::string failure);

// The seller's details that an invoice prints, from the settings BUSINESS_NAME,
// BUSINESS_ADDRESS, BUSINESS_EMAIL and BUSINESS_PHONE read by main. Each is shown only when
// it is not empty; the address may run over several lines.
struct Business {
  std::string Name;
  std::string Address;
  std::string Email;
  std::string Phone;
};

// How invoices are e-mailed: the SMTP server (SMTP_URL, SMTP_USER, SMTP_PASSWORD; the timeout
// from SMTP_TIMEOUT_MS) and the sender's address (MAIL_FROM, else BUSINESS_EMAIL), read by
// main. Sending is set up when both the URL and the sender are set.
struct Mail {
  mail::SmtpSettings smtp{};
  std::string from{};
  [[nodiscard]] bool Ready() const { return !smtp.url.empty() && !from.empty(); }
};

// The name of the cookie that carries the message of the last change to the next page.
inline constexpr std::string_view kFlashCookie = "ostrell-flash";

struct Handler {
  sqlite::DB& DB;
  session::Store& Store;
  // The directory the template files are read from, relative to the working directory.
  std::string templates_dir = "templates";
  // The directory of the files the pages load (/assets/...), beside templates_dir; written by
  // scripts/build-css, each under its content-hashed name.
  std::string assets_dir = "static";
  // Those files as last read, with their gzip forms.
  std::unique_ptr<http::Assets> assets = std::make_unique<http::Assets>();
  // The dashboard's last figures, read again whenever the database has changed.
  std::unique_ptr<models::DashboardCache> dashboard = std::make_unique<models::DashboardCache>();
  // Failed logins by user name and by client address, which slow the next guesses down.
  std::unique_ptr<LoginThrottle> login_throttle = std::make_unique<LoginThrottle>();
  // The parsed template sets, one per list of files, kept while the files read the same.
  std::unique_ptr<tmpl::Cache> templates = std::make_unique<tmpl::Cache>();
  // The seller printed on invoices.
  Business business{};
  // Where spreadsheet downloads are built before they are sent (main: the system's temporary
  // directory); nothing stays there after an answer.
  std::string temp_dir = "/tmp";
  // The SMTP server invoices are sent through.
  Mail mail{};

  // The login page, its submission and the logout.
  void LoginPage(http::Response& w, http::Request& r);
  void LoginSubmit(http::Response& w, http::Request& r);
  void Logout(http::Response& w, http::Request& r);

  // The pages' scripts, stylesheets and icon (assets.cpp): "/assets/<name>.<hash>.<ext>",
  // kept by browsers for a year, and "/favicon.ico", which browsers ask for by that name.
  void Asset(http::Response& w, http::Request& r);
  void Favicon(http::Response& w, http::Request& r);

  // The home page with the seven figures of the business.
  void Dashboard(http::Response& w, http::Request& r);

  // Customer pages (customers.cpp).
  // The list (search, and the "customer-table" block alone for htmx), the new and edit
  // forms, the detail page with the customer's orders and invoices, and the three changes.
  void CustomerList(http::Response& w, http::Request& r);
  void CustomerNew(http::Response& w, http::Request& r);
  void CustomerCreate(http::Response& w, http::Request& r);
  void CustomerDetail(http::Response& w, http::Request& r);
  void CustomerEdit(http::Response& w, http::Request& r);
  void CustomerUpdate(http::Response& w, http::Request& r);
  void CustomerDelete(http::Response& w, http::Request& r);

  // Order pages, the order workflow and order lines (orders.cpp).
  void OrderList(http::Response& w, http::Request& r);
  void OrderNew(http::Response& w, http::Request& r);
  void OrderCreate(http::Response& w, http::Request& r);
  void OrderDetail(http::Response& w, http::Request& r);
  void OrderEdit(http::Response& w, http::Request& r);
  void OrderUpdate(http::Response& w, http::Request& r);
  void OrderConfirm(http::Response& w, http::Request& r);
  void OrderFulfill(http::Response& w, http::Request& r);
  void OrderCancel(http::Response& w, http::Request& r);
  void OrderDelete(http::Response& w, http::Request& r);
  void OrderLineAdd(http::Response& w, http::Request& r);
  void OrderLineDelete(http::Response& w, http::Request& r);

  // Invoice pages (invoices.cpp).
  void InvoiceList(http::Response& w, http::Request& r);
  void InvoiceDetail(http::Response& w, http::Request& r);
  void InvoicePay(http::Response& w, http::Request& r);
  // A payment of part or all of what is owed, from the invoice page's payment form.
  void InvoicePaymentCreate(http::Response& w, http::Request& r);
  // Corrections (corrections.cpp): void a pending invoice, undo a payment.
  void InvoiceVoid(http::Response& w, http::Request& r);
  void InvoicePaymentReverse(http::Response& w, http::Request& r);
  // The invoice as a PDF download, and its sending by e-mail (invoice_sending.cpp).
  void InvoicePDFDownload(http::Response& w, http::Request& r);
  void InvoiceSend(http::Response& w, http::Request& r);

  // Ledger pages (ledger.cpp).
  void ChartOfAccounts(http::Response& w, http::Request& r);
  void JournalEntries(http::Response& w, http::Request& r);
  void JournalEntryNew(http::Response& w, http::Request& r);
  void JournalEntryCreate(http::Response& w, http::Request& r);
  void JournalEntryDetail(http::Response& w, http::Request& r);
  void TrialBalance(http::Response& w, http::Request& r);
  // One account's lines over a period with the running balance (ledger.cpp).
  void AccountLedger(http::Response& w, http::Request& r);

  // Reports (reports.cpp): the income statement of a period, the balance sheet as at a day.
  void IncomeStatement(http::Response& w, http::Request& r);
  void BalanceSheet(http::Response& w, http::Request& r);
  // Reversing an entry, and the closing of periods (corrections.cpp).
  void JournalEntryReverse(http::Response& w, http::Request& r);
  void ClosingPage(http::Response& w, http::Request& r);
  void CloseBooks(http::Response& w, http::Request& r);

  // Who did what (audit.cpp): the list with its filters, as a page or as CSV.
  void AuditList(http::Response& w, http::Request& r);

  // The work of one change: makes it on `tx` and appends to `rows` what it did, one row per
  // record it touched (none when it changed nothing).
  using ChangeWork =
      std::function<base::Result<void>(sqlite::Tx& tx, std::vector<models::AuditRecord>& rows)>;
  // Makes one change and writes its audit rows under the logged-in user's name, in one
  // IMMEDIATE transaction: the change and its rows are committed together or not at all.
  // Errors: work's own error (nothing stored), or the begin's, a row's or the commit's.
  [[nodiscard]] base::Result<void> change(http::Request& r, const ChangeWork& work);

  // The gate's check (middleware::SessionCheck): the session's "user_id" names a user who is
  // not disabled and whose password fingerprint is the session's "pw". A read that fails
  // counts as not valid, unless the database is out of reach (base::Error::IsUnavailable or
  // IsOutcomeUnknown): that error is given, and the gate answers with answerFailure.
  [[nodiscard]] base::Result<bool> sessionValid(const session::Session& s);

  // The "History" of one record for its page: its audit rows, oldest first; a failed read
  // gives none (logged).
  [[nodiscard]] tmpl::Value history(const http::Request& r, std::string_view kind, int64_t id);

  // What customers owe (receivables.cpp): the aged receivables on a day (?as_of=YYYY-MM-DD,
  // default today) and a customer's statement of account (?from=&to=, default this month),
  // as a page and as a PDF (the same period, the same answers to bad dates and ids).
  void Receivables(http::Response& w, http::Request& r);
  void CustomerStatement(http::Response& w, http::Request& r);
  void CustomerStatementPDF(http::Response& w, http::Request& r);

  // Answers a failure met while serving r (failure_pages.cpp). A database out of reach (a
  // cluster without a majority or between leaders; base::Error::IsUnavailable) gets 503 with
  // the page that says so and that nothing was saved; a change whose commit answer was lost
  // (IsOutcomeUnknown) gets 503 with the page that says it may or may not have been saved and
  // links to where it would show (CheckPageFor). Both carry "Retry-After"; an htmx request gets
  // the page's sentence as plain text for the layout's banner. Any other error gets
  // http::Error with its text and `status`. The error's text goes to the log line alone.
  void answerFailure(http::Response& w, http::Request& r, const base::Error& e, int status = 500);

  // The logged-in user's name from the session, or empty text. Never fails.
  std::string getUsername(http::Request& r);

  // The page data every full page starts from: "Title" = title, "Username" = getUsername(r),
  // "ActivePage" = active_page (the section the navigation marks). Pages add their own keys.
  // When the request carries a flash message that the store signed (see flash) within its
  // lifetime of a minute, for the session cookie this request carries, "Flash" holds its text
  // and "FlashLink" its link (a path of this site, or empty); render then clears the cookie,
  // so the message shows once. Any other flash cookie is ignored.
  [[nodiscard]] tmpl::Map pageData(http::Request& r, std::string title,
                                   std::string_view active_page);

  // Adds to w (an answer about to redirect after a change) the short-lived cookie kFlashCookie
  // that tells the next page what happened: `text`, and `link` when not empty (a path built by
  // the program, never one from the request). Signed by the session store, HttpOnly,
  // SameSite=Lax, Path=/, a minute long, and tied to the session cookie of `r` (the request
  // that made the change), so that another session never shows it. A message that cannot be
  // encoded is dropped: the change itself has been made and its page shows it.
  void flash(http::Response& w, const http::Request& r, const std::string& text,
             const std::string& link = {});

  // Writes a full page: reads `files` (the layout first, then the content file), parses them
  // into a template set with the view functions unless the cache holds the set of these very
  // bytes, and executes "layout" with `data` into w.
  //  - A file that is missing or does not parse: 500 "Template error: <error>".
  //  - Execution fails before any output (no "layout" defined, an escaping problem): 500
  //    "Render error: <error>".
  //  - Execution fails after output was written: the status stays 200, the page as far as it
  //    got ends with the line of EndIncomplete, and w.failure holds "Render error: <error>"
  //    for the log line alone; the connection then ends without the body's end.
  // On success the status stays 200 and no content type is set: the server derives it from
  // the page's first bytes. The page goes through Response::Write, so a long one is sent as it
  // is written: set every header before, and write nothing after this.
  void render(http::Response& w, const std::vector<std::string>& files, const tmpl::Value& data);

  // The same for one file, executing the block `name` defined in it instead of "layout"
  // (a name that is not defined gives 500 "Render error: ...").
  void renderPartial(http::Response& w, std::string_view file, std::string_view name,
                     const tmpl::Value& data);
  // The same for a block that uses the blocks of other files (parsed first, as `files` lists
  // them, the block's own file among them).
  void renderPartial(http::Response& w, const std::vector<std::string>& files,
                     std::string_view name, const tmpl::Value& data);

  // templates_dir joined with `file`, cleaned as a path ("a/./b/../c" -> "a/c").
  [[nodiscard]] std::string templatePath(std::string_view file) const;
};

// Logs a failed read that the page gets over (answering "not found", or showing an empty list
// or a 0 in its place), so that a database error does not pass unseen: http::LogFailure with
// the error's text, unless it is the not-found error itself.
void logReadFailure(const http::Request& r, const base::Error& e);

// Hands template output to Response::Write, which sends a long page while it is written. The
// template's long static texts go through Response::WriteStatic, with an http::StaticText kept
// in the text's memo, so that a compressed answer splices their compressed form.
class ResponseSink final : public tmpl::Sink {
 public:
  explicit ResponseSink(http::Response& w) : w_(w) {}
  void Write(std::string_view text) override { w_.Write(text); }
  void WriteStatic(std::string_view text, tmpl::TextMemo& memo) override;

 private:
  http::Response& w_;
};

// Cleans a file path lexically (relative or rooted; the router's URL-path cleaning is another
// rule, which keeps a final slash): repeated slashes fold into one, "." elements go,
// ".." removes the element before it (and is dropped at the start of a rooted path), a
// trailing slash goes; the empty result is ".".
[[nodiscard]] std::string cleanFilePath(std::string_view path);

}  // namespace handlers
