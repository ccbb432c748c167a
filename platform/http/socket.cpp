/*
 * Turns an address string into a listening TCP socket, and socket addresses back into text and
 * port numbers. Opening splits the string, resolves the port to a number, then binds either every
 * interface or one host; both routes end in the same helper that creates the socket. A new
 * descriptor goes straight into a UniqueFd, so an early return closes it. Socket failures travel
 * up as a step and an errno, which lets the caller choose a fallback before they become message
 * text.
 */
#include "platform/http/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>

#include "platform/http/text.h"

namespace http::detail {
namespace {

// "host:port" into its two halves; the host may be bracketed ("[::1]:80").
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon divides the two, so the colons of a bracketed IPv6 host stay with the host:
  // "[::1]:80" gives "::1" and "80", while ":80" gives an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

// The port number of a port text: digits, or a service name known to the system.
base::Result<int> resolvePort(const std::string& port) {
  // An empty port, as in "host:", counts as 0, for which the system picks a free port at bind.
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      // Checked after each digit, so `value` never passes 655359 and a long run of digits cannot
      // overflow the int.
      if (value > 65535) return base::Fail("invalid port");
    }
    return value;
  }
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // A name that is not found can also return 0, with `found` left null, so both are tested.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return base::Fail("unknown port");
}

// Which call of bindAndListen failed, and its errno.
struct SocketFailure {
  const char* step;  // "socket", "bind" or "listen"
  int err;
  [[nodiscard]] base::Error ToError() const {
    return base::Error::New(std::string(step) + ": " + ErrnoText(err));
  }
};

std::expected<UniqueFd, SocketFailure> bindAndListen(const sockaddr* addr, socklen_t len,
                                                     bool dual_stack) {
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(SocketFailure{"socket", errno});
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // This has to precede bind, after which the option can no longer be changed. With it off, the
  // IPv6 socket accepts IPv4 connections as well.
  if (dual_stack) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // errno is copied into the failure before `fd` is destroyed, since the close could overwrite it.
  if (::bind(fd.get(), addr, len) != 0) return std::unexpected(SocketFailure{"bind", errno});
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(SocketFailure{"listen", errno});
  return fd;
}

// True when the failure says the host has no IPv6 (the kernel has it off or not built in),
// so that listening on every interface falls back to IPv4 alone.
bool isNoIPv6(const SocketFailure& failure) {
  if (std::strcmp(failure.step, "socket") == 0) {
    return failure.err == EAFNOSUPPORT || failure.err == EPROTONOSUPPORT;
  }
  return std::strcmp(failure.step, "bind") == 0 && failure.err == EADDRNOTAVAIL;
}

base::Result<UniqueFd> listenEverywhere(int port) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(static_cast<uint16_t>(port));
  auto fd = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
  if (fd) return std::move(*fd);
  // Other failures, such as a port already in use, are reported at once; falling back would hide
  // them behind an IPv4-only listener.
  if (!isNoIPv6(fd.error())) return base::Fail(fd.error().ToError());
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(static_cast<uint16_t>(port));
  fd = bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  if (fd) return std::move(*fd);
  return base::Fail(fd.error().ToError());
}

base::Result<UniqueFd> listenOnHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // No service is passed because the port is already a number; it is written into the copied
  // address below.
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  sockaddr_storage storage{};
  // Only the first address of the lookup is tried. The copy has room for either family, and the
  // list itself stays unchanged until the guard frees it.
  std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
  if (storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  auto fd = bindAndListen(reinterpret_cast<sockaddr*>(&storage), found->ai_addrlen, false);
  if (fd) return std::move(*fd);
  return base::Fail(fd.error().ToError());
}

}  // namespace

void UniqueFd::reset(int fd) {
  // Negative means nothing is held, so a moved-from or empty owner closes nothing. `fd` must not
  // be the descriptor already held, as that one is closed here.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter changes, so capitals later in the system's text survive.
  if (!text.empty()) text[0] = ToLower(text[0]);
  return text;
}

base::Result<UniqueFd> OpenListener(const std::string& address) {
  std::string host, port_text;
  if (!splitHostPort(address, host, port_text)) return base::Fail("missing port in address");
  base::Result<int> port = resolvePort(port_text);
  if (!port) return base::Fail(port.error());
  return host.empty() ? listenEverywhere(*port) : listenOnHost(host, *port);
}

std::string PeerText(const sockaddr_storage& peer) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return {};
}

int LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Asking the socket gives the real number even when it was bound to port 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
}

}  // namespace http::detail
