// The dashboard's figures, read together: the same numbers as CustomerCount,
// OrderCountByStatus ("draft", "confirmed", "fulfilled"), InvoiceCountByStatus ("pending"),
// InvoiceTotalOutstanding and RevenueThisMonth, for a fraction of their cost.
//
// ReadDashboardFigures takes the connection once (one read transaction, so the figures are
// one snapshot) and reads each table once: the three order counts from one pass over
// `orders`, the pending count and sum from one pass over `invoices`. A statement that fails
// leaves its figures 0, as the single-figure functions do, and clears `complete`.
//
// DashboardCache keeps the last complete figures with the database's data version and the
// month they were read in (the revenue counts from the first day of the database clock's
// month, in UTC). While neither has changed, a visit costs one small query instead of full
// scans; any change to the file, through this process or another, reads them again.
//
// Thread safety: ReadDashboardFigures as the other record functions; a DashboardCache may be
// used from any number of threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

struct DashboardFigures {
  int64_t CustomerCount = 0;
  int64_t DraftOrders = 0;
  int64_t ConfirmedOrders = 0;
  int64_t FulfilledOrders = 0;
  int64_t PendingInvoices = 0;
  double OutstandingAmount = 0;  // the sum of the pending invoices' amounts
  double RevenueThisMonth = 0;

  bool operator==(const DashboardFigures&) const = default;
};

// Reads every figure afresh. `complete` (when given) tells whether every statement succeeded.
DashboardFigures ReadDashboardFigures(sqlite::DB& db, bool* complete = nullptr);

class DashboardCache {
 public:
  // The figures as ReadDashboardFigures would give them now. When a figure is left 0 because
  // its statement (or the read transaction) failed, `failure` (when given) receives the first
  // such error; it is left as it was otherwise.
  DashboardFigures Get(sqlite::DB& db, std::optional<base::Error>* failure = nullptr);
  // How many calls of Get read the tables rather than the kept figures.
  uint64_t Reads();

 private:
  struct Key {
    uint32_t data_version = 0;
    std::string month;  // the first day of the month the revenue counts from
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
