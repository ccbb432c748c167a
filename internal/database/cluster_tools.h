// What the commands of the binary do against a running database cluster, through any of its
// members: copy the database, list the members.
//
// Thread safety: each function runs on the calling thread and shares nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace database {

// The name of the database inside the cluster.
inline constexpr std::string_view kClusterDatabase = "ostrell";

// A copy of the cluster's database, as files in a private folder; the folder goes with it.
class DumpedCopy {
 public:
  explicit DumpedCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}
  DumpedCopy(DumpedCopy&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  DumpedCopy(const DumpedCopy&) = delete;
  DumpedCopy& operator=(const DumpedCopy&) = delete;
  DumpedCopy& operator=(DumpedCopy&&) = delete;
  ~DumpedCopy();

  // The main file: an ordinary SQLite database, with its write-ahead log beside it.
  [[nodiscard]] std::string path() const;

 private:
  std::filesystem::path folder_;
};

// Asks the leader (found through `members`) for a copy of the database and writes its files
// into a new folder (0700) inside `beside`. Errors: "finding the cluster's leader: ...",
// "dumping the database: ...", "writing <file>: ...".
[[nodiscard]] base::Result<DumpedCopy> DumpClusterDatabase(const std::vector<std::string>& members,
                                                           const std::string& beside);

// One member of the cluster as `ostrell cluster list` shows it.
struct Member {
  uint64_t id = 0;
  std::string address;
  std::string role;  // "voter", "stand-by" or "spare"
  bool leader = false;
};

// Every member, in the order the leader lists them. Errors: "finding the cluster's leader:
// ...", "reading the members: ...".
[[nodiscard]] base::Result<std::vector<Member>> ClusterMembers(
    const std::vector<std::string>& members);

// Removes member `id` from the cluster, through its leader: for a machine that is gone for
// good, so that it no longer counts towards the majority (a later node then joins as a voter
// in its place). Errors: "finding the cluster's leader: ...", "no member has id <id>",
// "removing node <id>: ...".
[[nodiscard]] base::Result<void> ClusterRemove(const std::vector<std::string>& members,
                                               uint64_t id);

}  // namespace database
