// The client against real dqlite nodes started in this process (testing/local_cluster.h).
#include "platform/dqlite/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/dqlite/node.h"
#include "platform/dqlite/testing/local_cluster.h"

namespace dqlite {
namespace {

using namespace std::chrono_literals;
using testing::LocalCluster;

// Generous: these machines are shared and may be slow.
constexpr auto kTimeout = 20s;

Value integer(int64_t v) { return Value{Value::Type::kInteger, v, 0, ""}; }
Value text(std::string v) { return Value{Value::Type::kText, 0, 0, std::move(v)}; }

// One node, and a connection to it with the database "test" open. The node is shared by the
// tests of the suite; each test uses tables of its own.
class OneNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = LocalCluster::Start(1);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = c->release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    auto c = FindLeader(cluster_->Addresses(), kTimeout);
    ASSERT_TRUE(c) << c.error().error.Message();
    conn_.emplace(std::move(*c));
    auto opened = conn_->Open("test");
    ASSERT_TRUE(opened) << opened.error().error.Message();
  }
  Connection& conn() { return *conn_; }

  void exec(std::string_view sql, std::vector<Param> params = {}) {
    auto r = conn().ExecSQL(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().error.Message();
  }

  static LocalCluster* cluster_;
  std::optional<Connection> conn_;
};
LocalCluster* OneNode::cluster_ = nullptr;

TEST_F(OneNode, EveryTypeMakesTheRoundTrip) {
  exec(
      "CREATE TABLE types (i INTEGER, r REAL, t TEXT, n TEXT, d DATETIME, dn DATETIME, "
      "u DATETIME, flag BOOLEAN, b BLOB)");
  auto insert = conn().Prepare("INSERT INTO types VALUES (?, ?, ?, ?, ?, ?, ?, ?, x'00ff')");
  ASSERT_TRUE(insert) << insert.error().error.Message();
  EXPECT_EQ(insert->params, 8u);
  struct Case {
    int64_t i;
    double r;
    std::string t;
  };
  std::vector<Case> cases{
      {INT64_MIN, -1.5e300, ""}, {INT64_MAX, 0.1, "héllo, wörld"}, {0, -0.0, "'\""}};
  int64_t row = 0;
  for (const Case& c : cases) {
    std::vector<Param> params{c.i,
                              c.r,
                              std::string_view(c.t),
                              nullptr,
                              std::string_view("2026-03-04 05:06:07"),
                              nullptr,
                              int64_t{1700000000},
                              int64_t{1}};
    auto r = conn().Exec(*insert, params);
    ASSERT_TRUE(r) << r.error().error.Message();
    EXPECT_EQ(r->last_insert_id, ++row);
    EXPECT_EQ(r->rows_affected, 1);
  }
  ASSERT_TRUE(conn().Finalize(*insert));

  auto rows = conn().QuerySQL("SELECT * FROM types ORDER BY rowid", {});
  ASSERT_TRUE(rows) << rows.error().error.Message();
  EXPECT_EQ(rows->columns,
            (std::vector<std::string>{"i", "r", "t", "n", "d", "dn", "u", "flag", "b"}));
  ASSERT_EQ(rows->rows.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& v = rows->rows[k];
    EXPECT_EQ(v[0], integer(cases[k].i));
    EXPECT_EQ(v[1].type, Value::Type::kFloat);
    EXPECT_EQ(v[1].real, cases[k].r);
    EXPECT_EQ(v[2], text(cases[k].t));
    EXPECT_EQ(v[3].type, Value::Type::kNull);
    EXPECT_EQ(v[4], (Value{Value::Type::kIso8601, 0, 0, "2026-03-04 05:06:07"}));
    // A DATETIME column's NULL, which an empty text there would give too.
    EXPECT_EQ(v[5], (Value{Value::Type::kIso8601, 0, 0, ""}));
    EXPECT_EQ(v[6], (Value{Value::Type::kUnixTime, 1700000000, 0, ""}));
    EXPECT_EQ(v[7], (Value{Value::Type::kBoolean, 1, 0, ""}));
    EXPECT_EQ(v[8], (Value{Value::Type::kBlob, 0, 0, std::string("\0\xff", 2)}));
  }
}

TEST_F(OneNode, AQueryOfManyBatchesGivesEveryRowInOrder) {
  exec("CREATE TABLE many (id INTEGER PRIMARY KEY, payload TEXT)");
  exec("BEGIN");
  auto insert = conn().Prepare("INSERT INTO many (id, payload) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  // About 300 KB of rows: far more than one batch (a batch is about one 4 KB page).
  constexpr int kRows = 3000;
  std::string payload(100, 'x');
  for (int i = 1; i <= kRows; ++i) {
    std::vector<Param> params{int64_t{i}, std::string_view(payload)};
    ASSERT_TRUE(conn().Exec(*insert, params));
  }
  exec("COMMIT");

  auto select = conn().Prepare("SELECT id, payload FROM many WHERE id > ? ORDER BY id");
  ASSERT_TRUE(select);
  std::vector<Param> from{int64_t{0}};
  auto rows = conn().Query(*select, from);
  ASSERT_TRUE(rows) << rows.error().error.Message();
  ASSERT_EQ(rows->rows.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(rows->rows[i][0], integer(i + 1));
    ASSERT_EQ(rows->rows[i][1], text(payload));
  }

  // Stopping after the first row leaves the connection ready for the next request.
  int seen = 0;
  auto stopped = conn().QueryEach(
      *select, from, [](const auto& columns) { EXPECT_EQ(columns.size(), 2u); },
      [&](const std::vector<Value>&) { return ++seen < 1; });
  ASSERT_TRUE(stopped) << stopped.error().error.Message();
  EXPECT_EQ(seen, 1);
  auto count = conn().QuerySQL("SELECT count(*) FROM many", {});
  ASSERT_TRUE(count) << count.error().error.Message();
  EXPECT_EQ(count->rows.at(0).at(0), integer(kRows));
}

TEST_F(OneNode, ExecSQLRunsEveryStatementAndPrepareSaysWhereTheNextBegins) {
  exec(
      "CREATE TABLE multi (id INTEGER PRIMARY KEY, v TEXT);"
      "CREATE TRIGGER multi_log AFTER INSERT ON multi BEGIN "
      "  UPDATE multi SET v = v || ';' WHERE id = new.id; END;"
      "INSERT INTO multi (v) VALUES ('a'); INSERT INTO multi (v) VALUES ('b');");
  auto rows = conn().QuerySQL("SELECT v FROM multi ORDER BY id", {});
  ASSERT_TRUE(rows) << rows.error().error.Message();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0], text("a;"));
  EXPECT_EQ(rows->rows[1][0], text("b;"));

