// The links between the records a sale leaves: customer -> new order, order -> its invoices,
// invoice -> its order and postings, posting -> its invoice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/handlers/testing/page_fixture.h"
#include "internal/models/posting.h"

namespace handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TrailTest : public testing::PageTest {};

TEST_F(TrailTest, EachPageLinksTheNextStep) {
  const int64_t acme = Exec("INSERT INTO customers (name) VALUES ('Acme')");
  const int64_t zeta = Exec("INSERT INTO customers (name) VALUES ('Zeta')");
  const std::string acme_id = std::to_string(acme);

  EXPECT_THAT(Get("/customers/" + acme_id).body,
              HasSubstr("href=\"/orders/new?customer_id=" + acme_id + "\""));
  const struct {
    std::string query;
    std::string selected;  // the option chosen, empty for none
  } forms[] = {{"?customer_id=" + acme_id, acme_id},
               {"?customer_id=" + std::to_string(zeta), std::to_string(zeta)},
               {"", ""},
               {"?customer_id=abc", ""},
               {"?customer_id=999", ""}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.query);
    const std::string body = Get("/orders/new" + f.query).body;
    if (f.selected.empty()) {
      EXPECT_THAT(body, Not(HasSubstr(" selected ")));
    } else {
      EXPECT_THAT(body, HasSubstr("<option value=\"" + f.selected + "\" selected "));
    }
  }

  const int64_t order = Exec(
      "INSERT INTO orders (customer_id, status, total_amount) VALUES (?, 'confirmed', 5)", {acme});
  const std::string order_path = "/orders/" + std::to_string(order);
  EXPECT_THAT(Get(order_path).body, Not(HasSubstr("data-invoice-link")));
  // Fulfilled twice (the route allows it): the order is invoiced once, and links that invoice.
  ASSERT_EQ(PostForm(order_path + "/fulfill", {}).status, 303);
  ASSERT_EQ(PostForm(order_path + "/fulfill", {}).status, 303);
  const std::string detail = Get(order_path).body;
  EXPECT_THAT(detail, HasSubstr("href=\"/invoices/1\" data-invoice-link>Invoice INV-00001</a>"));
  EXPECT_THAT(detail, Not(HasSubstr("INV-00002")));

  const int64_t posting = QueryInt("SELECT id FROM journal_entries WHERE reference = 'INV-00001'");
  EXPECT_THAT(Get("/ledger/journal/" + std::to_string(posting)).body,
              HasSubstr("href=\"/invoices/1\" data-invoice-link>INV-00001</a>"));
  const int64_t manual = Exec(
      "INSERT INTO journal_entries (entry_date, description, reference) "
      "VALUES ('2024-01-01', 'Rent', 'LEASE-7')");
  const std::string manual_page = Get("/ledger/journal/" + std::to_string(manual)).body;
  EXPECT_THAT(manual_page, HasSubstr("data-field=\"reference\">LEASE-7</dd>"));
  EXPECT_THAT(manual_page, Not(HasSubstr("data-invoice-link")));
}

}  // namespace
}  // namespace handlers
