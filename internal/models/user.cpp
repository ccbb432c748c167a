#include "internal/models/user.h"

#include "platform/crypto/bcrypt.h"

namespace models {
namespace {

// A bcrypt hash (cost 10, like the seeded ones) of a text that is no one's password. An unknown
// user is checked against it so that the answer takes as long as for a known user.
constexpr std::string_view kDummyHash =
    "$2a$10$47ZhPDMX6epenxR2Otyj/Oyo8WxN4NNDsokb.eQueCynh1W20N2Cm";

}  // namespace

base::Result<User> Authenticate(sqlite::Conn& db, std::string_view username,
                                std::string_view password) {
  User u;
  if (auto s = db.QueryRow(
          "SELECT id, username, password_hash, created_at FROM users WHERE username = ?",
          {username}, u.ID, u.Username, u.PasswordHash, u.CreatedAt);
      !s) {
    // Dropped: only the time it takes matters, so that an unknown user answers as slowly.
    (void)crypto::BcryptVerify(password, kDummyHash);
    return base::Fail("user not found");
  }
  auto match = crypto::BcryptVerify(password, u.PasswordHash);
  if (!match || !*match) return base::Fail("invalid password");
  return u;
}

}  // namespace models
