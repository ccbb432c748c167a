#include "internal/models/user.h"

#include <gtest/gtest.h>

#include "internal/models/testing/database_fixture.h"
#include "platform/crypto/bcrypt.h"

namespace models {
namespace {

class UserTest : public testing::DatabaseTest {};

TEST_F(UserTest, AuthenticatesExactNameAndPassword) {
  auto admin = Authenticate(*db_, "admin", testing::kAdminPassword);
  ASSERT_TRUE(admin.has_value()) << admin.error().Message();
  EXPECT_EQ(admin->ID, 1);
  EXPECT_EQ(admin->Username, "admin");
  EXPECT_EQ(admin->PasswordHash, Text("SELECT password_hash FROM users WHERE id = 1"));
  EXPECT_EQ(admin->CreatedAt, *sqlite::ParseTime(Text("SELECT created_at FROM users")));

  // A $2b$ hash of another cost is accepted as well.
  auto other = crypto::BcryptHash("pw", 4);
  ASSERT_TRUE(other.has_value());
  std::string hash_2b = *other;
  hash_2b[2] = 'b';
  Sql("INSERT INTO users (username, password_hash) VALUES ('b', ?)", {hash_2b});
  Sql("INSERT INTO users (username, password_hash, created_at) VALUES ('nulltime', ?, NULL)",
      {*other});
  Sql("INSERT INTO users (username, password_hash) VALUES ('nohash', 'plain-text')");

  struct Case {
    std::string user, password, want_error;  // empty: success
  } cases[] = {
      {"b", "pw", ""},
      {"Admin", std::string(testing::kAdminPassword), "user not found"},   // case-sensitive
      {"admin ", std::string(testing::kAdminPassword), "user not found"},  // not trimmed
      {"admin", "wrong", "invalid password"},
      {"admin", std::string(testing::kAdminPassword) + " ", "invalid password"},
      {"admin", "", "invalid password"},
      {"admin", std::string(testing::kAdminPassword) + '\0' + "x", "invalid password"},
      {"admin", std::string(testing::kAdminPassword) + '\0', "invalid password"},
      {"", "", "user not found"},
      {"nulltime", "pw", "user not found"},          // the row cannot be read
      {"nohash", "plain-text", "invalid password"},  // no bcrypt hash
  };
  for (const auto& c : cases) {
    auto r = Authenticate(*db_, c.user, c.password);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.user;
    } else {
      ASSERT_FALSE(r.has_value()) << c.user;
      EXPECT_EQ(r.error().Message(), c.want_error) << c.user << "/" << c.password;
    }
  }

  Sql("ALTER TABLE users RENAME TO users_gone");
  auto gone = Authenticate(*db_, "admin", testing::kAdminPassword);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "user not found");
}

}  // namespace
}  // namespace models
