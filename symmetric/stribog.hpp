// GOST R 34.11-2012 (Streebog) with 256-bit and 512-bit digests.
//
// Values of 512 bits are 64 bytes with byte 0 the least significant; message
// bytes fill a block in order. The digest is written in that order, so it is
// the standard's printed hash value read backwards. The bit counter and the
// checksum are fixed-width 512-bit numbers (eight 64-bit words, word 0 least
// significant) that live inside the context.
#pragma once

#include <cstdint>

namespace vorna {

inline constexpr int ERR_LIB_STRIBOG = 88;

// Function codes of library 88.
enum : int {
  STRIBOG_F_INIT = 100,
  STRIBOG_F_UPDATE = 101,
  STRIBOG_F_FINAL = 102,
  STRIBOG_F_GN = 103,
  STRIBOG_F_G0 = 104,
  STRIBOG_F_UPDATELEN = 105,
  STRIBOG_F_UPDATESUM = 106,
  STRIBOG_F_UPDATEBLOCK = 107,
  STRIBOG_F_UPDATELASTBLOCK = 108,
  STRIBOG_F_NEW = 109,
  STRIBOG_F_CLONE = 110,
};

struct STRIBOG {
  uint64_t h[8];         // chaining value
  uint8_t block[64];     // buffered message bytes
  uint32_t digest_size;  // 256 or 512 (bits)
  uint64_t N[8];         // message bits processed, modulo 2^512
  uint64_t checksum[8];  // sum of the message blocks, modulo 2^512
  uint32_t count;        // bytes in block, 0 .. 63 between calls
  uint32_t live;         // 1 from Init to Final: the counters are in use
};

STRIBOG* STRIBOG_new();
int STRIBOG_Init(STRIBOG* ctx, int bits);
int STRIBOG256_Init(STRIBOG* ctx);
int STRIBOG512_Init(STRIBOG* ctx);
int STRIBOG_Update(STRIBOG* ctx, const void* data, uint64_t length);
// Writes 32 or 64 bytes and stores the count through outlen.
int STRIBOG_Final(STRIBOG* ctx, unsigned char* out, unsigned int* outlen);
STRIBOG* STRIBOG_clone(const STRIBOG* ctx);
void STRIBOG_free(STRIBOG* ctx);

}  // namespace vorna
