#include "internal/models/user.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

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
      {"admin\u00a0", std::string(testing::kAdminPassword), "user not found"},
      {"adm\u200bin", std::string(testing::kAdminPassword), "user not found"},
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

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(UsernameCheckTest, RefusesWhatCannotBeTypedOrSeenAndTakesTheRest) {
  const struct {
    std::string name;
    const char* error;  // nullptr: taken
  } cases[] = {
      {"maria", nullptr},
      {"Zo\u00eb K\u00f6hler", nullptr},  // a blank inside is fine
      {"\u738b\u82b3", nullptr},
      {std::string(64, 'a'), nullptr},
      {"", "the user name is empty"},
      {std::string(65, 'a'), "the user name is longer than 64 bytes"},
      {"admin\xff", "the user name is not valid UTF-8"},
      {"admin\xc3", "the user name is not valid UTF-8"},  // cut short
      {"\xc0\xaf"
       "admin",
       "the user name is not valid UTF-8"},  // overlong "/"
      {"\xed\xa0\x80"
       "admin",
       "the user name is not valid UTF-8"},                      // a surrogate
      {"\xf4\x90\x80\x80", "the user name is not valid UTF-8"},  // past U+10FFFF
      {"ad\tmin", "the user name contains a control character"},
      {"ad\u009bmin", "the user name contains a control character"},
      {"\u202enimda", "the user name contains an invisible format character (U+202E)"},
      {"admin\u200b", "the user name contains an invisible format character (U+200B)"},
      {"admin\u00a0", "the user name starts or ends with a blank"},
      {"\u00a0admin", "the user name starts or ends with a blank"},
      {"\u3000admin", "the user name starts or ends with a blank"},
      {" admin", "the user name starts or ends with a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = UsernameCheck(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
}

// Python's Unicode database as the oracle: every code point it puts in Cc or Cf is refused
// anywhere, every Zs, Zl and Zp at either end but not inside, and every other assigned one is
// taken. (A Python older than our table may call a newer format character unassigned.)
TEST(UsernameCheckTest, FollowsTheUnicodeCategories) {
  FILE* python = ::popen(
      "python3 -c 'import unicodedata as u\n"
      "for c in range(0x110000): print(c, u.category(chr(c)))'",
      "r");
  ASSERT_NE(python, nullptr);
  std::map<std::string, int> checked;
  unsigned long c = 0;
  char category[8];
  while (std::fscanf(python, "%lu %7s", &c, category) == 2) {
    const std::string cat = category;
    if (cat == "Cs" || c == 0) continue;  // no UTF-8 for a surrogate; NUL ends a C text
    const std::string point = utf8(static_cast<char32_t>(c));
    const bool inside = UsernameCheck("a" + point + "a").has_value();
    const bool at_end = UsernameCheck("a" + point).has_value();
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << c << " " << cat);
    if (cat == "Cc" || cat == "Cf") {
      EXPECT_FALSE(inside);
    } else if (cat == "Zs" || cat == "Zl" || cat == "Zp") {
      EXPECT_TRUE(inside);
      EXPECT_FALSE(at_end);
    } else if (cat != "Cn") {
      EXPECT_TRUE(inside && at_end);
    }
    ++checked[cat];
  }
  ASSERT_EQ(::pclose(python), 0);
  EXPECT_GT(checked["Cf"], 150);
  EXPECT_EQ(checked["Zs"], 17);
  EXPECT_GT(checked["Lo"], 100000);
}

}  // namespace
}  // namespace models
