// Taking a node into a database cluster.
//
// Membership: the node with id 1 founds the cluster (see cluster_settings.h). Every other
// node, at its first start, asks the members it was told of (CLUSTER_JOIN) for the leader and
// is added there; it is made a voter while the cluster has fewer than kVoters of them, and a
// stand-by (a member that keeps a copy and replaces a voter that is lost, without voting)
// otherwise. A node that is already a member (a restart) is not added again: it takes up its
// place and catches up with what it missed.
//
// Thread safety: JoinCluster may run on any thread; it shares nothing.
#pragma once

#include <chrono>

#include "internal/database/cluster_settings.h"
#include "platform/base/error.h"
#include "platform/dqlite/client.h"
#include "platform/dqlite/node.h"

namespace database {

// How many voters a cluster is given before later members stand by: three survive the loss
// of any one.
inline constexpr int kVoters = 3;

// The options the node of `settings` is started with: its id, address and data directory,
// libdqlite's defaults otherwise.
[[nodiscard]] dqlite::NodeOptions NodeOptionsOf(const ClusterSettings& settings);

// Takes the node `settings` describes into the cluster, through the leader found from
// settings.join (or, on the founding node, from the node itself): adds it when it is not a
// member yet, then makes it a voter while fewer than kVoters members vote, a stand-by
// otherwise (a member keeps the role it has). Waits out an election for up to `timeout`.
// Gives the node's role. Errors: "finding the cluster's leader: ...", "adding node <id>: ...",
// "assigning node <id> its role: ...".
[[nodiscard]] base::Result<dqlite::Role> JoinCluster(const ClusterSettings& settings,
                                                     std::chrono::milliseconds timeout);

}  // namespace database
