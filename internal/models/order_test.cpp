#include "internal/models/order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "internal/models/amounts.h"
#include "internal/models/posting.h"
#include "internal/models/testing/database_fixture.h"

namespace models {
namespace {

constexpr std::string_view kFkRefused = "constraint failed: FOREIGN KEY constraint failed (787)";

class OrderTest : public testing::DatabaseTest {};

std::vector<int64_t> ids(const std::vector<Order>& list) {
  std::vector<int64_t> out;
  for (const auto& o : list) out.push_back(o.ID);
  return out;
}

TEST_F(OrderTest, ListsNewestFirstFilteredExactlyByStatusWithoutLines) {
  const int64_t cust = AddCustomer("Acme");
  const int64_t a = AddOrder(cust, {1});
  const int64_t b = AddOrder(cust, {2});
  const int64_t c = AddOrder(cust);
  Sql("UPDATE orders SET created_at = '2024-01-0' || id || ' 10:00:00'");
  Sql("UPDATE orders SET created_at = '2024-01-09 10:00:00' WHERE id = ?", {a});  // newest
  ASSERT_TRUE(OrderUpdateStatus(*db_, b, "confirmed").has_value());
  ASSERT_TRUE(OrderUpdateStatus(*db_, c, "confirmed").has_value());

  struct Case {
    std::string status;
    std::vector<int64_t> want;
  } cases[] = {
      {"", {a, c, b}},
      {"confirmed", {c, b}},
      {"Confirmed", {}},
      {"shipped", {}},
  };
  for (const auto& k : cases) {
    auto got = OrderGetAll(*db_, k.status);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(ids(*got), ::testing::ElementsAreArray(k.want)) << "status " << k.status;
    for (const auto& o : *got) {
      EXPECT_TRUE(o.Lines.empty());
      EXPECT_EQ(o.CustomerName, "Acme");
    }
  }
  EXPECT_EQ(OrderCountByStatus(*db_, "confirmed"), 2);
  EXPECT_EQ(OrderCountByStatus(*db_, "draft"), 1);
  EXPECT_EQ(OrderCountByStatus(*db_, "Draft"), 0);
}

TEST_F(OrderTest, LinesCarryUnroundedTotalsAndOrdersAreRetotalled) {
  const int64_t cust = AddCustomer("Acme");
  const int64_t order = AddOrder(cust);
  const int64_t other = AddOrder(cust, {7});

  auto empty = OrderGetByID(*db_, order);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->Lines.empty());
  EXPECT_EQ(empty->TotalAmount, 0);

  struct Line {
    double qty, price, want_line_total;
  } lines[] = {{2.5, 4, 10}, {3, 0.1, 0.30000000000000004}, {-1, 2, -2}};
  std::vector<int64_t> line_ids;
  for (const auto& l : lines) {
    OrderLine line;
    line.OrderID = order;
    line.Description = "widget";
    line.Quantity = l.qty;
    line.UnitPrice = l.price;
    line.LineTotal = 999;  // overwritten
    ASSERT_TRUE(OrderLineInsert(*db_, line).has_value());
    EXPECT_EQ(line.LineTotal, l.want_line_total);
    EXPECT_GT(line.ID, 0);
    line_ids.push_back(line.ID);
  }
  auto got = OrderGetByID(*db_, order);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {  // oldest line first, values as stored
    EXPECT_EQ(got->Lines[i].ID, line_ids[i]);
    EXPECT_EQ(got->Lines[i].LineTotal, lines[i].want_line_total);
  }
  // The total is the database's own SUM of the lines (whose summation differs in the last bits
  // between SQLite releases), never a sum formed elsewhere.
  EXPECT_EQ(got->TotalAmount,
            Real("SELECT SUM(line_total) FROM order_lines WHERE order_id = ?", {order}));

  // A line of another order is not removed through this order, and neither total goes stale.
  const int64_t other_line = Int("SELECT id FROM order_lines WHERE order_id = ?", {other});
  ASSERT_TRUE(OrderLineDelete(*db_, other_line, order).has_value());
  EXPECT_EQ(OrderGetByID(*db_, other)->TotalAmount, 7);
  EXPECT_EQ(OrderGetByID(*db_, other)->Lines.size(), 1u);
  EXPECT_EQ(OrderGetByID(*db_, order)->Lines.size(), 3u);

  for (int64_t id : line_ids) ASSERT_TRUE(OrderLineDelete(*db_, id, order).has_value());
  got = OrderGetByID(*db_, order);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Lines.empty());
  EXPECT_EQ(got->TotalAmount, 0);  // the last line gone: 0
}

