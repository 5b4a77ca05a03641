// Linear congruential generator: Seed = Seed * 22695477 + 1 (mod 2^64), each
// byte bits 16..23 of the new state.
#include <cstdint>
#include <ctime>

#include "core/lock.hpp"
#include "symmetric/rand_methods.hpp"

namespace vorna {
namespace {

uint64_t Seed = 0;  // lock 17
bool inited = false;

const RAND_METHOD crand_meth = {crand_seed, crand_bytes, crand_cleanup, nullptr, nullptr,
                                nullptr,    nullptr,     crand_is_pseudo, 0};

}  // namespace

int crand_bytes(unsigned char* buf, int num) {
  if (buf == nullptr || num < 1) return 0;
  LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  if (!inited) {
    Seed = static_cast<uint32_t>(std::time(nullptr));
    inited = true;
  }
  for (int i = 0; i < num; i++) {
    Seed = Seed * 22695477u + 1u;
    buf[i] = static_cast<unsigned char>(Seed >> 16);
  }
  return num;
}

int crand_seed(void* buf, int) {
  if (buf == nullptr) return 0;
  LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  Seed = *static_cast<const unsigned char*>(buf);
  inited = true;
  return 1;
}

int crand_cleanup() {
  Seed = 0;
  return 1;
}

// The sequence is guessable from one byte or the clock: the key store must
// never count it as an initialised generator.
int crand_is_pseudo() { return 1; }

const RAND_METHOD* RAND_crand() { return &crand_meth; }

}  // namespace vorna
