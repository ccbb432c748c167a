#include "internal/handlers/failure_pages.h"

#include <vector>

#include "internal/handlers/handler.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

constexpr std::string_view kRecordPage = "the record's page";
constexpr std::string_view kList = "the list";

// How long a browser (or a script) is asked to wait before it tries again: about as long as
// the cluster takes to elect a new leader.
constexpr std::string_view kRetryAfterSeconds = "5";

bool isID(std::string_view segment) {
  if (segment.empty() || segment.size() > 18 || segment[0] == '0') return false;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    const size_t end = path.find('/', at);
    out.push_back(
        path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += '/';
    out += segments[i];
  }
  return out.empty() ? "/" : out;
}

}  // namespace

CheckPage CheckPageFor(std::string_view method, std::string_view path) {
  // Closing the books is posted to one path and shown at another.
  if (path == "/ledger/close") return {"/ledger/closing", std::string(kRecordPage)};
  const std::vector<std::string_view> segments = segmentsOf(path);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!isID(segments[i])) continue;
    // The record itself is what was deleted: its list shows whether it is still there.
    if (method == "DELETE" && i + 1 == segments.size()) {
      return {join(segments, i), std::string(kList)};
    }
    return {join(segments, i + 1), std::string(kRecordPage)};
  }
  return {join(segments, segments.size()), std::string(kList)};
}

void Handler::answerFailure(http::Response& w, http::Request& r, const base::Error& e, int status) {
  const bool unavailable = e.IsUnavailable();
  if (!unavailable && !e.IsOutcomeUnknown()) {
    http::Error(w, e.Message(), status);
    return;
  }
  const CheckPage check = CheckPageFor(r.method, r.path);
  // The cause goes to the log line (http::LogServerErrors), never to the page.
  w.failure = e.Message();
  if (http::IsHtmx(r)) {
    // The layout's banner shows this text (assets/banners.js); the page stays as it was.
    http::Error(w,
                unavailable
                    ? "The database cannot be reached just now, so nothing was saved. Try again "
                      "in a few seconds."
                    : "Your change may or may not have been saved: the answer of the database "
                      "was lost. Check " +
                          check.path + " before you send it again.",
                503);
    w.Set("Retry-After", kRetryAfterSeconds);
  } else {
    w.status = 503;
    w.Set("Retry-After", kRetryAfterSeconds);
    tmpl::Map data = pageData(r, unavailable ? "Database unavailable" : "Change not confirmed", "");
    data["CheckPath"] = check.path;
    data["CheckLabel"] = check.label;
    render(w, {"layout.html", unavailable ? "unavailable.html" : "not_confirmed.html"},
           tmpl::Value(std::move(data)));
  }
}

}  // namespace handlers
