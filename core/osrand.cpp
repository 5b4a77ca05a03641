/*
 * Loops over getrandom to fill buffers and wipes them through libcrypto's OPENSSL_cleanse.
 */
#include "core/osrand.hpp"

#include <sys/random.h>

#include <cerrno>

#include "core/openssl.hpp"

namespace vorna {

int os_random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // Interrupted before any byte arrived: p and n still stand, so just ask again.
      if (errno == EINTR) continue;
      return 0;
    }
    // A call may return short: 256 of 300 leaves 44 for the next pass.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 1;
}

void secure_zero(void* p, size_t n) {
  if (p != nullptr && n > 0) ::OPENSSL_cleanse(p, n);
}

}  // namespace vorna
