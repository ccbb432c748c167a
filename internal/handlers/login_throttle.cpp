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
// address, so counting it would let one guesser slow down, and shut out, everyone's login.
bool isLoopback(std::string_view host) {
  return host.starts_with("127.") || host == "[::1]" || host == "::1";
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
  return names_.size() + addresses_.size();
}

void LoginThrottle::expire(Key& key, Clock::time_point now) const {
  if (key.failures > 0 && now - key.last_failure > options_.forget_after) key.failures = 0;
}

LoginThrottle::Key& LoginThrottle::keyFor(Table& table, const std::string& text,
                                          Clock::time_point now) {
  if (auto it = table.find(text); it != table.end()) return it->second;
  if (table.size() >= options_.max_keys) {
    // Room is made from keys nobody holds: first the forgotten ones, else the stalest. Held
    // keys (one per attempt in flight) may take the table past the bound for that long.
    for (auto it = table.begin(); it != table.end();) {
      expire(it->second, now);
      it = !it->second.held && it->second.failures == 0 ? table.erase(it) : std::next(it);
    }
    if (table.size() >= options_.max_keys) {
      auto stalest = table.end();
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->second.held) continue;
        if (stalest == table.end() || it->second.last_failure < stalest->second.last_failure) {
          stalest = it;
        }
      }
      if (stalest != table.end()) table.erase(stalest);
    }
  }
  return table[text];
}

LoginThrottle::Attempt LoginThrottle::Enter(std::string_view name, std::string_view address) {
  std::string name_key(name.substr(0, kMaxNameBytes));
  const std::string_view host = hostOf(address);
  // The empty key stands for "no address": it is never held and never counted.
  std::string address_key(isLoopback(host) ? std::string_view() : host);
  auto held = [](const Table& table, const std::string& text) {
    auto it = table.find(text);
    return it != table.end() && it->second.held;
  };
  std::unique_lock lock(mu_);
  // The wait is on the real clock whatever options_.now says: it is how long a thread blocks.
  if (!turn_free_.wait_for(lock, options_.max_wait, [&] {
        return !held(names_, name_key) && (address_key.empty() || !held(addresses_, address_key));
      })) {
    return Attempt(nullptr, {}, {});
  }
  // Only a key with recent failures has a turn to take: logins that have not failed (staff
  // sharing one user name, all arriving at nine) never wait for each other.
  const Clock::time_point now = options_.now();
  auto take = [&](Table& table, const std::string& text) {
    if (text.empty()) return false;
    auto it = table.find(text);
    if (it == table.end()) return false;
    expire(it->second, now);
    it->second.held = it->second.failures > 0;
    return it->second.held;
  };
  Attempt attempt(this, std::move(name_key), std::move(address_key));
  attempt.holds_name_ = take(names_, attempt.name_);
  attempt.holds_address_ = take(addresses_, attempt.address_);
  return attempt;
}

void LoginThrottle::release(const Attempt& a) {
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = options_.now();
    for (auto [table, text, holds] : {std::tuple{&names_, &a.name_, a.holds_name_},
                                      std::tuple{&addresses_, &a.address_, a.holds_address_}}) {
      if (!holds) continue;
      auto it = table->find(*text);
      if (it == table->end()) continue;
      it->second.held = false;
      expire(it->second, now);
      // A key without failures needs no memory once nobody holds it.
      if (it->second.failures == 0) table->erase(it);
    }
  }
  turn_free_.notify_all();
}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      name_(std::move(other.name_)),
      address_(std::move(other.address_)),
      holds_name_(other.holds_name_),
      holds_address_(other.holds_address_) {}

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
    auto count = [&](Table& table, const std::string& text, bool& holds) {
      Key& key = throttle_->keyFor(table, text, now);
      // An attempt let in while the key had no failures takes its turn now if it is free, so
      // that the delay below holds back the next guess too.
      if (!holds && !key.held) key.held = holds = true;
      throttle_->expire(key, now);
      ++key.failures;
      key.last_failure = now;
      failures = std::max(failures, key.failures);
    };
    count(throttle_->names_, name_, holds_name_);
    if (!address_.empty()) count(throttle_->addresses_, address_, holds_address_);
    delay = throttle_->DelayAfter(failures);
  }
  // The turns this attempt holds stay taken while it waits, so the next guess waits too.
  if (delay.count() > 0) throttle_->options_.sleep(delay);
  return delay;
}

void LoginThrottle::Attempt::Succeeded() {
  if (throttle_ == nullptr) return;
  std::lock_guard lock(throttle_->mu_);
  if (auto it = throttle_->names_.find(name_); it != throttle_->names_.end()) {
    it->second.failures = 0;
  }
}

}  // namespace handlers
