#include "internal/models/user.h"

#include <optional>

#include "internal/models/read.h"
#include "platform/crypto/bcrypt.h"

namespace models {
namespace {

// A bcrypt hash (cost 10, like the seeded ones) of a text that is no one's password. An unknown
// user is checked against it so that the answer takes as long as for a known user.
constexpr std::string_view kDummyHash =
    "$2a$10$47ZhPDMX6epenxR2Otyj/Oyo8WxN4NNDsokb.eQueCynh1W20N2Cm";

// created_at may be null (the schema allows it); such a user is still listed.
base::Result<void> scanUser(sqlite::Rows& rows, User& u) {
  std::optional<std::string> created;
  if (auto s = rows.Scan(u.ID, u.Username, u.PasswordHash, created); !s) return s;
  if (created) {
    if (auto t = sqlite::ParseTime(*created)) u.CreatedAt = *t;
  }
  return base::Ok();
}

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

base::Result<std::vector<User>> UserGetAll(sqlite::Conn& db) {
  return internal::readAll<User>(
      db.Query("SELECT id, username, password_hash, created_at FROM users ORDER BY id"), scanUser);
}

base::Result<User> UserGetByUsername(sqlite::Conn& db, std::string_view username) {
  return internal::readOne<User>(
      db.Query("SELECT id, username, password_hash, created_at FROM users WHERE username = ?",
               {username}),
      scanUser);
}

base::Result<void> UserInsert(sqlite::Conn& db, User& u) {
  auto r = db.Exec("INSERT INTO users (username, password_hash) VALUES (?, ?)",
                   {u.Username, u.PasswordHash});
  if (!r) return base::Fail(r.error());
  u.ID = r->last_insert_id;
  return base::Ok();
}

base::Result<void> UserUpdatePassword(sqlite::Conn& db, std::string_view username,
                                      std::string_view password_hash) {
  auto r =
      db.Exec("UPDATE users SET password_hash = ? WHERE username = ?", {password_hash, username});
  if (!r) return base::Fail(r.error());
  if (r->rows_affected == 0) return base::Fail(base::Error::NotFound());
  return base::Ok();
}

}  // namespace models
