#include "internal/commands/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/commands/password.h"
#include "internal/database/cluster.h"
#include "internal/database/cluster_settings.h"
#include "internal/database/cluster_tools.h"
#include "internal/models/audit.h"
#include "internal/models/books.h"
#include "internal/models/reports.h"
#include "internal/models/user.h"
#include "platform/base/error.h"
#include "platform/crypto/bcrypt.h"
#include "platform/sqlite/sqlite.h"

namespace commands {
namespace {

namespace fs = std::filesystem;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText = R"(Usage: ostrell [COMMAND] [--db FILE]

Without a command, ostrell serves the application over HTTP (PORT, SESSION_KEY and
ADMIN_PASSWORD come from the environment). The commands work on the database file, while the
server runs or not:

  user add NAME        create a staff account; asks for its password
  user password NAME   set a new password for an account
  user list            the accounts, when each was created (UTC), and who is disabled
  user disable NAME    shut an account out: no login, and its open sessions end
  user enable NAME     let a disabled account log in again
  backup FILE          a consistent copy of the database into FILE; refused when FILE exists,
                       unless --force
  check                whether the books hold together; prints "books hold" or one line per
                       kind of fault, and exits with status 1 on any fault; then a
                       warning naming the journal entries without a valid date, if any
  cluster list         the members of the database cluster (--cluster), each with its
                       role, and which one leads
  cluster remove ID    take a member that is gone for good out of the cluster (--cluster)
  --help               this text
  --version            the version of this build

Options:
  --db FILE            the database file (default: ostrell.db in the working directory)
  --cluster ADDRESS    work on the database of a running cluster instead, through the
                       member at ADDRESS (host:port, its CLUSTER_ADDRESS; several may be
                       given, separated by commas); backup then writes an ordinary SQLite
                       file that a single-node Ostrell opens
  --force              backup: replace FILE when it exists

A password is read twice from the terminal without echo, or as one line from standard input
when that is no terminal. It needs at least 8 characters, at most 72 bytes, and no NUL byte.
A user name has 1 to 64 bytes, no control character, and no blank at its start or end.

Exit status: 0 done, 1 refused or failed (check: a fault found), 2 wrong usage.
)";

// What the command line says.
struct Invocation {
  std::vector<std::string_view> words;  // the command and its operands
  std::string db = "ostrell.db";
  std::vector<std::string> cluster;  // --cluster: members to reach the cluster through
  bool db_given = false;
  // Read by backup alone; Run refuses it with any other command.
  bool force = false;
  bool help = false;
  bool version = false;
};

void say(std::string_view text) { fmt::print("{}\n", text); }

// Returns the status so that a handler can report and leave in one statement, "return fail(...)".
// Standard error keeps the message out of output that is piped elsewhere.
int fail(std::string_view why) {
  fmt::print(stderr, "ostrell: {}\n", why);
  return kFailed;
}

int usage(std::string_view why) {
  fmt::print(stderr, "ostrell: {}\nRun \"ostrell --help\" for the commands.\n", why);
  return kUsage;
}

base::Result<Invocation> parse(std::span<const std::string_view> args) {
  Invocation in;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      in.words.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "--db") {
      if (i + 1 == args.size()) return base::Fail("--db needs a file name");
      in.db = std::string(args[++i]);
      in.db_given = true;
    } else if (a.starts_with("--db=")) {
      in.db = std::string(a.substr(5));
      in.db_given = true;
    } else if (a == "--cluster" || a.starts_with("--cluster=")) {
      std::string_view value;
      if (a == "--cluster") {
        if (i + 1 == args.size()) return base::Fail("--cluster needs an address (host:port)");
        value = args[++i];
      } else {
        value = a.substr(10);
      }
      auto members = database::ParseHostPorts(value);
      if (!members) return base::Fail(members.error().Wrap("--cluster"));
      if (members->empty()) return base::Fail("--cluster needs an address (host:port)");
      in.cluster = std::move(*members);
    } else if (a == "--force") {
      in.force = true;
    } else if (a == "--help" || a == "-h") {
      in.help = true;
    } else if (a == "--version") {
      in.version = true;
    } else {
      return base::Fail(base::Errorf("unknown option {}", a));
    }
  }
  if (in.db.empty()) return base::Fail("--db needs a file name");
  if (in.db_given && !in.cluster.empty()) {
    return base::Fail("--db and --cluster name two databases; give one");
  }
  return in;
}

