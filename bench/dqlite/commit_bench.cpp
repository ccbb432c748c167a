// commit_bench [commits] [rounds]: how long one commit takes on a cluster, one at a time.
//
// Starts three dqlite nodes (NODES=1 for one, to tell replication's share from the rest;
// SNAPSHOT=N to snapshot after N log entries instead of libdqlite's 1024), each
// in a process of its own as the server runs them, on 127.0.0.1 ports, their data directories
// under TMPDIR (/tmp by default: put it on the disk to be measured); makes them one cluster of
// voters, and runs `commits` single-row INSERTs (each its own transaction, so one Raft entry
// and one commit, fsync on every node) one after another on the leader through the
// wire-protocol client. The floor, measured in the same run and in the same directory, is the
// same INSERT on a local SQLite file opened as the server opens its file (WAL, synchronous
// FULL: one fsync per commit). The two take turns for `rounds` rounds so that a busy moment of
// the machine falls on both.
//
// Prints, for each: commits per second, p50, p90, p99 and the slowest commit; and the
// cluster's figures as ratios to the floor's.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dqlite/client.h"
#include "platform/dqlite/node.h"
#include "platform/dqlite/testing/local_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::vector<double> ms;  // each commit's time
  double seconds = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "commit_bench: %s\n", what.c_str());
  std::exit(1);
}

// One node in a child process, which runs until the pipe to it closes.
struct Child {
  pid_t pid = -1;
  int stop = -1;  // the write end; closing it stops the node
};

Child spawn(const dqlite::NodeOptions& options) {
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) die("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    auto node = dqlite::Node::Start(options);
    char c = node ? 'y' : 'n';
    if (!node) std::fprintf(stderr, "commit_bench: %s\n", node.error().Message().c_str());
    (void)!::write(ready[1], &c, 1);
    if (node) (void)!::read(stop[0], &c, 1);
    node = base::Fail("stopping");  // stops and releases the node
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c = 'n';
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  if (c != 'y') die("node " + std::to_string(options.id) + " did not start");
  return Child{pid, stop[1]};
}

void clusterRound(dqlite::Connection& conn, int commits, int64_t& next_id, Figures& f) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    std::vector<dqlite::Param> p{next_id++, std::string_view("a line of an invoice")};
    Clock::time_point t = Clock::now();
    auto r = conn.ExecSQL("INSERT INTO bench (id, v) VALUES (?, ?)", p);
    if (!r) die(r.error().error.Message());
    f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  f.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

void fileRound(sqlite3* db, sqlite3_stmt* insert, int commits, int64_t& next_id, Figures& f) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    Clock::time_point t = Clock::now();
    sqlite3_bind_int64(insert, 1, next_id++);
    sqlite3_bind_text(insert, 2, "a line of an invoice", -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  f.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

void print(const char* name, const Figures& f) {
  std::printf(
      "%-24s %6.0f commits/s  p50 %6.3f ms  p90 %6.3f ms  p99 %6.3f ms  max %7.3f ms  (%zu)\n",
      name, static_cast<double>(f.ms.size()) / f.seconds, percentile(f.ms, 0.50),
      percentile(f.ms, 0.90), percentile(f.ms, 0.99), percentile(f.ms, 1.0), f.ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int commits = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (commits <= 0 || rounds <= 0) die("usage: commit_bench [commits] [rounds]");

  int nodes = std::getenv("NODES") != nullptr ? std::atoi(std::getenv("NODES")) : 3;
  if (nodes < 1) die("NODES must be 1 or more");
  // Each process that runs a node ignores SIGPIPE; this one writes to nodes too.
  std::signal(SIGPIPE, SIG_IGN);
  std::string dir = (std::filesystem::temp_directory_path() / "commit-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp failed");
  std::vector<std::string> addresses;
  std::vector<Child> children;
  for (int id = 1; id <= nodes; ++id) {
    auto port = dqlite::testing::FreePort();
    if (!port) die(port.error().Message());
    addresses.push_back("127.0.0.1:" + std::to_string(*port));
    dqlite::NodeOptions o;
    o.id = static_cast<uint64_t>(id);
    o.address = addresses.back();
    o.data_dir = dir + "/node" + std::to_string(id);
    if (const char* every = std::getenv("SNAPSHOT")) o.snapshot_threshold = std::atoi(every);
    children.push_back(spawn(o));
    if (id == 1) continue;
    auto leader = dqlite::FindLeader(std::span(addresses.data(), 1), std::chrono::seconds(30));
    if (!leader) die(leader.error().error.Message());
    if (auto ok = leader->Add(o.id, o.address); !ok) die(ok.error().error.Message());
    if (auto ok = leader->Assign(o.id, dqlite::Role::kVoter); !ok) die(ok.error().error.Message());
  }
  auto conn = dqlite::FindLeader(addresses, std::chrono::seconds(30));
  if (!conn) die(conn.error().error.Message());
  if (auto ok = conn->Open("bench"); !ok) die(ok.error().error.Message());
  if (auto ok = conn->ExecSQL("CREATE TABLE bench (id INTEGER PRIMARY KEY, v TEXT)"); !ok) {
    die(ok.error().error.Message());
  }

  std::string path = dir + "/floor.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("opening " + path);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
               "CREATE TABLE bench (id INTEGER PRIMARY KEY, v TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO bench (id, v) VALUES (?, ?)", -1, &insert, nullptr) !=
      SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }

  // A short warm-up of each, not counted.
  Figures warm;
  int64_t cluster_id = 1, file_id = 1;
  clusterRound(*conn, 50, cluster_id, warm);
  fileRound(db, insert, 50, file_id, warm);

  Figures on_cluster, on_file;
  for (int r = 0; r < rounds; ++r) {
    clusterRound(*conn, commits, cluster_id, on_cluster);
    fileRound(db, insert, commits, file_id, on_file);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);

  print((std::to_string(nodes) + (nodes == 1 ? " voter" : " voters") + " (dqlite)").c_str(),
        on_cluster);
  print("local file (floor)", on_file);
  double cluster_rate = static_cast<double>(on_cluster.ms.size()) / on_cluster.seconds;
  double file_rate = static_cast<double>(on_file.ms.size()) / on_file.seconds;
  std::printf("cluster / floor: %.2fx the commits per second, %.2fx the p50, %.2fx the p99\n",
              cluster_rate / file_rate,
              percentile(on_cluster.ms, 0.5) / percentile(on_file.ms, 0.5),
              percentile(on_cluster.ms, 0.99) / percentile(on_file.ms, 0.99));
  for (const Child& c : children) ::close(c.stop);
  for (const Child& c : children) ::waitpid(c.pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
