// Running this process as one node of a database cluster: the node started in-process, its
// place in the cluster taken, and the database opened on the cluster's leader with its schema
// and first data made once, by whichever node finds them missing.
//
// Thread safety: InitializeCluster runs once at start-up, before any request
// is served. The handle it gives is safe to share between threads (platform/sqlite/sqlite.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/database/cluster_join.h"
#include "internal/database/cluster_settings.h"
#include "internal/database/cluster_tools.h"
#include "internal/database/migrations.h"
#include "platform/base/error.h"
#include "platform/dqlite/client.h"
#include "platform/dqlite/node.h"
#include "platform/sqlite/sqlite.h"

namespace database {

// A running node and the database handle that runs statements on the cluster's leader. The
// handle is closed before the node stops.
struct ClusterDatabase {
  std::unique_ptr<dqlite::Node> node;
  std::unique_ptr<sqlite::DB> db;

  ClusterDatabase() = default;
  ClusterDatabase(ClusterDatabase&&) = default;
  ClusterDatabase& operator=(ClusterDatabase&&) = default;
  // Closes the handle, then stops the node.
  ~ClusterDatabase();
};

// The cluster's database on its leader, found through `members` (host:port each; the first
// that answers), with `readers` read connections. Every statement runs on the leader, which
// is found again after a failover. Errors: the handle's (sqlite::DB::OpenCluster).
[[nodiscard]] base::Result<std::unique_ptr<sqlite::DB>> OpenClusterDatabase(
    const std::vector<std::string>& members, int readers);

// Starts the node (its data directory created, owner-only, when missing), joins it
// (JoinCluster), opens the database on the leader with `readers` read connections, creates the
// missing tables (runMigrations) and seeds first data (seedData) in one transaction that
// counts and inserts, so that nodes starting at the same moment make one administrator and
// one chart between them. Logs "Cluster node <id> at <address> is a voter|stand-by" and
// "Database initialized successfully". Errors: "starting the cluster node: ...", "joining the
// cluster: ...", "opening database: ...", "running migrations: ...", "seeding data: ...".
[[nodiscard]] base::Result<ClusterDatabase> InitializeCluster(const ClusterSettings& settings,
                                                              const SeedOptions& seed, int readers);

}  // namespace database