  struct Case {
    std::string sql;
    size_t tail;  // npos: the text's end
  };
  constexpr size_t kEnd = std::string::npos;
  std::string trigger =
      "CREATE TRIGGER multi_t AFTER DELETE ON multi BEGIN SELECT ';'; END; SELECT 2";
  std::vector<Case> cases{
      {"SELECT 1; SELECT 2", 9},
      {"SELECT ';' AS x; SELECT 2", 16},
      {"SELECT 1 -- one; two\n; SELECT 2", 22},
      {"SELECT 1;  -- nothing more\n /* or here */ ;", kEnd},
      {"SELECT 1", kEnd},
      {trigger, trigger.find("END;") + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = conn().Prepare(c.sql);
    ASSERT_TRUE(s) << s.error().error.Message();
    EXPECT_EQ(s->tail, c.tail == kEnd ? c.sql.size() : c.tail);
    ASSERT_TRUE(conn().Finalize(*s));
  }
  auto empty = conn().Prepare("  -- only a comment\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Failure::Kind::kServer);
}

TEST_F(OneNode, TransactionsCommitAndRollBack) {
  exec("CREATE TABLE tx (v INTEGER)");
  exec("BEGIN");
  exec("INSERT INTO tx VALUES (1)");
  exec("ROLLBACK");
  exec("BEGIN");
  exec("INSERT INTO tx VALUES (2)");
  exec("INSERT INTO tx VALUES (3)");
  exec("COMMIT");
  // A failed statement inside a transaction leaves it open, as with SQLite.
  exec("BEGIN");
  exec("INSERT INTO tx VALUES (4)");
  ASSERT_FALSE(conn().ExecSQL("INSERT INTO nowhere VALUES (5)", {}));
  exec("ROLLBACK");
  auto rows = conn().QuerySQL("SELECT v FROM tx ORDER BY v", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0], integer(2));
  EXPECT_EQ(rows->rows[1][0], integer(3));
}

TEST_F(OneNode, FailureAnswersReadAsFromALocalFile) {
  exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (t_id INTEGER NOT NULL REFERENCES t (id));"
      "INSERT INTO t (id) VALUES (1)");
  struct Case {
    std::string sql;
    uint64_t code;
    std::string text;
  };
  std::vector<Case> cases{
      {"INSERT INTO child (t_id) VALUES (99)", 787,
       "constraint failed: FOREIGN KEY constraint failed (787)"},
      {"INSERT INTO t (id) VALUES (1)", 1555,
       "constraint failed: UNIQUE constraint failed: t.id (1555)"},
      {"SELEC 1", 1, "SQL logic error: near \"SELEC\": syntax error (1)"},
      {"INSERT INTO missing VALUES (1)", 1, "SQL logic error: no such table: missing (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = conn().ExecSQL(c.sql, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::kServer);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().error.Message(), c.text);
    EXPECT_FALSE(conn().Broken());
  }
  // The same through a prepared statement.
  auto s = conn().Prepare("INSERT INTO child (t_id) VALUES (?)");
  ASSERT_TRUE(s);
  std::vector<Param> bad{int64_t{42}};
  auto r = conn().Exec(*s, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsServer(787));
  // A text the format cannot carry is refused before anything is sent.
  auto zero = conn().ExecSQL(std::string_view("SELECT '\0'", 11), {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, Failure::Kind::kRequest);
  auto after = conn().QuerySQL("SELECT count(*) FROM child", {});
  ASSERT_TRUE(after) << after.error().error.Message();
  EXPECT_EQ(after->rows[0][0], integer(0));
}

TEST_F(OneNode, TheNodeKnowsItselfAsLeaderAndSoleVoter) {
  auto leader = conn().Leader();
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->id, 1u);
  EXPECT_EQ(leader->address, cluster_->Addresses()[0]);
  auto members = conn().Cluster();
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].id, 1u);
  EXPECT_EQ((*members)[0].role, Role::kVoter);
}

