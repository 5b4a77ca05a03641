// The classic RSA and DSA generators over libcrypto's cores, with the old
// progress callback (stage, counter, argument) forwarded from libcrypto's
// generation callback.
#pragma once

#include "core/openssl.hpp"

namespace vorna {

using classic_gen_cb = void (*)(int p, int n, void* arg);

// A new RSA key of that many bits and public exponent e, or NULL.
::RSA* RSA_generate_key(int bits, unsigned long e, classic_gen_cb cb, void* cb_arg);
// New DSA parameters of that many bits (from the seed when one is given), or
// NULL; counter_ret and h_ret receive the search counter and generator base
// when not NULL.
::DSA* DSA_generate_parameters(int bits, unsigned char* seed, int seed_len, int* counter_ret, unsigned long* h_ret,
                               classic_gen_cb cb, void* cb_arg);
// A key pair on the parameters of dsa; 1 or 0.
int DSA_generate_key(::DSA* dsa);

}  // namespace vorna
