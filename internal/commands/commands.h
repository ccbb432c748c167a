// The commands of the ostrell binary, for the person who keeps the machine:
//
//   ostrell user add NAME        a new staff account; its password is asked for
//   ostrell user password NAME   a new password for an account
//   ostrell user list            the accounts, when each was created, who is disabled
//   ostrell user disable NAME    shut an account out (its sessions end at their next request)
//   ostrell user enable NAME     let it in again
//   ostrell backup FILE [--force]  a consistent copy of the database
//   ostrell check                whether the books hold together (models/books.h)
//   ostrell --help, --version
//
// each with --db FILE (default ostrell.db in the working directory). They open the file on a
// connection of their own and work while the server runs: SQLite's write-ahead log and busy
// timeout let both write. A command never creates the database file; the server does, at its
// first start. Every change a command makes writes its audit row (models/audit.h) in the same
// transaction, under "command line (<system user>)". What a command did goes to standard output in
// a line or two; a refusal or a failure goes to standard error as "ostrell: <why>".
//
// Exit status: 0 done; 1 refused or failed (for check: a fault found); 2 wrong usage.
//
// Thread safety: Run is called once, from main, before any other thread starts.
#pragma once

#include <span>
#include <string_view>

namespace commands {

// What main decides and passes down.
struct Config {
  int bcrypt_cost = 0;  // the cost new password hashes get: the same as the seeding's
};

// Runs the command that `args` names (the program's arguments after its own name; at least
// one) and gives the process's exit status.
[[nodiscard]] int Run(std::span<const std::string_view> args, const Config& config);

// The build's version: the git commit it was built from (git describe), the value given to
// CMake as OSTRELL_VERSION, or "unknown" when neither was to be had.
[[nodiscard]] std::string_view Version();

}  // namespace commands
