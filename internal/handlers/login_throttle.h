// LoginThrottle: slows password guessing down, per user name and per client.
//
// A client is its address, or, for a client on this machine (127.0.0.0/8, ::1), its
// connection (the address with its port): behind a reverse proxy on the same host every
// client has the loopback address, and counting that address would let one guesser slow
// down, and shut out, everyone's login.
//
// Once a user name or a client has failed recently, its attempts take turns: one at a time per
// name and per client (attempts on names and clients without failures never wait, so staff
// sharing one login do not queue). A failed attempt keeps its turns for a delay that grows
// with the recent failures of the name or of the client (the larger count): nothing after the
// first, then first_delay, doubling up to max_delay. So however many connections a guesser
// opens, one name gets one password checked per max_delay or so.
//
// The turns are given in order: first to the attempts of clients without a recent failure or
// refusal, then to the others, each group in the order they arrived. So a guesser's connections
// queued on a name never stand before its owner, who is checked as soon as the attempt being
// checked or waiting out its delay lets go: within max_delay and one check. An attempt that
// does not get its turns within max_wait is not let in (not admitted): the caller answers it as
// "try again" without checking its password, so waiting attempts cannot pile up; the client's
// next attempts queue with those that failed, until one of its logins succeeds.
//
// A successful login forgets the name's failures when the last of them was that client's own
// (a person who mistyped), never the client's, so a guesser's failures stand while the owner
// logs in. A key's failures are forgotten forget_after its last failure. Memory is bounded:
// each table (names, clients) keeps at most max_keys keys with failures, besides the keys of
// the attempts in flight; when a table is full, its key whose last failure is oldest is
// forgotten to make room. Names are kept to their first kMaxNameBytes bytes.
//
// Thread safety: safe from any number of threads at once. An Attempt belongs to the thread that
// entered it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace handlers {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds first_delay{125};  // after the second failure in a row
    std::chrono::milliseconds max_delay{1000};   // from the fifth on, with these defaults
    // For the turns, before an attempt is refused: longer than max_delay and a check, so that a
    // client without failures is always let in.
    std::chrono::milliseconds max_wait{3000};
    std::chrono::seconds forget_after{15 * 60};
    size_t max_keys = 4096;  // per table
    // Attempts on one name checked at once while it has no failure (they take no turn): more
    // wait. So a guesser's first guesses, all sent at once before any has failed, are not all
    // checked side by side.
    int max_unturned = 4;
    // How a failure's delay is spent and what time it is; tests record and set them instead.
    std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
    std::function<Clock::time_point()> now;                // default: Clock::now
  };

  static constexpr size_t kMaxNameBytes = 256;

  // One login attempt's hold on the turns of its name and address, from Enter until it is
  // destroyed.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // False when the turns did not come within max_wait: the password is not checked, and the
    // client is asked to try again after retry_after().
    [[nodiscard]] bool admitted() const { return throttle_ != nullptr; }
    // Whole seconds after which a refused attempt may try again (at least 1).
    [[nodiscard]] int retry_after() const { return retry_after_; }
    // Counts a failure for the name and the address, takes their turns if it has not (and
    // nobody else has), then waits out the delay that follows from the larger count, holding
    // them. Gives that delay.
    std::chrono::milliseconds Failed();
    // Forgets the name's failures when the last of them was this client's.
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string name, std::string client)
        : throttle_(throttle), name_(std::move(name)), client_(std::move(client)) {}
    LoginThrottle* throttle_;                         // null when not admitted
    std::string name_, client_;                       // the keys of its two tables
    bool holds_name_ = false, holds_client_ = false;  // the turns this attempt has taken
    bool unturned_ = false;                           // counted in its name's `unturned`
    int retry_after_ = 0;                             // when not admitted
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options);

  // Waits up to max_wait for the turns of `name` and of the client at `address` (an address
  // with its ":port": the port is dropped but for a loopback address) and takes them.
  [[nodiscard]] Attempt Enter(std::string_view name, std::string_view address);

  // The delay after a key's n-th recent failure: 0 for n <= 1, first_delay for n = 2, then
  // doubling, never more than max_delay.
  [[nodiscard]] std::chrono::milliseconds DelayAfter(int failures) const;

  // How many names and clients the tables hold now.
  [[nodiscard]] size_t Tracked() const;
  // How many attempts wait for the turn of `name` now.
  [[nodiscard]] size_t Waiting(std::string_view name) const;

 private:
  // An attempt's place in the queues: clients without failures (0) before those with (1),
  // then by arrival.
  using Place = std::pair<int, uint64_t>;
  struct Key {
    int failures = 0;
    Clock::time_point last_failure{};
    bool held = false;
    std::set<Place> waiting;  // the attempts waiting for this key's turn
    int unturned = 0;         // names: attempts let in without its turn, not yet done
    std::string last_client;  // names: the client of the last failure
    // Clients: an attempt was refused since the last success; its time is last_failure.
    bool refused = false;
  };
  using Table = std::unordered_map<std::string, Key>;

  void release(const Attempt& attempt);
  // Drops the key of `text` when it holds nothing worth keeping (no failure, turn or waiter).
  void dropIfEmpty(Table& table, const std::string& text);
  // The key for `text` in `table`, made room for when new.
  Key& keyFor(Table& table, const std::string& text, Clock::time_point now);
  // Forgets the failures of a key whose last failure is older than forget_after.
  void expire(Key& key, Clock::time_point now) const;

  Options options_;
  // Guards names_, clients_ and next_arrival_; turn_free_ is signalled whenever a turn is
  // released or a waiter leaves a queue.
  mutable std::mutex mu_;
  std::condition_variable turn_free_;
  Table names_;
  Table clients_;
  uint64_t next_arrival_ = 0;
};

}  // namespace handlers
