// Template values of the business records: each record becomes a map whose keys are the
// record's field names, so templates read {{.CustomerName}} or {{range .Lines}}.
//
// Optional fields (an invoice's OrderID and PaidDate) become null when absent, which prints as
// empty text and is false in {{if}}. Points in time stay points in time. Lists of records
// become lists of maps.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/models/customer.h"
#include "internal/models/invoice.h"
#include "internal/models/ledger.h"
#include "internal/models/order.h"
#include "platform/tmpl/tmpl.h"

namespace handlers {

[[nodiscard]] tmpl::Value ToValue(const models::Customer& c);
[[nodiscard]] tmpl::Value ToValue(const models::OrderLine& l);
[[nodiscard]] tmpl::Value ToValue(const models::Order& o);
[[nodiscard]] tmpl::Value ToValue(const models::Invoice& i);
// The invoice with one more key, "Overdue": models::InvoiceIsOverdue on `today`.
[[nodiscard]] tmpl::Value ToValue(const models::Invoice& i, std::string_view today);
[[nodiscard]] tmpl::Value ToValue(const std::vector<models::Invoice>& list, std::string_view today);
[[nodiscard]] tmpl::Value ToValue(const models::GLAccount& a);
[[nodiscard]] tmpl::Value ToValue(const models::JournalLine& l);
[[nodiscard]] tmpl::Value ToValue(const models::JournalEntry& e);
[[nodiscard]] tmpl::Value ToValue(const models::TrialBalanceRow& r);

// A cursor's records as a sequence value (tmpl::Sequence), each record turned into its value
// (by `convert`, ToValue unless given) only when the template's range pulls it: a list of any
// length takes the memory of one batch of records. The cursor's error on a later read ends the
// page as an execution error does.
// Cursor: a move-only reader with base::Result<std::optional<Record>> Next().
template <typename Cursor, typename Convert>
class CursorSequence final : public tmpl::Sequence {
 public:
  CursorSequence(Cursor cursor, Convert convert)
      : cursor_(std::move(cursor)), convert_(std::move(convert)) {}
  base::Result<std::optional<tmpl::Value>> Next() override {
    auto record = cursor_.Next();
    if (!record) return base::Fail(record.error());
    if (!*record) return std::nullopt;
    return convert_(**record);
  }

 private:
  Cursor cursor_;
  Convert convert_;
};

template <typename Cursor, typename Convert>
[[nodiscard]] tmpl::Value SequenceValue(Cursor cursor, Convert convert) {
  return tmpl::Value(
      std::make_shared<CursorSequence<Cursor, Convert>>(std::move(cursor), std::move(convert)));
}

template <typename Cursor>
[[nodiscard]] tmpl::Value SequenceValue(Cursor cursor) {
  return SequenceValue(std::move(cursor), [](const auto& record) { return ToValue(record); });
}

// Records already read, handed out in order and by move, for a list read whole that is long:
// through SequenceValue each record becomes its value only when its row is written, and its
// texts are freed then, so the page holds its records and a row's value, not every row's value
// beside them. Never fails.
template <typename Record>
class RecordsCursor {
 public:
  explicit RecordsCursor(std::vector<Record> records) : records_(std::move(records)) {}
  base::Result<std::optional<Record>> Next() {
    if (next_ == records_.size()) return std::optional<Record>();
    return std::optional<Record>(std::move(records_[next_++]));
  }

 private:
  std::vector<Record> records_;
  size_t next_ = 0;
};

// A list of records as a list of values, in order.
template <typename Record>
[[nodiscard]] tmpl::Value ToValue(const std::vector<Record>& records) {
  tmpl::List out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(ToValue(r));
  return tmpl::Value(std::move(out));
}

}  // namespace handlers
