// The simple generator methods: the hardware random-number card (reached
// through its vendor library "libsobol.so"), a named pipe whose path is given
// as the seed, and a linear congruential sequence (not for keys: it reports
// itself as pseudo).
#pragma once

#include "core/rand.hpp"

namespace vorna {

const RAND_METHOD* RAND_sable();
const RAND_METHOD* RAND_dev_rand();
const RAND_METHOD* RAND_crand();

// Slots of the card method.
int sable_rand_init(void* arg1, void* arg2);
int sable_rand_bytes(unsigned char* buf, int num);
int sable_rand_cleanup();

// Slots of the linear congruential method.
int crand_seed(void* buf, int num);
int crand_bytes(unsigned char* buf, int num);
int crand_cleanup();
int crand_is_pseudo();

// Longest pipe path kept by the named-pipe method, and its read time-out.
inline constexpr int RAND_DEVICE_MAX = 1024;
inline constexpr int RAND_DEVICE_TIMEOUT_SECONDS = 10;

}  // namespace vorna
