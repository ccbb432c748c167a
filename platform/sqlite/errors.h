// The handle's error texts, made from SQLite result codes (see sqlite.h for the format).
#pragma once

#include <string_view>

#include "platform/base/error.h"

struct sqlite3;

namespace sqlite {

// "<general text>: <message> (<extended code>)[ (SQLITE_BUSY)]", or "<general text> (<code>)..."
// when the message is empty or the general text itself.
base::Error ErrorFromCode(int extended, std::string_view message);

// The error of a failed call on `db` that returned `rc`: its extended code and message (the
// code alone when `db` is null, or when the connection's last error is another call's).
base::Error ConnectionError(sqlite3* db, int rc);

}  // namespace sqlite
