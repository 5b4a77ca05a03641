// GOST R 34.11-94, the 256-bit hash built on GOST 28147-89.
//
// Every 256-bit value (H, message blocks, checksum, length, step keys) is 32
// bytes with byte 0 the least significant; the first byte of a block is its
// least significant byte. The digest comes out most significant byte first
// (the reverse of RFC 5831's printed values and of the GOST engine's output).
//
// Two variants differ only for the empty message: the default variant
// (GOSTH_init) hashes one all-zero block before the length and checksum steps,
// the CryptoPro variant (CP_GOSTH_init) does not.
#pragma once

#include <cstdint>

#include "symmetric/gost89.hpp"

namespace vorna {

inline constexpr int ERR_LIB_GOSTH = 73;

// Hash parameter ids.
enum : int {
  GOSTH_ID_DEFAULT = 21,    // the toolkit's default hash S-box
  GOSTH_ID_CRYPTOPRO = 22,  // RFC 4357 id-GostR3411-94-CryptoProParamSet
  GOSTH_ID_TEST = 23,       // RFC 4357 id-GostR3411-94-TestParamSet
};

struct GOSTH_CTX {
  uint32_t H[8];             // chaining value, word 0 least significant
  uint16_t checksum[16];     // sum of the blocks modulo 2^256, limb 0 least significant
  uint16_t length[16];       // message length in bits, limb 0 least significant
  unsigned char block[32];   // buffered part of the next block
  GOSTE cipher;              // its table-holder fields hold the hash S-box
  int32_t count;             // bytes buffered (0..31), -1: default variant, no data yet
  uint32_t length_limbs;     // limbs of length in use
  uint64_t selftest_marker;  // the hash known-answer test's tag on its own contexts
};

GOSTH_CTX* GOSTH_new();
void GOSTH_clean(GOSTH_CTX* ctx);
void GOSTH_free(GOSTH_CTX* ctx);
GOSTH_CTX* GOSTH_clone(const GOSTH_CTX* ctx);
// start: eight 32-bit words or NULL (zero); sbox NULL: the default hash S-box.
int GOSTH_init(GOSTH_CTX* ctx, const uint32_t* start, const unsigned char* sbox);
int CP_GOSTH_init(GOSTH_CTX* ctx, const uint32_t* start, const unsigned char* sbox);
int GOSTH_hash_init(GOSTH_CTX* ctx, const uint32_t* start, int id);
int CP_GOSTH_hash_init(GOSTH_CTX* ctx, const uint32_t* start, int id);
// Returns the length, or 0 (a length below 1 records nothing).
int GOSTH_update(GOSTH_CTX* ctx, const void* data, int len);
// Writes 32 bytes; returns 32, or 0.
int GOSTH_final(GOSTH_CTX* ctx, unsigned char* out);
// One step of the hash over H with the 32-byte block M.
void STEP(GOSTH_CTX* ctx, const unsigned char* block);
// One-shot digest in the default variant; with out NULL the digest goes to a
// 32-byte buffer of the calling thread that its next such call overwrites.
unsigned char* GOSTH(const void* data, uint32_t len, const uint32_t* start, const unsigned char* sbox,
                     unsigned char* out);
// Digest of a whole file with the S-box of a hash id; out NULL as for GOSTH.
unsigned char* GOSTH_file_digest(const char* path, unsigned char* out, int id);

}  // namespace vorna
