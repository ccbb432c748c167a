#include "platform/base/allocator.h"

#include <malloc.h>

namespace base {

bool KeepFreedMemoryForReuse() {
  const bool arenas = mallopt(M_ARENA_MAX, kArenas) == 1;
  // Setting either threshold also stops glibc from moving them by itself.
  const bool trim = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptPerArena)) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
  return arenas && trim && mmap;
}

}  // namespace base