TEST_F(OneNode, ADumpIsAnOrdinarySQLiteDatabase) {
  // Some 300 KB, so that the answer is read in many pieces.
  exec(
      "CREATE TABLE kept (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO kept (v) SELECT printf('%.1000c', 'x') FROM n");
  auto files = conn().Dump("test");
  ASSERT_TRUE(files) << files.error().error.Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "test");
  EXPECT_EQ((*files)[1].name, "test-wal");
  std::string path = cluster_->Dir() + "/copy.db";
  for (const char* suffix : {"", "-wal"}) {
    std::ofstream out(path + suffix, std::ios::binary);
    const File& f = (*files)[*suffix == '\0' ? 0 : 1];
    out.write(f.data.data(), static_cast<std::streamsize>(f.data.size()));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*), min(length(v)), max(length(v)), "
                               "(SELECT integrity_check FROM pragma_integrity_check) FROM kept",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 300);
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 1000);
  EXPECT_EQ(sqlite3_column_int(stmt, 2), 1000);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)), "ok");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// A plain TCP listener that accepts and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentPeer() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

TEST(Transport, ASilentPeerTimesOutAndBreaksTheConnection) {
  SilentPeer peer;
  auto conn = Connection::Connect(peer.address(), 300ms);
  ASSERT_TRUE(conn) << conn.error().error.Message();
  auto leader = conn->Leader();
  ASSERT_FALSE(leader);
  EXPECT_TRUE(leader.error().IsTransport());
  EXPECT_EQ(leader.error().error.Message(),
            "dqlite " + peer.address() + ": no answer within 300 ms");
  EXPECT_TRUE(conn->Broken());
  auto again = conn->Cluster();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().IsTransport());

  std::vector<std::string> addresses{peer.address()};
  auto found = FindLeader(addresses, 500ms);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().IsTransport());
  EXPECT_NE(found.error().error.Message().find("no dqlite leader among " + peer.address()),
            std::string::npos)
      << found.error().error.Message();
}

// A peer that answers the first request with the given bytes, then keeps the connection open
// (or closes it, with `close_after`) until it is destroyed.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string reply, bool close_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this, reply = std::move(reply), close_after] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The protocol version, then a request's header and body.
      uint8_t header[16];
      if (readFull(fd, header, 16)) {
        uint32_t words;
        std::memcpy(&words, header + 8, 4);
        std::vector<uint8_t> body(words * 8u);
        if (readFull(fd, body.data(), body.size())) {
          (void)!::write(fd, reply.data(), reply.size());
        }
      }
      if (!close_after) {
        char c;
        (void)!::read(fd, &c, 1);  // until the client closes
      }
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  const std::string& address() const { return address_; }

 private:
  static bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int listener_ = -1;
  std::string address_;
  std::thread thread_;
};

