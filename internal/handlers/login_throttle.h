// LoginThrottle: slows password guessing down, per user name and per client address.
//
// Once a user name or a client address has failed recently, its attempts take turns: one at a
// time per name and per address (attempts on names and addresses without failures never wait,
// so staff sharing one login do not queue). A failed attempt keeps its turns for a delay that
// grows with the recent failures of the name or of the address (the larger count): nothing
// after the first, then first_delay, doubling up to max_delay. A successful login forgets the
// name's failures (not the address's). So however many connections a guesser opens, one name,
// and one address, get one password checked per max_delay or so, while a person who mistypes
// is answered every time, after at most max_delay (plus max_wait when someone else is trying
// the same name or address at that moment).
//
// An attempt that does not get both turns within max_wait is not let in: the caller answers it
// as a failed login without checking its password, so waiting attempts cannot pile up. A key's
// failures are forgotten forget_after its last failure. Memory is bounded: each table (names,
// addresses) keeps at most max_keys keys with failures, besides the keys whose turn is taken at
// that moment (one per attempt in flight); when a table is full, its key whose last failure is
// oldest is forgotten to make room. Names are kept to their first kMaxNameBytes bytes.
//
// A client on this machine (127.0.0.0/8, ::1) is throttled by name only: behind a reverse proxy
// on the same host every client has that address, and counting it would let one guesser slow
// down, and shut out, everyone's login.
//
// Thread safety: safe from any number of threads at once. An Attempt belongs to the thread that
// entered it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace handlers {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds first_delay{125};  // after the second failure in a row
    std::chrono::milliseconds max_delay{1000};   // from the fifth on, with these defaults
    std::chrono::milliseconds max_wait{1000};    // for the turns, before an attempt is refused
    std::chrono::seconds forget_after{15 * 60};
    size_t max_keys = 4096;  // per table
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

    // False when the turns did not come within max_wait: answer as a failed login, unchecked.
    [[nodiscard]] bool admitted() const { return throttle_ != nullptr; }
    // Counts a failure for the name and the address, takes their turns if it has not (and
    // nobody else has), then waits out the delay that follows from the larger count, holding
    // them. Gives that delay.
    std::chrono::milliseconds Failed();
    // Forgets the name's failures.
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string name, std::string address)
        : throttle_(throttle), name_(std::move(name)), address_(std::move(address)) {}
    LoginThrottle* throttle_;                          // null when not admitted
    std::string name_, address_;                       // address_ empty: not counted (loopback)
    bool holds_name_ = false, holds_address_ = false;  // the turns this attempt has taken
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options);

  // Waits up to max_wait for the turns of `name` and `address` (a client address with or
  // without its ":port", which is dropped; a loopback address has no turn) and takes them.
  [[nodiscard]] Attempt Enter(std::string_view name, std::string_view address);

  // The delay after a key's n-th recent failure: 0 for n <= 1, first_delay for n = 2, then
  // doubling, never more than max_delay.
  [[nodiscard]] std::chrono::milliseconds DelayAfter(int failures) const;

  // How many names and addresses the tables hold now.
  [[nodiscard]] size_t Tracked() const;

 private:
  struct Key {
    int failures = 0;
    Clock::time_point last_failure{};
    bool held = false;
  };
  using Table = std::unordered_map<std::string, Key>;

  void release(const Attempt& attempt);
  // The key for `text` in `table`, made room for when new.
  Key& keyFor(Table& table, const std::string& text, Clock::time_point now);
  // Forgets the failures of a key whose last failure is older than forget_after.
  void expire(Key& key, Clock::time_point now) const;

  Options options_;
  // Guards names_ and addresses_; turn_free_ is signalled whenever a turn is released.
  mutable std::mutex mu_;
  std::condition_variable turn_free_;
  Table names_;
  Table addresses_;
};

}  // namespace handlers