// The cluster's database, reached through the members `--cluster` names. Nothing is created:
// a cluster whose database has no tables yet (no node has started) is refused.
base::Result<std::unique_ptr<sqlite::DB>> openCluster(const std::vector<std::string>& members) {
  const std::string where = fmt::format("the cluster at {}", fmt::join(members, ","));
  auto db = database::OpenClusterDatabase(members, /*readers=*/0);
  if (!db) return base::Fail(db.error().Wrap("opening " + where));
  int64_t tables = 0;
  if (auto r = (*db)->QueryRow(
          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'", {}, tables);
      !r) {
    return base::Fail(r.error().Wrap("opening " + where));
  }
  if (tables == 0) {
    return base::Fail(
        fmt::format("{} has no database yet (the first node creates it when it starts)", where));
  }
  return std::move(*db);
}

// The database file, which must exist: a command never creates one (the server does, with
// its tables and first data).
base::Result<std::unique_ptr<sqlite::DB>> openFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return base::Fail(base::Errorf(
        "no database at {} (the server creates it at its first start; --db names another file)",
        path));
  }
  auto db = sqlite::DB::Open(path);
  if (!db) return base::Fail(db.error().Wrap("opening " + path));
  if (auto r = (*db)->Ping(); !r) return base::Fail(r.error().Wrap("opening " + path));
  return std::move(*db);
}

// The database the command works on: the cluster's (--cluster) or the file (--db).
base::Result<std::unique_ptr<sqlite::DB>> openDatabase(const Invocation& in) {
  return in.cluster.empty() ? openFile(in.db) : openCluster(in.cluster);
}

// What the command's messages call the database.
std::string databaseName(const Invocation& in) {
  return in.cluster.empty() ? in.db : fmt::format("the cluster at {}", fmt::join(in.cluster, ","));
}

std::string utcText(sqlite::Time t) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970: one second before the epoch falls on day -1,
  // leaving 86399 seconds, so it prints 1969-12-31 23:59:59. Truncation would give a negative
  // clock.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss clock{floor<seconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Who the audit log names for a command: "command line (<the system user running it>)".
std::string commandLineUser() {
  std::string name = std::to_string(geteuid());
  // getpwuid's buffer is this thread's; the command runs alone.
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    name = pw->pw_name;
  }
  return "command line (" + name + ")";
}

// Runs `work` and its audit row in one transaction on the command's connection.
template <typename Work>
base::Result<void> audited(sqlite::DB& db, Work work) {
  auto tx = db.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  auto record = work(*tx);
  if (!record) return base::Fail(record.error());
  if (*record) {
    if (auto s = models::AuditWrite(*tx, commandLineUser(), **record); !s) {
      return base::Fail(s.error().Wrap("writing the audit log"));
    }
  }
  return tx->Commit();
}

using MaybeRecord = base::Result<std::optional<models::AuditRecord>>;

int userAdd(const Invocation& in, std::string_view name, const Config& config) {
  if (auto ok = models::UsernameCheck(name); !ok) return fail(ok.error().Message());
  auto db = openDatabase(in);
  if (!db) return fail(db.error().Message());
  // Asked before the password, so that nobody types one for a name that is taken.
  auto existing = models::UserGetByUsername(**db, name);
  if (existing) return fail(fmt::format("a user named {} already exists", name));
  if (!existing.error().IsNotFound()) return fail(existing.error().Message());

  auto password = ReadNewPassword(name);
  if (!password) return fail(password.error().Message() + "; no user added");
  auto hash = crypto::BcryptHash(*password, config.bcrypt_cost);
  if (!hash) return fail(hash.error().Wrap("hashing the password").Message());
  models::User user;
  user.Username = std::string(name);
  user.PasswordHash = std::move(*hash);
  if (auto r = audited(**db,
                       [&](sqlite::Tx& tx) -> MaybeRecord {
                         if (auto s = models::UserInsert(tx, user); !s)
                           return base::Fail(s.error());
                         return models::AuditRecord{"created", models::kAuditUser, user.ID,
                                                    fmt::format("user {}", name)};
                       });
      !r) {
    return fail(r.error().Wrap(fmt::format("adding user {}", name)).Message());
  }
  say(fmt::format("added user {}; they can log in now", name));
  return kDone;
}

