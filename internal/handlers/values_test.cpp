#include "internal/handlers/values.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

std::string run(std::string_view text, const tmpl::Value& data) {
  tmpl::Set set;
  auto parsed = set.Parse("t", text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
  std::string out;
  auto executed = set.Execute("t", data, out);
  EXPECT_TRUE(executed.has_value()) << executed.error().Message();
  return out;
}

TEST(ValuesTest, RecordsReadByFieldNameInTemplates) {
  models::Order order;
  order.ID = 7;
  order.CustomerName = "<Acme & Sons>";
  order.TotalAmount = 0.1 * 3;
  models::OrderLine line;
  line.Description = "Bolts";
  line.Quantity = 2.5;
  line.UnitPrice = 4;
  order.Lines = {line};
  EXPECT_EQ(run("<a href=\"/orders/{{.ID}}\">{{.CustomerName}}</a> {{.TotalAmount}} "
                "{{range .Lines}}{{.Description}}={{.Quantity}}x{{.UnitPrice}}{{end}}",
                ToValue(order)),
            "<a href=\"/orders/7\">&lt;Acme &amp; Sons&gt;</a> 0.30000000000000004 "
            "Bolts=2.5x4");

  models::Invoice pending;
  pending.InvoiceNumber = "INV-00001";
  models::Invoice paid;
  paid.InvoiceNumber = "INV-00002";
  paid.OrderID = 9;
  paid.PaidDate = "2024-05-01";
  const char* text =
      "{{.InvoiceNumber}}:{{if .OrderID}}order {{.OrderID}}{{else}}no order{{end}},"
      "{{if .PaidDate}}paid {{.PaidDate}}{{else}}unpaid{{end}}";
  EXPECT_EQ(run(text, ToValue(pending)), "INV-00001:no order,unpaid");
  EXPECT_EQ(run(text, ToValue(paid)), "INV-00002:order 9,paid 2024-05-01");

  std::vector<models::TrialBalanceRow> rows = {{"1000", "Cash", "asset", 150, 0},
                                               {"4000", "Sales Revenue", "revenue", 0, 150}};
  EXPECT_EQ(run("{{range .}}{{.Code}} {{.Debit}}/{{.Credit}};{{end}}", ToValue(rows)),
            "1000 150/0;4000 0/150;");
}

}  // namespace
}  // namespace handlers
