#include "platform/http/reading.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <climits>

#include "platform/http/text.h"
#include "platform/http/wire.h"

namespace http::detail {
namespace {

namespace bhttp = boost::beast::http;

bool isParseError(const boost::system::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

Refusal RefusalFor(int status) { return {status, ReasonPhrase(status)}; }

void SetLimits(Parser& parser, size_t max_header_bytes, uint64_t max_body_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  parser.body_limit(max_body_bytes);
}

int FailureStatus(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == boost::asio::error::timed_out) return 408;
  if (isParseError(ec) && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return 400;
  }
  return 0;
}

// A Transfer-Encoding other than "chunked" alone leaves the body's length unknown (RFC 9112,
// 6.3): reading on would take the body's bytes for the next request, so such a request is
// refused.
std::optional<Refusal> CheckHeader(const Message& message) {
  size_t codings = 0;
  bool chunked = true;
  auto [first, last] = message.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    ++codings;
    auto value = it->value();
    chunked = chunked && EqualFold(std::string_view(value.data(), value.size()), "chunked");
  }
  if (codings > 1 || (codings == 1 && !chunked)) {
    return Refusal{400, "Bad Request: unsupported transfer encoding"};
  }
  // HTTP/1.0 has no transfer codings: such a message's framing is faulty (RFC 9112, 6.1), and
  // a proxy in front may have read its body by another length than ours.
  if (codings > 0 && message.version() < 11) {
    return Refusal{400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request"};
  }
  // Two Host fields leave the target's authority ambiguous (RFC 9112, 3.2): a proxy in front
  // may have routed by the other one.
  if (message.count(bhttp::field::host) > 1) {
    return Refusal{400, "Bad Request: more than one Host header"};
  }
  if (message.version() >= 11 && message.find(bhttp::field::host) == message.end()) {
    return Refusal{400, "Bad Request: missing required Host header"};
  }
  return std::nullopt;
}

bool FillTarget(Request& r) {
  std::string_view target = r.target;
  // assign(1, c) rather than = "c": g++ 12 sees a false overlap (-Wrestrict) in the latter.
  if (target == "*") {
    r.path.assign(1, '*');
    r.raw_path.assign(1, '*');
    return true;
  }
  // Absolute form: "http://host:port/path?query".
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t path_start = target.find_first_of("/?", scheme + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) r.raw_query = std::string(target.substr(question + 1));
  if (raw_path.empty()) {
    r.path.assign(1, '/');
    r.raw_path.assign(1, '/');
    return true;
  }
  r.raw_path = std::string(raw_path);
  std::optional<std::string> path = PercentDecode(raw_path, false);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

std::optional<Refusal> Convert(const Message& message, std::string remote, Request& request) {
  auto method = message.method_string();
  request.method.assign(method.data(), method.size());
  auto target = message.target();
  request.target.assign(target.data(), target.size());
  if (!FillTarget(request)) return Refusal{400, "Bad Request: invalid URL escape"};
  if (request.path == "*" && request.method != "OPTIONS") return RefusalFor(400);
  for (const auto& field : message) {
    auto name = field.name_string();
    auto value = field.value();
    request.headers.emplace(Lower(std::string_view(name.data(), name.size())),
                            std::string(value.data(), value.size()));
  }
  request.remote_address = std::move(remote);
  return std::nullopt;
}

}  // namespace http::detail
