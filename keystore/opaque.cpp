#include "keystore/opaque.hpp"

#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/openssl.hpp"
#include "core/osrand.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {
namespace {

// A work context for one call: its key copy is never masked, since the key
// is clear for the length of the call anyway, and the context is wiped
// before the call returns.
void work_reset(GOSTE* w) {
  GOSTE_clean(w);
  w->key.flags = GOSTE_KEY_FLAG_NOMASK;
}

// The 32-bit MAC of len bytes under the clear key.
int seal_mac(GOSTE* w, const unsigned char* data, int len, const unsigned char* key, const unsigned char* sbox,
             unsigned char* mac) {
  work_reset(w);
  return GOSTE_mac_init(w, key, sbox) && GOSTE_mac_update(w, data, len) == len && GOSTE_mac_final(w, mac, 32) == 4;
}

int seal_ecb(GOSTE* w, uint32_t direction, const unsigned char* in, unsigned char* out, int len,
             const unsigned char* key, const unsigned char* sbox) {
  work_reset(w);
  return GOSTE_simple_subst_init(w, direction, key, sbox) &&
         _GOSTE_simple_subst_update(w, const_cast<unsigned char*>(in), out, len) == len;
}

bool bad_args(const void* in, const void* out, int len, const GOSTE_KEY* key) {
  return in == nullptr || out == nullptr || key == nullptr || len < 8 || len % 8 != 0;
}

}  // namespace

OPAQUE_PRIV_KEY* OPAQUE_PRIV_KEY_new() {
  auto* k = static_cast<OPAQUE_PRIV_KEY*>(CRYPTO_malloc(sizeof(OPAQUE_PRIV_KEY)));
  if (k != nullptr) std::memset(k, 0, sizeof(OPAQUE_PRIV_KEY));
  if (k == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    VORNA_ERR(ERR_LIB_PSE, PSE_F_OPAQUE_PRIV_KEY_NEW, ERR_R_MALLOC_FAILURE);
  }
  return k;
}

void OPAQUE_PRIV_KEY_free(OPAQUE_PRIV_KEY* k) {
  if (k == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return;
  }
  secure_zero(k, sizeof(*k));
  CRYPTO_free(k);
}

unsigned char* OPAQUE_PRIV_KEY_get_priv_key(OPAQUE_PRIV_KEY* k) {
  if (k == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  return k->priv_key;
}

unsigned char* OPAQUE_PRIV_KEY_get_mac(OPAQUE_PRIV_KEY* k) {
  if (k == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  return k->mac;
}

int PSE_encrypt(const unsigned char* clear, unsigned char* out, int len, GOSTE_KEY* key, const unsigned char* sbox) {
  if (bad_args(clear, out, len, key) || !GOSTE_KEY_unmask(key)) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_ENCRYPT32, PSE_R_PSE_LIB);
    return 0;
  }
  GOSTE w;
  std::memset(static_cast<void*>(&w), 0, sizeof(w));
  // The MAC first: out may be the clear buffer itself.
  unsigned char mac[4];
  int ok = seal_mac(&w, clear, len, key->key, sbox, mac);
  if (ok) {
    ok = seal_ecb(&w, 1, clear, out, len, key->key, sbox);
    if (ok) std::memcpy(out + len, mac, 4);
  }
  GOSTE_clean(&w);
  secure_zero(mac, sizeof mac);
  if (!GOSTE_KEY_mask(key)) ok = 0;
  if (!ok) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_ENCRYPT32, PSE_R_PSE_LIB);
    return 0;
  }
  return 1;
}

int PSE_decrypt(const unsigned char* sealed, unsigned char* out, int len, GOSTE_KEY* key, const unsigned char* sbox) {
  if (bad_args(sealed, out, len, key) || !GOSTE_KEY_unmask(key)) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_DECRYPT32, PSE_R_PSE_LIB);
    return 0;
  }
  // The stored MAC is kept aside first: out may be the sealed buffer itself.
  unsigned char stored[4];
  std::memcpy(stored, sealed + len, 4);
  GOSTE w;
  std::memset(static_cast<void*>(&w), 0, sizeof(w));
  unsigned char mac[4];
  int ok = seal_ecb(&w, 0, sealed, out, len, key->key, sbox) && seal_mac(&w, out, len, key->key, sbox, mac);
  bool mac_bad = ok && ::CRYPTO_memcmp(mac, stored, 4) != 0;
  GOSTE_clean(&w);
  // The key is masked again whatever the outcome.
  if (!GOSTE_KEY_mask(key)) ok = 0;
  if (mac_bad) {
    secure_zero(out, static_cast<size_t>(len));
    ERR_set_last_error(LAST_ERROR_BAD_MAC);
    VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_DECRYPT32, PSE_R_INVALID_MAC);
    VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_DECRYPT32, PSE_R_PSE_LIB);
    return 0;
  }
  secure_zero(mac, sizeof mac);
  secure_zero(stored, sizeof stored);
  if (!ok) {
    // A MAC that could not be computed, or a key that could not be masked
    // again: the clear secret is never handed out unchecked.
    secure_zero(out, static_cast<size_t>(len));
    VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_DECRYPT32, PSE_R_PSE_LIB);
    return 0;
  }
  return 1;
}

int PSE_encrypt32(const unsigned char* clear, unsigned char* out, GOSTE_KEY* key, const unsigned char* sbox) {
  return PSE_encrypt(clear, out, 32, key, sbox);
}

int PSE_decrypt32(const unsigned char* sealed, unsigned char* out, GOSTE_KEY* key, const unsigned char* sbox) {
  return PSE_decrypt(sealed, out, 32, key, sbox);
}

}  // namespace vorna
