// Helpers of the self-test tests: a byte of a built-in (read-only) table
// changed in memory for the length of a scope, and a fake clock.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "symmetric/selftest.hpp"

namespace vorna::test {
inline namespace selftest_pk {

// Flips bits of one byte of static data; the page is made writable for the
// change and again for the restoring, and read-only in between.
class ChangedByte {
 public:
  ChangedByte(const void* at, unsigned char flip = 0x01) : at_(const_cast<unsigned char*>(static_cast<const unsigned char*>(at))), flip_(flip) {
    ok_ = poke();
  }
  ~ChangedByte() {
    if (ok_) poke();
  }
  ChangedByte(const ChangedByte&) = delete;
  ChangedByte& operator=(const ChangedByte&) = delete;
  bool ok() const { return ok_; }

 private:
  bool poke() {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* base = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at_) & ~(page - 1));
    if (mprotect(base, page, PROT_READ | PROT_WRITE) != 0) return false;
    volatile unsigned char* b = at_;
    *b = static_cast<unsigned char>(*b ^ flip_);
    return mprotect(base, page, PROT_READ) == 0;
  }
  unsigned char* at_;
  unsigned char flip_;
  bool ok_ = false;
};

inline time_t g_fake_now = 2000000;
inline time_t fake_clock() { return g_fake_now; }

}  // namespace selftest_pk
}  // namespace vorna::test
