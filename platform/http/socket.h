// Socket plumbing of the server (not part of the public interface): a file-descriptor owner,
// opening a listening socket, and peer addresses as text.
//
// Thread safety: a UniqueFd belongs to one owner; the functions are safe from any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

#include "platform/base/error.h"

namespace http::detail {

// Owns one file descriptor and closes it when destroyed or reset; moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text of errno in lower case, as error messages read ("address already in use").
[[nodiscard]] std::string ErrnoText(int err);

// Opens, binds and listens on "host:port" (":port" for every interface: one IPv6 socket that
// takes IPv4 too, or plain IPv4 on a host without IPv6). Errors are the reason alone, such as
// "unknown port", "missing port in address" or "bind: address already in use".
[[nodiscard]] base::Result<UniqueFd> OpenListener(const std::string& address);

// "ip:port" of a peer, "[ip]:port" for IPv6; IPv4 peers of a dual-stack socket read as IPv4.
[[nodiscard]] std::string PeerText(const sockaddr_storage& peer);

// The port a socket is bound to; 0 when it cannot be read.
[[nodiscard]] int LocalPort(int fd);

}  // namespace http::detail
