#include "platform/dqlite/node.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/dqlite/client.h"

// libdqlite 1.11's header declares its functions without C linkage for C++.
extern "C" {
#include <dqlite.h>
}

namespace dqlite {

namespace {

base::Error nodeError(std::string_view what, dqlite_node* node, int rc) {
  const char* message = node != nullptr ? dqlite_node_errmsg(node) : nullptr;
  if (message != nullptr && *message != '\0') {
    return base::Errorf("dqlite node: {}: {}", what, message);
  }
  return base::Errorf("dqlite node: {}: error {}", what, rc);
}

// Creates `dir` and its parents, the last one readable by its owner alone.
base::Result<void> makeDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path path(dir);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("dqlite node: creating {}: {}", dir, std::strerror(errno)));
  }
  if (!std::filesystem::is_directory(path, ec)) {
    return base::Fail(base::Errorf("dqlite node: {} is not a directory", dir));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Node>> Node::Start(NodeOptions options) {
  if (options.id == 0) return base::Fail("dqlite node: the id must be a positive number");
  if (options.address.empty()) return base::Fail("dqlite node: no address");
  for (const std::string* a : {&options.address, &options.bind_address}) {
    if (!a->empty() && !ValidAddress(*a)) {
      return base::Fail(base::Errorf("dqlite node: {} is not an address host:port", *a));
    }
  }
  if (options.data_dir.empty()) return base::Fail("dqlite node: no data directory");
  if (auto made = makeDataDir(options.data_dir); !made) return base::Fail(made.error());

  dqlite_node* raw = nullptr;
  int rc = dqlite_node_create(options.id, options.address.c_str(), options.data_dir.c_str(), &raw);
  if (rc != 0) {
    // A failed create frees the node itself; there is no message to read.
    return base::Fail(nodeError("creating", nullptr, rc));
  }
  std::unique_ptr<Node> node(new Node(std::move(options), raw));
  const NodeOptions& o = node->options_;
  const std::string& bind = o.bind_address.empty() ? o.address : o.bind_address;
  if (rc = dqlite_node_set_bind_address(raw, bind.c_str()); rc != 0) {
    // libdqlite leaves no message here, and its codes differ between versions; the address's
    // form was checked above.
    return base::Fail(base::Errorf(
        "dqlite node: binding {}: the port is in use or the address is not this machine's (error "
        "{})",
        bind, rc));
  }
  if (o.network_latency.count() > 0) {
    rc = dqlite_node_set_network_latency_ms(raw, static_cast<unsigned>(o.network_latency.count()));
    if (rc != 0) return base::Fail(nodeError("setting the network latency", raw, rc));
  }
  if (o.snapshot_threshold > 0 || o.snapshot_trailing > 0) {
    unsigned threshold = o.snapshot_threshold > 0 ? o.snapshot_threshold : 1024;
    // libdqlite refuses fewer entries kept than the threshold.
    unsigned trailing = o.snapshot_trailing > 0 ? o.snapshot_trailing : std::max(8192u, threshold);
    rc = dqlite_node_set_snapshot_params(raw, threshold, trailing);
    if (rc != 0) return base::Fail(nodeError("setting the snapshot parameters", raw, rc));
  }
  if (rc = dqlite_node_start(raw); rc != 0) return base::Fail(nodeError("starting", raw, rc));
  node->running_ = true;
  return node;
}

base::Result<void> Node::Stop() {
  if (!running_) return base::Ok();
  running_ = false;
  if (int rc = dqlite_node_stop(node_); rc != 0)
    return base::Fail(nodeError("stopping", node_, rc));
  return base::Ok();
}

Node::~Node() {
  // A node that fails to stop is still released: its thread has ended or never ran.
  (void)Stop();
  dqlite_node_destroy(node_);
}

}  // namespace dqlite
