#include "platform/sqlite/errors.h"

#include <sqlite3.h>

#include <string>

namespace sqlite {

base::Error ErrorFromCode(int extended, std::string_view message) {
  int primary = extended & 0xff;
  std::string general = sqlite3_errstr(primary);
  std::string text;
  if (message.empty() || message == general) {
    text = fmt::format("{} ({})", general, extended);
  } else {
    text = fmt::format("{}: {} ({})", general, message, extended);
  }
  if (primary == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return base::Error::New(std::move(text));
}

base::Error ConnectionError(sqlite3* db, int rc) {
  if (db == nullptr) return ErrorFromCode(rc, "");
  int extended = sqlite3_extended_errcode(db);
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  return ErrorFromCode(extended, sqlite3_errmsg(db));
}

}  // namespace sqlite
