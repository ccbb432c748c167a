#include "internal/handlers/handler.h"

#include <span>

#include "internal/handlers/view_functions.h"
#include "platform/http/answers.h"

namespace handlers {
namespace {

// Parses the files into a fresh set and runs `entry`, streaming into w. A failure after the
// first byte went out cannot take the status back, so the message then follows the partial
// page, as a client of a streaming server would see it.
void parseAndExecute(http::Response& w, std::span<const std::string> paths, std::string_view entry,
                     const tmpl::Value& data) {
  tmpl::Set set("");
  set.Funcs(sharedViewFunctions());
  if (auto parsed = set.ParseFiles(paths); !parsed) {
    http::Error(w, "Template error: " + parsed.error().Message(), 500);
    return;
  }
  const size_t written_before = w.Written();
  ResponseSink sink(w);
  if (auto executed = set.Execute(entry, data, sink); !executed) {
    std::string message = "Render error: " + executed.error().Message();
    if (w.Written() == written_before) {
      http::Error(w, message, 500);
      return;
    }
    w.Write(message);
    w.Write("\n");
    w.failure = std::move(message);
  }
}

}  // namespace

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
  return tmpl::Map{
      {"Title", std::move(title)},
      {"Username", getUsername(r)},
      {"ActivePage", std::string(active_page)},
  };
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
  parseAndExecute(w, paths, "layout", data);
}

void Handler::renderPartial(http::Response& w, std::string_view file, std::string_view name,
                            const tmpl::Value& data) {
  const std::string paths[] = {templatePath(file)};
  parseAndExecute(w, paths, name, data);
}

}  // namespace handlers
