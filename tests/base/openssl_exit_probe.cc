// A program whose threads are inside OpenSSL when main returns, as threads
// of the programs' pools may be after their orderly stop (a TLS call that
// the stop cancelled, still closing its connection): the probe that
// openssl_exit_test.cc runs. It starts the way the programs start, then
// lets four threads make and free TLS contexts and connections, hash and
// draw random bytes without pause, and returns from main while they do.
#include <atomic>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "base/openssl_init.h"

namespace {

std::atomic<int> g_working{0};

void Work() {
  bool counted = false;
  for (;;) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    unsigned char bytes[32];
    unsigned int length = 0;
    RAND_bytes(bytes, sizeof bytes);
    EVP_Digest(bytes, sizeof bytes, bytes, &length, EVP_sha256(), nullptr);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    if (!counted) {
      counted = true;
      ++g_working;
    }
  }
}

}  // namespace

int main() {
  base::InitOpenSslWithoutExitCleanup();
  for (int i = 0; i < 4; ++i) {
    // Never joined, like the pools' threads: the process's end ends them.
    std::thread(Work).detach();
  }
  while (g_working.load() < 4) std::this_thread::yield();
  return 0;
}
