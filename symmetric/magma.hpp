// Magma, the 64-bit block cipher of GOST R 34.12-2015 (256-bit key), as a
// block-cipher method for the GOST R 34.13-2015 modes. Key words and block
// halves are read big-endian, in the standard's written order.
#pragma once

#include <cstdint>

#include "symmetric/gostr3413.hpp"

namespace vorna {

inline constexpr int ERR_LIB_MAGMA = 92;
enum : int {
  MAGMA_F_MAGMA_NEW = 100,
  MAGMA_F_MAGMA_INIT = 101,
};

// Key context: the round keys K1..K8 in native order.
struct MAGMA_KEY {
  uint32_t k[8];
};

void* MAGMA_new();
int MAGMA_init(void* key, const unsigned char* key_bytes, int direction);
void MAGMA_encrypt_block(void* key, const unsigned char* in, unsigned char* out);
void MAGMA_decrypt_block(void* key, const unsigned char* in, unsigned char* out);
// count independent blocks (ECB, counter blocks); in and out may be the same.
void MAGMA_encrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count);
void MAGMA_decrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count);
void MAGMA_cleanup(void* key);
void MAGMA_free(void* key);

extern const GOSTR3413_METHOD magma_method;
const GOSTR3413_METHOD* GOSTR3413_magma();

void ERR_load_MAGMA_strings();

}  // namespace vorna
