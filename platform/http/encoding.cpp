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
  bool header_written = false;
  // Nothing was deflated since the start or the last full flush: a known text may follow
  // without another flush.
  bool fresh = true;
  uint32_t crc = 0;   // CRC-32 of the plain bytes so far
  uint32_t size = 0;  // their count, modulo 2^32 as the trailer has it
};

namespace {

// Raw deflate, with the largest window and zlib's usual memory level.
bool initRawDeflate(z_stream& z, int level) {
  return deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

void appendLittleEndian(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Deflates all of `in` into `out` with `flush`; false on a zlib failure.
bool deflateAll(z_stream& z, std::string_view in, int flush, std::string& out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    // Room for the whole input at worst, plus the flush marker.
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

}  // namespace

const std::string* Deflated::Of(const StaticText& text, uint32_t& crc) {
  std::call_once(text.deflated_once_, [&text] {
    const std::string& plain = text.text_;
    text.crc_ = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
    z_stream z{};
    if (!initRawDeflate(z, Gzip::kStaticLevel)) return;
    std::string coded;
    // A sync flush, never the final block: the answer goes on after it.
    if (deflateAll(z, plain, Z_SYNC_FLUSH, coded)) text.deflated_ = std::move(coded);
    deflateEnd(&z);
  });
  crc = text.crc_;
  return text.deflated_.empty() ? nullptr : &text.deflated_;
}

Gzip::Gzip(int level) : state_(std::make_unique<State>()) {
  if (!initRawDeflate(state_->z, level)) state_.reset();
}

Gzip::~Gzip() {
  if (state_) deflateEnd(&state_->z);
}

bool Gzip::Reset() {
  State& st = *state_;
  st.header_written = false;
  st.fresh = true;
  st.crc = 0;
  st.size = 0;
  return deflateReset(&st.z) == Z_OK;
}

std::unique_ptr<Gzip> GzipPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Gzip> gzip = std::move(idle_.back());
      idle_.pop_back();
      return gzip;
    }
  }
  auto gzip = std::make_unique<Gzip>(level_);
  if (!gzip->ok()) return nullptr;
  return gzip;
}

void GzipPool::Give(std::unique_ptr<Gzip> gzip) {
  // Reset here rather than in Take: the next answer need not wait for it.
  if (gzip == nullptr || !gzip->Reset()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < keep_) idle_.push_back(std::move(gzip));
}

bool Gzip::Add(std::string_view in, std::span<const Response::StaticPiece> statics,
               std::string& out) {
  return encode(in, statics, Z_SYNC_FLUSH, out);
}

bool Gzip::Finish(std::string_view in, std::span<const Response::StaticPiece> statics,
                  std::string& out) {
  if (!encode(in, statics, Z_FINISH, out)) return false;
  appendLittleEndian(out, state_->crc);
  appendLittleEndian(out, state_->size);
  return true;
}

bool Gzip::encode(std::string_view in, std::span<const Response::StaticPiece> statics, int flush,
                  std::string& out) {
  State& st = *state_;
  if (!st.header_written) {
    // Deflate, no flags, no time, no extra flags, Unix: what zlib itself writes.
    static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
    out.append(kHeader, sizeof kHeader);
    st.header_written = true;
  }
  size_t at = 0;
  for (const Response::StaticPiece& piece : statics) {
    const std::string& text = piece.text->text();
    if (piece.offset < at || piece.offset > in.size() || in.size() - piece.offset < text.size() ||
        in.compare(piece.offset, text.size(), text) != 0) {
      continue;  // not the marked text any more: it goes through as plain bytes
    }
    uint32_t text_crc = 0;
    const std::string* deflated = Deflated::Of(*piece.text, text_crc);
    if (deflated == nullptr) continue;
    std::string_view before = in.substr(at, piece.offset - at);
    // A full flush forgets the window: nothing deflated later refers back past the text.
    if ((!before.empty() || !st.fresh) && !run(before, Z_FULL_FLUSH, out)) return false;
    out.append(*deflated);
    st.crc =
        static_cast<uint32_t>(crc32_combine(st.crc, text_crc, static_cast<z_off_t>(text.size())));
    st.size += static_cast<uint32_t>(text.size());
    st.fresh = true;
    at = piece.offset + text.size();
  }
  return run(in.substr(at), flush, out);
}

bool Gzip::run(std::string_view in, int flush, std::string& out) {
  State& st = *state_;
  if (!in.empty()) {
    st.crc = static_cast<uint32_t>(
        crc32(st.crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    st.size += static_cast<uint32_t>(in.size());
    st.fresh = false;
  }
  // A sync flush with nothing new since the last one would give zlib nothing to do.
  if (in.empty() && st.fresh && flush != Z_FINISH) return true;
  if (!deflateAll(st.z, in, flush, out)) return false;
  if (flush == Z_FULL_FLUSH) st.fresh = true;
  return true;
}

}  // namespace http::detail
