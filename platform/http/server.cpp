#include "platform/http/server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/http/answers.h"
#include "platform/http/encoding.h"
#include "platform/http/reading.h"
#include "platform/http/socket.h"
#include "platform/http/text.h"
#include "platform/http/wire.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using detail::UniqueFd;

// Bodies up to this size are copied behind the header block and sent with it in one call.
constexpr size_t kCopyBodyLimit = 16 << 10;
// A body that the handler left unread is read away after the answer up to this size; when
// more is left, the connection closes instead.
constexpr uint64_t kSkipLimit = 256 << 10;
// Buffers beyond this size are given back after a request rather than kept for the next one.
constexpr size_t kKeepBufferLimit = 64 << 10;
// The unsent bytes a connection's socket takes before a send waits: enough to keep a fast
// client's link busy between two sends.
constexpr size_t kUnsentLimit = 128 << 10;
// How long an answer marked incomplete waits after its last piece before its connection
// ends (see endStream).
constexpr auto kIncompleteLinger = std::chrono::milliseconds(500);
// Descriptors kept free of connections: the database and its journal, template files, the log.
constexpr size_t kReservedFds = 64;

// ---------------------------------------------------------------------------------------
// Reading

using detail::Message;
using detail::Parser;
using detail::Refusal;
using detail::RefusalFor;

// True when fd is readable (or failed: the next recv tells how) before the deadline.
bool readableBefore(int fd, Clock::time_point deadline) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int rc = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

// A blocking socket as a Beast SyncReadStream whose reads fail with timed_out once the
// deadline has passed.
//
// Each recv blocks; its time limit is SO_RCVTIMEO, which is changed only when it would let a
// read overshoot the deadline or is far below what is left, so a request from a prompt
// client costs no system call beyond its recv. The deadline may be overshot by a sixteenth
// of the base limit.
class SocketStream {
 public:
  // `base`: the longest single wait; `first_byte`: called when a request's first byte comes.
  SocketStream(int fd, std::chrono::milliseconds base, std::function<void()> first_byte)
      : fd_(fd),
        base_(std::max(std::chrono::microseconds(base), std::chrono::microseconds(1000))),
        first_byte_(std::move(first_byte)) {}