// The stored total is SQLite's own SUM over the order's lines after every change, to the last
// bit, on amounts whose sum depends on the order in which they are added, with another order's
// lines stored between them.
TEST_F(OrderTest, TheStoredTotalIsTheDatabasesSumAfterEveryLineChange) {
  const int64_t cust = AddCustomer("Acme");
  const int64_t order = AddOrder(cust);
  const int64_t other = AddOrder(cust);
  const double prices[] = {999999999.99, 0.01, -999999999.99, 0.01, 0.1, 0.2, 1 / 3.0, -0.3, 0.07};
  auto expectSum = [&] {
    for (int64_t id : {order, other}) {
      EXPECT_EQ(
          Real("SELECT total_amount FROM orders WHERE id = ?", {id}),
          Real("SELECT COALESCE(SUM(line_total), 0) FROM order_lines WHERE order_id = ?", {id}))
          << "order " << id;
    }
  };
  std::vector<int64_t> ids;
  for (double price : prices) {
    for (int64_t id : {order, other}) {
      OrderLine line;
      line.OrderID = id;
      line.Description = "part";
      line.Quantity = id == order ? 1 : 0.75;
      line.UnitPrice = price;
      ASSERT_TRUE(OrderLineInsert(*db_, line).has_value());
      if (id == order) ids.push_back(line.ID);
      SCOPED_TRACE(price);
      expectSum();
    }
  }
  for (size_t i = 0; i < ids.size(); i += 2) {  // every other line out, oldest first
    ASSERT_TRUE(OrderLineDelete(*db_, ids[i], order).has_value());
    SCOPED_TRACE(i);
    expectSum();
  }
}

TEST_F(OrderTest, LineChangeAndRetotalAreOneUnit) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {5});
  const std::string before = Dump();

  // A line for an order that does not exist is refused by its foreign key.
  OrderLine orphan;
  orphan.OrderID = order + 100;
  orphan.Description = "x";
  orphan.Quantity = 2;
  orphan.UnitPrice = 3;
  auto r = OrderLineInsert(*db_, orphan);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), kFkRefused);
  EXPECT_EQ(orphan.ID, 0);
  EXPECT_EQ(orphan.LineTotal, 6);

  // When the re-total fails, the line change is undone with it.
  Sql("CREATE TRIGGER no_retotal BEFORE UPDATE ON orders BEGIN SELECT RAISE(ABORT, 'boom'); END");
  OrderLine line;
  line.OrderID = order;
  line.Description = "y";
  line.Quantity = 1;
  line.UnitPrice = 1;
  EXPECT_FALSE(OrderLineInsert(*db_, line).has_value());
  EXPECT_EQ(line.ID, 0);
  EXPECT_FALSE(
      OrderLineDelete(*db_, Int("SELECT id FROM order_lines WHERE order_id = ?", {order}), order)
          .has_value());
  Sql("DROP TRIGGER no_retotal");
  EXPECT_EQ(Dump(), before);
}

// The order handed back by a line change is the one a read after the change gives: the new
// line in place, the other order's untouched, and the total re-computed, not the one before.
TEST_F(OrderTest, TheOrderAfterALineChangeIsTheStoredOne) {
  const int64_t cust = AddCustomer("Acme");
  const int64_t order = AddOrder(cust, {5});
  const int64_t other = AddOrder(cust, {7});
  const int64_t other_line = Int("SELECT id FROM order_lines WHERE order_id = ?", {other});
  auto same_as_stored = [&](const Order& after, int64_t id) {
    auto stored = OrderGetByID(*db_, id);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    EXPECT_EQ(after.ID, id);
    EXPECT_EQ(after.CustomerName, "Acme");
    EXPECT_EQ(after.TotalAmount, stored->TotalAmount);
    EXPECT_EQ(after.UpdatedAt, stored->UpdatedAt);
    ASSERT_EQ(after.Lines.size(), stored->Lines.size());
    for (size_t i = 0; i < after.Lines.size(); ++i) {
      EXPECT_EQ(after.Lines[i].ID, stored->Lines[i].ID);
      EXPECT_EQ(after.Lines[i].LineTotal, stored->Lines[i].LineTotal);
    }
  };

  OrderLine line;
  line.OrderID = order;
  line.Description = "widget";
  line.Quantity = 2;
  line.UnitPrice = 1.5;
  Order after;
  ASSERT_TRUE(OrderLineInsert(*db_, line, &after).has_value());
  same_as_stored(after, order);
  EXPECT_EQ(after.TotalAmount, 8);
  ASSERT_EQ(after.Lines.size(), 2u);
  EXPECT_EQ(after.Lines.back().ID, line.ID);

  after = Order{};
  ASSERT_TRUE(OrderLineDelete(*db_, other_line, order, &after).has_value());  // not its line
  same_as_stored(after, order);
  EXPECT_EQ(after.Lines.size(), 2u);

  after = Order{};
  ASSERT_TRUE(OrderLineDelete(*db_, line.ID, order, &after).has_value());
  same_as_stored(after, order);
  EXPECT_EQ(after.TotalAmount, 5);

  // Refused changes leave the order given untouched, and the books as they were.
  const std::string before = Dump();
  after = Order{};
  auto missing = OrderLineDelete(*db_, other_line, other + 100, &after);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().Message();
  line.ID = 0;
  line.UnitPrice = kMaxAmount;
  line.Quantity = 1;
  EXPECT_TRUE(IsOrderTotalTooLarge(OrderLineInsert(*db_, line, &after).error()));
  EXPECT_EQ(after.ID, 0);
  EXPECT_EQ(Dump(), before);
}

