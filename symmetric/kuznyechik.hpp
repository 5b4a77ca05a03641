// Kuznyechik, the 128-bit block cipher of GOST R 34.12-2015 (256-bit key), as
// a block-cipher method for the GOST R 34.13-2015 modes. Blocks and keys are
// byte strings in the standard's written order: byte 0 is the standard's a15.
#pragma once

#include "symmetric/gostr3413.hpp"

namespace vorna {

inline constexpr int ERR_LIB_KUZ = 90;
enum : int {
  KUZ_F_KUZ_NEW = 100,
  KUZ_F_KUZ_INIT = 101,
};

// Key context: the round keys K1..K10, then the ten working keys of the
// direction it was keyed for (a copy of K1..K10 to encrypt; K1, L^-1(K2),
// ..., L^-1(K10) to decrypt).
struct KUZ_KEY {
  alignas(16) unsigned char k[20][16];
};

void* KUZ_new();
int KUZ_init(void* key, const unsigned char* key_bytes, int direction);
void KUZ_encrypt_block(void* key, const unsigned char* in, unsigned char* out);
void KUZ_decrypt_block(void* key, const unsigned char* in, unsigned char* out);
// count independent blocks (ECB, counter blocks); in and out may be the same.
void KUZ_encrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count);
void KUZ_decrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count);
void KUZ_cleanup(void* key);
void KUZ_free(void* key);

extern const GOSTR3413_METHOD kuznyechik_method;
const GOSTR3413_METHOD* GOSTR3413_kuznyechik();

// The standard's R and R^-1 on one block.
void funcR(const unsigned char* block, unsigned char* out);
void funcInvR(const unsigned char* block, unsigned char* out);

void ERR_load_KUZ_strings();

}  // namespace vorna
