// A request as read off the wire (not part of the public interface): Beast's parser with the
// body type the server reads into, the framing rules the server adds to Beast's, and the
// parsed header turned into a Request. The server reads its socket through these functions;
// any Beast SyncReadStream will do, so a byte string can go through the same steps.
//
// Thread safety: a Parser and its buffer belong to one reader; the functions are safe from
// any thread.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/request.h"

namespace http::detail {

// A request body as Beast's parser hands it over: the bytes are kept while the body stays
// within `keep`, dropped as a whole once it grows past it, and the read fails (body_limit)
// past `stop_after`. So a body is never held beyond what its reader asked for.
struct CappedBody {
  struct value_type {
    std::string kept;
    size_t keep = 0;
    uint64_t seen = 0;
    uint64_t stop_after = UINT64_MAX;
    bool dropped = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t n = boost::asio::buffer_size(buffers);
      if (body_.seen + n > body_.stop_after) {
        ec = boost::beast::http::error::body_limit;
        return 0;
      }
      ec = {};
      body_.seen += n;
      if (!body_.dropped && body_.seen <= body_.keep) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
          boost::asio::const_buffer b = *it;
          body_.kept.append(static_cast<const char*>(b.data()), b.size());
        }
      } else if (!body_.dropped) {
        body_.dropped = true;
        std::string().swap(body_.kept);
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = boost::beast::http::request_parser<CappedBody>;
using Message = Parser::value_type;

// An answer the server gives by itself before it closes the connection; status 0: none.
struct Refusal {
  int status = 0;
  std::string_view message;
};

// The refusal with the status's reason phrase as its message.
[[nodiscard]] Refusal RefusalFor(int status);

// Sets the parser's limits: the header block, request line included (431 beyond), and the
// body, declared or chunked (413 beyond).
void SetLimits(Parser& parser, size_t max_header_bytes, uint64_t max_body_bytes);

// The answer to a failed read: 0 when there is no one to answer (the client went away or
// stopped in the middle of a message), otherwise the status that ends the connection (400,
// 408, 413, 431).
[[nodiscard]] int FailureStatus(const boost::system::error_code& ec);

// The framing rules that Beast leaves to us: a Transfer-Encoding other than "chunked" alone,
// any Transfer-Encoding in an HTTP/1.0 request, a request with two Host fields, and an HTTP/1.1
// request without Host, are refused (400).
[[nodiscard]] std::optional<Refusal> CheckHeader(const Message& message);

// Splits r.target into r.path (percent-decoded), r.raw_path (as sent) and r.raw_query; an
// absolute-form target gives its path and query, "*" the path "*". False when the path does
// not decode.
[[nodiscard]] bool FillTarget(Request& r);

// Fills the Request from the parsed header (method, target, path, query, headers with
// lower-case names, the remote address); a refusal (400) when the target is unusable.
[[nodiscard]] std::optional<Refusal> Convert(const Message& message, std::string remote,
                                             Request& request);

// Drops the empty lines (CRLF or a bare LF) that come before a request line, reading more
// while the buffer holds nothing else: a client may send one after a body (RFC 9112, 2.2).
// Gives false, with `ec` set, when a read fails before a request line begins.
template <class SyncReadStream>
[[nodiscard]] bool SkipEmptyLines(SyncReadStream& stream, boost::beast::flat_buffer& buffer,
                                  boost::system::error_code& ec) {
  for (;;) {
    std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t skip = 0;
    for (;;) {
      if (held.substr(skip).starts_with("\r\n")) {
        skip += 2;
      } else if (held.substr(skip).starts_with('\n')) {
        skip += 1;
      } else {
        break;
      }
    }
    // A lone CR may be the start of one more CRLF: wait for the byte after it.
    const bool ready = held.size() - skip > 1 || (held.size() - skip == 1 && held[skip] != '\r');
    buffer.consume(skip);
    if (ready) return true;
    size_t n = stream.read_some(buffer.prepare(1024), ec);
    buffer.commit(n);
    if (ec) return false;
  }
}

// Reads the request line and header fields into `parser` and checks them (CheckHeader), after
// the empty lines before the request line (SkipEmptyLines). A refusal when they cannot be
// served: the status of the failed read (FailureStatus, left in `ec`), 431 for one field
// longer than Beast holds, or the checks' refusal.
template <class SyncReadStream>
[[nodiscard]] std::optional<Refusal> ReadHeader(SyncReadStream& stream,
                                                boost::beast::flat_buffer& buffer, Parser& parser,
                                                boost::system::error_code& ec) {
  if (!SkipEmptyLines(stream, buffer, ec)) {
    // As Beast reports a stream that ends before a message: nobody to answer.
    if (ec == boost::asio::error::eof) ec = boost::beast::http::error::end_of_stream;
    return RefusalFor(FailureStatus(ec));
  }
  try {
    boost::beast::http::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // One field longer than Beast's fields hold (64 KB): a header too large as well.
    return RefusalFor(431);
  }
  if (ec) return RefusalFor(FailureStatus(ec));
  return CheckHeader(parser.get());
}

// The most that one chunk's size line (with its extensions) or the trailer fields of a chunked
// body may take in the buffer; reading a body with more fails like a header too large (431).
// Beast reads the last chunk's line again at every read until the trailer has ended, so that
// a line of a megabyte sent a few bytes at a time would cost seconds of CPU.
inline constexpr size_t kMaxChunkLine = size_t{16} << 10;

// Reads the body on to its end with the buffer held to kMaxChunkLine (or to what it holds
// already: the bytes that came with the header). `ec` gets the failure.
template <class SyncReadStream>
void ReadToEnd(SyncReadStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
               boost::system::error_code& ec) {
  struct Restore {
    boost::beast::flat_buffer& buffer;
    size_t max;
    ~Restore() { buffer.max_size(max); }
  } restore{buffer, buffer.max_size()};
  buffer.max_size(std::max(buffer.size(), kMaxChunkLine));
  try {
    boost::beast::http::read(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // A trailer field longer than Beast's fields hold (they join the header's fields).
    ec = boost::beast::http::error::header_limit;
  }
}

// True when the body's declared length is beyond `cap`: it is refused unread.
[[nodiscard]] inline bool DeclaredBeyond(Parser& parser, uint64_t cap) {
  boost::optional<std::uint64_t> length = parser.content_length();
  return length && *length > cap;
}

// Reads the rest of the body after ReadHeader. Keeps it in `out` and gives true when it is at
// most `keep` bytes; otherwise reads it to its end, keeps nothing and gives false. Throws
// BodyError with the status of a failed read (431 for a chunk line or trailer past
// kMaxChunkLine; 413 for a body beyond `cap`, read no further than `cap`, and not at all when
// its declared length is beyond).
template <class SyncReadStream>
[[nodiscard]] bool ReadBody(SyncReadStream& stream, boost::beast::flat_buffer& buffer,
                            Parser& parser, size_t keep, uint64_t cap, std::string& out) {
  if (DeclaredBeyond(parser, cap)) throw BodyError(413);
  CappedBody::value_type& body = parser.get().body();
  body.keep = keep;
  body.stop_after = cap;
  // A declared length is taken at once: grown by doubling, a 10 MB body would need 24 MB at
  // its last step.
  if (boost::optional<std::uint64_t> left = parser.content_length_remaining();
      left && *left <= keep) {
    body.kept.reserve(static_cast<size_t>(*left));
  }
  boost::system::error_code ec;
  ReadToEnd(stream, buffer, parser, ec);
  if (ec) throw BodyError(FailureStatus(ec));
  if (body.dropped) return false;
  out = std::move(body.kept);
  return true;
}

// Reads away what is left of the body, keeping none of it; false when that fails or more
// than `limit` bytes are left.
template <class SyncReadStream>
[[nodiscard]] bool SkipBody(SyncReadStream& stream, boost::beast::flat_buffer& buffer,
                            Parser& parser, uint64_t limit) {
  if (parser.is_done()) return true;
  CappedBody::value_type& body = parser.get().body();
  body.keep = 0;
  body.stop_after = body.seen + limit;
  boost::system::error_code ec;
  ReadToEnd(stream, buffer, parser, ec);
  return !ec;
}

}  // namespace http::detail
