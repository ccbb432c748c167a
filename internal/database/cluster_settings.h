// The settings of a node of a database cluster, as main reads them from the environment.
//
// Without CLUSTER_ADDRESS the server keeps its one SQLite file and none of the other cluster
// settings is looked at. With it, the process embeds one node of the cluster:
//   CLUSTER_ID       this node's id, a positive integer, unique in the cluster. The node
//                    with id 1 founds the cluster (it alone may start with CLUSTER_JOIN
//                    empty); every other node joins one that runs.
//   CLUSTER_ADDRESS  host:port the node listens on and the others reach it at.
//   CLUSTER_JOIN     host:port of members already running, separated by commas; empty on
//                    the founding node.
//   CLUSTER_DIR      the node's data directory (its log and snapshots), default "cluster".
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace database {

// The id of the node that founds a cluster: the one node that starts without CLUSTER_JOIN.
inline constexpr uint64_t kFoundingNodeId = 1;

struct ClusterSettings {
  uint64_t id = 0;
  std::string address;            // host:port
  std::vector<std::string> join;  // host:port each; empty on the founding node
  std::string dir = "cluster";
};

// The four texts as read from the environment (an unset variable reads as empty).
struct ClusterEnvironment {
  std::string_view id{};
  std::string_view address{};
  std::string_view join{};
  std::string_view dir{};
};

// Checks one "host:port": a host (a name or IPv4 address, or an IPv6 address in brackets,
// "[::1]:9001") without blanks or commas, a colon, and a port from 1 to 65535. Gives an
// error whose text says what is wrong, quoting `text`.
[[nodiscard]] base::Result<void> CheckHostPort(std::string_view text);

// Splits a comma-separated list of host:port (blanks around each ignored) and checks each.
// An empty text gives an empty list; an empty item ("a:1,,b:2") is an error.
[[nodiscard]] base::Result<std::vector<std::string>> ParseHostPorts(std::string_view text);

// The cluster settings: nothing when env.address is empty (one file, as without a cluster),
// else the checked settings. Errors name the setting and quote its value:
//   CLUSTER_ID that is not a positive integer; CLUSTER_ADDRESS or an entry of CLUSTER_JOIN
//   that is not host:port; CLUSTER_JOIN empty on a node other than the founding one, or set
//   on the founding one (it would start a second, separate cluster when its data directory
//   is lost); CLUSTER_JOIN naming the node's own address.
[[nodiscard]] base::Result<std::optional<ClusterSettings>> ParseClusterSettings(
    const ClusterEnvironment& env);

// The members a node asks for the leader: itself first (on the same machine, so it answers
// when the network does not, and it knows the leader from its heartbeats once it is a member),
// then those it was told of.
[[nodiscard]] std::vector<std::string> LeaderAddresses(const ClusterSettings& settings);

}  // namespace database
