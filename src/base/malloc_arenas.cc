/*
 * Caps the number of glibc malloc arenas at kMallocArenas, unless the environment already sets a
 * limit.
 */
#include "base/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace base {

std::optional<int> MallocArenaLimit(const char* malloc_arena_max, const char* tunables) {
  // An empty value counts as unset; in the tunables, the name alone is enough.
  if (malloc_arena_max != nullptr && malloc_arena_max[0] != '\0') return std::nullopt;
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) {
    return std::nullopt;
  }
  return kMallocArenas;
}

void LimitMallocArenas() {
  const auto limit =
      MallocArenaLimit(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"));
  if (limit) mallopt(M_ARENA_MAX, *limit);
}

}  // namespace base
