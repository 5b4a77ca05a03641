// Bytes from the operating system's random source, for masks and seeds that
// must not be guessable. Never touches the C library's rand state.
#pragma once

#include <cstddef>

namespace vorna {

// Fills buf with n random bytes; returns 1, or 0 when the source failed.
int os_random_bytes(void* buf, size_t n);

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void secure_zero(void* p, size_t n);

// The same for small locals on hot paths (a hash's per-block state): inlined
// stores, kept by a compiler barrier that treats the bytes as read.
inline void secure_zero_inline(void* p, size_t n) {
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace vorna
