/*
 * One atomic flag carries teardown notes to the next trim.
 */
#include "daemon/memory_release.h"

#include <malloc.h>

#include <atomic>

namespace daemons {
namespace {

std::atomic<bool> torn_down{false};

}  // namespace

void NoteTeardown() { torn_down.store(true, std::memory_order_relaxed); }

bool ReleaseFreedMemory() {
  // Cleared before trimming, so a teardown noted meanwhile counts next time.
  if (!torn_down.exchange(false, std::memory_order_relaxed)) return false;
  malloc_trim(0);
  return true;
}

}  // namespace daemons
