// The memory allocator's policy for a server with one thread per connection.
//
// glibc gives busy threads arenas of their own and, whenever more than 128 KiB is free at the
// top of an arena, hands that memory back to the system at once (madvise). Handing memory back
// from a process whose threads run on many cores makes the kernel interrupt every one of those
// cores to flush its address cache; with every request freeing its page's memory, that
// flushing took most of the machine's time under load (GET /login at 64 connections: 60 % of
// all cycles, half the rate). KeepFreedMemoryForReuse keeps up to kKeptPerArena free at the top
// of each arena for the next request instead. Memory still goes back to the system beyond it,
// and blocks of kMmapThreshold and more still come from and go to the system directly.
//
// Call once, at the start of main, before any thread starts.
#pragma once

#include <cstddef>

namespace base {

inline constexpr size_t kKeptPerArena = size_t{4} << 20;
inline constexpr size_t kMmapThreshold = size_t{4} << 20;

// Applies the policy; false when the allocator refused a setting (the defaults then stay).
bool KeepFreedMemoryForReuse();

}  // namespace base