int userPassword(const Invocation& in, std::string_view name, const Config& config) {
  auto db = openDatabase(in);
  if (!db) return fail(db.error().Message());
  const std::string missing = fmt::format("no user named {}", name);
  auto existing = models::UserGetByUsername(**db, name);
  if (!existing) {
    return fail(existing.error().IsNotFound() ? missing : existing.error().Message());
  }

  auto password = ReadNewPassword(name);
  if (!password) return fail(password.error().Message() + "; the password is unchanged");
  auto hash = crypto::BcryptHash(*password, config.bcrypt_cost);
  if (!hash) return fail(hash.error().Wrap("hashing the password").Message());
  if (auto r = audited(**db,
                       [&](sqlite::Tx& tx) -> MaybeRecord {
                         if (auto s = models::UserUpdatePassword(tx, name, *hash); !s) {
                           return base::Fail(s.error());
                         }
                         return models::AuditRecord{"password changed", models::kAuditUser,
                                                    existing->ID, fmt::format("user {}", name)};
                       });
      !r) {
    // Gone between the two reads: someone removed the row meanwhile.
    return fail(r.error().IsNotFound() ? missing : r.error().Message());
  }
  say(fmt::format("changed the password of {}; browsers logged in as {} must log in again", name,
                  name));
  return kDone;
}

int userSetDisabled(const Invocation& in, std::string_view name, bool disabled) {
  auto db = openDatabase(in);
  if (!db) return fail(db.error().Message());
  const std::string missing = fmt::format("no user named {}", name);
  bool changed = false;
  auto r = audited(**db, [&](sqlite::Tx& tx) -> MaybeRecord {
    auto user = models::UserGetByUsername(tx, name);
    if (!user) return base::Fail(user.error());
    auto set = models::UserSetDisabled(tx, name, disabled);
    if (!set) return base::Fail(set.error());
    changed = *set;
    if (!changed) return std::nullopt;
    return models::AuditRecord{disabled ? "disabled" : "enabled", models::kAuditUser, user->ID,
                               fmt::format("user {}", name)};
  });
  if (!r) return fail(r.error().IsNotFound() ? missing : r.error().Message());
  if (!changed) {
    say(fmt::format("{} was already {}", name, disabled ? "disabled" : "enabled"));
  } else if (disabled) {
    say(fmt::format("disabled {}: no login, and browsers logged in as {} are logged out", name,
                    name));
  } else {
    say(fmt::format("enabled {}; they can log in with their password", name));
  }
  return kDone;
}

int userList(const Invocation& in) {
  auto db = openDatabase(in);
  if (!db) return fail(db.error().Message());
  auto users = models::UserGetAll(**db);
  if (!users) return fail(users.error().Wrap("reading the users").Message());
  if (users->empty()) {
    say("no users");
    return kDone;
  }
  size_t width = 0;
  for (const auto& u : *users) width = std::max(width, u.Username.size());
  for (const auto& u : *users) {
    const std::string created =
        u.CreatedAt == sqlite::Time{} ? "created at an unknown time" : utcText(u.CreatedAt);
    say(fmt::format("{:<{}}  {}{}", u.Username, width, created,
                    models::UserIsDisabled(u) ? "  disabled" : ""));
  }
  return kDone;
}

// Where a name will be once the backup takes it: its folder with every link and ".." resolved,
// and its last part as given (the copy is renamed onto the name, never written through it).
fs::path placeOf(const fs::path& name) {
  std::error_code ec;
  fs::path absolute = fs::absolute(name, ec);
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  return folder / absolute.filename();
}

// True when `candidate` is the file `db` or one of the files SQLite keeps beside it: every one
// is named after the database, a dash and a suffix ("-journal", "-wal", "-shm", and the
// "-mj" super-journals of a transaction over several files), and SQLite takes any file under
// such a name for its own. A copy there would be read as the database's rollback journal.
bool isDatabaseOrCompanion(const fs::path& candidate, const fs::path& db) {
  if (candidate.parent_path() != db.parent_path()) return false;
  const std::string name = candidate.filename().string();
  const std::string db_name = db.filename().string();
  return name == db_name || name.starts_with(db_name + "-");
}

