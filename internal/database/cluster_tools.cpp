#include "internal/database/cluster_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/dqlite/client.h"

namespace database {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// How long a command waits for a leader (an election takes seconds) and for each request.
constexpr milliseconds kCommandTimeout{30000};
// The name of the main file in a dumped copy; its log is beside it with "-wal".
constexpr std::string_view kDumpedFile = "ostrell.db";

// Writes `data` to a new file at `path` readable by its owner alone, synced.
base::Result<void> writePrivate(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Fail(base::Errorf("writing {}: {}", path.string(), std::strerror(errno)));
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("writing {}: {}", path.string(), std::strerror(err)));
    }
    written += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return base::Fail(base::Errorf("writing {}: sync failed", path.string()));
  return base::Ok();
}

std::string_view roleText(dqlite::Role role) {
  switch (role) {
    case dqlite::Role::kVoter:
      return "voter";
    case dqlite::Role::kStandby:
      return "stand-by";
    case dqlite::Role::kSpare:
      return "spare";
  }
  return "unknown";
}

}  // namespace

DumpedCopy::~DumpedCopy() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string DumpedCopy::path() const { return (folder_ / kDumpedFile).string(); }

base::Result<DumpedCopy> DumpClusterDatabase(const std::vector<std::string>& members,
                                             const std::string& beside) {
  auto leader = dqlite::FindLeader(members, kCommandTimeout);
  if (!leader) return base::Fail(leader.error().error.Wrap("finding the cluster's leader"));
  auto files = leader->Dump(kClusterDatabase);
  if (!files) return base::Fail(files.error().error.Wrap("dumping the database"));
  if (files->empty()) return base::Fail("dumping the database: the leader sent no file");

  std::random_device random;
  const fs::path folder =
      fs::path(beside.empty() ? "." : beside) / fmt::format(".ostrell-dump-{:08x}", random());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("writing {}: {}", folder.string(), std::strerror(errno)));
  }
  DumpedCopy copy(folder);
  // The main file first, then its write-ahead log (client.h).
  const std::string names[] = {std::string(kDumpedFile), std::string(kDumpedFile) + "-wal"};
  for (size_t i = 0; i < files->size() && i < 2; ++i) {
    if (auto w = writePrivate(folder / names[i], (*files)[i].data); !w)
      return base::Fail(w.error());
  }
  return copy;
}

base::Result<std::vector<Member>> ClusterMembers(const std::vector<std::string>& members) {
  auto leader = dqlite::FindLeader(members, kCommandTimeout);
  if (!leader) return base::Fail(leader.error().error.Wrap("finding the cluster's leader"));
  auto who = leader->Leader();
  if (!who) return base::Fail(who.error().error.Wrap("reading the members"));
  auto nodes = leader->Cluster();
  if (!nodes) return base::Fail(nodes.error().error.Wrap("reading the members"));
  std::vector<Member> out;
  for (const dqlite::NodeInfo& n : *nodes) {
    out.push_back({.id = n.id,
                   .address = n.address,
                   .role = std::string(roleText(n.role)),
                   .leader = n.id == who->id});
  }
  return out;
}

base::Result<void> ClusterRemove(const std::vector<std::string>& members, uint64_t id) {
  auto leader = dqlite::FindLeader(members, kCommandTimeout);
  if (!leader) return base::Fail(leader.error().error.Wrap("finding the cluster's leader"));
  auto nodes = leader->Cluster();
  if (!nodes) return base::Fail(nodes.error().error.Wrap("reading the members"));
  if (std::none_of(nodes->begin(), nodes->end(),
                   [id](const dqlite::NodeInfo& n) { return n.id == id; })) {
    return base::Fail(base::Errorf("no member has id {}", id));
  }
  if (auto r = leader->Remove(id); !r) {
    return base::Fail(r.error().error.Wrap(fmt::format("removing node {}", id)));
  }
  return base::Ok();
}

}  // namespace database
