#include "internal/handlers/values.h"

namespace handlers {

namespace {

template <typename T>
tmpl::Value optional(const std::optional<T>& v) {
  return v ? tmpl::Value(*v) : tmpl::Value(nullptr);
}

}  // namespace

tmpl::Value ToValue(const models::Customer& c) {
  return tmpl::Map{
      {"ID", c.ID},
      {"Name", c.Name},
      {"Email", c.Email},
      {"Phone", c.Phone},
      {"Address", c.Address},
      {"CreatedAt", c.CreatedAt},
      {"UpdatedAt", c.UpdatedAt},
  };
}

tmpl::Value ToValue(const models::OrderLine& l) {
  return tmpl::Map{
      {"ID", l.ID},
      {"OrderID", l.OrderID},
      {"Description", l.Description},
      {"Quantity", l.Quantity},
      {"UnitPrice", l.UnitPrice},
      {"LineTotal", l.LineTotal},
  };
}

tmpl::Value ToValue(const models::Order& o) {
  return tmpl::Map{
      {"ID", o.ID},
      {"CustomerID", o.CustomerID},
      {"CustomerName", o.CustomerName},
      {"Status", o.Status},
      {"OrderDate", o.OrderDate},
      {"TotalAmount", o.TotalAmount},
      {"Notes", o.Notes},
      {"CreatedAt", o.CreatedAt},
      {"UpdatedAt", o.UpdatedAt},
      {"Lines", ToValue(o.Lines)},
  };
}

tmpl::Value ToValue(const models::Invoice& i) {
  return tmpl::Map{
      {"ID", i.ID},
      {"OrderID", optional(i.OrderID)},
      {"CustomerID", i.CustomerID},
      {"CustomerName", i.CustomerName},
      {"InvoiceNumber", i.InvoiceNumber},
      {"Status", i.Status},
      {"Amount", i.Amount},
      {"DueDate", i.DueDate},
      {"PaidDate", optional(i.PaidDate)},
      {"CreatedAt", i.CreatedAt},
      {"Paid", i.Paid},
      {"Owed", i.Owed()},
  };
}

tmpl::Value ToValue(const models::Invoice& i, std::string_view today) {
  tmpl::Map m = ToValue(i).AsMap();
  m["Overdue"] = models::InvoiceIsOverdue(i, today);
  return m;
}

tmpl::Value ToValue(const std::vector<models::Invoice>& list, std::string_view today) {
  tmpl::List out;
  out.reserve(list.size());
  for (const models::Invoice& i : list) out.push_back(ToValue(i, today));
  return tmpl::Value(std::move(out));
}

tmpl::Value ToValue(const models::GLAccount& a) {
  return tmpl::Map{
      {"ID", a.ID},     {"Code", a.Code},       {"Name", a.Name},
      {"Type", a.Type}, {"Balance", a.Balance}, {"CreatedAt", a.CreatedAt},
  };
}

tmpl::Value ToValue(const models::JournalLine& l) {
  return tmpl::Map{
      {"ID", l.ID},
      {"JournalEntryID", l.JournalEntryID},
      {"AccountID", l.AccountID},
      {"AccountCode", l.AccountCode},
      {"AccountName", l.AccountName},
      {"Debit", l.Debit},
      {"Credit", l.Credit},
  };
}

tmpl::Value ToValue(const models::JournalEntry& e) {
  return tmpl::Map{
      {"ID", e.ID},
      {"EntryDate", e.EntryDate},
      {"Description", e.Description},
      {"Reference", e.Reference},
      {"CreatedAt", e.CreatedAt},
      {"Lines", ToValue(e.Lines)},
      {"TotalDebit", e.TotalDebit},
      {"TotalCredit", e.TotalCredit},
  };
}

tmpl::Value ToValue(const models::TrialBalanceRow& r) {
  return tmpl::Map{
      {"Code", r.Code},   {"Name", r.Name},     {"Type", r.Type},
      {"Debit", r.Debit}, {"Credit", r.Credit},
  };
}

}  // namespace handlers
