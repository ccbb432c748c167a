// Content coding of answers (not part of the public interface): which requests take gzip, and
// a gzip stream that can be flushed piece by piece.
//
// Thread safety: AcceptsGzip is a pure function; a Gzip belongs to one thread; a GzipPool and
// the compressed form of a known text are safe for many.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.h"

namespace http::detail {

// Answers of these media types, of this size or more, are compressed when the request allows.
inline constexpr size_t kCompressMin = 1024;
[[nodiscard]] bool Compressible(std::string_view content_type);

// Whether an Accept-Encoding value (all of the request's fields joined by ", ") lets the
// answer be gzip-encoded: "gzip" (or "x-gzip") with a q-value above 0, or, when gzip is not
// named, "*" above 0; and gzip's q not below identity's when identity (or "*" for it) is
// named. An empty or absent field, "identity", "gzip;q=0" and entries whose q-value does not
// parse allow nothing.
[[nodiscard]] bool AcceptsGzip(std::string_view accept_encoding);

// A gzip member written as the body comes: each Add gives the compressed bytes of what it was
// handed so far, ending on a byte boundary the client can decode up to (a sync flush); Finish
// gives the rest and the gzip trailer.
//
// Known texts of the body (Response::WriteStatic) are not compressed again: the stream is
// fully flushed before one, so that nothing after it refers back across it, and the text's
// own raw deflate form, made once at kStaticLevel and ending on a byte boundary, is copied in;
// the trailer's CRC-32 and length take it in by crc32_combine. The header and trailer are
// therefore written here, around a raw deflate stream.
class Gzip {
 public:
  // The level known texts are compressed at, once each: their cost is spread over every
  // answer that carries them.
  static constexpr int kStaticLevel = 9;

  // level: zlib's 1 (fastest) to 9 (smallest).
  explicit Gzip(int level);
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // False when zlib could not set the stream up (out of memory); nothing else may be called.
  [[nodiscard]] bool ok() const { return state_ != nullptr; }
  // Starts a new member, as a new Gzip of the same level would, keeping zlib's memory. False
  // on a zlib failure; the stream is then of no further use.
  [[nodiscard]] bool Reset();

  // Appends to `out` the compressed form of `in`, flushed so far. False on a zlib failure.
  [[nodiscard]] bool Add(std::string_view in, std::string& out) { return Add(in, {}, out); }
  // Appends the compressed form of `in`, then the end of the gzip member.
  [[nodiscard]] bool Finish(std::string_view in, std::string& out) { return Finish(in, {}, out); }
  // The same, for a body in which `statics` (offsets into `in`, in order) mark known texts. A
  // mark that does not lie within `in`, or whose bytes there differ from its text, is
  // compressed as plain text.
  [[nodiscard]] bool Add(std::string_view in, std::span<const Response::StaticPiece> statics,
                         std::string& out);
  [[nodiscard]] bool Finish(std::string_view in, std::span<const Response::StaticPiece> statics,
                            std::string& out);

 private:
  bool encode(std::string_view in, std::span<const Response::StaticPiece> statics, int flush,
              std::string& out);
  bool run(std::string_view in, int flush, std::string& out);
  struct State;
  std::unique_ptr<State> state_;
};

// Gzip streams kept for the next answers: setting one up takes a quarter of a megabyte from
// the allocator and giving it back, at every answer, costs more than compressing a small page.
// At most `keep` wait at once; the memory they hold is that, however many connections there
// are. Safe for many threads.
class GzipPool {
 public:
  GzipPool(int level, size_t keep) : level_(level), keep_(keep) {}
  GzipPool(const GzipPool&) = delete;
  GzipPool& operator=(const GzipPool&) = delete;

  // A stream at the start of a new member; null when zlib could not set one up.
  [[nodiscard]] std::unique_ptr<Gzip> Take();
  // Takes back a stream for a later Take, where it may be in the middle of a member.
  void Give(std::unique_ptr<Gzip> gzip);

 private:
  const int level_;
  const size_t keep_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Gzip>> idle_;
};

// The compressed form of a known text, made on first use (thread-safe).
struct Deflated {
  // Null when zlib failed (out of memory): the text is then compressed as plain text.
  static const std::string* Of(const StaticText& text, uint32_t& crc);
};

}  // namespace http::detail
