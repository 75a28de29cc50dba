/*
 * Runs MallocArenaLimit over a table of the operator's two settings, passed in as strings, so the
 * test's own environment plays no part.
 */
#include "base/malloc_arenas.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The program's limit unless the operator set one, in either of glibc's
// two ways.
TEST(MallocArenaLimitTest, TheOperatorsChoiceWins) {
  struct Case {
    const char* malloc_arena_max;
    const char* tunables;
    std::optional<int> limit;
  };
  // An empty first setting counts as unset. Among the tunables only arena_max matters, wherever it
  // stands in the colon-separated list. No value means the program imposes no limit.
  const Case cases[] = {
      {nullptr, nullptr, kMallocArenas},
      {"", nullptr, kMallocArenas},
      {"8", nullptr, std::nullopt},
      {"1", "glibc.malloc.tcache_count=0", std::nullopt},
      {nullptr, "glibc.malloc.tcache_count=0", kMallocArenas},
      {nullptr, "glibc.malloc.arena_max=16", std::nullopt},
      {nullptr, "glibc.malloc.mmap_threshold=65536:glibc.malloc.arena_max=4", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MallocArenaLimit(c.malloc_arena_max, c.tunables), c.limit)
        << (c.malloc_arena_max ? c.malloc_arena_max : "(unset)") << " / "
        << (c.tunables ? c.tunables : "(unset)");
  }
}

}  // namespace
}  // namespace base
