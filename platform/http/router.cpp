#include "platform/http/router.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/answers.h"
#include "platform/http/text.h"
#include "platform/http/token.h"

namespace http {
namespace {

// One registered pattern.
struct Route {
  std::string pattern;  // as registered, for messages
  std::string method;   // empty: any method
  // Wildcards by the index of the path segment they capture.
  std::vector<std::pair<size_t, std::string>> wildcards;
  // The name of a trailing {name...} wildcard; a pattern ending in "/" has an unnamed one.
  std::optional<std::string> rest;
  size_t rest_index = 0;
  HandlerFunc handler;
};

// A node of the pattern tree: one level per path segment.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  // Routes whose pattern ends exactly here, and routes that take every further segment.
  std::vector<const Route*> exact;
  std::vector<const Route*> rest;
};

bool isWildcardName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A request path cut at its slashes as sent, each segment then decoded, so that an escaped
// slash stays inside its segment.
struct Segments {
  std::vector<std::string> decoded;
  bool clean = true;  // no "." or ".." segment (escaped or not) and no repeated slash
};

// The segments of a path that begins with '/', each decoded when `escaped` (a path as sent);
// nullopt when one does not decode.
std::optional<Segments> decodeSegments(std::string_view path, bool escaped) {
  Segments out;
  std::vector<std::string_view> pieces = splitPath(path);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::optional<std::string> segment =
        escaped ? detail::PercentDecode(pieces[i], false) : std::string(pieces[i]);
    if (!segment) return std::nullopt;
    if ((pieces[i].empty() && i + 1 < pieces.size()) || *segment == "." || *segment == "..") {
      out.clean = false;
    }
    out.decoded.push_back(std::move(*segment));
  }
  return out;
}

// The canonical form of an unclean path, for the 301 answer: always rooted, "." and ".."
// segments resolved ("/.." stays "/"), repeated slashes folded, a final slash kept, each
// segment escaped again ('/' inside one as %2F). (Unlike handlers::cleanFilePath, which
// cleans file paths: relative ones, leading ".." kept, final slash dropped.)
std::string cleanUrlPath(const std::vector<std::string>& segments, bool trailing) {
  std::vector<const std::string*> kept;
  for (const std::string& segment : segments) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(&segment);
    }
  }
  std::string out;
  for (const std::string* segment : kept) {
    out.push_back('/');
    // EscapePath keeps '/', which in a decoded segment can only have come from %2F.
    for (char c : detail::EscapePath(*segment)) {
      if (c == '/') {
        out.append("%2F");
      } else {
        out.push_back(c);
      }
    }
  }
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

// The route of `routes` for this method, HEAD falling back to GET, then to a method-less one.
const Route* pickMethod(const std::vector<const Route*>& routes, std::string_view method) {
  auto find = [&](std::string_view m) -> const Route* {
    for (const Route* route : routes) {
      if (route->method == m) return route;
    }
    return nullptr;
  };
  const Route* route = find(method);
  if (route == nullptr && method == "HEAD") route = find("GET");
  if (route == nullptr) route = find("");
  return route;
}

void addMethods(const std::vector<const Route*>& routes, std::vector<std::string>& allowed) {
  for (const Route* route : routes) {
    allowed.push_back(route->method);
    if (route->method == "GET") allowed.emplace_back("HEAD");
  }
}

// Walks the tree in order of precedence (literal, then wildcard, then a trailing rest) and
// stops at the first route that takes the method; on the way it collects the methods of
// every pattern that matches the path, for the 405 answer.
const Route* match(const Node& node, const std::vector<std::string_view>& segments, size_t i,
                   std::string_view method, std::vector<std::string>& allowed) {
  if (i == segments.size()) {
    if (const Route* route = pickMethod(node.exact, method)) return route;
    addMethods(node.exact, allowed);
    return nullptr;
  }
  std::string_view segment = segments[i];
  if (auto it = node.literals.find(segment); it != node.literals.end()) {
    if (const Route* route = match(*it->second, segments, i + 1, method, allowed)) return route;
  }
  if (node.wildcard && !segment.empty()) {
    if (const Route* route = match(*node.wildcard, segments, i + 1, method, allowed)) return route;
  }
  if (const Route* route = pickMethod(node.rest, method)) return route;
  addMethods(node.rest, allowed);
  return nullptr;
}

// Where a pattern's path ends in the tree (created as needed), or why it is malformed.
struct Placement {
  Node* node = nullptr;
  bool exact = true;  // false: the route takes the rest of the path too
  std::string_view error = {};
};

