#include "platform/http/assets.h"

#include <string>

#include "internal/handlers/handler.h"

namespace handlers {

namespace {
// How long a browser keeps /favicon.ico before asking again: the name never changes with its
// content, so it cannot be kept for good.
constexpr int kFaviconMaxAge = 24 * 60 * 60;
}  // namespace

void Handler::Asset(http::Response& w, http::Request& r) {
  assets->ServeHashed(w, r, assets_dir, r.PathValue("file"));
}

void Handler::Favicon(http::Response& w, http::Request& r) {
  assets->ServeNamed(w, r, assets_dir, "favicon.ico", kFaviconMaxAge);
}

}  // namespace handlers
