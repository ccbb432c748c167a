#include "internal/database/cluster_settings.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/dqlite/client.h"

namespace database {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasBlankOrComma(std::string_view s) {
  for (char c : s) {
    if (c == ',' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::Result<void> CheckHostPort(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail(fmt::format("\"{}\" is not host:port ({})", text, why));
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address needs its closing ]");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("no :port after the ]");
    port = text.substr(close + 2);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("not an IPv6 address inside the brackets");
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("no :port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("an IPv6 address goes in brackets");
  }
  if (host.empty()) return bad("no host");
  if (hasBlankOrComma(host)) return bad("a blank or comma in the host");
  int number = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  // What passes here must pass where the node and the client read it too.
  if (!dqlite::ValidAddress(text)) return bad("not an address the cluster's node takes");
  return base::Ok();
}

base::Result<std::vector<std::string>> ParseHostPorts(std::string_view text) {
  std::vector<std::string> out;
  if (trim(text).empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (item.empty()) return base::Fail("an empty entry between commas");
    if (auto ok = CheckHostPort(item); !ok) return base::Fail(ok.error());
    out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Result<std::optional<ClusterSettings>> ParseClusterSettings(const ClusterEnvironment& env) {
  if (env.address.empty()) return std::nullopt;
  ClusterSettings s;

  const std::string_view id = env.id;
  auto [end, err] = std::from_chars(id.data(), id.data() + id.size(), s.id);
  if (id.empty() || err != std::errc() || end != id.data() + id.size() || s.id == 0) {
    return base::Fail(fmt::format(
        "CLUSTER_ID must be a positive integer (this node's id in the cluster), not \"{}\"", id));
  }
  if (auto ok = CheckHostPort(env.address); !ok) {
    return base::Fail(ok.error().Wrap("CLUSTER_ADDRESS"));
  }
  s.address = std::string(env.address);

  auto join = ParseHostPorts(env.join);
  if (!join) {
    return base::Fail(join.error().Wrap(fmt::format(
        "CLUSTER_JOIN must list host:port, separated by commas, not \"{}\"", env.join)));
  }
  s.join = std::move(*join);
  for (const std::string& member : s.join) {
    if (member == s.address) {
      return base::Fail(fmt::format(
          "CLUSTER_JOIN names this node's own address {}; it lists the members to join", member));
    }
  }
  if (s.join.empty() && s.id != kFoundingNodeId) {
    return base::Fail(fmt::format(
        "CLUSTER_JOIN is empty, which founds a new cluster, and only the node with CLUSTER_ID {} "
        "does that; set CLUSTER_JOIN to the address of a running member",
        kFoundingNodeId));
  }
  if (!s.join.empty() && s.id == kFoundingNodeId) {
    return base::Fail(fmt::format(
        "CLUSTER_ID {} is the node that founds the cluster and starts with CLUSTER_JOIN empty; "
        "a node that joins needs another id",
        kFoundingNodeId));
  }
  if (!env.dir.empty()) s.dir = std::string(env.dir);
  return s;
}

std::vector<std::string> LeaderAddresses(const ClusterSettings& settings) {
  std::vector<std::string> out{settings.address};
  out.insert(out.end(), settings.join.begin(), settings.join.end());
  return out;
}

}  // namespace database
