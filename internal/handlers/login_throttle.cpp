#include "internal/handlers/login_throttle.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <tuple>
#include <utility>

namespace handlers {
namespace {

// "192.0.2.7:51234" -> "192.0.2.7", "[2001:db8::1]:443" -> "[2001:db8::1]": the port changes
// with every connection, the host is the client.
std::string_view hostOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(']', colon) != std::string_view::npos) {
    return address;
  }
  if (address.find(':') != colon && address.front() != '[') return address;  // bare IPv6
  return address.substr(0, colon);
}

// A client on this machine: behind a reverse proxy on the same host every client has this
// address, so its connection tells clients apart instead.
bool isLoopback(std::string_view host) {
  return host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// The key of the client at `address`: its host, or on loopback its connection.
std::string clientOf(std::string_view address) {
  const std::string_view host = hostOf(address);
  return std::string(isLoopback(host) ? address : host);
}

}  // namespace

LoginThrottle::LoginThrottle(Options options) : options_(std::move(options)) {
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

std::chrono::milliseconds LoginThrottle::DelayAfter(int failures) const {
  if (failures <= 1) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = options_.first_delay;
  for (int n = 2; n < failures && delay < options_.max_delay; ++n) delay *= 2;
  return std::min(delay, options_.max_delay);
}

size_t LoginThrottle::Tracked() const {
  std::lock_guard lock(mu_);
  return names_.size() + clients_.size();
}

size_t LoginThrottle::Waiting(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(std::string(name.substr(0, kMaxNameBytes)));
  return it == names_.end() ? 0 : it->second.waiting.size();
}

void LoginThrottle::expire(Key& key, Clock::time_point now) const {
  if ((key.failures > 0 || key.refused) && now - key.last_failure > options_.forget_after) {
    key.failures = 0;
    key.refused = false;
  }
}

LoginThrottle::Key& LoginThrottle::keyFor(Table& table, const std::string& text,
                                          Clock::time_point now) {
  if (auto it = table.find(text); it != table.end()) return it->second;
  if (table.size() >= options_.max_keys) {
    // Room is made from keys no attempt holds or waits for: first the forgotten ones, else
    // the stalest. Those in use (a few per attempt in flight) may take the table past the
    // bound for that long.
    auto in_use = [](const Key& key) {
      return key.held || !key.waiting.empty() || key.unturned > 0;
    };
    for (auto it = table.begin(); it != table.end();) {
      expire(it->second, now);
      const bool forgotten = it->second.failures == 0 && !it->second.refused;
      it = !in_use(it->second) && forgotten ? table.erase(it) : std::next(it);
    }
    if (table.size() >= options_.max_keys) {
      auto stalest = table.end();
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (in_use(it->second)) continue;
        if (stalest == table.end() || it->second.last_failure < stalest->second.last_failure) {
          stalest = it;
        }
      }
      if (stalest != table.end()) table.erase(stalest);
    }
  }
  return table[text];
}

void LoginThrottle::dropIfEmpty(Table& table, const std::string& text) {
  auto it = table.find(text);
  if (it != table.end() && it->second.failures == 0 && !it->second.refused && !it->second.held &&
      it->second.waiting.empty() && it->second.unturned == 0) {
    table.erase(it);
  }
}