// Walks the pattern's segments from the root, recording the route's wildcards on the way.
Placement place(Node& root, const std::vector<std::string_view>& segments, Route& route) {
  Placement at{.node = &root};
  std::vector<std::string_view> names;
  auto badName = [&](std::string_view name) -> std::string_view {
    if (!isWildcardName(name)) return "bad wildcard name";
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return "duplicate wildcard name";
    }
    names.push_back(name);
    return {};
  };
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    const bool last = i + 1 == segments.size();
    if (segment.empty() && !last) return {.error = "empty segment"};
    if (segment.empty()) {
      // "/a/" takes "/a/" and everything below it; "/" takes every path.
      route.rest = "";
      route.rest_index = i;
      at.exact = false;
      return at;
    }
    if (segment.starts_with('{')) {
      if (!segment.ends_with('}')) return {.error = "bad wildcard"};
      std::string_view name = segment.substr(1, segment.size() - 2);
      if (name == "$") {
        if (!last) return {.error = "{$} must come last"};
        segment = "";  // the empty segment after the final slash
      } else if (name.ends_with("...")) {
        name.remove_suffix(3);
        if (!last) return {.error = "{name...} must come last"};
        if (std::string_view why = badName(name); !why.empty()) return {.error = why};
        route.rest = std::string(name);
        route.rest_index = i;
        at.exact = false;
        return at;
      } else {
        if (std::string_view why = badName(name); !why.empty()) return {.error = why};
        route.wildcards.emplace_back(i, std::string(name));
        if (!at.node->wildcard) at.node->wildcard = std::make_unique<Node>();
        at.node = at.node->wildcard.get();
        continue;
      }
    } else if (segment.find_first_of("{}") != std::string_view::npos) {
      return {.error = "braces inside a segment"};
    }
    auto& child = at.node->literals[std::string(segment)];
    if (!child) child = std::make_unique<Node>();
    at.node = child.get();
  }
  return at;
}

std::string joinSegments(const std::vector<std::string_view>& segments, size_t from) {
  std::string out;
  for (size_t i = from; i < segments.size(); ++i) {
    if (i > from) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<std::unique_ptr<Route>> routes;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Result<void> Router::Handle(std::string_view pattern, HandlerFunc handler) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("pattern \"{}\": {}", pattern, why));
  };
  if (!handler) return bad("no handler");

  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);

  std::string_view path = pattern;
  if (size_t blank = pattern.find_first_of(" \t"); blank != std::string_view::npos) {
    route->method = std::string(pattern.substr(0, blank));
    path = detail::TrimBlanks(pattern.substr(blank));
    if (!IsToken(route->method)) return bad("bad method");
  }
  if (!path.starts_with('/')) return bad("the path must begin with '/'");

  Placement placed = place(impl_->root, splitPath(path), *route);
  if (!placed.error.empty()) return bad(placed.error);
  Node* node = placed.node;
  const bool exact = placed.exact;

  std::vector<const Route*>& list = exact ? node->exact : node->rest;
  for (const Route* other : list) {
    if (other->method == route->method) {
      return bad(fmt::format("conflicts with pattern \"{}\"", other->pattern));
    }
  }
  list.push_back(route.get());
  impl_->routes.push_back(std::move(route));
  return base::Ok();
}

void Router::Serve(Response& w, Request& r) const {
  // A request built by hand has its decoded path alone.
  const bool escaped = !r.raw_path.empty();
  const std::string_view raw = escaped ? std::string_view(r.raw_path) : r.path;
  std::optional<Segments> parts;
  if (raw.starts_with('/')) parts = decodeSegments(raw, escaped);
  if (!parts) {
    Error(w, "404 page not found", 404);
    return;
  }
  if (!parts->clean) {
    std::string location = cleanUrlPath(parts->decoded, raw.size() > 1 && raw.back() == '/');
    if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
    Redirect(w, r, location, 301);
    return;
  }

  const std::vector<std::string_view> segments(parts->decoded.begin(), parts->decoded.end());
  std::vector<std::string> allowed;
  const Route* route = match(impl_->root, segments, 0, r.method, allowed);
  if (route == nullptr) {
    if (allowed.empty()) {
      Error(w, "404 page not found", 404);
      return;
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const std::string& method : allowed) {
      if (!allow.empty()) allow.append(", ");
      allow.append(method);
    }
    w.Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }

  r.path_values.clear();
  for (const auto& [index, name] : route->wildcards) {
    r.path_values.emplace(name, std::string(segments[index]));
  }
  if (route->rest && !route->rest->empty()) {
    r.path_values.emplace(*route->rest, joinSegments(segments, route->rest_index));
  }
  route->handler(w, r);
}

}  // namespace http
