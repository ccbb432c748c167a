#include "internal/database/cluster.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/base/log.h"

namespace database {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long start-up waits for a leader, for a join and for the first statements: an election
// takes seconds; a cluster without a majority gives up after this and the start fails.
constexpr milliseconds kStartTimeout{60000};
// The pause between two tries while the cluster elects a leader or is busy.
constexpr milliseconds kRetryPause{200};
// The deadline of one request of the handle once serving: longer than an election, so that a
// request made during one waits for the next leader rather than failing.
constexpr milliseconds kRequestTimeout{10000};

milliseconds left(Clock::time_point deadline) {
  return std::max(milliseconds(1),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

std::string_view roleName(dqlite::Role role) {
  switch (role) {
    case dqlite::Role::kVoter:
      return "a voter";
    case dqlite::Role::kStandby:
      return "a stand-by";
    case dqlite::Role::kSpare:
      return "a spare";
  }
  return "a member";
}

// True for a statement's failure that another try may get past: the cluster between leaders
// or out of reach (nothing saved), a commit whose answer was lost (the step's transaction
// checks before it inserts, so a try that landed is not repeated), or the leader busy with
// another node's transaction.
bool transient(const base::Error& e) {
  if (e.IsUnavailable() || e.IsOutcomeUnknown()) return true;
  const std::string& text = e.Message();
  return text.find("database is locked") != std::string::npos ||
         text.find("(SQLITE_BUSY)") != std::string::npos;
}

// Makes (or finds) the node's directory, readable by this account alone: it holds the books.
base::Result<void> makeDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("creating {}: {}", dir, ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("making {} private to this account failed", dir));
  }
  return base::Ok();
}

// Runs `step` until it succeeds, fails for a reason other than the cluster being busy or
// between leaders, or the deadline passes (the last error then).
template <typename Step>
base::Result<void> untilSettled(Clock::time_point deadline, Step step) {
  while (true) {
    base::Result<void> r = step();
    if (r || !transient(r.error()) || Clock::now() + kRetryPause >= deadline) return r;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

ClusterDatabase::~ClusterDatabase() {
  db.reset();
  if (node) (void)node->Stop();  // dropped: the process ends next, and the log is synced
}

base::Result<std::unique_ptr<sqlite::DB>> OpenClusterDatabase(
    const std::vector<std::string>& members, int readers) {
  return sqlite::DB::OpenCluster({.addresses = members,
                                  .database = std::string(kClusterDatabase),
                                  .readers = readers,
                                  .timeout = kRequestTimeout});
}

base::Result<ClusterDatabase> InitializeCluster(const ClusterSettings& settings,
                                                const SeedOptions& seed, int readers) {
  const Clock::time_point deadline = Clock::now() + kStartTimeout;
  ClusterDatabase out;
  if (auto made = makeDataDir(settings.dir); !made) {
    return base::Fail(made.error().Wrap("starting the cluster node"));
  }
  auto node = dqlite::Node::Start(NodeOptionsOf(settings));
  if (!node) return base::Fail(node.error().Wrap("starting the cluster node"));
  out.node = std::move(*node);

  auto role = JoinCluster(settings, left(deadline));
  if (!role) return base::Fail(role.error().Wrap("joining the cluster"));
  base::Log(
      fmt::format("Cluster node {} at {} is {}", settings.id, settings.address, roleName(*role)));

  auto db = OpenClusterDatabase(LeaderAddresses(settings), readers);
  if (!db) return base::Fail(db.error().Wrap("opening database"));
  out.db = std::move(*db);
  sqlite::DB& handle = *out.db;
  if (auto r = untilSettled(deadline, [&] { return handle.Ping(); }); !r) {
    return base::Fail(r.error().Wrap("pinging database"));
  }
  // Each statement creates only what is missing, so nodes that start together may both run
  // them: the leader runs one after the other.
  if (auto r = untilSettled(deadline, [&] { return runMigrations(handle); }); !r) {
    return base::Fail(r.error().Wrap("running migrations"));
  }
  // The counts and the inserts in one transaction: a node that starts beside another sees
  // either none of its first data or all of it.
  auto seeded = untilSettled(deadline, [&]() -> base::Result<void> {
    auto tx = handle.Begin(sqlite::TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    if (auto s = seedData(*tx, seed); !s) return s;
    return tx->Commit();
  });
  if (!seeded) return base::Fail(seeded.error().Wrap("seeding data"));
  base::Log("Database initialized successfully");
  return out;
}

}  // namespace database
