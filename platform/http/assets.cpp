#include "platform/http/assets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/http/answers.h"
#include "platform/http/encoding.h"
#include "platform/http/text.h"

namespace http {

struct Assets::File {
  // What tells a changed file from the one read.
  off_t size = 0;
  ino_t inode = 0;
  timespec mtime{};
  std::string body;
  std::string gzipped;  // empty: the gzip form is not smaller, the body goes as it is
  std::string etag;     // quoted
};

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes = {{
    {"css", "text/css; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"js", "text/javascript; charset=utf-8"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"woff2", "font/woff2"},
}};

// Already compressed: gzip would only add its header.
bool compressed(std::string_view name) {
  return name.ends_with(".png") || name.ends_with(".woff2");
}

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The gzip member of `in` at zlib's strongest level; empty on a zlib failure.
std::string gzip(std::string_view in) {
  z_stream z{};
  // 15 + 16: a window of 32 KB, written with a gzip header and trailer.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END ? out : std::string();
}

// The values of every field of this name, joined by ", " as a list-valued field reads.
std::string joined(const Request& r, const std::string& name) {
  std::string out;
  for (auto [it, end] = r.headers.equal_range(name); it != end; ++it) {
    if (!out.empty()) out += ", ";
    out += it->second;
  }
  return out;
}

// Whether an If-None-Match value names `etag` (weakly compared, as RFC 9110 says for it) or is
// "*".
bool matches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    size_t comma = if_none_match.find(',');
    std::string_view tag = detail::TrimBlanks(if_none_match.substr(0, comma));
    if_none_match =
        comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

bool sameFile(const struct stat& st, const auto& file) {
  return file.size == st.st_size && file.inode == st.st_ino &&
         file.mtime.tv_sec == st.st_mtim.tv_sec && file.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

}  // namespace

bool IsHashedAssetName(std::string_view name) {
  size_t last = name.rfind('.');
  if (last == std::string_view::npos || AssetContentType(name).empty()) return false;
  std::string_view rest = name.substr(0, last);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view hash = rest.substr(dot + 1);
  std::string_view base = rest.substr(0, dot);
  if (hash.size() != kAssetHashLength) return false;
  for (char c : hash) {
    if (!isLowerHex(c)) return false;
  }
  for (size_t i = 0; i < base.size(); i++) {
    char c = base[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

std::string_view AssetContentType(std::string_view name) {
  std::string_view ext = extension(name);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return {};
}

void Assets::ServeHashed(Response& w, const Request& r, std::string_view dir,
                         std::string_view name) {
  if (!IsHashedAssetName(name)) {
    Error(w, "404 page not found", 404);
    return;
  }
  std::string_view rest = name.substr(0, name.rfind('.'));
  std::string_view hash = rest.substr(rest.rfind('.') + 1);
  serve(w, r, fmt::format("{}/{}", dir, name), name, hash, std::string(kImmutableCache));
}

void Assets::ServeNamed(Response& w, const Request& r, std::string_view dir, std::string_view name,
                        int max_age_seconds) {
  serve(w, r, fmt::format("{}/{}", dir, name), name, {},
        fmt::format("public, max-age={}", max_age_seconds));
}

void Assets::serve(Response& w, const Request& r, const std::string& path, std::string_view name,
                   std::string_view etag_from_name, const std::string& cache_control) {
  std::string error;
  std::shared_ptr<const File> file = load(path, name, error);
  if (!file) {
    if (error.empty()) {
      Error(w, "404 page not found", 404);
    } else {
      Error(w, error, 500);
    }
    return;
  }
  std::string etag = etag_from_name.empty() ? file->etag : fmt::format("\"{}\"", etag_from_name);
  w.Set("Cache-Control", cache_control);
  w.Set("ETag", etag);
  if (!file->gzipped.empty()) w.Set("Vary", "Accept-Encoding");
  if (matches(joined(r, "if-none-match"), etag)) {
    w.status = 304;
    return;
  }
  w.Set("Content-Type", AssetContentType(name));
  if (!file->gzipped.empty() && detail::AcceptsGzip(joined(r, "accept-encoding"))) {
    w.Set("Content-Encoding", "gzip");
    w.body = file->gzipped;
  } else {
    w.body = file->body;
  }
}

std::shared_ptr<const Assets::File> Assets::load(const std::string& path, std::string_view name,
                                                 std::string& error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::lock_guard lock(mu_);
    files_.erase(path);  // gone with a rebuild: its memory goes too
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(path); it != files_.end() && sameFile(st, *it->second)) {
      return it->second;
    }
  }
  auto file = std::make_shared<File>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("reading asset {}: {}", name, std::strerror(errno));
    return nullptr;
  }
  struct stat opened{};
  bool ok = ::fstat(fd, &opened) == 0;
  if (ok) {
    file->body.resize(static_cast<size_t>(opened.st_size));
    size_t got = 0;
    while (ok && got < file->body.size()) {
      ssize_t n = ::read(fd, file->body.data() + got, file->body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  int read_errno = errno;
  ::close(fd);
  if (!ok) {
    error = fmt::format("reading asset {}: {}", name, std::strerror(read_errno));
    return nullptr;
  }
  // What was opened, which a replacement after the stat above may have made another file.
  file->size = opened.st_size;
  file->inode = opened.st_ino;
  file->mtime = opened.st_mtim;
  if (!compressed(name)) {
    std::string packed = gzip(file->body);
    if (!packed.empty() && packed.size() < file->body.size()) file->gzipped = std::move(packed);
  }
  file->etag = fmt::format("\"{:08x}-{:x}\"",
                           crc32(0, reinterpret_cast<const Bytef*>(file->body.data()),
                                 static_cast<uInt>(file->body.size())),
                           file->body.size());
  std::lock_guard lock(mu_);
  files_[path] = file;
  return file;
}

}  // namespace http