std::string message(uint8_t type, std::string body) {
  uint32_t words = static_cast<uint32_t>(body.size() / 8);
  std::string out(8, '\0');
  std::memcpy(out.data(), &words, 4);
  out[4] = static_cast<char>(type);
  return out + body;
}

std::string word(uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

TEST(Transport, AnswersThatDoNotParseBreakTheConnection) {
  struct Case {
    std::string name;
    std::string reply;
    bool close_after;
    Failure::Kind kind;
    std::string error_end;
  };
  std::vector<Case> cases{
      {"the wrong type", message(8, word(0)), false, Failure::Kind::kTransport,
       "an answer of type 8 where 1 was due"},
      {"a text without its zero byte", message(1, word(1) + "12345678"), false,
       Failure::Kind::kTransport, "malformed leader answer"},
      {"a trailing word", message(1, word(1) + std::string("a\0\0\0\0\0\0\0", 8) + word(0)), false,
       Failure::Kind::kTransport, "malformed leader answer"},
      {"a body claimed and never sent", message(1, "").replace(0, 4, "\xff\xff\xff\x0f"), true,
       Failure::Kind::kTransport, "the node closed the connection"},
      {"a body larger than any answer", message(1, "").replace(0, 4, "\xff\xff\xff\xff"), false,
       Failure::Kind::kTransport, "an answer of 34359738360 bytes is too large"},
      {"a failure answer", message(0, word(10250) + std::string("not leader\0\0\0\0\0\0", 16)),
       false, Failure::Kind::kServer, "disk I/O error: not leader (10250)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.reply, c.close_after);
    auto conn = Connection::Connect(peer.address(), 5s);
    ASSERT_TRUE(conn) << conn.error().error.Message();
    auto leader = conn->Leader();
    ASSERT_FALSE(leader);
    EXPECT_EQ(leader.error().kind, c.kind);
    const std::string& text = leader.error().error.Message();
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.error_end.size())), c.error_end)
        << text;
    EXPECT_EQ(conn->Broken(), c.kind == Failure::Kind::kTransport);
  }
}

TEST_F(OneNode, FindLeaderAsksTheNextNodeWhenOneNeverAnswers) {
  SilentPeer peer;
  std::vector<std::string> addresses{peer.address(), cluster_->Addresses()[0]};
  auto found = FindLeader(addresses, 4s);
  ASSERT_TRUE(found) << found.error().error.Message();
  EXPECT_EQ(found->Address(), cluster_->Addresses()[0]);
}

TEST(Transport, ARefusedOrMalformedAddressFails) {
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  for (std::string address :
       {"127.0.0.1:" + std::to_string(*port), std::string("no-port"), std::string("127.0.0.1:x"),
        std::string("127.0.0.1:0"), std::string(":9001"), std::string("127.0.0.1:123456")}) {
    SCOPED_TRACE(address);
    auto conn = Connection::Connect(address, 2s);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().IsTransport());
  }
}

