// Content coding of answers (not part of the public interface): which requests take gzip, and
// a gzip stream that can be flushed piece by piece.
//
// Thread safety: AcceptsGzip is a pure function; a Gzip belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
class Gzip {
 public:
  // level: zlib's 1 (fastest) to 9 (smallest).
  explicit Gzip(int level);
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // False when zlib could not set the stream up (out of memory); nothing else may be called.
  [[nodiscard]] bool ok() const { return state_ != nullptr; }

  // Appends to `out` the compressed form of `in`, flushed so far. False on a zlib failure.
  [[nodiscard]] bool Add(std::string_view in, std::string& out);
  // Appends the compressed form of `in`, then the end of the gzip member.
  [[nodiscard]] bool Finish(std::string_view in, std::string& out);

 private:
  bool run(std::string_view in, int flush, std::string& out);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http::detail