  // Waits for the next request: its first byte must come by `wait_until`; from that byte on
  // the request has `then` more (none: `wait_until` stays its deadline).
  void AwaitRequest(Clock::time_point wait_until, std::optional<std::chrono::milliseconds> then) {
    deadline_ = wait_until;
    then_ = then;
    waiting_ = true;
  }
  // A request whose first bytes are here already.
  void BeginRequest(Clock::time_point deadline) {
    deadline_ = deadline;
    waiting_ = false;
  }
  // True while no byte of the awaited request has come.
  [[nodiscard]] bool waiting() const { return waiting_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && b.size() == 0; ++it) {
      b = *it;
    }
    if (b.size() == 0) return 0;
    for (;;) {
      Clock::duration left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      limitWait(left);
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) {
        if (waiting_) firstByte();
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // timed out
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  void firstByte() {
    waiting_ = false;
    if (then_) deadline_ = Clock::now() + *then_;
    first_byte_();
  }

  void limitWait(Clock::duration left) {
    auto target = std::min(std::chrono::ceil<std::chrono::microseconds>(left), base_);
    target = std::max(target, std::chrono::microseconds(1000));  // 0 would mean no limit
    if (current_.count() != 0 && current_ <= target + base_ / 16 && current_ >= target / 2) {
      return;
    }
    timeval limit{static_cast<time_t>(target.count() / 1000000),
                  static_cast<suseconds_t>(target.count() % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    current_ = target;
  }

  int fd_;
  std::chrono::microseconds base_;
  std::function<void()> first_byte_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<std::chrono::milliseconds> then_;
  bool waiting_ = false;
  std::chrono::microseconds current_{0};  // SO_RCVTIMEO as last set; 0: never set
};

// The body of the request being answered, read from the connection when first asked for.
class RequestBody : public BodySource {
 public:
  RequestBody(int fd, const detail::Stall* stall, SocketStream& stream, beast::flat_buffer& buffer,
              Parser& parser, bool expects_continue)
      : fd_(fd),
        stall_(stall),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expects_continue_(expects_continue) {}

  bool ReadAll(size_t keep, uint64_t cap, std::string& out) override {
    // Refused before the client is asked for it.
    if (detail::DeclaredBeyond(parser_, cap)) throw BodyError(413);
    if (expects_continue_) {
      expects_continue_ = false;
      if (!detail::SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", {}, stall_)) {
        throw BodyError(0);
      }
    }
    return detail::ReadBody(stream_, buffer_, parser_, keep, cap, out);
  }

  [[nodiscard]] bool Unread() const { return !parser_.is_done(); }

  // True when what is left unread may be skipped after the answer, so that the connection
  // can stay open: little is left, and the client is not waiting for "100 Continue".
  [[nodiscard]] bool CanSkip() const {
    if (parser_.is_done()) return true;
    if (expects_continue_) return false;
    boost::optional<std::uint64_t> left = parser_.content_length_remaining();
    return !left || *left <= kSkipLimit;  // a chunked body is tried, up to the limit
  }

  // Reads away what is left of the body; false when that fails or exceeds kSkipLimit.
  [[nodiscard]] bool Skip() { return detail::SkipBody(stream_, buffer_, parser_, kSkipLimit); }

 private:
  int fd_;
  const detail::Stall* stall_;
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expects_continue_;
};

// ---------------------------------------------------------------------------------------
// Converting

std::string_view fieldText(const Message& message, bhttp::field name) {
  auto value = message[name];
  return {value.data(), value.size()};
}

// The fields of this name joined by ", ", as a list-valued field reads.
std::string joinedFields(const Message& message, bhttp::field name) {
  std::string joined;
  for (auto [it, end] = message.equal_range(name); it != end; ++it) {
    if (!joined.empty()) joined += ", ";
    joined.append(it->value().data(), it->value().size());
  }
  return joined;
}

// A handler threw: its answer becomes a plain 500, and one line tells where and what. When
// part of the answer is out already, nothing can replace it: `broken` says so, and the
// connection ends without the end of the body, so the client sees it incomplete.
void handlerFailed(const Request& r, std::string_view what, Response& w, bool& broken) {
  LogFailure(r, what, "Handler failed");
  if (w.Started()) {
    broken = true;
    return;
  }
  w = Response();
  Error(w, "Internal Server Error", 500);
}

// Calls the handler. Gives the status of a body that could not be read (BodyError), which
// replaces the answer; nullopt when the answer in `w` stands. `broken`: see handlerFailed.
std::optional<int> callHandler(const HandlerFunc& handler, Request& r, Response& w, bool& broken) {
  // "OPTIONS *" asks about the server as a whole; there is nothing to say beyond 200.
  if (r.path == "*") return std::nullopt;
  try {
    handler(w, r);
  } catch (const BodyError& e) {
    if (w.Started()) {
      broken = true;
      return std::nullopt;
    }
    return e.status();
  } catch (const std::exception& e) {
    handlerFailed(r, e.what(), w, broken);
  } catch (...) {
    handlerFailed(r, "an exception of unknown type", w, broken);
  }
  if (w.Started() && w.cut_short) broken = true;
  if (w.status < 100 || w.status > 999) w.status = 500;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// One connection

// What the accept loop and its connection threads share; it lives until the last ends.
struct Shared {
  // A connection as Drain sees it.
  struct Slot {
    int fd = -1;
    std::atomic<bool> idle{false};          // waiting for the first byte of a request
    std::atomic<Clock::rep> idle_since{0};  // when it began to wait (a steady clock count)
    // Since when its client has left answers unread (detail::Stall; 0: it reads them).
    std::atomic<int64_t> stalled_since{0};
    bool ended = false;  // it was shut down to make room; guarded by slots_mu
    // It ends after the answer it is writing, to make room (a busy keep-alive client).
    std::atomic<bool> close_after{false};
    Clock::rep accepted_at = Clock::now().time_since_epoch().count();
  };

  HandlerFunc handler;  // set before the first connection, then only read
  ServerOptions options;
  // The compressors answers borrow (options.gzip_level above 0); set with handler.
  std::unique_ptr<detail::GzipPool> gzip_pool;
  std::atomic<bool> closed{false};  // Close was called: accept no more
  std::mutex mu;                    // guards active
  std::condition_variable changed;  // active went down, or closed was set
  size_t active = 0;                // connections being served
  // `active` as the connections read it, without mu, and the count from which their answers
  // say "Connection: close" (set with handler).
  std::atomic<size_t> serving{0};
  size_t crowded_from = SIZE_MAX;

  std::mutex slots_mu;  // guards slots (a connection's slot is erased before its fd closes)
  std::unordered_set<Slot*> slots;
  // Drain began: connections end after their request. A connection sets its slot idle and
  // then reads `draining`; Drain sets `draining` and then reads every slot's `idle` (both in
  // sequential consistency), so either the connection sees the drain or Drain sees it idle.
  std::atomic<bool> draining{false};
};

// The end of a connection whose client may still be sending: the write side closes, and
// what comes in is read away for a moment, so that closing with unread data does not reset
// the connection before the client has read the answer.
void lingerAndClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::seconds(1);
  char sink[16 << 10];
  size_t drained = 0;
  while (drained < (size_t{4} << 20) && readableBefore(fd, deadline)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
    if (n > 0) drained += static_cast<size_t>(n);
  }
}

// Answers the requests of one connection, one after the other, on the calling thread. As the
// Stream of its answers, it sends a long body while the handler writes it.
class Connection final : public Response::Stream {
 public:
  Connection(Shared& shared, UniqueFd fd, std::string remote)
      : shared_(shared),
        options_(shared.options),
        fd_(std::move(fd)),
        remote_(std::move(remote)),
        stream_(fd_.get(), std::min(options_.read_timeout, options_.idle_timeout),
                [this] { markBusy(); }),
        buffer_(options_.max_header_bytes + kKeepBufferLimit),
        stall_{options_.write_timeout, &slot_.stalled_since} {
    slot_.fd = fd_.get();
    std::lock_guard lock(shared_.slots_mu);
    shared_.slots.insert(&slot_);
  }

  ~Connection() {
    std::lock_guard lock(shared_.slots_mu);
    shared_.slots.erase(&slot_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the client leaves, a deadline or limit is hit, or the server drains.
  void Run() {
    // The first request's time runs from the accept; a later one's from its first byte.
    const Clock::time_point first_deadline = Clock::now() + options_.read_timeout;
    for (bool first = true;; first = false) {
      if (!awaitRequest(first, first_deadline)) return;
      After after = serveOne();
      if (after == After::kLinger) lingerAndClose(fd_.get());
      if (after != After::kNext) return;
      trimBuffers();
    }
  }

 private:
  enum class After { kNext, kClose, kLinger };

  // Sets the stream up for the next request; false when the connection is to end (the server
  // drains and no request has come).
  bool awaitRequest(bool first, Clock::time_point first_deadline) {
    // Ended to make room after an answer that was framed before: a request already on its
    // way is still served (its answer says "Connection: close").
    if (slot_.close_after && buffer_.size() == 0 && !requestWaiting()) return false;
    if (buffer_.size() == 0) {
      slot_.idle_since = Clock::now().time_since_epoch().count();
      slot_.idle = true;
      if (!shared_.draining) {
        if (first) {
          stream_.AwaitRequest(first_deadline, std::nullopt);
        } else {
          stream_.AwaitRequest(Clock::now() + options_.idle_timeout, options_.read_timeout);
        }
        return true;
      }
      slot_.idle = false;
      if (!requestWaiting()) return false;
    }
    // Pipelined behind the last one, or sent before the stop: it is served.
    stream_.BeginRequest(Clock::now() + options_.read_timeout);
    return true;
  }

  bool requestWaiting() const {
    char byte;
    return ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // A request's first byte came: Drain must let it finish.
  void markBusy() { slot_.idle = false; }

  // Reads one request, answers it, and says how the connection goes on.
  After serveOne() {
    Parser parser;
    detail::SetLimits(parser, options_.max_header_bytes, options_.max_body_bytes);
    if (std::optional<Refusal> refusal = readHeader(parser)) return refuse(*refusal);
    const Message& message = parser.get();
    Request request;
    if (std::optional<Refusal> refusal = detail::Convert(message, remote_, request)) {
      return refuse(*refusal);
    }
    const bool http10 = message.version() < 11;
    RequestBody body(
        fd_.get(), &stall_, stream_, buffer_, parser,
        !http10 && detail::EqualFold(fieldText(message, bhttp::field::expect), "100-continue"));
    request.SetBodySource(&body);

    answer_ = Answer{
        .head = request.method == "HEAD",
        .http10 = http10,
        .keep_alive = message.keep_alive(),
        .accepts_gzip = options_.gzip_level > 0 &&
                        detail::AcceptsGzip(joinedFields(message, bhttp::field::accept_encoding)),
        .body = &body,
    };
    Response response;
    response.StreamTo(this);
    bool broken = false;
    std::optional<int> lost = callHandler(shared_.handler, request, response, broken);
    // An answer the handler marked incomplete goes out as far as it was written, streamed so
    // that it can end without its end.
    if (response.incomplete && !lost && !response.Started()) {
      Send(response);
      return endStream(response, broken, true);
    }
    if (response.Started()) return endStream(response, broken, response.incomplete);
    if (lost) return refuse(RefusalFor(*lost));
    detail::Framing framing = framingFor(response);
    if (!write(response, framing)) return After::kClose;
    if (!framing.keep_alive) return body.Unread() ? After::kLinger : After::kClose;
    return body.Skip() ? After::kNext : After::kLinger;
  }

  // How the answer is framed, judged when its head is written. Near the cap no connection is
  // kept alive: each client that wants another answer connects again and takes its place in
  // the listen queue behind those already waiting.
  detail::Framing framingFor(const Response& response) const {
    const bool crowded = shared_.serving.load(std::memory_order_relaxed) >= shared_.crowded_from;
    return detail::Framing{.head = answer_.head,
                           .keep_alive = answer_.keep_alive && !detail::AnswerCloses(response) &&
                                         !shared_.draining && !crowded && !slot_.close_after &&
                                         answer_.body->CanSkip(),
                           .http10 = answer_.http10};
  }

  // Decides the content coding of an answer whose body may carry one, adding the fields that
  // say so; true when the body is to be gzip-encoded. The coding of a page depends on what the
  // request accepts, so such answers say "Vary: Accept-Encoding" whether encoded or not.
  bool chooseGzip(Response& w) const {
    if (!detail::BodyAllowed(w.status) || w.Has("Content-Encoding")) return false;
    std::string type = w.Get("Content-Type");
    if (type.empty()) {
      // Sniffed now, before the body is encoded beyond recognition.
      if (w.body.empty()) return false;
      type = SniffContentType(w.body);
      w.Set("Content-Type", type);
    }
    if (!detail::Compressible(type)) return false;
    w.Add("Vary", "Accept-Encoding");
    if (!answer_.accepts_gzip) return false;
    w.Set("Content-Encoding", "gzip");
    return true;
  }

  // The first piece of a long body: the head goes out with it, chunked (HTTP/1.0: up to the
  // close), gzip-encoded when the request allows. A send that fails or times out makes the
  // rest of the body go nowhere; the connection then ends after the handler.
  void Send(Response& w) override {
    if (!streaming_.started) {
      streaming_.started = true;
      if (w.status < 100 || w.status > 999) w.status = 500;
      // HEAD, and statuses that carry no body (204, 304), get the head alone.
      streaming_.head_only = answer_.head || !detail::BodyAllowed(w.status);
      streaming_.framing = framingFor(w);
      streaming_.framing.streamed = true;
      if (answer_.http10) streaming_.framing.keep_alive = false;
      if (chooseGzip(w)) {
        streaming_.gzip = shared_.gzip_pool->Take();
        if (streaming_.gzip == nullptr) {
          std::erase_if(w.headers, [](const auto& f) {
            return detail::EqualFold(f.first, "content-encoding");
          });
        }
      }
      head_.clear();
      detail::AppendHead(w, streaming_.framing, head_);
      if (streaming_.head_only) {
        streaming_.failed = !detail::SendAll(fd_.get(), head_, {}, &stall_);
      }
    }
    if (!streaming_.failed && !streaming_.head_only) {
      streaming_.failed = !sendPiece(w, false);
    }
    head_.clear();
    w.ClearBody();
  }

  // Sends what the body holds as a piece of the streamed body (with the head when it is still
  // waiting in head_); `last` also ends the body.
  bool sendPiece(const Response& w, bool last) {
    std::string_view payload = w.body;
    if (streaming_.gzip) {
      streaming_.coded.clear();
      bool ok = last ? streaming_.gzip->Finish(w.body, w.Statics(), streaming_.coded)
                     : streaming_.gzip->Add(w.body, w.Statics(), streaming_.coded);
      if (!ok) return false;
      payload = streaming_.coded;
    }
    if (streaming_.framing.http10) return detail::SendAll(fd_.get(), head_, payload, &stall_);
    streaming_.out.clear();
    detail::AppendChunk(payload, streaming_.out);
    if (last) streaming_.out.append("0\r\n\r\n");
    return detail::SendAll(fd_.get(), head_, streaming_.out, &stall_);
  }

  // After the handler of a streamed answer: the rest of the body and its end go out. An answer
  // broken off (a send failed, the handler threw) ends the connection instead, without the end
  // of the body; one the handler marked incomplete sends the rest of what it wrote first.
  After endStream(Response& w, bool broken, bool incomplete) {
    bool failed = streaming_.failed;  // a send failed: the client took nothing for too long
    bool ended = false;
    if (!broken && !failed && incomplete) {
      failed = !streaming_.head_only && !sendPiece(w, false);
      // A browser stops parsing at the broken end and drops what it has not parsed yet: the
      // page's last lines, which say it is incomplete, would not show.
      if (!failed) std::this_thread::sleep_for(kIncompleteLinger);
    } else if (!broken && !failed) {
      ended = streaming_.head_only || sendPiece(w, true);
      failed = !ended;
    }
    const bool keep_alive = streaming_.framing.keep_alive;
    if (streaming_.gzip) shared_.gzip_pool->Give(std::move(streaming_.gzip));
    streaming_ = {};
    if (failed) resetOnClose();
    if (!ended) return After::kClose;
    if (!keep_alive) return answer_.body->Unread() ? After::kLinger : After::kClose;
    return answer_.body->Skip() ? After::kNext : After::kLinger;
  }

  // Reads the request line and header fields; a refusal when they cannot be served.
  std::optional<Refusal> readHeader(Parser& parser) {
    boost::system::error_code ec;
    std::optional<Refusal> refusal = detail::ReadHeader(stream_, buffer_, parser, ec);
    // Nothing came while waiting for a request: the connection ends without a word.
    if (ec && stream_.waiting()) return Refusal{};
    return refusal;
  }

  After refuse(const Refusal& refusal) {
    if (refusal.status == 0) return After::kClose;
    std::string text = detail::RefusalText(refusal.status, refusal.message);
    if (detail::SendAll(fd_.get(), text, {}, &stall_)) return After::kLinger;
    resetOnClose();
    return After::kClose;
  }

  // A client that took no answer for the write deadline, or one ended to make room: what it
  // was sent is dropped with a reset, rather than kept by the system for a reader that never
  // comes.
  void resetOnClose() {
    linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

  bool write(Response& response, const detail::Framing& framing) {
    if (response.body.size() >= detail::kCompressMin && chooseGzip(response)) {
      std::unique_ptr<detail::Gzip> gzip = shared_.gzip_pool->Take();
      std::string coded;
      if (gzip && gzip->Finish(response.body, response.Statics(), coded)) {
        response.body = std::move(coded);
      } else {
        std::erase_if(response.headers,
                      [](const auto& f) { return detail::EqualFold(f.first, "content-encoding"); });
      }
      shared_.gzip_pool->Give(std::move(gzip));
    }
    head_.clear();
    detail::AppendHead(response, framing, head_);
    bool send_body = !framing.head && detail::BodyAllowed(response.status);
    std::string_view body = send_body ? std::string_view(response.body) : std::string_view();
    if (body.size() <= kCopyBodyLimit) {
      head_.append(body);
      body = {};
    }
    if (detail::SendAll(fd_.get(), head_, body, &stall_)) return true;
    resetOnClose();
    return false;
  }

  // Gives back what one large request made the buffers grow to.
  void trimBuffers() {
    streaming_ = {};
    if (head_.capacity() > kKeepBufferLimit) {
      head_ = std::string();
      head_.reserve(1024);
    }
    if (buffer_.capacity() > kKeepBufferLimit) buffer_.shrink_to_fit();
  }

  Shared& shared_;
  const ServerOptions& options_;
  Shared::Slot slot_;  // registered in shared_.slots while the connection lives
  UniqueFd fd_;
  std::string remote_;
  SocketStream stream_;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed
  std::string head_;           // the answer's header block being written

  // What the answer being written depends on of its request.
  struct Answer {
    bool head = false;
    bool http10 = false;
    bool keep_alive = false;  // as the request asks
    bool accepts_gzip = false;
    RequestBody* body = nullptr;
  } answer_;
  // The state of a streamed answer; empty while none is under way.
  struct StreamState {
    bool started = false;
    bool failed = false;     // a send failed: the rest goes nowhere
    bool head_only = false;  // no body goes out (HEAD, 204, 304)
    detail::Framing framing;
    std::unique_ptr<detail::Gzip> gzip;
    std::string coded;  // a piece gzip-encoded
    std::string out;    // a piece framed as a chunk
  } streaming_;
  detail::Stall stall_;  // the write deadline across this connection's answers
};

// Runs one connection on the thread it was given; the socket closes however it ends, and
// then the connection's slot is given back.
void connectionThread(std::shared_ptr<Shared> shared, UniqueFd fd, std::string remote) {
  try {
    Connection(*shared, std::move(fd), std::move(remote)).Run();
  } catch (...) {
    // Out of memory or a library failure: this connection is lost, the server is not.
  }
  {
    std::lock_guard lock(shared->mu);
    shared->serving = --shared->active;
  }
  shared->changed.notify_all();
}

timeval toTimeval(std::chrono::milliseconds ms) {
  auto count = ms.count() < 0 ? 0 : ms.count();
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>(count % 1000 * 1000)};
}

// Starts the thread of a newly accepted connection, or drops the connection when no thread
// can be had.
void startConnection(const std::shared_ptr<Shared>& shared, UniqueFd fd, std::string remote) {
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Little unsent data is queued: a client that does not read stalls its connection after a
  // few answers, rather than after the megabytes the system would let it queue (on loopback
  // it sizes the buffer for a 64 KB segment size), each rendered for no one.
  int unsent = static_cast<int>(kUnsentLimit);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  timeval send_timeout = toTimeval(shared->options.write_timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  {
    std::lock_guard lock(shared->mu);
    shared->serving = ++shared->active;
  }
  try {
    std::thread(connectionThread, shared, std::move(fd), std::move(remote)).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared->mu);
      shared->serving = --shared->active;
    }
    // The socket closed with the thread's arguments; give the others a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The number of connections served at once: as asked, within the open-file limit.
size_t connectionCap(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    auto files = static_cast<size_t>(limit.rlim_cur);
    wanted = std::min(wanted, files > kReservedFds ? files - kReservedFds : size_t{1});
  }
  return std::max<size_t>(wanted, 1);
}

// accept(2) failures that pass: the client gave up, or the process is short of resources
// for a moment (too many open files); the loop waits a little and tries again.
bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool isResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// Makes room for `count` clients: ends as many of the connections that have waited longest
// (for a request, or for their client to read what they were sent) as are not being ended
// already. Each is shut down, so its thread sees the end of the stream or a failed send and
// closes. When too few wait, the busy ones held longest end after their current answer
// instead. Gives how many it ended or marked: none when enough are ending.
size_t endLongestWaiting(Shared& shared, size_t count) {
  // A connection only just accepted or answered is idle for a moment even when its request is
  // already on the way, and any send may find the socket full for a moment: only one idle
  // this long with nothing waiting to be read, or stalled this long, is taken.
  constexpr auto kWaitedEnough = std::chrono::milliseconds(200);
  const Clock::rep before = (Clock::now() - kWaitedEnough).time_since_epoch().count();
  struct Candidate {
    Clock::rep since;
    Shared::Slot* slot;
    bool stalled;
  };
  std::vector<Candidate> waiting;
  std::vector<Candidate> busy;  // keep-alive connections whose next request is always ready
  size_t ending = 0;
  std::lock_guard lock(shared.slots_mu);
  for (Shared::Slot* slot : shared.slots) {
    if (slot->ended || slot->close_after) {
      ++ending;
      continue;
    }
    const int64_t stalled = slot->stalled_since;
    int unread = 0;  // the stall is only cleared at the next send: is something still unread?
    if (stalled != 0 && stalled <= before && ::ioctl(slot->fd, SIOCOUTQ, &unread) == 0 &&
        unread > 0) {
      // Its client leaves answers unread: what it waits for may never come.
      waiting.push_back({stalled, slot, true});
    } else if (slot->idle && slot->idle_since <= before) {
      char byte;
      if (::recv(slot->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        busy.push_back({slot->accepted_at, slot, false});
        continue;
      }
      waiting.push_back({slot->idle_since, slot, false});
    } else if (!slot->idle) {
      busy.push_back({slot->accepted_at, slot, false});
    }
  }
  auto oldest_first = [](const Candidate& a, const Candidate& b) { return a.since < b.since; };
  count = count > ending ? count - ending : 0;
  const size_t idle = std::min(count, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(idle), waiting.end(),
                    oldest_first);
  for (size_t i = 0; i < idle; ++i) {
    waiting[i].slot->ended = true;
    ::shutdown(waiting[i].slot->fd, waiting[i].stalled ? SHUT_RDWR : SHUT_RD);
  }
  // Not enough waiting ones: the connections held longest end after the answer they are
  // writing (it says "Connection: close"), so a client asking back to back cannot keep its
  // place for good.
  const size_t held = std::min(count - idle, busy.size());
  std::partial_sort(busy.begin(), busy.begin() + static_cast<ptrdiff_t>(held), busy.end(),
                    oldest_first);
  for (size_t i = 0; i < held; ++i) busy[i].slot->close_after = true;
  return idle + held;
}

// How many clients wait in the listen queue: Linux tells it for a listening socket as the
// unacknowledged count of TCP_INFO; where it cannot be read, 1 when poll says one waits.
size_t clientsWaiting(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return 0;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > 0) {
    return info.tcpi_unacked;
  }
  return 1;
}

// Returns when a connection may be accepted: below the cap, or once the listener closed. At
// the cap, each client waiting in the listen queue takes the place of a connection that has
// waited longest for a request (which loses nothing: it has sent nothing since its last
// answer) or for its client to read its answers (which has stopped reading), so that a few
// hundred idle sockets or clients that never read cannot keep everyone else out until their
// deadlines; when every connection is busy and read, new ones wait until one ends.
void awaitRoom(Shared& shared, size_t cap, int listen_fd) {
  // How often a full server looks at its queue when no connection is idle.
  constexpr auto kCheck = std::chrono::milliseconds(20);
  std::unique_lock lock(shared.mu);
  auto room = [&] { return shared.active < cap || shared.closed; };
  while (!room()) {
    lock.unlock();
    // Room for each client in the queue at once: one at a time, a queue kept full by clients
    // that connect again as soon as they are ended would keep the last in line waiting.
    size_t queued = clientsWaiting(listen_fd);
    bool made_room = queued > 0 && endLongestWaiting(shared, queued) > 0;
    lock.lock();
    // An ended connection's thread lets go of its slot at once and wakes this wait.
    shared.changed.wait_for(lock, made_room ? 10 * kCheck : kCheck, room);
  }
}

struct Listener::State {
  UniqueFd fd;
  std::string address;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

base::Result<Listener> Listener::Listen(const std::string& address) {
  base::Result<UniqueFd> fd = detail::OpenListener(address);
  if (!fd) return base::Fail(fd.error().Wrap("listen tcp " + address));
  auto state = std::make_unique<State>();
  state->fd = std::move(*fd);
  state->address = address;
  return Listener(std::move(state));
}

int Listener::Port() const { return detail::LocalPort(state_->fd.get()); }

void Listener::Close() {
  Shared& shared = *state_->shared;
  if (shared.closed.exchange(true)) return;
  ::shutdown(state_->fd.get(), SHUT_RDWR);  // wakes accept(2)
  {
    std::lock_guard lock(shared.mu);
  }  // a waiting accept loop sees `closed` now
  shared.changed.notify_all();
}

bool Listener::Drain(std::chrono::milliseconds grace) {
  Close();
  Shared& shared = *state_->shared;
  {
    shared.draining = true;
    std::lock_guard lock(shared.slots_mu);
    // An idle connection blocks in recv(2); shutting its read side wakes it with an end of
    // stream. Busy ones see `draining` when they come to wait again.
    for (Shared::Slot* slot : shared.slots) {
      if (slot->idle) ::shutdown(slot->fd, SHUT_RD);
    }
  }
  std::unique_lock lock(shared.mu);
  return shared.changed.wait_for(lock, grace, [&] { return shared.active == 0; });
}

base::Error Listener::Serve(HandlerFunc handler, ServerOptions options) {
  const std::shared_ptr<Shared>& shared = state_->shared;
  shared->handler = std::move(handler);
  shared->options = options;
  if (options.gzip_level > 0) {
    // About as many as answers are compressed at once: one per core.
    const size_t keep = std::max<size_t>(4, std::thread::hardware_concurrency());
    shared->gzip_pool = std::make_unique<detail::GzipPool>(options.gzip_level, keep);
  }
  const size_t cap = connectionCap(options.max_connections);
  // The last eighth below the cap: answers stop keeping connections alive.
  shared->crowded_from = cap - cap / 8;
  auto closed = [&] {
    return base::Error::New(fmt::format("accept tcp {}: listener closed", state_->address));
  };
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    awaitRoom(*shared, cap, state_->fd.get());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(
        ::accept4(state_->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (shared->closed) return closed();
    if (!fd) {
      int err = errno;
      if (!isTemporaryAcceptError(err)) {
        return base::Error::New(
            fmt::format("accept tcp {}: {}", state_->address, detail::ErrnoText(err)));
      }
      if (isResourceShortage(err)) {
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    startConnection(shared, std::move(fd), detail::PeerText(peer));
  }
}

base::Error ListenAndServe(const std::string& address, HandlerFunc handler, ServerOptions options) {
  base::Result<Listener> listener = Listener::Listen(address);
  if (!listener) return listener.error();
  return listener->Serve(std::move(handler), options);
}

}  // namespace http