// The database file and its companions are refused as a backup's target, however the name is
// spelt: through "..", a linked folder, or a link whose target is one of them. The database's
// own place counts both as named and with its links resolved, as SQLite names the companions
// after the resolved file.
bool isLiveFile(const std::string& dest, const std::string& db) {
  std::error_code ec;
  std::vector<fs::path> dbs{placeOf(db)};
  if (fs::path real = fs::canonical(db, ec); !ec) dbs.push_back(real);
  std::vector<fs::path> places{placeOf(dest)};
  // A link at the target (dangling or not): where it points counts as well.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(places.back(), ec)); ++hops) {
    fs::path target = fs::read_symlink(places.back(), ec);
    if (ec) break;
    places.push_back(placeOf(target.is_absolute() ? target : places.back().parent_path() / target));
  }
  for (const fs::path& place : places) {
    for (const fs::path& live : dbs) {
      if (isDatabaseOrCompanion(place, live)) return true;
    }
  }
  return false;
}

// A copy of the cluster's database as the leader holds it (its Dump: the main file and its
// write-ahead log), written into a private folder beside `dest` and made one ordinary file at
// `dest` by the same backup a single file gets (integrity-checked, renamed into place).
int clusterBackup(const Invocation& in, const std::string& dest) {
  std::error_code ec;
  if (!in.force && fs::exists(fs::symlink_status(dest, ec))) {
    return fail(fmt::format("{} exists; add --force to replace it", dest));
  }
  const std::string where = databaseName(in);
  auto dumped = database::DumpClusterDatabase(in.cluster, placeOf(dest).parent_path().string());
  if (!dumped) return fail(dumped.error().Wrap("backup of " + where + " failed").Message());
  auto stats = sqlite::Backup(dumped->path(), dest, in.force);
  if (!stats) return fail(stats.error().Wrap("backup of " + where + " failed").Message());
  say(fmt::format("backed up {} to {} ({} pages, {:.1f} MB); the copy passes the integrity check",
                  where, dest, stats->pages, static_cast<double>(stats->bytes) / 1e6));
  return kDone;
}

// The members, their roles and the leader.
int clusterList(const Invocation& in) {
  auto members = database::ClusterMembers(in.cluster);
  if (!members) {
    return fail(members.error().Wrap("listing " + databaseName(in)).Message());
  }
  size_t width = 0;
  for (const auto& m : *members) width = std::max(width, m.address.size());
  for (const auto& m : *members) {
    say(fmt::format("{:>4}  {:<{}}  {}{}", m.id, m.address, width, m.role,
                    m.leader ? "  leader" : ""));
  }
  return kDone;
}

int clusterRemove(const Invocation& in, uint64_t id) {
  if (auto r = database::ClusterRemove(in.cluster, id); !r) {
    return fail(r.error().Wrap("removing a member of " + databaseName(in)).Message());
  }
  say(fmt::format("removed node {} from {}; a node that joins now takes its place", id,
                  databaseName(in)));
  return kDone;
}

int backup(const Invocation& in, const std::string& dest) {
  if (!in.cluster.empty()) return clusterBackup(in, dest);
  std::error_code ec;
  if (!fs::exists(in.db, ec)) return fail(fmt::format("no database at {}", in.db));
  if (isLiveFile(dest, in.db)) {
    return fail(fmt::format(
        "{} is the database itself or one of its companion files (its name, or its name "
        "followed by a dash); name the copy otherwise",
        dest));
  }
  if (!in.force && fs::exists(fs::symlink_status(dest, ec))) {
    return fail(fmt::format("{} exists; add --force to replace it", dest));
  }
  auto stats = sqlite::Backup(in.db, dest, in.force);
  if (!stats) return fail(stats.error().Wrap("backup failed").Message());
  say(fmt::format("backed up {} to {} ({} pages, {:.1f} MB); the copy passes the integrity check",
                  in.db, dest, stats->pages, static_cast<double>(stats->bytes) / 1e6));
  return kDone;
}