TEST(NodeStart, RefusesWhatCannotRun) {
  SilentPeer taken;  // a port in use
  std::string dir = (std::filesystem::temp_directory_path() / "dqlite-node-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Case {
    NodeOptions options;
    std::string error;
  };
  std::vector<Case> cases{
      {{0, "127.0.0.1:1", "", dir + "/a"}, "dqlite node: the id must be a positive number"},
      {{1, "", "", dir + "/a"}, "dqlite node: no address"},
      {{1, "127.0.0.1:1", "", ""}, "dqlite node: no data directory"},
      {{1, taken.address(), "", dir + "/b"},
       "dqlite node: binding " + taken.address() +
           ": the port is in use or the address is not this machine's"},
      {{1, "nonsense", "", dir + "/c"}, "dqlite node: nonsense is not an address host:port"},
      {{1, "127.0.0.1:1", "127.0.0.1:70000", dir + "/c"},
       "dqlite node: 127.0.0.1:70000 is not an address host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto node = Node::Start(c.options);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().Message().substr(0, c.error.size()), c.error) << node.error().Message();
  }
  std::filesystem::remove_all(dir);
}

// Three voters: following the leader, and a new one when it stops.
TEST(ThreeNodes, FollowersRefuseStatementsAndANewLeaderTakesOver) {
  auto started = LocalCluster::Start(3);
  ASSERT_TRUE(started) << started.error().Message();
  LocalCluster& cluster = **started;
  const auto& addresses = cluster.Addresses();

  auto leader = FindLeader(addresses, kTimeout);
  ASSERT_TRUE(leader) << leader.error().error.Message();
  auto members = leader->Cluster();
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  for (const NodeInfo& m : *members) EXPECT_EQ(m.role, Role::kVoter) << m.id;
  auto who = leader->Leader();
  ASSERT_TRUE(who);
  ASSERT_TRUE(leader->Open("app"));
  ASSERT_TRUE(leader->ExecSQL("CREATE TABLE acked (id INTEGER PRIMARY KEY)", {}));
  constexpr int kWrites = 50;
  for (int i = 1; i <= kWrites; ++i) {
    std::vector<Param> p{int64_t{i}};
    auto w = leader->ExecSQL("INSERT INTO acked (id) VALUES (?)", p);
    ASSERT_TRUE(w) << w.error().error.Message();
  }

  // A follower names the leader, and refuses statements.
  const std::string& follower_address = addresses[who->address == addresses[0] ? 1 : 0];
  auto follower = Connection::Connect(follower_address, kTimeout);
  ASSERT_TRUE(follower);
  auto named = follower->Leader();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->address, who->address);
  auto opened = follower->Open("app");
  auto refused = opened ? follower->ExecSQL("INSERT INTO acked (id) VALUES (1000)", {})
                        : Result<ExecResult>(std::unexpected(opened.error()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsNotLeader()) << refused.error().error.Message();
  EXPECT_EQ(refused.error().error.Message(), "disk I/O error: not leader (10250)");
  // Asked only of the follower, FindLeader follows it to the leader.
  std::vector<std::string> just_follower{follower_address};
  auto followed = FindLeader(just_follower, kTimeout);
  ASSERT_TRUE(followed) << followed.error().error.Message();
  EXPECT_EQ(followed->Address(), who->address);

  // The leader stops: its connection fails as a transport failure, and FindLeader finds
  // the new one, which has every acknowledged write.
  cluster.Stop(who->id);
  auto lost = leader->QuerySQL("SELECT 1", {});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().IsTransport()) << lost.error().error.Message();
  EXPECT_TRUE(leader->Broken());

  auto next = FindLeader(addresses, kTimeout);
  ASSERT_TRUE(next) << next.error().error.Message();
  EXPECT_NE(next->Address(), who->address);
  ASSERT_TRUE(next->Open("app"));
  auto count = next->QuerySQL("SELECT count(*), max(id) FROM acked", {});
  ASSERT_TRUE(count) << count.error().error.Message();
  EXPECT_EQ(count->rows[0][0], integer(kWrites));
  EXPECT_EQ(count->rows[0][1], integer(kWrites));
  std::vector<Param> p{int64_t{kWrites + 1}};
  auto w = next->ExecSQL("INSERT INTO acked (id) VALUES (?)", p);
  EXPECT_TRUE(w) << w.error().error.Message();
}

TEST(ThreeNodes, LeadershipIsHandedOverAndAMemberRemoved) {
  auto started = LocalCluster::Start(3);
  ASSERT_TRUE(started) << started.error().Message();
  const auto& addresses = (*started)->Addresses();
  auto leader = FindLeader(addresses, kTimeout);
  ASSERT_TRUE(leader) << leader.error().error.Message();
  auto who = leader->Leader();
  ASSERT_TRUE(who);
  uint64_t heir = who->id == 1 ? 2 : 1;
  uint64_t other = 6 - who->id - heir;  // ids 1, 2 and 3

  auto handed = leader->Transfer(heir);
  ASSERT_TRUE(handed) << handed.error().error.Message();
  auto next = FindLeader(addresses, kTimeout);
  ASSERT_TRUE(next) << next.error().error.Message();
  EXPECT_EQ(next->Address(), addresses[heir - 1]);
  ASSERT_TRUE(leader->Open("app"));
  auto refused = leader->ExecSQL("CREATE TABLE t (id INTEGER)", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsNotLeader()) << refused.error().error.Message();

  auto removed = next->Remove(other);
  ASSERT_TRUE(removed) << removed.error().error.Message();
  auto members = next->Cluster();
  ASSERT_TRUE(members);
  std::vector<uint64_t> ids;
  for (const NodeInfo& m : *members) ids.push_back(m.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{std::min(who->id, heir), std::max(who->id, heir)}));
  // A member that is not the leader cannot change the cluster.
  auto not_here = leader->Remove(heir);
  ASSERT_FALSE(not_here);
  EXPECT_TRUE(not_here.error().IsNotLeader()) << not_here.error().error.Message();
}

}  // namespace
}  // namespace dqlite
