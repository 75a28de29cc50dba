#include "base/openssl_init.h"

#include <openssl/crypto.h>

namespace base {

void InitOpenSslWithoutExitCleanup() {
  // Nothing to report on failure: OpenSSL's next use fails with its own
  // error, as it would have without this.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace base
