// Reading a new password from whoever runs a command.
//
// Thread safety: ReadNewPassword uses the process's standard input and the terminal's settings,
// so only one thread may call it at a time; CheckNewPassword is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace commands {

// The shortest password taken, in characters (UTF-8 code points), and the longest, in bytes:
// bcrypt reads no further than 72 bytes, so a longer one would match on its start alone.
inline constexpr size_t kMinPasswordCharacters = 8;
inline constexpr size_t kMaxPasswordBytes = 72;

// Whether `password` may be stored. Errors: "the password is empty", "the password contains a
// NUL byte" (bcrypt would stop reading at it, and the login never accepts one),
// "the password is shorter than 8 characters", "the password is longer than 72 bytes".
[[nodiscard]] base::Result<void> CheckNewPassword(std::string_view password);

// Reads a new password for `username` from standard input. From a terminal: asks twice on
// standard error with echo switched off (restored on every way out, a stop signal included)
// and fails with "the two passwords differ" when they do. Otherwise: one line, without its
// line end ("\n" or "\r\n"). The password is then checked by CheckNewPassword. Errors: those
// of CheckNewPassword, "the two passwords differ", or the terminal's or the read's failure.
[[nodiscard]] base::Result<std::string> ReadNewPassword(std::string_view username);

}  // namespace commands
