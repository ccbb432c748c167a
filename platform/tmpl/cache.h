// Cache: parsed template sets, kept by the bytes they were parsed from.
//
// Every Get reads its files again, so an edited file counts at the very next call; what it
// skips is the parse and the escaping analysis, when every file reads exactly as it did the
// last time. One set is kept per list of paths and function table, the last one parsed:
// the program names its template files, so that is a handful. Should a cache come to hold
// more than `max_sets`, it forgets them all and starts again.
//
//   tmpl::Cache cache;  // one for the process, passed down to whoever renders
//   auto set = cache.Get(paths, funcs);
//   if (!set) return set.error();
//   (*set)->Execute("layout", data, out);
//
// Thread safety: Get may be called from any number of threads at once, and the Sets it gives
// may be executed by many threads at once (see Set): they are shared, so never parse more
// into one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/tmpl/tmpl.h"

namespace tmpl {

class Cache {
 public:
  explicit Cache(size_t max_sets = 256) : max_sets_(max_sets) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The set parsed from the files at `paths`, in order, as Set::ParseFiles parses them, with
  // the function table `funcs` (null: none). Gives the kept set when every file's bytes equal
  // those it was parsed from, and otherwise parses them into a new set that replaces it.
  // Errors are those of ParseFiles; a failure keeps nothing new.
  base::Result<std::shared_ptr<Set>> Get(std::span<const std::string> paths,
                                         const std::shared_ptr<const FuncMap>& funcs);

 private:
  struct Entry {
    std::shared_ptr<const FuncMap> funcs;  // keeps the table, whose address is in the key
    std::vector<std::string> texts;        // the files' bytes, in the order of the paths
    std::shared_ptr<Set> set;
  };

  const size_t max_sets_;
  std::mutex mu_;  // guards sets_; never held while a file is read or parsed
  // By the function table's address and the paths.
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> sets_;
};

}  // namespace tmpl
