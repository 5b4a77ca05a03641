// The GOST gamma random generator: GOST 28147-89 in gamma (counter) mode
// under a key and synchronisation value derived from its one seed by a
// GOST R 34.11-94 function salted with time stamps. Output is cut from
// 4,096-byte blocks of gamma; every byte handed out is erased. Reached through
// the service (lock 17).
#pragma once

#include <cstdint>

#include "core/rand.hpp"

namespace vorna {

inline constexpr int RAND_GAMMA_BUFFER = 4096;

const RAND_METHOD* RAND_gamma();

// 32-byte digest of a time-stamp record (clock readings, value, a call
// counter) followed by data when given. out NULL: a per-thread buffer.
// Returns the buffer, or NULL when the digest failed.
unsigned char* gettimestamp(unsigned char* out, uint64_t value, const unsigned char* data, int len);

// Time-salted derivation of outlen bytes from in (in NULL: none). 1 or 0.
int PRF(const unsigned char* in, int inlen, unsigned char* out, int outlen);

// Slots of the method. gamma_rand_seed takes one seed in the generator's life
// and writes `len` bytes of its output over the seed buffer.
int gamma_rand_seed(void* seed, int len);
int gamma_rand_bytes(unsigned char* buf, int num);
int gamma_rand_cleanup();
int gamma_rand_info(void* arg);
// Output bytes buffered and not yet handed out (for checks of the accounting).
int gamma_rand_buffered();
// Entropy gathering and seeding (symmetric/rand_entropy.cpp).
int gamma_rand_init(void* out, void* callback_pair);

}  // namespace vorna
