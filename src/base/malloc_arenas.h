// How many malloc arenas the program's threads share.
//
// glibc's malloc gives a thread that allocates while another holds its arena
// an arena of its own, up to eight per core. A daemon has many threads that
// each allocate a little (the shared executor's, and a gRPC publisher adds
// some twenty of its library's own), so by default a process on a many-core
// host spreads a small heap over many arenas, each keeping free pages and a
// top of its own. Two arenas hold 1 to 2 MiB less under load, at the same
// event rate (bench/e2e/memory_bench.cc); each thread's tcache takes the
// common small allocations without touching an arena at all.
#pragma once

#include <optional>

namespace base {

constexpr int kMallocArenas = 2;

// The arena limit to set: kMallocArenas, or none when the operator chose
// one (`malloc_arena_max`: MALLOC_ARENA_MAX; `tunables`: GLIBC_TUNABLES, which
// may name glibc.malloc.arena_max). Either may be null.
std::optional<int> MallocArenaLimit(const char* malloc_arena_max, const char* tunables);

// Sets the limit from the environment. Before the program starts a thread:
// a thread keeps the arena it was given.
void LimitMallocArenas();

}  // namespace base
