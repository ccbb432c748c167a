#include "platform/crypto/bcrypt.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

TEST(BcryptTest, HashIsVersion2aCost10AndVerifies) {
  auto hash = BcryptHash("s3cret pass");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_EQ(BcryptVerify("s3cret pass", *hash), true);
  EXPECT_EQ(BcryptVerify("s3cret pasS", *hash), false);
  EXPECT_NE(*hash, *BcryptHash("s3cret pass")) << "every hash draws a new salt";
}

TEST(BcryptTest, EveryVersion2PrefixVerifies) {
  // A published crypt_blowfish test vector, plus our own hash under each prefix: for passwords
  // of ordinary bytes the versions differ in name only.
  EXPECT_EQ(BcryptVerify("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"),
            true);
  auto hash = BcryptHash("correct horse", 4);
  ASSERT_TRUE(hash.has_value());
  for (char version : {'a', 'b', 'y'}) {
    std::string h = *hash;
    h[2] = version;
    EXPECT_EQ(BcryptVerify("correct horse", h), true) << h;
    EXPECT_EQ(BcryptVerify("correct horsE", h), false) << h;
  }
}

TEST(BcryptTest, PasswordLengthLimit) {
  std::string p72(72, 'x');
  auto ok = BcryptHash(p72, 4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(BcryptVerify(p72, *ok), true);
  auto too_long = BcryptHash(std::string(73, 'x'), 4);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "bcrypt: password length exceeds 72 bytes");
}

TEST(BcryptTest, APasswordWithNulNeverMatches) {
  auto hash = BcryptHash("secret", 4);
  ASSERT_TRUE(hash.has_value());
  using namespace std::string_literals;
  for (const std::string& pw : {"secret\0"s, "secret\0tail"s, "\0secret"s, "\0"s}) {
    EXPECT_EQ(BcryptVerify(pw, *hash), false) << pw.size() << " bytes";
  }
  EXPECT_EQ(BcryptVerify("secret", *hash), true);
  EXPECT_FALSE(BcryptHash("secret\0tail"s, 4).has_value()) << "nor is one hashed";
}

TEST(BcryptTest, MalformedHashesAreErrors) {
  for (std::string_view bad : {"", "plain text", "$1$abc$def", "$2a$10$short",
                               "$2q$10$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                               "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}) {
    EXPECT_FALSE(BcryptVerify("x", bad).has_value()) << bad;
  }
}

TEST(RandomBytesTest, GivesFreshBytes) {
  std::string a = RandomBytes(32);
  std::string b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace crypto