int check(const Invocation& in) {
  auto db = openDatabase(in);
  if (!db) return fail(db.error().Message());
  auto report = models::BooksCheck(**db);
  if (!report) return fail(report.error().Wrap("checking " + databaseName(in)).Message());
  for (const auto& f : report->Faults) {
    if (!f.Error.empty()) {
      say(fmt::format("{}: could not be checked: {}", f.Kind, f.Error));
      continue;
    }
    const bool more = static_cast<size_t>(f.Count) > f.Examples.size();
    say(fmt::format("{}: {} ({}{})", f.Kind, f.Count, fmt::join(f.Examples, "; "),
                    more ? "; ..." : ""));
  }
  if (report->Faults.empty()) {
    say(fmt::format("books hold ({} journal entries, {} accounts, {} orders, {} invoices)",
                    report->Entries, report->Accounts, report->Orders, report->Invoices));
  }
  // Not a fault (the journal form takes any date text): the reports leave such entries out of
  // every period, and the books' keeper should hear of them. The exit status stays the rules'.
  if (auto undated = models::UndatedEntries(**db); !undated) {
    say(fmt::format("warning: entries without a valid date could not be listed: {}",
                    undated.error().Message()));
  } else if (!undated->empty()) {
    std::vector<std::string> examples;
    for (size_t i = 0; i < undated->size() && i < models::kBooksExamples; ++i) {
      const models::UndatedEntry& e = (*undated)[i];
      examples.push_back(fmt::format("entry #{} dated {:?}", e.ID, e.EntryDate));
    }
    const bool more = undated->size() > examples.size();
    say(
        fmt::format("warning: journal entries without a valid date, counted in no report "
                    "period: {} ({}{})",
                    undated->size(), fmt::join(examples, "; "), more ? "; ..." : ""));
  }
  return report->Faults.empty() ? kDone : kFailed;
}

}  // namespace

int Run(std::span<const std::string_view> args, const Config& config) {
  auto in = parse(args);
  if (!in) return usage(in.error().Message());
  if (in->help) {
    fmt::print("{}", kUsageText);
    return kDone;
  }
  if (in->version) {
    say(fmt::format("ostrell {}", Version()));
    return kDone;
  }
  const auto& w = in->words;
  if (w.empty()) return usage("no command given");
  const std::string_view command = w[0];
  if (in->force && command != "backup") return usage("--force belongs to backup alone");
  if (command == "user") {
    const std::string_view sub = w.size() > 1 ? w[1] : "";
    if (sub == "list" && w.size() == 2) return userList(*in);
    if (sub == "add" && w.size() == 3) return userAdd(*in, w[2], config);
    if (sub == "password" && w.size() == 3) return userPassword(*in, w[2], config);
    if (sub == "disable" && w.size() == 3) return userSetDisabled(*in, w[2], true);
    if (sub == "enable" && w.size() == 3) return userSetDisabled(*in, w[2], false);
    if (sub == "add" || sub == "password" || sub == "disable" || sub == "enable") {
      return usage(fmt::format("user {} takes one user name", sub));
    }
    if (sub == "list") return usage("user list takes nothing more");
    return usage("user needs add NAME, password NAME, disable NAME, enable NAME or list");
  }
  if (command == "backup") {
    if (w.size() != 2) return usage("backup takes one file name");
    return backup(*in, std::string(w[1]));
  }
  if (command == "check") {
    if (w.size() != 1) return usage("check takes nothing more");
    return check(*in);
  }
  if (command == "cluster") {
    const std::string_view sub = w.size() > 1 ? w[1] : "";
    if (sub != "list" && sub != "remove") return usage("cluster needs list or remove ID");
    if (in->cluster.empty()) return usage(fmt::format("cluster {} needs --cluster ADDRESS", sub));
    if (sub == "list") {
      if (w.size() != 2) return usage("cluster list takes nothing more");
      return clusterList(*in);
    }
    uint64_t id = 0;
    const std::string_view text = w.size() == 3 ? w[2] : "";
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (w.size() != 3 || err != std::errc() || end != text.data() + text.size() || id == 0) {
      return usage("cluster remove takes one member's id (a positive integer)");
    }
    return clusterRemove(*in, id);
  }
  return usage(fmt::format("unknown command {}", command));
}

}  // namespace commands
