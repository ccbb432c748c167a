// The commands' work on a running cluster: the copy of its database is an ordinary SQLite
// file with every committed row; the member list names the leader; a member is removed.
#include "internal/database/cluster_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "platform/dqlite/client.h"
#include "platform/dqlite/testing/local_cluster.h"
#include "platform/sqlite/sqlite.h"

namespace database {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ClusterTools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = dqlite::testing::LocalCluster::Start(3);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
    cluster_ = std::move(*cluster);
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("ostrell-tools-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A connection to the leader with the cluster's database open.
  dqlite::Connection leader() {
    auto conn = dqlite::FindLeader(cluster_->Addresses(), seconds(30));
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().error.Message());
    if (conn) {
      auto opened = conn->Open(kClusterDatabase);
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().error.Message());
    }
    return std::move(*conn);
  }

  std::unique_ptr<dqlite::testing::LocalCluster> cluster_;
  fs::path dir_;
};

TEST_F(ClusterTools, TheCopyIsAnOrdinaryFileWithEveryCommittedRow) {
  dqlite::Connection conn = leader();
  auto made = conn.ExecSQL(
      "CREATE TABLE customers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
      "CREATE INDEX customers_name ON customers (name)");
  ASSERT_TRUE(made.has_value()) << made.error().error.Message();
  // Enough rows for the log to hold many frames, in several transactions.
  for (int batch = 0; batch < 20; ++batch) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < 100; ++i) {
      sql += "INSERT INTO customers (name) VALUES ('customer " + std::to_string(batch * 100 + i) +
             "');";
    }
    sql += "COMMIT";
    auto inserted = conn.ExecSQL(sql);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().error.Message();
  }

  const std::string dest = (dir_ / "copy.db").string();
  {
    auto dumped = DumpClusterDatabase({cluster_->Addresses()[1]}, dir_.string());
    ASSERT_TRUE(dumped.has_value()) << dumped.error().Message();
    EXPECT_EQ(fs::status(fs::path(dumped->path()).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    auto copied = sqlite::Backup(dumped->path(), dest, false);
    ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  }
  // The dump's folder is gone with it; the copy stands alone.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "copy.db");
  }
  auto db = sqlite::DB::Open(dest, 0);
  ASSERT_TRUE(db.has_value());
  std::string ok;
  ASSERT_TRUE((*db)->QueryRow("PRAGMA integrity_check", {}, ok).has_value());
  EXPECT_EQ(ok, "ok");
  int64_t rows = 0, last = 0;
  ASSERT_TRUE((*db)->QueryRow("SELECT COUNT(*), MAX(id) FROM customers", {}, rows, last));
  EXPECT_EQ(rows, 2000);
  EXPECT_EQ(last, 2000);
  std::string name;
  ASSERT_TRUE((*db)->QueryRow("SELECT name FROM customers WHERE id = 1234", {}, name));
  EXPECT_EQ(name, "customer 1233");
}

TEST_F(ClusterTools, MembersNameTheLeaderAndARemovedOneIsGone) {
  auto members = ClusterMembers({cluster_->Addresses()[2]});
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  ASSERT_EQ(members->size(), 3u);
  int leaders = 0;
  uint64_t leader_id = 0;
  for (const Member& m : *members) {
    EXPECT_EQ(m.role, "voter");
    EXPECT_EQ(m.address, cluster_->Addresses()[m.id - 1]);
    if (m.leader) {
      ++leaders;
      leader_id = m.id;
    }
  }
  EXPECT_EQ(leaders, 1);

  const uint64_t gone = leader_id == 3 ? 2 : 3;
  cluster_->Stop(gone);
  auto removed = ClusterRemove(cluster_->Addresses(), gone);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  auto after = ClusterMembers(cluster_->Addresses());
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->size(), 2u);
  for (const Member& m : *after) EXPECT_NE(m.id, gone);

  auto unknown = ClusterRemove(cluster_->Addresses(), 99);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "no member has id 99");
}

}  // namespace
}  // namespace database