LoginThrottle::Attempt LoginThrottle::Enter(std::string_view name, std::string_view address) {
  std::string name_key(name.substr(0, kMaxNameBytes));
  std::string client_key = clientOf(address);
  std::unique_lock lock(mu_);
  const Clock::time_point now = options_.now();
  Key& client = keyFor(clients_, client_key, now);
  expire(client, now);
  const Place place{client.failures > 0 || client.refused ? 1 : 0, next_arrival_++};
  client.waiting.insert(place);
  keyFor(names_, name_key, now).waiting.insert(place);
  // Keys are only erased when nobody waits for them, so these stay valid while this waits.
  Key* keys[] = {&names_[name_key], &clients_[client_key]};
  auto my_turn = [&] {
    const Key& name = *keys[0];
    if (name.failures == 0 && name.unturned >= options_.max_unturned) return false;
    return std::ranges::all_of(
        keys, [&](const Key* k) { return !k->held && *k->waiting.begin() == place; });
  };
  // The wait is on the real clock whatever options_.now says: it is how long a thread blocks.
  const bool admitted = turn_free_.wait_for(lock, options_.max_wait, my_turn);
  for (Key* k : keys) k->waiting.erase(place);
  Attempt attempt(admitted ? this : nullptr, std::move(name_key), std::move(client_key));
  if (!admitted) {
    // The client waits behind those that failed from now on: else a guesser's connections,
    // refused before their first check, would stand before the owner again and again.
    keys[1]->refused = true;
    keys[1]->last_failure = now;
    dropIfEmpty(names_, attempt.name_);
    lock.unlock();
    turn_free_.notify_all();  // the next in line may be the one behind this
    const auto ceiling = std::chrono::ceil<std::chrono::seconds>(options_.max_delay);
    attempt.retry_after_ = std::max<int>(1, static_cast<int>(ceiling.count()) + 1);
    return attempt;
  }
  // Only a key with recent failures has a turn to take: logins that have not failed (staff
  // sharing one user name, all arriving at nine) never wait for each other.
  const Clock::time_point taken = options_.now();
  auto take = [&](Table& table, const std::string& text) {
    Key& key = table[text];
    expire(key, taken);
    key.held = key.failures > 0;
    return key.held;
  };
  attempt.holds_name_ = take(names_, attempt.name_);
  attempt.holds_client_ = take(clients_, attempt.client_);
  if (!attempt.holds_name_) {
    ++names_[attempt.name_].unturned;
    attempt.unturned_ = true;
  }
  lock.unlock();
  turn_free_.notify_all();  // the next in line may go at once when no turn was taken
  return attempt;
}

void LoginThrottle::release(const Attempt& a) {
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = options_.now();
    for (auto [table, text, holds] : {std::tuple{&names_, &a.name_, a.holds_name_},
                                      std::tuple{&clients_, &a.client_, a.holds_client_}}) {
      auto it = table->find(*text);
      if (it == table->end()) continue;
      if (holds) it->second.held = false;
      if (table == &names_ && a.unturned_) --it->second.unturned;
      expire(it->second, now);
      // A key without failures needs no memory once nobody holds or awaits it.
      dropIfEmpty(*table, *text);
    }
  }
  turn_free_.notify_all();
}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      name_(std::move(other.name_)),
      client_(std::move(other.client_)),
      holds_name_(other.holds_name_),
      holds_client_(other.holds_client_),
      unturned_(other.unturned_),
      retry_after_(other.retry_after_) {}

LoginThrottle::Attempt::~Attempt() {
  if (throttle_ != nullptr) throttle_->release(*this);
}

std::chrono::milliseconds LoginThrottle::Attempt::Failed() {
  if (throttle_ == nullptr) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(throttle_->mu_);
    const Clock::time_point now = throttle_->options_.now();
    int failures = 0;
    auto count = [&](Table& table, const std::string& text, bool& holds) -> Key& {
      Key& key = throttle_->keyFor(table, text, now);
      // An attempt let in while the key had no failures takes its turn now if it is free, so
      // that the delay below holds back the next guess too.
      if (!holds && !key.held) key.held = holds = true;
      throttle_->expire(key, now);
      ++key.failures;
      key.last_failure = now;
      failures = std::max(failures, key.failures);
      return key;
    };
    count(throttle_->names_, name_, holds_name_).last_client = client_;
    count(throttle_->clients_, client_, holds_client_);
    delay = throttle_->DelayAfter(failures);
  }
  // The turns this attempt holds stay taken while it waits, so the next guess waits too.
  if (delay.count() > 0) throttle_->options_.sleep(delay);
  return delay;
}

void LoginThrottle::Attempt::Succeeded() {
  if (throttle_ == nullptr) return;
  std::lock_guard lock(throttle_->mu_);
  // The client knew the password: a refusal it met before was no guess.
  if (auto it = throttle_->clients_.find(client_); it != throttle_->clients_.end()) {
    it->second.refused = false;
  }
  if (auto it = throttle_->names_.find(name_);
      it != throttle_->names_.end() && it->second.last_client == client_) {
    it->second.failures = 0;
  }
}

}  // namespace handlers
