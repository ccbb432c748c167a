// Request: what a handler reads of one HTTP request. Plain data, no Beast types.
//
// The body is read lazily. The server calls the handler as soon as the header is in, and the
// body stays on the connection until something asks for it (ReadBody, or FormValue, which
// asks for at most kMaxFormBody bytes). So a request answered without its body (404, 405, a
// redirect of the session gate, the login page) never has it buffered, and no handler holds
// more of it than the limit it asked for. What nobody read is skipped or the connection
// closed by the server after the answer.
//
// Thread safety: a Request belongs to the one thread that answers its connection.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Form bodies beyond this size (10 MB) contribute no form values; they are read and dropped.
inline constexpr size_t kMaxFormBody = size_t{10} << 20;

// Thrown by Request::ReadBody when the body cannot be read to its end: the client went away,
// stalled past the read deadline, broke the chunked framing or sent more than the server
// takes. The server catches it and answers with status() (0: no answer, the connection is
// gone) and closes the connection, so nothing after the failed read runs and a request that
// arrived only in part changes nothing. Handlers let it pass (no catch (...)).
class BodyError : public std::exception {
 public:
  explicit BodyError(int status) : status_(status) {}
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const char* what() const noexcept override { return "request body unreadable"; }

 private:
  int status_;
};

// Where the server reads a body from; handlers never see it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the rest of the body. Keeps it in `out` and returns true when it is at most `keep`
  // bytes; otherwise reads it to its end, keeps nothing and returns false. Throws BodyError:
  // 413 for a body longer than `cap`, read no further than that (not at all when its declared
  // length says so), and the statuses of a failed read.
  virtual bool ReadAll(size_t keep, uint64_t cap, std::string& out) = 0;
};

// A body held in memory and handed out as the server hands out one read from a connection,
// for tests that build a Request by hand: request.SetBodySource(&source) with a source that
// outlives the request's handling.
class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  bool ReadAll(size_t keep, uint64_t cap, std::string& out) override {
    if (body_.size() > cap) throw BodyError(413);
    if (body_.size() > keep) return false;
    out = std::move(body_);
    return true;
  }

 private:
  std::string body_;
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target as sent: path plus optional "?query"
  std::string path;    // the path, percent-decoded
  // The path as sent, escapes kept; the router splits it into segments before it decodes
  // them. Empty in a request built by hand, whose (decoded) path the router then splits.
  std::string raw_path;
  std::string raw_query;  // the text after "?", undecoded; empty when none
  // Header names in lower case; repeated headers keep every value in order.
  std::multimap<std::string, std::string> headers;
  // The body once read. A request built in memory (a test) carries its whole body here from
  // the start; one read by the server has it empty until ReadBody.
  std::string body;
  std::string remote_address;

  // Values of the matched pattern's wildcards, by name ("id" -> "7"). Set by the router.
  std::map<std::string, std::string, std::less<>> path_values;

  // Per-request scratch space for layers above the router (the session store keeps the
  // decoded session here so a cookie is decoded at most once per request).
  std::map<std::string, std::any, std::less<>> locals;

  // The first value of a header (name in any case), or empty text.
  [[nodiscard]] std::string Header(std::string_view name) const;
  // The value of the first cookie with this name, if the request sent one.
  [[nodiscard]] std::optional<std::string> Cookie(std::string_view name) const;
  // The text of a wildcard of the matched pattern, or empty text.
  [[nodiscard]] std::string PathValue(std::string_view name) const;

  // Reads the body into `body` on the first call. True when the whole body is there and at
  // most `limit` bytes long; false when it is longer (it is then read to its end and dropped,
  // `body` stays empty, and every later call gives false). Throws BodyError when the body
  // cannot be read (see there), 413 beyond LimitBody's cap. Example:
  //   if (!r.ReadBody(1 << 20)) { ...413... }
  [[nodiscard]] bool ReadBody(size_t limit);

  // Caps the body before it is read: a body longer than `max` bytes is then refused as a
  // whole, its reading (ReadBody, FormValue) throwing BodyError(413) without taking more of it
  // than `max` (nothing when its declared length is beyond), so the server answers 413 and
  // closes the connection. For routes open to anyone (http::LimitBody in guard.h). A later
  // cap may only lower it.
  void LimitBody(uint64_t max) { body_cap_ = std::min(body_cap_, max); }

  // A form field by name, its first value: from a URL-encoded body (POST, PUT, PATCH or
  // DELETE with Content-Type application/x-www-form-urlencoded), then the query string,
  // then a multipart/form-data body (text fields only; file parts are skipped). Missing fields are
  // empty text; nothing is trimmed. Bodies over kMaxFormBody contribute nothing; pairs that do
  // not decode are left out. Parsed once, lazily; only a form content type makes it read the
  // body (through ReadBody, so it may throw BodyError). Once a form body is decoded, `body` is
  // emptied: the fields hold what it said, and a large form is not kept twice.
  [[nodiscard]] std::string FormValue(std::string_view name);
  // Every value of a form field, in the order sent: those of a URL-encoded body (as FormValue
  // reads it), then those of the query string; a multipart body contributes nothing. For forms
  // that repeat a field once per line. Shares FormValue's parse.
  [[nodiscard]] std::vector<std::string> FormValues(std::string_view name);
  // A query-string parameter by name, its first value, or empty text.
  [[nodiscard]] std::string QueryValue(std::string_view name) const;

  // Set by the server: the body is then read from `source` when first asked for.
  void SetBodySource(BodySource* source) { body_source_ = source; }

 private:
  BodySource* body_source_ = nullptr;  // not owned; null once the body is read
  uint64_t body_cap_ = UINT64_MAX;     // LimitBody
  bool body_dropped_ = false;          // the body was longer than the limit it was read with
  // Decodes the form once: form_ gets the URL-encoded body and the query, multipart_ the
  // text fields of a multipart body.
  void parseForm();

  bool form_parsed_ = false;
  std::multimap<std::string, std::string, std::less<>> form_;
  std::multimap<std::string, std::string, std::less<>> multipart_;
};

// Reads a path id: a decimal integer with an optional "+" or "-" sign; a number beyond the
// 64-bit range gives the nearest limit; any other text gives 0.
[[nodiscard]] int64_t ParseID(std::string_view text);

// Decodes a URL-encoded "a=1&b=2" text, appending pairs in order. Pairs with a bad escape are
// left out. '+' reads as a blank.
void ParseUrlEncoded(std::string_view text,
                     std::multimap<std::string, std::string, std::less<>>& out);

}  // namespace http
