#include "platform/base/allocator.h"

#include <malloc.h>

namespace base {

bool KeepFreedMemoryForReuse() {
  // Setting either value also stops glibc from moving the thresholds by itself.
  const bool trim = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptPerArena)) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
  return trim && mmap;
}

}  // namespace base
