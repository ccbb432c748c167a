// The memory allocator's policy for a server with one thread per connection.
//
// glibc's defaults suit such a server badly in three ways:
//  - It gives busy threads arenas of their own, up to 8 per core, and an arena keeps what its
//    threads' largest pages took, in pieces it cannot hand back. At 64 connections on the 10x
//    data (bench/soak.sh) the server held 4.7 GB resident after four minutes; with 4 shared
//    arenas 0.64 GB, with 2 0.46 GB, with 8 1.0 GB. Four cost GET /login nothing measurable,
//    two cost it a quarter of its rate (threads wait for each other's allocations).
//  - Whenever more than 128 KiB is free at the top of an arena, it hands that memory back to
//    the system at once (madvise). Handing memory back from a process whose threads run on
//    many cores makes the kernel interrupt every one of those cores to flush its address
//    cache; with every request freeing its page's memory, that took most of the machine's
//    time under load (GET /login at 64 connections: 60 % of all cycles, half the rate).
//  - It raises the size from which it maps a block on its own to that of the largest such
//    block freed so far, and lets an arena keep twice that unused: after a few requests with
//    a megabyte of header, every arena would keep megabytes for good.
// KeepFreedMemoryForReuse sets kArenas arenas, and fixes both thresholds: up to kKeptPerArena
// stays free at the top of an arena for the next request (the login page's request churns
// less), and blocks of kMmapThreshold and more (glibc's starting value) are mapped on their
// own and unmapped when freed.
//
// Call once, at the start of main, before any thread starts.
#pragma once

#include <cstddef>

namespace base {

inline constexpr int kArenas = 4;
inline constexpr size_t kKeptPerArena = size_t{512} << 10;
inline constexpr size_t kMmapThreshold = size_t{128} << 10;

// Applies the policy; false when the allocator refused a setting (its default then stays).
bool KeepFreedMemoryForReuse();

}  // namespace base