TEST_F(OrderTest, WritesKeepTheirColumnsAndForeignKeysRefuse) {
  const int64_t acme = AddCustomer("Acme");
  const int64_t zeta = AddCustomer("Zeta");
  const int64_t order = AddOrder(acme, {2, 3});

  // OrderUpdate changes customer, date and notes only, and moves updated_at.
  Sql("UPDATE orders SET updated_at = '2020-01-01 00:00:00'");
  Order o;
  o.ID = order;
  o.CustomerID = zeta;
  o.OrderDate = "";
  o.Notes = "rush";
  o.Status = "cancelled";
  o.TotalAmount = 1000;
  ASSERT_TRUE(OrderUpdate(*db_, o).has_value());
  auto got = OrderGetByID(*db_, order);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CustomerName, "Zeta");
  EXPECT_EQ(got->OrderDate, "");
  EXPECT_EQ(got->Notes, "rush");
  EXPECT_EQ(got->Status, "draft");
  EXPECT_EQ(got->TotalAmount, 5);
  EXPECT_GT(got->UpdatedAt, *sqlite::ParseTime("2020-01-01 00:00:00"));

  ASSERT_TRUE(OrderUpdateStatus(*db_, order, "anything at all").has_value());
  EXPECT_EQ(OrderGetByID(*db_, order)->Status, "anything at all");

  struct Case {
    const char* what;
    base::Result<void> result;
  };
  Order bad;
  bad.CustomerID = 0;
  bad.Status = "draft";
  Order bad_update = *got;
  bad_update.CustomerID = 999;
  Case refusals[] = {
      {"insert, customer 0", OrderInsert(*db_, bad)},
      {"update, customer 999", OrderUpdate(*db_, bad_update)},
  };
  for (auto& c : refusals) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().Message(), kFkRefused) << c.what;
  }
  EXPECT_EQ(bad.ID, 0);

  // Missing ids: reads are not-found; writes succeed and change nothing.
  auto missing = OrderGetByID(*db_, 12345);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
  const std::string before = Dump();
  EXPECT_TRUE(OrderUpdateStatus(*db_, 12345, "x").has_value());
  EXPECT_TRUE(OrderRecalcTotal(*db_, 12345).has_value());
  EXPECT_TRUE(OrderDelete(*db_, 12345).has_value());
  EXPECT_EQ(Dump(), before);

  // An invoiced order stays with its lines; an uninvoiced one goes with its lines.
  const int64_t invoiced = AddOrder(acme, {1});
  ASSERT_TRUE(GenerateInvoiceFromOrder(*db_, invoiced).has_value());
  auto refused = OrderDelete(*db_, invoiced);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kFkRefused);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM order_lines WHERE order_id = ?", {invoiced}), 1);
  ASSERT_TRUE(OrderDelete(*db_, order).has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM order_lines WHERE order_id = ?", {order}), 0);
  EXPECT_FALSE(OrderGetByID(*db_, order).has_value());
}

TEST_F(OrderTest, UnreadableRowsFailAndCountsGiveZero) {
  const int64_t order = AddOrder(AddCustomer("Acme"), {1});
  Sql("UPDATE order_lines SET quantity = 'many'");
  auto got = OrderGetByID(*db_, order);
  EXPECT_FALSE(got.has_value());  // its lines cannot be read
  EXPECT_FALSE(OrderLinesGetByOrderID(*db_, order).has_value());
  Sql("UPDATE orders SET updated_at = 'yesterday'");
  EXPECT_FALSE(OrderGetAll(*db_, "").has_value());

  Sql("DROP TABLE order_lines");
  Sql("ALTER TABLE orders RENAME TO orders_gone");
  EXPECT_EQ(OrderCountByStatus(*db_, "draft"), 0);
}

