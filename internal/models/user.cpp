#include "internal/models/user.h"

#include <optional>

#include "internal/models/read.h"
#include "platform/crypto/bcrypt.h"
#include "platform/crypto/digest.h"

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

struct Range {
  char32_t first, last;
};

// Unicode 15.1's format characters (Cf), whole.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};
// The space separators (Zs), the line separator (Zl) and the paragraph separator (Zp).
constexpr Range kBlank[] = {
    {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool within(const auto& ranges, char32_t c) {
  for (const Range& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The code points of valid UTF-8 (RFC 3629: shortest form, no surrogates, up to U+10FFFF);
// false when `text` is no such text.
bool decodeUtf8(std::string_view text, std::vector<char32_t>& out) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t c;
    char32_t least;
    if (lead < 0x80) {
      length = 1, c = lead, least = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += length;
  }
  return true;
}

}  // namespace

base::Result<void> UsernameCheck(std::string_view name) {
  if (name.empty()) return base::Fail("the user name is empty");
  if (name.size() > kMaxUsernameBytes) {
    return base::Fail(base::Errorf("the user name is longer than {} bytes", kMaxUsernameBytes));
  }
  std::vector<char32_t> points;
  if (!decodeUtf8(name, points)) return base::Fail("the user name is not valid UTF-8");
  for (char32_t c : points) {
    if (isControl(c)) return base::Fail("the user name contains a control character");
    if (within(kFormat, c)) {
      return base::Fail(base::Errorf(
          "the user name contains an invisible format character (U+{:04X})", uint32_t{c}));
    }
  }
  if (within(kBlank, points.front()) || within(kBlank, points.back())) {
    return base::Fail("the user name starts or ends with a blank");
  }
  return base::Ok();
}

bool UserIsDisabled(const User& u) { return u.PasswordHash.starts_with(kDisabledMark); }

base::Result<std::string> SessionFingerprint(sqlite::Conn& db, int64_t id) {
  std::string hash;
  int64_t disabled = 0;
  // The audit log's index on (record_kind, record_id) finds the user's few rows.
  if (auto s = db.QueryRow(
          "SELECT u.password_hash, COALESCE((SELECT MAX(a.id) FROM audit_log a "
          "WHERE a.record_kind = 'user' AND a.record_id = u.id AND a.action = 'disabled'), 0) "
          "FROM users u WHERE u.id = ?",
          {id}, hash, disabled);
      !s) {
    return base::Fail(s.error());
  }
  return crypto::Fingerprint(hash + "#" + std::to_string(disabled));
}

base::Result<User> Authenticate(sqlite::Conn& db, std::string_view username,
                                std::string_view password) {
  User u;
  if (auto s = db.QueryRow(
          "SELECT id, username, password_hash, created_at FROM users WHERE username = ?",
          {username}, u.ID, u.Username, u.PasswordHash, u.CreatedAt);
      !s) {
    // Nobody's password was looked at: no time to keep alike, and the cause matters.
    if (s.error().IsUnavailable() || s.error().IsOutcomeUnknown()) return base::Fail(s.error());
    // Dropped: only the time it takes matters, so that an unknown user answers as slowly.
    (void)crypto::BcryptVerify(password, kDummyHash);
    return base::Fail("user not found");
  }
  if (UserIsDisabled(u)) {
    (void)crypto::BcryptVerify(password, kDummyHash);  // as slow as a real check
    return base::Fail("user disabled");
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

base::Result<bool> UserSetDisabled(sqlite::Conn& db, std::string_view username, bool disabled) {
  auto r = disabled ? db.Exec(
                          "UPDATE users SET password_hash = ? || password_hash "
                          "WHERE username = ? AND substr(password_hash, 1, 1) <> ?",
                          {kDisabledMark, username, kDisabledMark})
                    : db.Exec(
                          "UPDATE users SET password_hash = substr(password_hash, 2) "
                          "WHERE username = ? AND substr(password_hash, 1, 1) = ?",
                          {username, kDisabledMark});
  if (!r) return base::Fail(r.error());
  if (r->rows_affected > 0) return true;
  auto existing = UserGetByUsername(db, username);
  if (!existing) return base::Fail(existing.error());
  return false;
}

base::Result<void> UserUpdatePassword(sqlite::Conn& db, std::string_view username,
                                      std::string_view password_hash) {
  // A disabled user's mark stays in front of the new hash.
  auto r = db.Exec(
      "UPDATE users SET password_hash = CASE WHEN substr(password_hash, 1, 1) = ?1 "
      "THEN ?1 || ?2 ELSE ?2 END WHERE username = ?3",
      {kDisabledMark, password_hash, username});
  if (!r) return base::Fail(r.error());
  if (r->rows_affected == 0) return base::Fail(base::Error::NotFound());
  return base::Ok();
}

}  // namespace models
