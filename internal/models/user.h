// Users (`users`), the password check of the login, and the staff accounts kept from the
// command line (internal/commands). Passwords arrive here already hashed with bcrypt, except in
// Authenticate, which checks one.
//
// Thread safety: every function may be called from any number of threads at once on the same
// sqlite::DB; Authenticate holds the connection only for its one query, not while it hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sqlite/sqlite.h"

namespace models {

// One row of `users`. PasswordHash is a bcrypt hash text; it never leaves the server. A disabled
// user's hash is kept behind the mark kDisabledMark, which no bcrypt hash starts with, so that
// no password matches it and enabling the user again gives back the same password.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;
  sqlite::Time CreatedAt{};
};

// The longest user name taken, in bytes.
inline constexpr size_t kMaxUsernameBytes = 64;

// Whether `name` may name a new user: 1 to kMaxUsernameBytes bytes of valid UTF-8 (no overlong
// form, no surrogate), no control or format character (Unicode's categories Cc and Cf: C0 and
// C1 controls, soft hyphen, zero-width and bidirectional marks, tags), and no blank at either
// end (the space and every other Unicode space separator, Zs, Zl and Zp). Such a name shows as
// it is typed and cannot pass for another one. The error says what is wrong, e.g. "the user
// name starts or ends with a blank".
[[nodiscard]] base::Result<void> UsernameCheck(std::string_view name);

inline constexpr std::string_view kDisabledMark = "!";

// True when the user is disabled (its stored hash carries kDisabledMark).
[[nodiscard]] bool UserIsDisabled(const User& u);

// The fingerprint a session of user `id` carries: of the user's stored password hash and of
// the last time they were disabled (the id of that audit row), so that a session whose
// fingerprint is not the present one is no longer valid: after a new password, while the user
// is disabled, and after they are enabled again (a session from before the disable does not
// come back). Errors: the not-found error for an unknown user, or the query's.
[[nodiscard]] base::Result<std::string> SessionFingerprint(sqlite::Conn& db, int64_t id);

// The user whose name equals `username` exactly (case included), if `password` matches its
// bcrypt hash. Errors:
//   "user not found"   no such row, the row cannot be read (e.g. a null created_at), or the
//                      query fails, but for the two failures below;
//   the query's own error when the database cannot be reached or did not confirm
//                      (Error::IsUnavailable(), Error::IsOutcomeUnknown(): a cluster out of
//                      reach), so that the page can say so rather than blame the password;
//   "invalid password" the password does not match, or the stored text is no bcrypt hash;
//   "user disabled"    the user is disabled (checked after a dummy bcrypt check, so that it
//                      takes as long).
// Both failures cost about one bcrypt check, so the time taken does not tell an unknown user
// from a wrong password. Neither message should reach the client.
[[nodiscard]] base::Result<User> Authenticate(sqlite::Conn& db, std::string_view username,
                                              std::string_view password);

// Every user, in the order they were created (by id). A user whose created_at is null or no
// time has an empty CreatedAt. Errors: the query's or a row's read error; no partial list.
[[nodiscard]] base::Result<std::vector<User>> UserGetAll(sqlite::Conn& db);

// The user named exactly `username`; the not-found error when there is none, or the query's.
[[nodiscard]] base::Result<User> UserGetByUsername(sqlite::Conn& db, std::string_view username);

// Stores a new user with u.Username and u.PasswordHash (a bcrypt hash text); the database
// fills created_at. On success u.ID holds the new id. Errors: the database's own, e.g. its
// uniqueness error when the name is taken.
[[nodiscard]] base::Result<void> UserInsert(sqlite::Conn& db, User& u);

// Disables (`disabled` true) or enables the user named exactly `username`. Gives false when the
// user already was in that state (nothing changed); the not-found error when there is no such
// user; otherwise the database's error.
[[nodiscard]] base::Result<bool> UserSetDisabled(sqlite::Conn& db, std::string_view username,
                                                 bool disabled);

// Replaces the password hash of the user named exactly `username`. A disabled user stays
// disabled, with the new password kept behind the mark. The not-found error when no
// user has that name (nothing changed); otherwise the database's error, if any. Sessions
// opened before the change end at their next request (see PasswordFingerprint).
[[nodiscard]] base::Result<void> UserUpdatePassword(sqlite::Conn& db, std::string_view username,
                                                    std::string_view password_hash);

}  // namespace models
