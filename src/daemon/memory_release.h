// Giving freed memory back to the system after teardowns.
//
// A teardown (a daemon destroyed, a subscription torn down after a fault)
// frees what its connections, clients and store held, but glibc's malloc
// keeps the freed pages inside its arenas: many threads allocate, so the
// frees are spread over many arenas, and only the top of each heap is ever
// returned by itself. Under a long run of faults and restarts the resident
// memory of a process with a hundred daemons then creeps up although the
// heap in use stays flat. malloc_trim(0) returns every free page of every
// arena; it is done at most once per period (the directory scan, or the
// single daemon's trim ticker), and only after something was torn down.
#pragma once

namespace daemons {

// Notes that something was torn down; cheap, from any thread.
void NoteTeardown();
// Returns the free pages of every malloc arena to the system if a teardown
// was noted since the last call; true when it did.
bool ReleaseFreedMemory();

}  // namespace daemons
