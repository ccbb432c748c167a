// The process log: one line per message on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Thread-safe: each line is written with a single call.
#pragma once

#include <string_view>

namespace base {

// Writes "YYYY/MM/DD HH:MM:SS <message>\n" to standard error.
void Log(std::string_view message);

// Logs the message and ends the process at once with exit status 1, without clean-up.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base
