// The toolkit's big number: its own record, so that a secret value can rest
// in memory XOR-masked (BN_mask / BN_unmask in core/mask_bn.hpp).
//
// libcrypto 3's ::BIGNUM is opaque, so this record keeps its own digit array
// (64-bit words, least significant first) beside top, dmax, neg, flags, the
// mask digits and the check word. Arithmetic runs on libcrypto: move a plain
// value into a ::BIGNUM with bn_to_openssl (constant-time flag for secrets),
// operate, move the result back with bn_from_openssl, and release the
// temporary with ::BN_clear_free (BnOsslPtr does that). Only secrets must rest
// in this record; code that keeps public values (curve coordinates, public
// points) may hold ::BIGNUMs directly.
#pragma once

#include <cstdint>
#include <memory>

#include "core/openssl.hpp"

namespace vorna {

// Record flags.
inline constexpr int BN_FLG_MALLOCED = 0x1;     // made by BN_new; release frees it
inline constexpr int BN_FLG_STATIC_DATA = 0x2;  // digit array not owned, never released
inline constexpr int BN_FLG_MASKED = 0x8;       // digits hold digits XOR mask; mask owned
inline constexpr int BN_FLG_FREE = 0x8000;      // BN_free ran on a record it did not allocate

struct BIGNUM {
  uint64_t* d;     // digits, least significant first
  int top;         // digits in use
  int dmax;        // digits allocated (size of d and of mask)
  int neg;         // 1 for a negative value
  int flags;
  uint64_t* mask;  // dmax mask digits while masked, else NULL
  uint64_t check;  // CRC-32 register of the plain digits (dmax * 8 bytes)
};

BIGNUM* BN_new();
void BN_init(BIGNUM* a);
void BN_free(BIGNUM* a);
void BN_clear(BIGNUM* a);
void BN_clear_free(BIGNUM* a);
BIGNUM* BN_dup_masked(const BIGNUM* a);
BIGNUM* BN_dup(const BIGNUM* a);
BIGNUM* bn_dup_expand(const BIGNUM* a, int words);
// Exactly n bytes, big-endian, left-padded; returns the significant byte count
// (0 for a zero value, for a value longer than n, or on failure).
int BN_bn2bin_n(const BIGNUM* a, unsigned char* out, int n);
// Size of the value in bits (0 for zero or NULL); works on masked values too.
int BN_num_bits(const BIGNUM* a);

// Digit arrays: zeroed on allocation; bn_words_free wipes before releasing.
uint64_t* bn_words_new(int n);
void bn_words_free(uint64_t* p, int n);

// ---- Bridge to libcrypto's arithmetic ----
struct BnOsslFree {
  void operator()(::BIGNUM* b) const { ::BN_clear_free(b); }
};
using BnOsslPtr = std::unique_ptr<::BIGNUM, BnOsslFree>;

// A fresh ::BIGNUM with the value of a (a masked value is unmasked into a
// wiped temporary); with consttime the ::BIGNUM gets libcrypto's constant-time
// flag. NULL for NULL, a failed unmask or no memory.
::BIGNUM* bn_to_openssl(const BIGNUM* a, bool consttime);
// Sets r to the plain value of b, growing r's digit array when needed; a mask
// r held is dropped. Returns 1, or 0 (NULL argument or no memory).
int bn_from_openssl(BIGNUM* r, const ::BIGNUM* b);

}  // namespace vorna
