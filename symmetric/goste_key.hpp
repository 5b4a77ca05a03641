// GOSTE_KEY: a 32-byte GOST 28147-89 key held XOR-masked in memory with a
// CRC-32 check of its clear value. The masking operations themselves live in
// symmetric/mask_key.hpp.
#pragma once

#include <cstdint>

namespace vorna {

// Key flags.
inline constexpr uint32_t GOSTE_KEY_FLAG_NOMASK = 0x1;  // never masked: masking and unmasking do nothing
inline constexpr uint32_t GOSTE_KEY_FLAG_MASKED = 0x4;  // the key bytes hold key XOR mask now

struct GOSTE_KEY {
  unsigned char key[32];  // eight little-endian words K0..K7 (masked while GOSTE_KEY_FLAG_MASKED)
  uint32_t check;         // CRC-32 register of the clear key, 0 stored as 0xFFFFFFFF
  unsigned char* mask;    // 32 owned mask bytes, NULL until the first masking
  int64_t mask_time;      // seconds since the epoch when the mask was drawn
  uint32_t flags;
};

// A zeroed key object, or NULL (last error 11).
GOSTE_KEY* GOSTE_KEY_new();
// Loads 32 clear key bytes: stores them, computes the check and masks them.
int GOSTE_KEY_init(GOSTE_KEY* k, const unsigned char* key);
// Destroys the key and releases the object; NULL is accepted.
void GOSTE_KEY_free(GOSTE_KEY* k);
// Destroys the key and keeps the object; NULL is accepted.
void GOSTE_KEY_clean(GOSTE_KEY* k);

}  // namespace vorna
