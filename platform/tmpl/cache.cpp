#include "platform/tmpl/cache.h"

#include <fmt/format.h>

#include "platform/tmpl/internal.h"

namespace tmpl {
namespace {

std::string keyOf(std::span<const std::string> paths, const FuncMap* funcs) {
  std::string key = fmt::format("{}", static_cast<const void*>(funcs));
  // NUL cannot stand in a path, so no two lists of paths give the same key.
  for (const std::string& path : paths) {
    key += '\0';
    key += path;
  }
  return key;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<std::shared_ptr<Set>> Cache::Get(std::span<const std::string> paths,
                                              const std::shared_ptr<const FuncMap>& funcs) {
  if (paths.empty()) return base::Fail("template: no files named in call to ParseFiles");
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) {
    auto text = internal::ReadFile(path);
    if (!text) {
      // ParseFiles decides which error comes first when an earlier file does not parse
      // either; failures are rare enough to pay for the second reading.
      auto set = std::make_shared<Set>("");
      if (funcs) set->Funcs(funcs);
      if (auto parsed = set->ParseFiles(paths); !parsed) return base::Fail(parsed.error());
      return set;
    }
    texts.push_back(std::move(*text));
  }

  const std::string key = keyOf(paths, funcs.get());
  std::shared_ptr<const Entry> kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = sets_.find(key); it != sets_.end()) kept = it->second;
  }
  if (kept != nullptr && kept->texts == texts) return kept->set;

  auto set = std::make_shared<Set>("");
  if (funcs) set->Funcs(funcs);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto parsed = set->Parse(baseName(paths[i]), texts[i]); !parsed) {
      return base::Fail(parsed.error());
    }
  }
  auto entry = std::make_shared<const Entry>(Entry{funcs, std::move(texts), set});
  std::lock_guard lock(mu_);
  if (sets_.size() >= max_sets_ && !sets_.contains(key)) sets_.clear();
  sets_[key] = std::move(entry);
  return set;
}

}  // namespace tmpl
