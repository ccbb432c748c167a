#include "platform/http/guard.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/answers.h"
#include "platform/http/text.h"

namespace http {
namespace {

bool isUnsafe(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// "host:port" in lower case, with the port written out (`default_port` when none is given).
std::string withPort(std::string_view authority, std::string_view default_port) {
  std::string out = detail::Lower(authority);
  size_t colon = out.rfind(':');
  bool has_port = colon != std::string::npos && out.find(']', colon) == std::string::npos;
  if (!has_port) out.append(":").append(default_port);
  return out;
}

// True when the Origin value ("https://host:port") names the same host and port as Host.
bool sameHost(std::string_view origin, std::string_view host) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || host.empty()) return false;  // "null", or junk
  std::string scheme = detail::Lower(origin.substr(0, scheme_end));
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) return false;
  std::string_view default_port = scheme == "https" ? "443" : "80";
  return withPort(authority, default_port) == withPort(host, default_port);
}

bool crossSite(const Request& r) {
  if (auto it = r.headers.find("sec-fetch-site"); it != r.headers.end()) {
    return it->second != "same-origin" && it->second != "none";
  }
  if (auto it = r.headers.find("origin"); it != r.headers.end()) {
    return !sameHost(it->second, r.Header("host"));
  }
  return false;
}

}  // namespace

HandlerFunc RefuseCrossSite(HandlerFunc next) {
  return [next = std::move(next)](Response& w, Request& r) {
    if (isUnsafe(r.method) && crossSite(r)) {
      Error(w, "Forbidden: cross-site request", 403);
      return;
    }
    next(w, r);
  };
}

HandlerFunc WithPageHeaders(HandlerFunc next) {
  return [next = std::move(next)](Response& w, Request& r) {
    w.Set("X-Frame-Options", "DENY");
    w.Set("Content-Security-Policy", kContentSecurityPolicy);
    w.Set("Referrer-Policy", "same-origin");
    next(w, r);
  };
}

HandlerFunc LogServerErrors(HandlerFunc next) {
  return [next = std::move(next)](Response& w, Request& r) {
    next(w, r);
    // A failure the handler named is the cause; a page written for the user (a 503 page)
    // does not say it.
    if (!w.failure.empty()) {
      LogFailure(r, w.failure);
    } else if (w.status >= 500) {
      std::string_view body = w.body;
      LogFailure(r, body.substr(0, body.find('\n')));
    }
  };
}

HandlerFunc WithBodyLimit(uint64_t max_body, HandlerFunc next) {
  return [max_body, next = std::move(next)](Response& w, Request& r) {
    r.LimitBody(max_body);
    next(w, r);
  };
}

}  // namespace http