TEST_F(OrderTest, OneCustomersOrdersAreTheFilteredListOfAllOrders) {
  const int64_t acme = AddCustomer("Acme");
  const int64_t zeta = AddCustomer("Zeta");
  const int64_t quiet = AddCustomer("Quiet");
  const int64_t a1 = AddOrder(acme, {5});
  AddOrder(zeta, {3});
  const int64_t a2 = AddOrder(acme);
  AddOrder(zeta);
  const int64_t a3 = AddOrder(acme, {1, 2});
  // Distinct creation times, not in id order: a2 is the newest, a1 the oldest.
  Sql("UPDATE orders SET created_at = '2024-01-0' || id || ' 10:00:00'");
  Sql("UPDATE orders SET created_at = '2024-02-01 10:00:00' WHERE id = ?", {a2});
  ASSERT_TRUE(OrderUpdateStatus(*db_, a3, "confirmed").has_value());

  auto all = OrderGetAll(*db_, "");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  for (int64_t customer : {acme, zeta, quiet, int64_t{0}, int64_t{999}}) {
    SCOPED_TRACE(customer);
    std::vector<Order> want;
    for (const Order& o : *all) {
      if (o.CustomerID == customer) want.push_back(o);
    }
    auto got = OrderGetByCustomerID(*db_, customer);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(ids(*got), ids(want));
    for (size_t i = 0; i < want.size(); ++i) {
      const Order& g = (*got)[i];
      const Order& w = want[i];
      EXPECT_EQ(std::tie(g.CustomerID, g.CustomerName, g.Status, g.OrderDate, g.TotalAmount,
                         g.Notes, g.CreatedAt, g.UpdatedAt),
                std::tie(w.CustomerID, w.CustomerName, w.Status, w.OrderDate, w.TotalAmount,
                         w.Notes, w.CreatedAt, w.UpdatedAt));
      EXPECT_TRUE(g.Lines.empty());
    }
  }
  EXPECT_THAT(ids(*OrderGetByCustomerID(*db_, acme)), ::testing::ElementsAre(a2, a3, a1));

  // A row of this customer that cannot be read fails the read, with no partial list.
  Sql("UPDATE orders SET updated_at = 'yesterday' WHERE id = ?", {a3});
  EXPECT_FALSE(OrderGetByCustomerID(*db_, acme).has_value());
}

// A line is stored only when its quantity, unit price, line total and the order's new total
// are finite and within kMaxAmount; at the limit it is taken. A refused line stores nothing.
TEST_F(OrderTest, LinesAndTotalsStayWithinTheLimit) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double beyond = std::nextafter(kMaxAmount, kInf);
  const std::string range = " must be a number from -1,000,000,000 to 1,000,000,000";
  const int64_t order = AddOrder(AddCustomer("Acme"));
  struct Case {
    double quantity, unit_price;
    std::string refusal;  // empty: stored
  } cases[] = {
      {kInf, 1, "Quantity" + range},
      {std::numeric_limits<double>::quiet_NaN(), 1, "Quantity" + range},
      {beyond, 0, "Quantity" + range},
      {1, kInf, "Unit price" + range},  // 1e309 as a form sends it
      {1, -kInf, "Unit price" + range},
      {1, std::nan(""), "Unit price" + range},
      {2, 6e8, "Line total (quantity times unit price)" + range},
      {1, kMaxAmount, ""},  // the order's total is now at the limit
      {1, 0.01, "Order total" + range},
      {1, -kMaxAmount, ""},  // back to 0
      {1, -kMaxAmount, ""},  // at the limit the other way
      {1, -0.01, "Order total" + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_pair(c.quantity, c.unit_price)));
    const std::string before = Dump();
    OrderLine l;
    l.OrderID = order;
    l.Description = "x";
    l.Quantity = c.quantity;
    l.UnitPrice = c.unit_price;
    auto r = OrderLineInsert(*db_, l);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.refusal);
    EXPECT_EQ(IsOrderTotalTooLarge(r.error()), c.refusal.starts_with("Order total"));
    EXPECT_EQ(l.ID, 0);
    EXPECT_EQ(Dump(), before);
  }
  EXPECT_EQ(Real("SELECT total_amount FROM orders WHERE id = ?", {order}), -kMaxAmount);
  EXPECT_FALSE(IsOrderTotalTooLarge(base::Error::New("Order total")));
}

}  // namespace
}  // namespace models
