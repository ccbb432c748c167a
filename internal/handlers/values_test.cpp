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

// The long lists hand their records to the page one row at a time; the rows written must be the
// list's own, in order, with what only the conversion adds (an invoice's overdue mark), and the
// empty list must still reach the range's else.
TEST(ValuesTest, RecordsReadAsASequenceWriteTheRowsOfTheList) {
  const char* text =
      "{{range $i, $r := .L}}{{$i}}:{{.ID}}/{{.Name}}{{.CustomerName}}{{.Overdue}};"
      "{{else}}none{{end}}";
  auto page = [&](tmpl::Value list) { return run(text, tmpl::Map{{"L", std::move(list)}}); };

  std::vector<models::Customer> customers(3);
  for (int i = 0; i < 3; ++i) {
    customers[i].ID = 10 - i;
    customers[i].Name = "Customer <" + std::to_string(i) + ">";
  }
  std::vector<models::Order> orders(2);
  orders[0].ID = 4;
  orders[0].CustomerName = "Acme";
  orders[1].ID = 2;
  orders[1].CustomerName = "Bolt & Co";
  std::vector<models::Invoice> invoices(2);
  invoices[0].ID = 8;
  invoices[0].Status = "pending";
  invoices[0].DueDate = "2024-01-31";
  invoices[1].ID = 7;
  invoices[1].Status = "paid";
  invoices[1].DueDate = "2024-01-31";
  const std::string today = "2024-02-01";
  auto invoice_value = [today](const models::Invoice& i) { return ToValue(i, today); };

  EXPECT_EQ(page(SequenceValue(RecordsCursor(customers))), page(ToValue(customers)));
  EXPECT_EQ(page(SequenceValue(RecordsCursor(orders))), page(ToValue(orders)));
  const std::string invoice_rows = page(SequenceValue(RecordsCursor(invoices), invoice_value));
  EXPECT_EQ(invoice_rows, page(ToValue(invoices, today)));
  EXPECT_EQ(invoice_rows, "0:8/true;1:7/false;");
  EXPECT_EQ(page(SequenceValue(RecordsCursor(std::vector<models::Order>()))), "none");
}

}  // namespace
}  // namespace handlers
