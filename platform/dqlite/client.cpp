#include "platform/dqlite/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/dqlite/wire.h"

namespace dqlite {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Failure transport(std::string_view address, std::string_view what) {
  return Failure{Failure::Kind::kTransport, 0, base::Errorf("dqlite {}: {}", address, what)};
}

Failure request(const base::Error& e) { return Failure{Failure::Kind::kRequest, 0, e}; }

// The text of a failure answer in the database layer's form. dqlite's own codes (protocol
// and parse errors, 1000 and up) have no text in SQLite's table.
Failure serverFailure(uint64_t code, std::string_view message) {
  std::string general = "dqlite error";
  bool sqlite_code = code > 0 && code <= INT32_MAX &&
                     std::string_view(sqlite3_errstr(static_cast<int>(code))) != "unknown error";
  if (sqlite_code) general = sqlite3_errstr(static_cast<int>(code));
  std::string text = message.empty() || message == general
                         ? fmt::format("{} ({})", general, code)
                         : fmt::format("{}: {} ({})", general, message, code);
  if (sqlite_code && (code & 0xff) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return Failure{Failure::Kind::kServer, code, base::Error::New(std::move(text))};
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Splits "host:port" or "[v6]:port".
bool splitAddress(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int n = std::stoi(port);
  return n >= 1 && n <= 65535 && !host.empty();
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes (false then).
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// True when only blanks, comments and semicolons remain of `sql` from `pos`.
bool onlyBlanksFrom(std::string_view sql, size_t pos) {
  while (pos < sql.size()) {
    char c = sql[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++pos;
    } else if (sql.substr(pos, 2) == "--") {
      size_t nl = sql.find('\n', pos);
      if (nl == std::string_view::npos) return true;
      pos = nl + 1;
    } else if (sql.substr(pos, 2) == "/*") {
      size_t end = sql.find("*/", pos + 2);
      if (end == std::string_view::npos) return true;
      pos = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Where the first statement of `sql` ends, for servers that prepare it without saying: just
// past the first semicolon that completes a statement by SQLite's own reading (strings,
// quoted names, comments and trigger bodies taken into account).
size_t localTail(std::string_view sql) {
  std::string prefix;
  for (size_t pos = sql.find(';'); pos != std::string_view::npos; pos = sql.find(';', pos + 1)) {
    prefix.assign(sql.substr(0, pos + 1));
    if (sqlite3_complete(prefix.c_str())) return pos + 1;
  }
  return sql.size();
}

}  // namespace

bool ValidAddress(std::string_view address) {
  std::string host, port;
  return splitAddress(address, host, port);
}

Connection::Connection(Connection&& other) noexcept
    : address_(std::move(other.address_)),
      fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      open_(other.open_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    address_ = std::move(other.address_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    open_ = other.open_;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Connection> Connection::Connect(std::string_view address, milliseconds timeout) {
  std::string host, port;
  if (!splitAddress(address, host, port)) {
    return std::unexpected(transport(address, "not an address of the form host:port"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(transport(address, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Clock::time_point deadline = Clock::now() + timeout;
  std::string last = "no address to connect to";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    Connection conn(std::string(address), fd, timeout);
    int one = 1;
    // Requests are small and answered one at a time: Nagle's delay would cost each commit.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errnoText(errno);
        continue;
      }
      if (!waitFor(fd, POLLOUT, deadline)) {
        last = fmt::format("no connection within {} ms", timeout.count());
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = errnoText(err);
        continue;
      }
    }
    if (auto sent = conn.send(wire::Handshake()); !sent) return std::unexpected(sent.error());
    return conn;
  }
  return std::unexpected(transport(address, last));
}

Failure Connection::breakWith(std::string_view what) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return transport(address_, what);
}

Result<void> Connection::send(const std::string& message) {
  if (fd_ < 0) return std::unexpected(transport(address_, "the connection is broken"));
  Clock::time_point deadline = Clock::now() + timeout_;
  size_t done = 0;
  while (done < message.size()) {
    ssize_t n = ::send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd_, POLLOUT, deadline)) {
        return std::unexpected(
            breakWith(fmt::format("timed out after {} ms sending a request", timeout_.count())));
      }
    } else {
      return std::unexpected(breakWith(errnoText(errno)));
    }
  }
  return {};
}

Result<Connection::Answer> Connection::receive() {
  if (fd_ < 0) return std::unexpected(transport(address_, "the connection is broken"));
  Clock::time_point deadline = Clock::now() + timeout_;
  // Reads exactly `want` bytes onto the end of `out`, which grows with what has arrived (twice
  // what it holds at most), so that a header claiming a large body makes nothing large until
  // its bytes come.
  auto readInto = [&](std::vector<uint8_t>& out, size_t want) -> Result<void> {
    size_t filled = out.size();
    const size_t target = filled + want;
    while (filled < target) {
      if (out.size() == filled) {
        out.resize(std::min(target, filled + std::max<size_t>(filled, size_t{64} << 10)));
      }
      ssize_t n = ::recv(fd_, out.data() + filled, out.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<size_t>(n);
        continue;
      }
      out.resize(filled);
      if (n == 0) return std::unexpected(breakWith("the node closed the connection"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(breakWith(errnoText(errno)));
      }
      if (!waitFor(fd_, POLLIN, deadline)) {
        return std::unexpected(breakWith(fmt::format("no answer within {} ms", timeout_.count())));
      }
    }
    return {};
  };
  std::vector<uint8_t> header;
  if (auto ok = readInto(header, wire::kWord); !ok) return std::unexpected(ok.error());
  wire::Header h = wire::DecodeHeader(header);
  if (h.body_bytes > wire::kMaxBodyBytes) {
    return std::unexpected(
        breakWith(fmt::format("an answer of {} bytes is too large", h.body_bytes)));
  }
  Answer a;
  a.type = h.type;
  if (auto ok = readInto(a.body, h.body_bytes); !ok) return std::unexpected(ok.error());
  return a;
}

Result<Connection::Answer> Connection::roundTrip(const std::string& message, uint8_t expected) {
  if (auto sent = send(message); !sent) return std::unexpected(sent.error());
  auto a = receive();
  if (!a) return a;
  if (a->type == static_cast<uint8_t>(wire::Response::kFailure)) {
    auto f = wire::DecodeFailure(a->body);
    if (!f) return std::unexpected(breakWith(f.error().Message()));
    return std::unexpected(serverFailure(f->code, f->message));
  }
  if (a->type != expected) {
    return std::unexpected(
        breakWith(fmt::format("an answer of type {} where {} was due", a->type, expected)));
  }
  return a;
}

// Decodes an answer's body into VAR; a body that does not parse breaks the connection.
#define DQ_DECODE(VAR, EXPR) \
  auto VAR = (EXPR);         \
  if (!VAR) return std::unexpected(breakWith(VAR.error().Message()))

Result<NodeInfo> Connection::Leader() {
  auto a = roundTrip(wire::Message(wire::Request::kLeader).Uint64(0).Finish(),
                     static_cast<uint8_t>(wire::Response::kLeader));
  if (!a) return std::unexpected(a.error());
  DQ_DECODE(n, wire::DecodeLeader(a->body));
  return *n;
}

Result<std::vector<NodeInfo>> Connection::Cluster() {
  auto a = roundTrip(wire::Message(wire::Request::kCluster).Uint64(1).Finish(),
                     static_cast<uint8_t>(wire::Response::kCluster));
  if (!a) return std::unexpected(a.error());
  DQ_DECODE(nodes, wire::DecodeCluster(a->body));
  return *nodes;
}

namespace {
constexpr uint8_t kEmpty = static_cast<uint8_t>(wire::Response::kEmpty);
}  // namespace

Result<void> Connection::Add(uint64_t id, std::string_view address) {
  wire::Message m(wire::Request::kAdd);
  m.Uint64(id);
  if (auto ok = m.Text(address); !ok) return std::unexpected(request(ok.error()));
  auto a = roundTrip(m.Finish(), kEmpty);
  if (!a) return std::unexpected(a.error());
  return {};
}

Result<void> Connection::Assign(uint64_t id, Role role) {
  auto a = roundTrip(
      wire::Message(wire::Request::kAssign).Uint64(id).Uint64(static_cast<uint64_t>(role)).Finish(),
      kEmpty);
  if (!a) return std::unexpected(a.error());
  return {};
}

Result<void> Connection::Remove(uint64_t id) {
  auto a = roundTrip(wire::Message(wire::Request::kRemove).Uint64(id).Finish(), kEmpty);
  if (!a) return std::unexpected(a.error());
  return {};
}

Result<void> Connection::Transfer(uint64_t id) {
  auto a = roundTrip(wire::Message(wire::Request::kTransfer).Uint64(id).Finish(), kEmpty);
  if (!a) return std::unexpected(a.error());
  return {};
}

Result<std::vector<File>> Connection::Dump(std::string_view name) {
  wire::Message m(wire::Request::kDump);
  if (auto ok = m.Text(name); !ok) return std::unexpected(request(ok.error()));
  auto a = roundTrip(m.Finish(), static_cast<uint8_t>(wire::Response::kFiles));
  if (!a) return std::unexpected(a.error());
  DQ_DECODE(files, wire::DecodeFiles(a->body));
  return std::move(*files);
}

Result<void> Connection::Open(std::string_view name) {
  wire::Message m(wire::Request::kOpen);
  if (auto ok = m.Text(name); !ok) return std::unexpected(request(ok.error()));
  m.Uint64(0);
  if (auto ok = m.Text(""); !ok) return std::unexpected(request(ok.error()));
  auto a = roundTrip(m.Finish(), static_cast<uint8_t>(wire::Response::kDb));
  if (!a) return std::unexpected(a.error());
  DQ_DECODE(id, wire::DecodeDb(a->body));
  // dqlite gives every connection's one database the id 0, and finds it by that id.
  if (*id != 0)
    return std::unexpected(breakWith(fmt::format("database id {} where 0 was due", *id)));
  open_ = true;
  return {};
}

Result<Stmt> Connection::Prepare(std::string_view sql) {
  // Schema 1 asks for the tail's offset; servers that do not know it answer as for schema 0.
  wire::Message m(wire::Request::kPrepare, 1);
  m.Uint64(0);
  if (auto ok = m.Text(sql); !ok) return std::unexpected(request(ok.error()));
  auto a = roundTrip(m.Finish(), static_cast<uint8_t>(wire::Response::kStmt));
  if (!a) return std::unexpected(a.error());
  DQ_DECODE(s, wire::DecodeStmt(a->body));
  size_t tail =
      s->tail ? static_cast<size_t>(std::min<uint64_t>(*s->tail, sql.size())) : localTail(sql);
  if (onlyBlanksFrom(sql, tail)) tail = sql.size();
  return Stmt{s->id, s->params, tail};
}

Result<ExecResult> Connection::Exec(const Stmt& stmt, std::span<const Param> params) {
  wire::Message m(wire::Request::kExec);
  m.Uint32Pair(0, stmt.id);
  if (auto ok = m.Params(params); !ok) return std::unexpected(request(ok.error()));
  auto a = roundTrip(m.Finish(), static_cast<uint8_t>(wire::Response::kResult));
  if (!a) return std::unexpected(a.error());
  DQ_DECODE(r, wire::DecodeResult(a->body));
  return *r;
}

Result<void> Connection::readRows(
    const std::function<void(const std::vector<std::string>&)>& columns,
    const std::function<bool(const std::vector<Value>&)>& row) {
  bool first = true;
  bool wanted = true;
  size_t column_count = 0;
  for (;;) {
    auto a = receive();
    if (!a) return std::unexpected(a.error());
    if (a->type == static_cast<uint8_t>(wire::Response::kFailure)) {
      auto f = wire::DecodeFailure(a->body);
      if (!f) return std::unexpected(breakWith(f.error().Message()));
      return std::unexpected(serverFailure(f->code, f->message));
    }
    if (a->type != static_cast<uint8_t>(wire::Response::kRows)) {
      return std::unexpected(
          breakWith(fmt::format("an answer of type {} where rows were due", a->type)));
    }
    Rows batch;
    auto more = wire::DecodeRows(a->body, batch);
    if (!more) return std::unexpected(breakWith(more.error().Message()));
    if (first) {
      column_count = batch.columns.size();
      if (columns) columns(batch.columns);
      first = false;
    } else if (batch.columns.size() != column_count) {
      return std::unexpected(breakWith("malformed rows answer (the column count changed)"));
    }
    for (size_t i = 0; wanted && i < batch.rows.size(); ++i) wanted = row(batch.rows[i]);
    if (!*more) return {};
    if (!wanted) break;
  }
  // The caller has what it wants: tell the node to stop, and read what it sent meanwhile up
  // to the interrupt's answer, so that the next request meets a quiet connection.
  if (auto sent = send(wire::Message(wire::Request::kInterrupt).Uint64(0).Finish()); !sent) {
    return sent;
  }
  for (;;) {
    auto a = receive();
    if (!a) return std::unexpected(a.error());
    if (a->type == kEmpty) return {};
    if (a->type == static_cast<uint8_t>(wire::Response::kRows)) continue;
    if (a->type == static_cast<uint8_t>(wire::Response::kFailure)) continue;
    return std::unexpected(breakWith(fmt::format("an answer of type {} to an interrupt", a->type)));
  }
}

namespace {

// Collects every row into a Rows.
Result<Rows> collect(
    const std::function<Result<void>(const std::function<void(const std::vector<std::string>&)>&,
                                     const std::function<bool(const std::vector<Value>&)>&)>& run) {
  Rows rows;
  auto ok = run([&](const std::vector<std::string>& names) { rows.columns = names; },
                [&](const std::vector<Value>& row) {
                  rows.rows.push_back(row);
                  return true;
                });
  if (!ok) return std::unexpected(ok.error());
  return rows;
}

}  // namespace

Result<void> Connection::QueryEach(
    const Stmt& stmt, std::span<const Param> params,
    const std::function<void(const std::vector<std::string>&)>& columns,
    const std::function<bool(const std::vector<Value>&)>& row) {
  wire::Message m(wire::Request::kQuery);
  m.Uint32Pair(0, stmt.id);
  if (auto ok = m.Params(params); !ok) return std::unexpected(request(ok.error()));
  if (auto sent = send(m.Finish()); !sent) return sent;
  return readRows(columns, row);
}

Result<Rows> Connection::Query(const Stmt& stmt, std::span<const Param> params) {
  return collect(
      [&](const auto& columns, const auto& row) { return QueryEach(stmt, params, columns, row); });
}

Result<void> Connection::Finalize(const Stmt& stmt) {
  auto a =
      roundTrip(wire::Message(wire::Request::kFinalize).Uint32Pair(0, stmt.id).Finish(), kEmpty);
  if (!a) return std::unexpected(a.error());
  return {};
}

Result<ExecResult> Connection::ExecSQL(std::string_view sql, std::span<const Param> params) {
  wire::Message m(wire::Request::kExecSql);
  m.Uint64(0);
  if (auto ok = m.Text(sql); !ok) return std::unexpected(request(ok.error()));
  if (auto ok = m.Params(params); !ok) return std::unexpected(request(ok.error()));
  auto a = roundTrip(m.Finish(), static_cast<uint8_t>(wire::Response::kResult));
  if (!a) return std::unexpected(a.error());
  DQ_DECODE(r, wire::DecodeResult(a->body));
  return *r;
}

Result<Rows> Connection::QuerySQL(std::string_view sql, std::span<const Param> params) {
  wire::Message m(wire::Request::kQuerySql);
  m.Uint64(0);
  if (auto ok = m.Text(sql); !ok) return std::unexpected(request(ok.error()));
  if (auto ok = m.Params(params); !ok) return std::unexpected(request(ok.error()));
  if (auto sent = send(m.Finish()); !sent) return std::unexpected(sent.error());
  return collect([&](const auto& columns, const auto& row) { return readRows(columns, row); });
}

Result<Connection> FindLeader(std::span<const std::string> addresses, milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::string names;
  for (const std::string& a : addresses) names += (names.empty() ? "" : ", ") + a;
  std::string last = "no address given";
  milliseconds pause{20};
  // Each step's own deadline: a share of the whole, so that a node that accepts and never
  // answers (a hung process, a machine cut off) leaves time to ask the others; never past the
  // whole's end, but no less than a moment, so that the last round still gets to ask.
  const milliseconds share = std::clamp(timeout / 4, milliseconds{100}, milliseconds{2000});
  auto stepTimeout = [&] {
    return std::clamp(milliseconds{msLeft(deadline)}, milliseconds{50}, share);
  };
  while (!addresses.empty()) {
    for (const std::string& address : addresses) {
      auto conn = Connection::Connect(address, stepTimeout());
      if (!conn) {
        last = conn.error().error.Message();
        continue;
      }
      auto leader = conn->Leader();
      if (!leader) {
        last = leader.error().error.Message();
        continue;
      }
      if (leader->address.empty()) {
        last = fmt::format("dqlite {}: knows no leader", address);
        continue;
      }
      if (leader->address != address) {
        conn = Connection::Connect(leader->address, stepTimeout());
        if (!conn) {
          last = conn.error().error.Message();
          continue;
        }
        auto self = conn->Leader();
        if (!self) {
          last = self.error().error.Message();
          continue;
        }
        if (self->address != leader->address) {
          last = fmt::format("dqlite {}: named as leader, names {}", leader->address,
                             self->address.empty() ? "none" : self->address);
          continue;
        }
      }
      conn->SetTimeout(timeout);
      return std::move(*conn);
    }
    if (Clock::now() + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{500});
  }
  return std::unexpected(Failure{Failure::Kind::kTransport, 0,
                                 base::Errorf("no dqlite leader among {}: {}", names, last)});
}

#undef DQ_DECODE

}  // namespace dqlite
