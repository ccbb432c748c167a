// Fuzz target: the bytes a client sends on one connection, read and answered by the server's
// own steps without a socket: Beast's parser with the server's body type and limits, the
// framing checks and the conversion into an http::Request (platform/http/reading.h), then the
// app's wrappers, the session gate and the route table (with handlers that read their fields
// as the pages do), then the answer's header block (AppendHead). Requests follow one another
// on the connection as long as it stays open, so pipelined and smuggled requests are read.
//
// The first byte sets how the bytes arrive: n > 0 at most n bytes per read, 0 all at once. In
// the rest, the three bytes FF FE n stand for n KiB of the byte before them, so that a short
// input can carry what the server's limits are about: a field longer than Beast holds (64 KB),
// a header past 1 MB, a body past what is skipped unread (256 KB). Inputs grow to 4 MB at most.
// Checked for every request the server accepts: the documented framing rules (Host present in
// HTTP/1.1, no Transfer-Encoding but a single "chunked"), the Request as documented (method
// and target as sent, raw_query the undecoded text after '?', header names in lower case, "*"
// only for OPTIONS), form values as FormValue documents them, a body read to its end, and an
// answer head whose every line is one header field (nothing a request sends can split it).
// Refusals have only the statuses the server documents.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/handlers/fields.h"
#include "internal/handlers/routes.h"
#include "internal/middleware/auth.h"
#include "platform/http/guard.h"
#include "platform/http/reading.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/text.h"
#include "platform/http/token.h"
#include "platform/http/wire.h"
#include "platform/session/session.h"

namespace {

namespace detail = http::detail;

// The input as a Beast SyncReadStream: each read hands out at most `step` bytes, as a socket
// may deliver a request in pieces; the end of the input is the client closing.
class ByteStream {
 public:
  ByteStream(std::string_view bytes, size_t step) : rest_(bytes), step_(step) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t copied = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && copied < step_ && !rest_.empty();
         ++it) {
      boost::asio::mutable_buffer b = *it;
      size_t n = std::min({b.size(), rest_.size(), step_ - copied});
      std::memcpy(b.data(), rest_.data(), n);
      rest_.remove_prefix(n);
      copied += n;
    }
    return copied;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  size_t step_;
};

// The request's body, read from the stream when a handler asks, as the server's is.
class StreamBody : public http::BodySource {
 public:
  StreamBody(ByteStream& stream, boost::beast::flat_buffer& buffer, detail::Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}
  bool ReadAll(size_t keep, uint64_t cap, std::string& out) override {
    const bool kept = detail::ReadBody(stream_, buffer_, parser_, keep, cap, out);
    fuzz::Check(parser_.is_done(), "a body read without error is read to its end");
    return kept;
  }

 private:
  ByteStream& stream_;
  boost::beast::flat_buffer& buffer_;
  detail::Parser& parser_;
};

// What the pages read: the single fields with FormValue, the journal's repeated fields with
// FormValues, amounts with ParseNumber, ids with ParseID.
void readLikeAPage(http::Response& w, http::Request& r) {
  std::string out;
  for (const char* id : {"id", "lineID"}) {
    out += std::to_string(http::ParseID(r.PathValue(id))) + ",";
  }
  for (const char* name : {"name", "email", "customer_id", "status", "quantity", "unit_price",
                           "username", "password", "amount"}) {
    const std::string value = r.FormValue(name);
    const std::vector<std::string> values = r.FormValues(name);
    if (!values.empty()) {
      fuzz::Check(value == values.front(), "FormValue is the first of FormValues", name);
    }
    out += std::to_string(handlers::ParseNumber(value)) + ",";
  }
  for (const char* name : {"account_id", "debit", "credit"}) {
    for (const std::string& value : r.FormValues(name)) {
      out += std::to_string(handlers::ParseNumber(value)) + ",";
    }
  }
  w.Write(out);
}

// The app's route table (handlers::Routes), every page read by readLikeAPage, behind the same
// wrappers and the same gate.
const http::HandlerFunc& app() {
  static const http::HandlerFunc* instance = [] {
    // The seeds named *-session carry a cookie that this store lets through the gate.
    static session::Store store(fuzz::kSessionKey, [] { return fuzz::kSessionNow; });
    auto gate = middleware::RequireAuth(store);
    auto* router = new http::Router();
    for (const handlers::Route& route : handlers::Routes()) {
      http::HandlerFunc page = readLikeAPage;
      if (!router->Handle(route.pattern, route.gated ? gate(page) : page)) {
        fuzz::Fail("route", route.pattern);
      }
    }
    return new http::HandlerFunc(http::WithPageHeaders(http::RefuseCrossSite(
        [router](http::Response& w, http::Request& r) { router->Serve(w, r); })));
  }();
  return *instance;
}

std::string_view text(boost::beast::string_view s) { return {s.data(), s.size()}; }

