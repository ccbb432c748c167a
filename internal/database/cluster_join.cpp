#include "internal/database/cluster_join.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace database {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pause between two tries while the cluster elects a leader.
constexpr milliseconds kRetryPause{200};

milliseconds left(Clock::time_point deadline) {
  return std::max(milliseconds(1),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// One attempt at taking the node into the cluster through its leader.
dqlite::Result<dqlite::Role> joinOnce(const ClusterSettings& s, Clock::time_point deadline) {
  const std::vector<std::string> ask = LeaderAddresses(s);
  auto leader = dqlite::FindLeader(ask, left(deadline));
  if (!leader) return std::unexpected(leader.error());
  auto members = leader->Cluster();
  if (!members) return std::unexpected(members.error());
  int voters = 0;
  const dqlite::NodeInfo* self = nullptr;
  for (const dqlite::NodeInfo& m : *members) {
    if (m.id == s.id) {
      self = &m;
    } else if (m.role == dqlite::Role::kVoter) {
      ++voters;
    }
  }
  if (self != nullptr && self->address != s.address) {
    dqlite::Failure clash{
        .kind = dqlite::Failure::Kind::kServer,
        .code = 0,
        .error = base::Errorf(
            "node {} is a member at {}, not at {}: each node needs an id of its own (a node "
            "whose address changes is removed and added again)",
            s.id, self->address, s.address)};
    return std::unexpected(clash);
  }
  if (self != nullptr && self->role != dqlite::Role::kSpare) return self->role;
  if (self == nullptr) {
    if (auto added = leader->Add(s.id, s.address); !added) return std::unexpected(added.error());
  }
  const dqlite::Role role = voters < kVoters ? dqlite::Role::kVoter : dqlite::Role::kStandby;
  if (auto assigned = leader->Assign(s.id, role); !assigned) {
    return std::unexpected(assigned.error());
  }
  return role;
}

// SQLITE_BUSY, as the leader answers a change of the members while another is under way.
constexpr uint64_t kBusy = 5;

// True for a failure that another try may get past: no leader yet, a leader that changed, a
// node that is not reachable just now, another node's join under way.
bool passing(const dqlite::Failure& f) {
  return f.IsTransport() || f.IsNotLeader() || f.IsLeadershipLost() || f.IsServer(kBusy);
}

}  // namespace

// The one-way latency the nodes' Raft timing is set for: heartbeats every 150 ms and an
// election after 1.5 s without one (the node library's own defaults, 500 ms and 3 s, made a
// failover take 4 to 10 s). Far above a LAN's or loopback's latency, so that a busy leader
// does not lose its leadership to a late heartbeat.
constexpr std::chrono::milliseconds kNodeLatency{100};

dqlite::NodeOptions NodeOptionsOf(const ClusterSettings& settings) {
  dqlite::NodeOptions options;
  options.id = settings.id;
  options.address = settings.address;
  options.data_dir = settings.dir;
  options.network_latency = kNodeLatency;
  return options;
}

base::Result<dqlite::Role> JoinCluster(const ClusterSettings& settings, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    auto role = joinOnce(settings, deadline);
    if (role) return *role;
    if (!passing(role.error()) || Clock::now() + kRetryPause >= deadline) {
      return base::Fail(role.error().error.Wrap(
          fmt::format("joining node {} at {}", settings.id, settings.address)));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace database
