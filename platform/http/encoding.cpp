#include "platform/http/encoding.h"

#include <zlib.h>

#include <optional>

#include "platform/http/text.h"

namespace http::detail {
namespace {

// A q-value ("1", "0.5", "0.000", "1.0"), in thousandths; nullopt when it does not parse.
std::optional<int> parseQ(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int whole = text[0] - '0';
  text.remove_prefix(1);
  int thousandths = 0;
  if (!text.empty()) {
    if (text[0] != '.' || text.size() > 4) return std::nullopt;
    int scale = 100;
    for (char c : text.substr(1)) {
      if (c < '0' || c > '9' || (whole == 1 && c != '0')) return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  return whole * 1000 + thousandths;
}

// The q-values named for gzip, identity and "*", in thousandths; -1 where not named.
struct Weights {
  int gzip = -1, identity = -1, any = -1;
};

Weights readWeights(std::string_view value) {
  Weights w;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t semi = entry.find(';');
    std::string_view coding = TrimBlanks(entry.substr(0, semi));
    if (coding.empty()) continue;
    std::optional<int> q = 1000;
    if (semi != std::string_view::npos) {
      // Only the weight is defined as a parameter: "q=<qvalue>".
      std::string_view param = TrimBlanks(entry.substr(semi + 1));
      size_t eq = param.find('=');
      if (eq == std::string_view::npos || !EqualFold(TrimBlanks(param.substr(0, eq)), "q")) {
        q = std::nullopt;
      } else {
        q = parseQ(TrimBlanks(param.substr(eq + 1)));
      }
    }
    int weight = q.value_or(0);  // a weight that does not parse allows nothing
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      w.gzip = std::max(w.gzip, weight);
    } else if (EqualFold(coding, "identity")) {
      w.identity = std::max(w.identity, weight);
    } else if (coding == "*") {
      w.any = std::max(w.any, weight);
    }
  }
  return w;
}

}  // namespace

bool Compressible(std::string_view content_type) { return MediaType(content_type) == "text/html"; }

bool AcceptsGzip(std::string_view accept_encoding) {
  Weights w = readWeights(accept_encoding);
  int gzip = w.gzip >= 0 ? w.gzip : w.any;
  if (gzip <= 0) return false;
  int identity = w.identity >= 0 ? w.identity : w.any;
  return gzip >= identity;
}

struct Gzip::State {
  z_stream z{};
};

Gzip::Gzip(int level) : state_(std::make_unique<State>()) {
  // 15 + 16: the largest window, written as a gzip member (header and CRC trailer).
  if (deflateInit2(&state_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    state_.reset();
  }
}

Gzip::~Gzip() {
  if (state_) deflateEnd(&state_->z);
}

bool Gzip::Add(std::string_view in, std::string& out) { return run(in, Z_SYNC_FLUSH, out); }

bool Gzip::Finish(std::string_view in, std::string& out) { return run(in, Z_FINISH, out); }

bool Gzip::run(std::string_view in, int flush, std::string& out) {
  z_stream& z = state_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    // Room for the whole input at worst, plus the flush marker and trailer.
    size_t room = deflateBound(&z, z.avail_in) + 64;
    size_t before = out.size();
    out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z, flush);
    out.resize(before + room - z.avail_out);
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Done once the input is in and deflate had room left over: everything is flushed.
    if (z.avail_in == 0 && z.avail_out != 0 && flush != Z_FINISH) return true;
  }
}

}  // namespace http::detail
