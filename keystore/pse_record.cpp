/*
 * Creates, shares and releases the key-store record and seals 32-byte secrets under its
 * key-encryption key. Reference changes and seals run under one lock, and the last PSE_free
 * destroys the keys.
 */
#include "keystore/pse_record.hpp"

#include <cstdlib>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "symmetric/mask_key.hpp"
#include "keystore/opaque.hpp"

namespace vorna {

PSE* PSE_new() {
  // Zeroed memory lets PSE_free run on a record whose keys and path were never set.
  auto* p = static_cast<PSE*>(std::calloc(1, sizeof(PSE)));
  if (p == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  p->references = 1;
  return p;
}

PSE* PSE_dup(PSE* pse) {
  if (pse != nullptr) CRYPTO_add(&pse->references, 1, CRYPTO_LOCK_PSE);
  return pse;
}

void PSE_free(PSE* pse) {
  if (pse == nullptr) return;
  LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
  if (--pse->references > 0) return;
  GOSTE_KEY_destroy(&pse->mkey);
  GOSTE_KEY_destroy(&pse->kek);
  // The path must be freed before the wipe, which would erase its pointer.
  std::free(pse->path);
  secure_zero(pse, sizeof *pse);
  std::free(pse);
}

unsigned char* PSE_write_opaque(PSE* pse, const unsigned char* in, unsigned char* out) {
  if (pse != nullptr && in != nullptr && out != nullptr) {
    LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
    // The master key is not used here, only the KEK, which has to be set beforehand.
    if (PSE_encrypt32(in, out, &pse->kek, pse->sbox)) return out;
  }
  VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_WRITE_OPAQUE, PSE_R_PSE_LIB);
  return nullptr;
}

unsigned char* PSE_read_opaque(PSE* pse, const unsigned char* in, unsigned char* out) {
  if (pse != nullptr && in != nullptr && out != nullptr) {
    LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
    if (PSE_decrypt32(in, out, &pse->kek, pse->sbox)) return out;
  }
  VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_READ_OPAQUE, PSE_R_PSE_LIB);
  return nullptr;
}

}  // namespace vorna
