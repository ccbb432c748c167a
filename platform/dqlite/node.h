// One dqlite node run inside this process: SQLite replicated by Raft, served to clients over
// dqlite's wire protocol (client.h) on a TCP address.
//
// A node is created with its id, the address others reach it at and its data directory, and
// runs on a thread of libdqlite's own from Start until Stop. The first node of a new cluster
// is the one with id 1: started with an empty data directory it makes a cluster of itself
// alone, and becomes its leader. A node with any other id joins only when the leader is asked
// to Add it (and Assign it a role); until then it answers requests but leads nothing. A node
// started again with the same id and data directory takes up its place in the cluster, and
// catches up with what it missed from the leader.
//
// What the data directory holds: the Raft log and its snapshots. With libdqlite 1.11 the
// database itself lives in memory and is rebuilt from them at start; a copy of it is taken
// with Connection::Dump, never from the directory.
//
// The process must ignore SIGPIPE (signal(SIGPIPE, SIG_IGN)) before starting a node: a peer
// that dies while a node writes to it otherwise kills the whole process.
//
// Thread safety: a Node belongs to one owner; Start and Stop are not to be called from two
// threads at once. Clients reach the node through its address from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/error.h"

struct dqlite_node;

namespace dqlite {

struct NodeOptions {
  // A positive number, unique in the cluster and the same at every start of this node.
  uint64_t id = 0;
  // "host:port" (an IPv4 address or a name), the address other nodes and clients use.
  std::string address;
  // The address to listen on, when it differs from `address` (empty: `address` itself).
  std::string bind_address;
  // The directory of the Raft log and snapshots; created (0700) when missing.
  std::string data_dir;
  // The mean one-way latency between nodes that Raft's heartbeats and election timeouts are
  // derived from; zero keeps libdqlite's default. Shorter means a quicker failover but more
  // spurious elections under load.
  std::chrono::milliseconds network_latency{0};
  // How many Raft log entries a snapshot is taken after, and how many are kept behind it (for
  // a follower that fell behind to catch up from the log rather than from a whole snapshot);
  // zero keeps libdqlite's defaults (1024 and 8192), the trailing count never below the
  // threshold (libdqlite refuses that). A snapshot copies the database,
  // and the commits of the next thousand or so entries were measured markedly slower
  // (bench/dqlite): a larger threshold spreads those stretches out, at the cost of a longer
  // log to replay at start and to keep on disk.
  unsigned snapshot_threshold = 0;
  unsigned snapshot_trailing = 0;
};

// A started node. Destroying it stops it (if running) and releases it.
class Node {
 public:
  // Creates the node and starts it; on success it accepts connections at its address.
  // Fails with a text "dqlite node: ..." on an id of 0, an address not of the form host:port
  // (ValidAddress), a data directory that cannot be created, an address that cannot be bound
  // (its port in use, or not this machine's), or a data directory of another node id.
  [[nodiscard]] static base::Result<std::unique_ptr<Node>> Start(NodeOptions options);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Stops the node: it accepts no new connection, finishes the requests in flight and closes
  // its client connections and its Raft connections. Idempotent; the node cannot be started
  // again (start a new Node on the same directory).
  [[nodiscard]] base::Result<void> Stop();

  [[nodiscard]] uint64_t Id() const { return options_.id; }
  [[nodiscard]] const std::string& Address() const { return options_.address; }
  [[nodiscard]] bool Running() const { return running_; }

 private:
  Node(NodeOptions options, dqlite_node* node) : options_(std::move(options)), node_(node) {}

  NodeOptions options_;
  dqlite_node* node_ = nullptr;  // owned; destroyed by ~Node
  bool running_ = false;
};

}  // namespace dqlite
