// Users and the password check of the login.
//
// Thread safety: Authenticate may be called from any number of threads at once on the same
// sqlite::DB; it holds the connection only for its one query, not while it hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// One row of `users`. PasswordHash is a bcrypt hash text; it never leaves the server.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;
  sqlite::Time CreatedAt{};
};

// The user whose name equals `username` exactly (case included), if `password` matches its
// bcrypt hash. Errors:
//   "user not found"   no such row, the row cannot be read (e.g. a null created_at), or the
//                      query fails;
//   "invalid password" the password does not match, or the stored text is no bcrypt hash.
// Both failures cost about one bcrypt check, so the time taken does not tell an unknown user
// from a wrong password. Neither message should reach the client.
[[nodiscard]] base::Result<User> Authenticate(sqlite::Conn& db, std::string_view username,
                                              std::string_view password);

}  // namespace models
