// Joining nodes to a cluster: the first three vote, later ones stand by, a restarted member
// keeps its place, and an id taken at another address is refused.
#include "internal/database/cluster_join.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/dqlite/node.h"
#include "platform/dqlite/testing/local_cluster.h"

namespace database {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ClusterJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("ostrell-join-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    nodes_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Settings for node `id` on a free port, joining through `join`.
  ClusterSettings settings(uint64_t id, std::vector<std::string> join) {
    auto port = dqlite::testing::FreePort();
    EXPECT_TRUE(port.has_value());
    return {.id = id,
            .address = "127.0.0.1:" + std::to_string(port.value_or(0)),
            .join = std::move(join),
            .dir = (dir_ / ("node" + std::to_string(id))).string()};
  }

  // Starts the node and joins it; gives its role.
  base::Result<dqlite::Role> startAndJoin(const ClusterSettings& s) {
    auto node = dqlite::Node::Start(NodeOptionsOf(s));
    if (!node) return base::Fail(node.error());
    nodes_.push_back(std::move(*node));
    return JoinCluster(s, seconds(60));
  }

  // The roles the leader lists, by id.
  std::vector<std::pair<uint64_t, dqlite::Role>> roles(const std::vector<std::string>& ask) {
    std::vector<std::pair<uint64_t, dqlite::Role>> out;
    auto leader = dqlite::FindLeader(ask, seconds(30));
    EXPECT_TRUE(leader.has_value()) << (leader ? "" : leader.error().error.Message());
    if (!leader) return out;
    auto members = leader->Cluster();
    EXPECT_TRUE(members.has_value());
    if (!members) return out;
    for (const auto& m : *members) out.emplace_back(m.id, m.role);
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::vector<std::unique_ptr<dqlite::Node>> nodes_;
};

TEST_F(ClusterJoin, ThreeVotersThenStandBysAndARestartKeepsItsPlace) {
  const ClusterSettings first = settings(kFoundingNodeId, {});
  auto role = startAndJoin(first);
  ASSERT_TRUE(role.has_value()) << role.error().Message();
  EXPECT_EQ(*role, dqlite::Role::kVoter);

  std::vector<ClusterSettings> all = {first};
  for (uint64_t id : {2, 3, 4}) {
    SCOPED_TRACE(id);
    all.push_back(settings(id, {first.address}));
    auto joined = startAndJoin(all.back());
    ASSERT_TRUE(joined.has_value()) << joined.error().Message();
    EXPECT_EQ(*joined, id <= kVoters ? dqlite::Role::kVoter : dqlite::Role::kStandby);
  }
  const std::vector<std::pair<uint64_t, dqlite::Role>> want = {{1, dqlite::Role::kVoter},
                                                               {2, dqlite::Role::kVoter},
                                                               {3, dqlite::Role::kVoter},
                                                               {4, dqlite::Role::kStandby}};
  EXPECT_EQ(roles({first.address}), want);

  // Node 3 stops and starts again on its folder: it is a member already, and keeps its vote
  // (a fourth voter would have been added had it joined as new).
  ASSERT_TRUE(nodes_[2]->Stop().has_value());
  nodes_[2].reset();
  auto node = dqlite::Node::Start(NodeOptionsOf(all[2]));
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  nodes_[2] = std::move(*node);
  auto again = JoinCluster(all[2], seconds(60));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, dqlite::Role::kVoter);
  EXPECT_EQ(roles({first.address}), want);

  // Another process given node 2's id at an address of its own is refused, not let in.
  ClusterSettings impostor = settings(2, {first.address});
  impostor.dir = (dir_ / "impostor").string();  // a folder of its own, as on another machine
  auto refused = startAndJoin(impostor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("node 2 is a member at " + all[1].address),
            std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(roles({first.address}), want);
}

TEST_F(ClusterJoin, NoMemberToJoinFailsAfterTheTimeout) {
  ClusterSettings lonely = settings(2, {});
  auto nowhere = dqlite::testing::FreePort();
  ASSERT_TRUE(nowhere.has_value());
  lonely.join = {"127.0.0.1:" + std::to_string(*nowhere)};
  auto node = dqlite::Node::Start(NodeOptionsOf(lonely));
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  nodes_.push_back(std::move(*node));
  const auto began = std::chrono::steady_clock::now();
  auto role = JoinCluster(lonely, seconds(2));
  ASSERT_FALSE(role.has_value());
  EXPECT_NE(role.error().Message().find("joining node 2 at " + lonely.address), std::string::npos)
      << role.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(30));
}

}  // namespace
}  // namespace database
