#include "platform/dqlite/testing/local_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/dqlite/client.h"

namespace dqlite::testing {

base::Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return base::Fail("binding a free port failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

NodeOptions LocalCluster::options(uint64_t id) const {
  NodeOptions o;
  o.id = id;
  o.address = addresses_[id - 1];
  o.data_dir = dir_ + "/node" + std::to_string(id);
  return o;
}

base::Result<std::unique_ptr<LocalCluster>> LocalCluster::Start(int size,
                                                                std::chrono::milliseconds timeout) {
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<LocalCluster> c(new LocalCluster());
  std::string tmpl = (std::filesystem::temp_directory_path() / "dqlite-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail("mkdtemp failed");
  c->dir_ = tmpl;
  for (int i = 1; i <= size; ++i) {
    // A port taken by someone else between FreePort and the bind is tried again.
    base::Result<std::unique_ptr<Node>> node = base::Fail("not started");
    for (int attempt = 0; attempt < 5 && !node; ++attempt) {
      auto port = FreePort();
      if (!port) return base::Fail(port.error());
      if (c->addresses_.size() < static_cast<size_t>(i)) c->addresses_.emplace_back();
      c->addresses_[i - 1] = "127.0.0.1:" + std::to_string(*port);
      node = Node::Start(c->options(i));
    }
    if (!node) return base::Fail(node.error());
    c->nodes_.push_back(std::move(*node));
    if (i == 1) continue;
    auto leader = FindLeader(std::span(c->addresses_.data(), 1), timeout);
    if (!leader) return base::Fail(leader.error().error.Wrap("finding node 1"));
    if (auto added = leader->Add(i, c->addresses_[i - 1]); !added) {
      return base::Fail(added.error().error.Wrap("adding node " + std::to_string(i)));
    }
    if (auto made = leader->Assign(i, Role::kVoter); !made) {
      return base::Fail(made.error().error.Wrap("making node " + std::to_string(i) + " a voter"));
    }
  }
  return c;
}

void LocalCluster::Stop(uint64_t id) { nodes_.at(id - 1).reset(); }

base::Result<void> LocalCluster::Restart(uint64_t id) {
  auto node = Node::Start(options(id));
  if (!node) return base::Fail(node.error());
  nodes_.at(id - 1) = std::move(*node);
  return base::Ok();
}

LocalCluster::~LocalCluster() {
  nodes_.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace dqlite::testing
