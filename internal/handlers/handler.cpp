#include "internal/handlers/handler.h"

#include <ctime>
#include <span>

#include "internal/handlers/view_functions.h"
#include "internal/middleware/auth.h"
#include "platform/http/answers.h"
#include "platform/session/session.h"

namespace handlers {
namespace {

// Long enough for the redirect and the page after it, short enough that a message never turns
// up on a later, unrelated visit.
constexpr int kFlashSeconds = 60;

session::Options flashOptions(int max_age) {
  return {.path = "/", .max_age = max_age, .http_only = true, .same_site = session::SameSite::kLax};
}

// Appends the flash cookie with this value and lifetime to w; a value that cannot be written
// is dropped (see Handler::flash).
void setFlashCookie(http::Response& w, std::string_view value, int max_age) {
  auto cookie = session::FormatCookie(kFlashCookie, value, flashOptions(max_age),
                                      static_cast<int64_t>(std::time(nullptr)));
  if (cookie) w.Add("Set-Cookie", *cookie);
}

// The session a flash message belongs to: a digest of the request's session cookie.
std::string flashOwner(const session::Store& store, const http::Request& r) {
  return store.Digest(r, middleware::kSessionName);
}

// The keepsake ResponseSink leaves in a static text's memo.
struct KeptText final : tmpl::Keepsake {
  explicit KeptText(std::string_view text)
      : text(std::make_shared<const http::StaticText>(std::string(text))) {}
  std::shared_ptr<const http::StaticText> text;
};

// Takes the set of the files' current bytes and runs `entry`, streaming into w. A failure
// after the first byte was written cannot take the status back: the page ends with a line that
// says it is incomplete (whatever element was open: tables and selects are closed first, so it
// shows last), the error goes to the log alone, and the answer is marked incomplete, so the
// connection ends without the body's end.
void parseAndExecute(tmpl::Cache& cache, http::Response& w, std::span<const std::string> paths,
                     std::string_view entry, const tmpl::Value& data) {
  auto set = cache.Get(paths, sharedViewFunctions());
  if (!set) {
    http::Error(w, "Template error: " + set.error().Message(), 500);
    return;
  }
  const size_t written_before = w.Written();
  ResponseSink sink(w);
  if (auto executed = (*set)->Execute(entry, data, sink); !executed) {
    std::string message = "Render error: " + executed.error().Message();
    if (w.Written() == written_before) {
      http::Error(w, message, 500);
      return;
    }
    EndIncomplete(w, std::move(message));
  }
}

}  // namespace

void EndIncomplete(http::Response& w, std::string failure) {
  w.Write(
      "\n</select></table></table><p class=\"alert-error\" role=\"alert\" data-incomplete>"
      "This page is incomplete: an error stopped it. Reload to try again.</p>\n");
  w.failure = std::move(failure);
  w.incomplete = true;
}

void ResponseSink::WriteStatic(std::string_view text, tmpl::TextMemo& memo) {
  auto kept = std::dynamic_pointer_cast<const KeptText>(memo.Load());
  if (kept == nullptr) {
    kept = std::dynamic_pointer_cast<const KeptText>(memo.Keep(std::make_shared<KeptText>(text)));
  }
  if (kept == nullptr) {
    w_.Write(text);  // another kind of sink keeps its own there
    return;
  }
  w_.WriteStatic(kept->text);
}

std::string cleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, floor) can never be taken back by "..": the root, or leading ".." elements.
  size_t floor = 0;
  if (rooted) {
    out += '/';
    r = 1;
    floor = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        size_t keep = out.size() - 1;
        while (keep > floor && out[keep] != '/') --keep;
        out.resize(keep);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

void logReadFailure(const http::Request& r, const base::Error& e) {
  if (!e.IsNotFound()) http::LogFailure(r, e.Message());
}

tmpl::Map Handler::pageData(http::Request& r, std::string title, std::string_view active_page) {
  tmpl::Map data{
      {"Title", std::move(title)},
      {"Username", getUsername(r)},
      {"ActivePage", std::string(active_page)},
  };
  if (auto cookie = r.Cookie(kFlashCookie); cookie) {
    // Held to its own lifetime (a client may keep sending it after its Max-Age) and to the
    // session that received it.
    if (auto values = Store.Decode(kFlashCookie, *cookie, kFlashSeconds); values) {
      auto text = values->find("text");
      auto link = values->find("link");
      auto owner = values->find("session");
      const bool own_session =
          owner != values->end() && owner->second == session::Value(flashOwner(Store, r));
      if (own_session && text != values->end() &&
          std::holds_alternative<std::string>(text->second)) {
        data["Flash"] = std::get<std::string>(text->second);
        const std::string* path =
            link != values->end() ? std::get_if<std::string>(&link->second) : nullptr;
        // Only a path of this site is ever linked, whatever the cookie says ("//host" and
        // "/\host" lead to another host in a browser).
        const bool own = path != nullptr && path->starts_with('/') && !path->starts_with("//") &&
                         !path->starts_with("/\\");
        data["FlashLink"] = own ? *path : std::string();
      }
    }
  }
  return data;
}

void Handler::flash(http::Response& w, const http::Request& r, const std::string& text,
                    const std::string& link) {
  session::Values values{{"text", text}, {"session", flashOwner(Store, r)}};
  if (!link.empty()) values["link"] = link;
  if (auto value = Store.Encode(kFlashCookie, values); value) {
    setFlashCookie(w, *value, kFlashSeconds);
  }
}

std::string Handler::templatePath(std::string_view file) const {
  if (templates_dir.empty()) return file.empty() ? std::string() : cleanFilePath(file);
  if (file.empty()) return cleanFilePath(templates_dir);
  std::string joined = templates_dir;
  joined += '/';
  joined += file;
  return cleanFilePath(joined);
}

void Handler::render(http::Response& w, const std::vector<std::string>& files,
                     const tmpl::Value& data) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) paths.push_back(templatePath(file));
  // The page shows the flash message (the layout prints "Flash"): it is spent.
  if (data.Get("Flash").is_text()) setFlashCookie(w, "", -1);
  parseAndExecute(*templates, w, paths, "layout", data);
}

void Handler::renderPartial(http::Response& w, std::string_view file, std::string_view name,
                            const tmpl::Value& data) {
  const std::string paths[] = {templatePath(file)};
  parseAndExecute(*templates, w, paths, name, data);
}

void Handler::renderPartial(http::Response& w, const std::vector<std::string>& files,
                            std::string_view name, const tmpl::Value& data) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) paths.push_back(templatePath(file));
  parseAndExecute(*templates, w, paths, name, data);
}

}  // namespace handlers
