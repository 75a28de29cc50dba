// A program that returns from main while other threads are inside OpenSSL
// ends with status 0: OpenSSL, set up as the programs set it up, has no
// exit-time cleanup that would free its tables from under those threads.
#include <chrono>

#include <gtest/gtest.h>

#include "common/run_binary.h"

namespace {

using namespace std::chrono_literals;

TEST(OpenSslExitTest, ThreadsInsideOpenSslAtExitDoNotCrashTheProgram) {
  // The cleanup's race with the threads is lost only now and then: a few
  // runs make a crash all but certain.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const test_support::RunResult r = test_support::RunBinary(
        {}, test_support::RunOptions{.program = OGB_OPENSSL_EXIT_PROBE, .limit = 60s});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
