// The dashboard's figures, read together: the same numbers as CustomerCount,
// OrderCountByStatus ("draft", "confirmed", "fulfilled"), InvoiceCountByStatus ("pending"),
// InvoiceTotalOutstanding, RevenueThisMonth and InvoiceOverdueTotals, for a fraction of their
// cost.
//
// ReadDashboardFigures takes the connection once (one read transaction, so the figures are
// one snapshot) and reads each table once: the three order counts from one pass over
// `orders`, the pending count and sum from one pass over `invoices`. A statement that fails
// leaves its figures 0, as the single-figure functions do, and clears `complete`.
//
// DashboardCache keeps the last complete figures with the database's data version (read on
// the writer, so that every connection's commits count: see sqlite::DB::DataVersion) and the
// month they were read in (the revenue counts from the first day of the database clock's
// month, in UTC), and the day the overdue figures were counted for (the caller's today, on
// the server's local clock, so that an invoice turns overdue at local midnight). While neither has
// changed, a visit costs one small query instead of full scans; any change to the file, through
// this process or another, reads them again.
//
// Thread safety: ReadDashboardFigures as the other record functions; a DashboardCache may be
// used from any number of threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

struct DashboardFigures {
  int64_t CustomerCount = 0;
  int64_t DraftOrders = 0;
  int64_t ConfirmedOrders = 0;
  int64_t FulfilledOrders = 0;
  int64_t PendingInvoices = 0;
  double OutstandingAmount = 0;  // what is still owed on the pending invoices
  double RevenueThisMonth = 0;
  int64_t OverdueInvoices = 0;  // pending invoices due before `today`
  double OverdueAmount = 0;     // and the sum of their amounts

  bool operator==(const DashboardFigures&) const = default;
};

// Reads every figure afresh. `complete` (when given) tells whether every statement succeeded.
// `today` (YYYY-MM-DD) is the day the overdue figures count for; empty counts none overdue.
DashboardFigures ReadDashboardFigures(sqlite::DB& db, bool* complete = nullptr,
                                      std::string_view today = {});

class DashboardCache {
 public:
  // The figures as ReadDashboardFigures would give them now for `today`. When a figure is left
  // 0 because its statement (or the read transaction) failed, `failure` (when given) receives
  // the first such error; it is left as it was otherwise.
  DashboardFigures Get(sqlite::DB& db, std::string_view today = {},
                       std::optional<base::Error>* failure = nullptr);
  // How many calls of Get read the tables rather than the kept figures.
  uint64_t Reads();

 private:
  struct Key {
    uint32_t data_version = 0;
    std::string month;  // the first day of the month the revenue counts from
    std::string today;  // the day the overdue figures count for
    bool operator==(const Key&) const = default;
  };

  // Guards the fields below. Never held while waiting for the connection.
  std::mutex mu_;
  bool valid_ = false;
  uint64_t reads_ = 0;
  Key key_;
  DashboardFigures figures_;
};

}  // namespace models