void checkRefusal(const detail::Refusal& refusal) {
  const int s = refusal.status;
  fuzz::Check(s == 0 || s == 400 || s == 413 || s == 431, "a refusal the server documents",
              std::to_string(s));
}

// The Request as documented in server.h and request.h, against the parsed message.
void checkRequest(const detail::Message& message, const http::Request& r) {
  fuzz::Check(r.method == text(message.method_string()), "the method as sent", r.method);
  fuzz::Check(r.target == text(message.target()), "the target as sent", r.target);
  fuzz::Check(!r.path.empty(), "a path is never empty", r.target);
  fuzz::Check(r.path != "*" || r.method == "OPTIONS", "\"*\" only for OPTIONS", r.target);
  if (r.target.starts_with('/')) {
    const size_t question = r.target.find('?');
    const std::string query =
        question == std::string::npos ? std::string() : r.target.substr(question + 1);
    fuzz::Check(r.raw_query == query, "raw_query is the text after '?'", r.target);
  }
  size_t fields = 0;
  for (const auto& field : message) {
    ++fields;
    (void)field;
  }
  fuzz::Check(r.headers.size() == fields, "every header field is kept", r.target);
  for (const auto& [name, value] : r.headers) {
    fuzz::Check(name == detail::Lower(name), "header names in lower case", name);
  }
  if (message.version() >= 11) {
    fuzz::Check(r.headers.contains("host"), "HTTP/1.1 needs Host", r.target);
  }
  auto [first, last] = r.headers.equal_range("transfer-encoding");
  if (first != last) {
    fuzz::Check(std::next(first) == last && detail::EqualFold(first->second, "chunked"),
                "only a single \"chunked\" passes", first->second);
  }
}

// The head of an answer: the status line, then lines of "name: value" with a token as name and
// no CR or LF anywhere but at the ends of lines, then an empty line.
void checkHead(std::string_view head) {
  fuzz::Check(head.starts_with("HTTP/1.1 ") && head.ends_with("\r\n\r\n"), "a framed head", head);
  std::string_view lines = head.substr(0, head.size() - 2);
  bool status_line = true;
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    fuzz::Check(end != std::string_view::npos, "lines end with CRLF", head);
    const std::string_view line = lines.substr(0, end);
    fuzz::Check(line.find_first_of("\r\n") == std::string_view::npos, "no bare CR or LF", head);
    if (!status_line) {
      const size_t colon = line.find(": ");
      fuzz::Check(colon != std::string_view::npos && http::IsToken(line.substr(0, colon)),
                  "every line is a header field", line);
    }
    status_line = false;
    lines.remove_prefix(end + 2);
  }
}

// The input with each FF FE n run written out (see the file comment).
std::string expanded(std::string_view in) {
  constexpr size_t kLimit = size_t{4} << 20;
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in.substr(i, 2) == "\xff\xfe" && i + 2 < in.size()) {
      const char repeated = out.empty() ? 'a' : out.back();
      const size_t n = static_cast<unsigned char>(in[i + 2]) * size_t{1024};
      out.append(std::min(n, kLimit - std::min(kLimit, out.size())), repeated);
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes =
      expanded(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // At most about a thousand reads, however long the input grew.
  const size_t step = data[0] == 0 ? SIZE_MAX : std::max<size_t>(data[0], bytes.size() / 1024);
  ByteStream stream(bytes, step);
  const http::ServerOptions options;
  // As a connection's: the header limit plus what the server keeps between requests.
  boost::beast::flat_buffer buffer(options.max_header_bytes + (64 << 10));
  for (int requests = 0; requests < 100; ++requests) {
    detail::Parser parser;
    detail::SetLimits(parser, options.max_header_bytes, options.max_body_bytes);
    boost::system::error_code ec;
    if (auto refusal = detail::ReadHeader(stream, buffer, parser, ec)) {
      checkRefusal(*refusal);
      return 0;
    }
    const detail::Message& message = parser.get();
    http::Request request;
    if (auto refusal = detail::Convert(message, "127.0.0.1:40000", request)) {
      fuzz::Check(refusal->status == 400, "a target that does not convert gets 400");
      return 0;
    }
    checkRequest(message, request);
    StreamBody body(stream, buffer, parser);
    request.SetBodySource(&body);

    http::Response response;
    try {
      if (request.path != "*") app()(response, request);
    } catch (const http::BodyError& e) {
      checkRefusal(detail::RefusalFor(e.status()));
      return 0;  // the server answers that status and closes
    }
    if (response.status < 100 || response.status > 999) response.status = 500;
    std::string head;
    detail::AppendHead(response,
                       {.head = request.method == "HEAD",
                        .keep_alive = message.keep_alive(),
                        .http10 = message.version() < 11},
                       head);
    checkHead(head);
    if (!message.keep_alive() || detail::AnswerCloses(response)) return 0;
    if (!detail::SkipBody(stream, buffer, parser, 256 << 10)) return 0;
  }
  return 0;
}
