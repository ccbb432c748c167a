#include "internal/database/cluster_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace database {
namespace {

TEST(ClusterSettingsTest, NoAddressMeansOneFile) {
  // The other settings are not looked at: a stray CLUSTER_ID changes nothing.
  auto s = ParseClusterSettings({.id = "not a number", .address = "", .join = "x", .dir = ""});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_FALSE(s->has_value());
}

TEST(ClusterSettingsTest, GoodSettings) {
  auto founder = ParseClusterSettings({.id = "1", .address = "10.0.0.1:9001"});
  ASSERT_TRUE(founder.has_value()) << founder.error().Message();
  ASSERT_TRUE(founder->has_value());
  EXPECT_EQ((*founder)->id, 1u);
  EXPECT_EQ((*founder)->address, "10.0.0.1:9001");
  EXPECT_TRUE((*founder)->join.empty());
  EXPECT_EQ((*founder)->dir, "cluster");

  auto joiner = ParseClusterSettings({.id = "3",
                                      .address = "node3.example:9001",
                                      .join = " 10.0.0.1:9001 ,[fd00::2]:9001",
                                      .dir = "/var/lib/ostrell/cluster"});
  ASSERT_TRUE(joiner.has_value()) << joiner.error().Message();
  ASSERT_TRUE(joiner->has_value());
  EXPECT_EQ((*joiner)->id, 3u);
  EXPECT_EQ((*joiner)->join, (std::vector<std::string>{"10.0.0.1:9001", "[fd00::2]:9001"}));
  EXPECT_EQ((*joiner)->dir, "/var/lib/ostrell/cluster");
  EXPECT_EQ(LeaderAddresses(**joiner),
            (std::vector<std::string>{"node3.example:9001", "10.0.0.1:9001", "[fd00::2]:9001"}));
}

TEST(ClusterSettingsTest, BadSettingsAreNamed) {
  struct Case {
    ClusterEnvironment env;
    std::string want;  // a part of the error's text
  };
  const Case cases[] = {
      {{.id = "", .address = "a:1"}, "CLUSTER_ID must be a positive integer"},
      {{.id = "0", .address = "a:1"}, "CLUSTER_ID must be a positive integer"},
      {{.id = "-2", .address = "a:1"}, "not \"-2\""},
      {{.id = "2x", .address = "a:1", .join = "b:1"}, "not \"2x\""},
      {{.id = "99999999999999999999999", .address = "a:1"}, "CLUSTER_ID"},
      {{.id = "1", .address = "a"}, "CLUSTER_ADDRESS: \"a\" is not host:port (no :port)"},
      {{.id = "1", .address = ":9001"}, "CLUSTER_ADDRESS: \":9001\" is not host:port (no host)"},
      {{.id = "1", .address = "a:0"}, "from 1 to 65535"},
      {{.id = "1", .address = "a:65536"}, "from 1 to 65535"},
      {{.id = "1", .address = "a:90x"}, "from 1 to 65535"},
      {{.id = "1", .address = "a b:1"}, "a blank or comma in the host"},
      {{.id = "1", .address = "::1:9001"}, "an IPv6 address goes in brackets"},
      {{.id = "1", .address = "[::1]9001"}, "no :port after the ]"},
      {{.id = "2", .address = "a:1", .join = "b:1,,c:1"}, "an empty entry between commas"},
      {{.id = "2", .address = "a:1", .join = "b:1,c"}, "\"c\" is not host:port"},
      {{.id = "2", .address = "a:1", .join = "b:1,a:1"}, "names this node's own address a:1"},
      {{.id = "2", .address = "a:1"}, "CLUSTER_JOIN is empty"},
      {{.id = "1", .address = "a:1", .join = "b:1"}, "a node that joins needs another id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env.id) + " " + std::string(c.env.address) + " " +
                 std::string(c.env.join));
    auto s = ParseClusterSettings(c.env);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
  }
}

}  // namespace
}  // namespace database
