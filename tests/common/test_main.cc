// The main of every test program: OpenSSL set up as the programs set it up
// (a test may end while a call it left behind is still inside OpenSSL on a
// pool thread), then GoogleTest.
#include <gtest/gtest.h>

#include "base/openssl_init.h"

int main(int argc, char** argv) {
  base::InitOpenSslWithoutExitCleanup();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
