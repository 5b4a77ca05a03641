// The seal that protects a secret at rest under a GOST 28147-89 key: the
// secret encrypted by simple substitution, followed by the 32-bit MAC of the
// clear secret. A 32-byte secret becomes the 36-byte OPAQUE_PRIV_KEY.
#pragma once

#include "symmetric/goste_key.hpp"

namespace vorna {

struct OPAQUE_PRIV_KEY {
  unsigned char priv_key[32];  // the secret, encrypted
  unsigned char mac[4];        // MAC of the clear secret
};
static_assert(sizeof(OPAQUE_PRIV_KEY) == 36);

// Key-store function codes of the seal.
inline constexpr int PSE_F_PSE_DECRYPT32 = 104;
inline constexpr int PSE_F_PSE_ENCRYPT32 = 105;
inline constexpr int PSE_F_OPAQUE_PRIV_KEY_NEW = 137;
inline constexpr int PSE_R_PSE_LIB = 74;
inline constexpr int PSE_R_INVALID_MAC = 100;

OPAQUE_PRIV_KEY* OPAQUE_PRIV_KEY_new();
void OPAQUE_PRIV_KEY_free(OPAQUE_PRIV_KEY* k);
unsigned char* OPAQUE_PRIV_KEY_get_priv_key(OPAQUE_PRIV_KEY* k);
unsigned char* OPAQUE_PRIV_KEY_get_mac(OPAQUE_PRIV_KEY* k);

// Seals len clear bytes (a multiple of 8) into out: len encrypted bytes, then
// the 4-byte MAC. out may be clear itself. sbox NULL means GOSTE_sbox.
int PSE_encrypt(const unsigned char* clear, unsigned char* out, int len, GOSTE_KEY* key, const unsigned char* sbox);
// Opens len + 4 sealed bytes into len bytes of out; a MAC that differs fails
// with last error 3 and leaves out zeroed.
int PSE_decrypt(const unsigned char* sealed, unsigned char* out, int len, GOSTE_KEY* key, const unsigned char* sbox);
int PSE_encrypt32(const unsigned char* clear, unsigned char* out, GOSTE_KEY* key, const unsigned char* sbox);
int PSE_decrypt32(const unsigned char* sealed, unsigned char* out, GOSTE_KEY* key, const unsigned char* sbox);

}  // namespace vorna
