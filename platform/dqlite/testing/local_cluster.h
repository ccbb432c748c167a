// Test support: dqlite nodes run in the test's own process on 127.0.0.1, each on a port the
// kernel picked, in a temporary directory removed at the end.
//
//   auto cluster = dqlite::testing::LocalCluster::Start(3);
//   ASSERT_TRUE(cluster) << cluster.error().Message();
//   auto conn = dqlite::FindLeader((*cluster)->Addresses(), std::chrono::seconds(10));
//
// Starting one ignores SIGPIPE in the process, as every process that runs a node must.
// Thread safety: one thread drives a LocalCluster; its nodes serve any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/dqlite/node.h"

namespace dqlite::testing {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
[[nodiscard]] base::Result<int> FreePort();

class LocalCluster {
 public:
  // Starts `size` nodes with ids 1..size and makes them one cluster: node 1 founds it, each
  // other is added and made a voter by the leader. Fails if a node does not start or join
  // within `timeout`.
  [[nodiscard]] static base::Result<std::unique_ptr<LocalCluster>> Start(
      int size, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~LocalCluster();

  // The nodes' addresses, node 1's first.
  [[nodiscard]] const std::vector<std::string>& Addresses() const { return addresses_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // Stops node `id` (1-based); its data directory stays, for Restart.
  void Stop(uint64_t id);
  // Starts node `id` again on its address and data directory.
  [[nodiscard]] base::Result<void> Restart(uint64_t id);
  [[nodiscard]] bool Running(uint64_t id) const { return nodes_.at(id - 1) != nullptr; }

 private:
  LocalCluster() = default;
  NodeOptions options(uint64_t id) const;

  std::string dir_;
  std::vector<std::string> addresses_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace dqlite::testing
