// The engine of a local SQLite file: the writer opens it read-write (creating it, readable by
// its owner alone, when missing) in WAL mode; readers open it read-only and memory-mapped.
// Settings of every connection: extended result codes, foreign keys on, a busy timeout of
// 5 seconds, the page cache of DB::kWriterCacheKiB or DB::kReaderCacheKiB.
#pragma once

#include <memory>
#include <string>

#include "platform/sqlite/engine.h"

namespace sqlite {

std::unique_ptr<Engine> NewLocalEngine(std::string path);

}  // namespace sqlite
