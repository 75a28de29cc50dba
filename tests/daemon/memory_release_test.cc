// Freed memory goes back to the system after a teardown: the pages that
// glibc's malloc keeps in the middle of an arena (which it never returns by
// itself) are released once a teardown was noted, and only then.
#include "daemon/memory_release.h"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(MemoryRelease, FreedPagesGoBackOnlyAfterATeardown) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps its own pages";
#endif
  daemons::ReleaseFreedMemory();  // whatever an earlier test noted
  EXPECT_FALSE(daemons::ReleaseFreedMemory());

  // 64 MiB in 1 KiB blocks on a thread of their own (an arena other than the
  // main one, as a daemon's threads use), all freed but every 64th: the
  // blocks kept pin the heap's top, so nothing is returned by itself.
  constexpr std::size_t kBlocks = 64 * 1024;
  std::vector<char*> kept;
  std::thread([&] {
    std::vector<char*> blocks(kBlocks);
    for (auto& b : blocks) {
      b = new char[1024];
      b[0] = 1;
      b[512] = 1;
    }
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (i % 64 == 63) {
        kept.push_back(blocks[i]);
      } else {
        delete[] blocks[i];
      }
    }
  }).join();
  const long before = ResidentKiB();
  EXPECT_FALSE(daemons::ReleaseFreedMemory());  // no teardown noted: nothing done
  EXPECT_GT(ResidentKiB(), before - 16 * 1024);

  daemons::NoteTeardown();
  EXPECT_TRUE(daemons::ReleaseFreedMemory());
  const long after = ResidentKiB();
  EXPECT_LT(after, before - 32 * 1024) << "before " << before << " KiB, after " << after << " KiB";
  EXPECT_FALSE(daemons::ReleaseFreedMemory());  // once per teardown noted
  for (char* b : kept) delete[] b;
}

}  // namespace
