// Assets: the files a page loads (scripts, stylesheets, icons), read from a directory and sent
// under names that carry a hash of their content, so that a browser may keep each one for a
// year without asking again: a changed file is a new name.
//
// A file is read the first time it is asked for and again whenever its size, modification time
// or inode changes, as the templates are; its gzip form is made once, at the strongest level,
// when it is read. Only names of the form below are ever opened, so a request cannot reach a
// file outside the directory nor one without a content hash in its name.
//
//   http::Assets assets;  // one for the process
//   assets.ServeHashed(w, r, "static", "htmx.0123456789ab.js");
//
// Thread safety: one Assets may serve any number of requests at once; the files it keeps are
// guarded by its mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace http {

// How long a browser keeps a file whose name carries its content hash.
inline constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";

// True for the name of a hashed asset: a base of lower-case letters, digits, "-" and "_"
// (starting with a letter or digit), a dot, the hash (kAssetHashLength lower-case hex digits),
// a dot and an extension that names a known type (js, css, svg, ico, png, woff2).
inline constexpr size_t kAssetHashLength = 12;
[[nodiscard]] bool IsHashedAssetName(std::string_view name);

// The content type of a file by its extension ("text/javascript; charset=utf-8" for js, ...),
// or empty text for an extension that is not served.
[[nodiscard]] std::string_view AssetContentType(std::string_view name);

class Assets {
 public:
  Assets() = default;
  Assets(const Assets&) = delete;
  Assets& operator=(const Assets&) = delete;

  // Answers a GET or HEAD for the file `name` of directory `dir` when `name` is a hashed asset
  // name (IsHashedAssetName) and the file exists: 200 with its content type, "Cache-Control:
  // public, max-age=31536000, immutable" and the hash as a strong ETag; 304 without a body
  // when "If-None-Match" names that ETag (or "*"). Its gzip form when the request accepts gzip
  // and that form is smaller ("Vary: Accept-Encoding" on every answer of a file that has one).
  // Any other name, and a file that does not exist, get 404 "404 page not found"; a file that
  // exists but cannot be read, 500 with the reason.
  void ServeHashed(Response& w, const Request& r, std::string_view dir, std::string_view name);

  // The same for a file that keeps one name whatever its content (`name` chosen by the
  // program, such as "favicon.ico"): kept for `max_age_seconds` and then asked again, with an
  // ETag made from its content.
  void ServeNamed(Response& w, const Request& r, std::string_view dir, std::string_view name,
                  int max_age_seconds);

 private:
  struct File;
  void serve(Response& w, const Request& r, const std::string& path, std::string_view name,
             std::string_view etag_from_name, const std::string& cache_control);
  // The file at `path` as last read, read again when it changed; null when it does not exist
  // (`error` empty) or cannot be read (`error` says why).
  std::shared_ptr<const File> load(const std::string& path, std::string_view name,
                                   std::string& error);

  std::mutex mu_;  // guards files_; never held while a file is read or compressed
  std::map<std::string, std::shared_ptr<const File>, std::less<>> files_;  // by path
};

}  // namespace http
